// The plugin's stream: a ring of the player's samples, and a worker thread that takes them to
// the client in blocks, paced by the buffer counts the client answers. The player's side (the
// ALSA callbacks) and the worker share one mutex; the worker holds it only between exchanges.
#pragma once

#include "client_protocol.hpp"

#include <pthread.h>

#include <cstdint>

// The client's own queue: ten blocks of BLOCK_SIZE bytes at 44100 bytes a second.
constexpr std::uint32_t CLIENT_RATE = 44100;
constexpr std::uint32_t CLIENT_QUEUE_BYTES = MAX_CLIENT_BUFFERS * BLOCK_SIZE;
// The largest ALSA buffer the plugin offers: 100 ms, as much again as the client's queue.
constexpr std::uint32_t MAX_BUFFER_FRAMES = CLIENT_QUEUE_BYTES;

enum class phase : std::uint8_t {
    idle,     // set up or prepared, nothing goes to the client
    running,  // blocks go to the client as it frees buffers
    paused,   // nothing goes; the client plays out its queue
    draining, // everything written goes, then the client plays it out
    drained,  // the client has played the last byte
    quit,     // the worker ends
};

struct feeder {
    std::int32_t device;
    std::int32_t event;     // eventfd: readable while the player may write (or must look)
    pthread_t worker;
    pthread_mutex_t lock;
    pthread_cond_t wake;    // the worker waits on it for data, a phase, or its poll time
    pthread_cond_t settled; // callers wait on it for a drain's end or an exchange's

    // Guarded by lock.
    phase state;
    bool busy;              // an exchange is under way, the lock released
    bool wants_data;        // the worker waits for the player to write
    bool event_armed;       // event has been written since it was last emptied
    bool xrun;              // the player let the client run dry
    bool waiting_space;     // the client answered 1: poll its status before the next chunk
    std::uint64_t poll_due_ns;
    std::int32_t error;     // 0, or -EIO once the client failed
    std::uint64_t written;  // frames the player wrote since the last prepare
    std::uint64_t sent;     // frames given to the client since then: the hardware pointer
    std::uint64_t boundary; // where ALSA wraps its pointers
    std::uint32_t buffer_frames;
    std::uint32_t avail_min;
    bool stops_on_xrun;     // false when the player set its stop threshold to the boundary
    // The client's queue, worked out from its buffer counts: bytes in it at queued_at_ns.
    std::int64_t queued;
    std::uint64_t queued_at_ns;

    std::uint8_t ring[MAX_BUFFER_FRAMES];
};

// Sets up the lock, conditions and eventfd, and starts the worker on an open, started client.
// Returns 0, or a negative errno with nothing left to undo.
std::int32_t feeder_init(feeder* f, std::int32_t device);
// Stops the worker and frees what feeder_init made (not the device).
void feeder_destroy(feeder* f);

std::uint64_t monotonic_ns();
// Bytes still in the client at now_ns, as worked out. Call with the lock held.
std::int64_t client_queued(const feeder* f, std::uint64_t now_ns);
// Frames free for the player. Call with the lock held.
std::uint32_t frames_free(const feeder* f);
// Makes the poll descriptor readable if the player has room or something to learn. Lock held.
void feeder_signal(feeder* f);
// Empties the poll descriptor. Lock held.
void feeder_unsignal(feeder* f);
// Waits, lock held, until no exchange is under way.
void feeder_wait_idle(feeder* f);
