// The plugin's stream: a ring of the player's samples, a worker thread that takes them to the
// client in blocks, paced by the buffer counts the client answers, and the stream's state as a
// kernel PCM keeps it. This file's functions are the only writers of the struct; the ALSA callbacks
// each make one call here. The player's threads and the worker share one mutex; the worker holds it
// only between exchanges.
#pragma once

#include "client_queue.hpp"
#include "protocol_link.hpp"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

// The largest ALSA buffer the plugin offers: 100 ms, as much again as the client's queue.
constexpr std::uint32_t MAX_BUFFER_FRAMES = CLIENT_QUEUE_BYTES;
// A pointer that has not moved for this long fails the stream with -EIO, as the kernel's PCM core
// gives up on a device whose interrupts stopped.
constexpr std::uint64_t STALL_LIMIT_NS = 10000000000U;
// Client failures within FAILURE_WINDOW_NS that end the stream with -EIO: one or two are an xrun
// that prepare recovers from (a glitch on the bus), more are a client that keeps failing.
constexpr std::uint32_t FAILURE_LIMIT = 3;
constexpr std::uint64_t FAILURE_WINDOW_NS = 1000000000U;

// ALSA's states of a playback stream, as snd_pcm_state reports them.
enum class pcm_state : std::uint8_t {
    setup,    // set up, or stopped: nothing goes to the client
    prepared, // ready; written frames wait for the start
    running,  // blocks go to the client as it frees buffers
    paused,   // nothing goes; the client plays out its queue
    draining, // everything written goes, then the client plays it out
    xrun,     // the client ran dry, or failed: prepare starts again
};

struct stream {
    snd_pcm_ioplug_t* io; // the PCM, whose state the worker moves as a driver's interrupt does
    spi_link link;      // the client's node and the ids of this stream's frames
    std::int32_t event; // eventfd: readable while the player may write (or must look)
    pid_t owner;        // the process that opened the device: a forked child owns nothing
    pthread_t worker;
    pthread_mutex_t lock;
    pthread_cond_t wake;    // the worker waits on it for data, a state, or its poll time
    pthread_cond_t settled; // callers wait on it for a drain's end or an exchange's

    // Guarded by lock.
    pcm_state state;
    bool closing;             // close has begun: every waiter leaves
    std::uint32_t waiters;    // callers waiting inside a callback
    bool busy;                // an exchange is under way, the lock released
    std::uint32_t generation; // moves on at every prepare and drop: an exchange
                              // of an older stream counts for none
    bool wants_data;          // the worker waits for the player to write
    bool event_armed;         // event has been written since it was last emptied
    bool waiting_space;       // the client answered 1 (or 0, starting): poll before the
                              // next chunk
    bool client_failed;       // an exchange failed: prepare synchronises and resets the
                              // client
    bool broken;              // the client keeps failing or stopped playing: -EIO until prepare
    std::uint64_t poll_due_ns;
    std::uint64_t progress_ns;                // when the pointer last moved, or the stream (re)started
    std::uint64_t fed_since_ns;               // the client is to be fed without a gap from then on
    std::uint64_t failures_ns[FAILURE_LIMIT]; // when the last client failures came
    std::uint32_t failures;
    std::uint64_t written;  // frames the player wrote since the last prepare
    std::uint64_t sent;     // frames given to the client since then: the hardware pointer
    std::uint64_t boundary; // where ALSA wraps its pointers
    std::uint32_t buffer_frames;
    std::uint32_t queue_target; // bytes the client's queue is kept at: the option's, or 0 to follow buffer_frames
    std::uint32_t avail_min;
    bool stops_on_xrun; // false when the player set its stop threshold to the
                        // boundary
    client_queue queue;     // the client's queue, worked out from its buffer counts

    std::uint8_t ring[MAX_BUFFER_FRAMES];
};

// Sets up the lock, conditions and eventfd, and starts the worker on an open client whose reset,
// the link's last frame, answered reset_count. The worker keeps queue_bytes in the client's queue (0: as much as the
// player's buffer holds). Returns 0, or a negative errno with nothing left to undo.
std::int32_t stream_init(stream* s, snd_pcm_ioplug_t* io, spi_link link, std::int32_t reset_count,
                         std::uint32_t queue_bytes);
// Wakes and releases every waiter, stops the worker and frees what stream_init made (not the
// device). In a forked child it only closes the child's copies.
void stream_close(stream* s);

// The PCM's operations, one for each callback of alsa-lib's I/O plugin layer.
void stream_hw_params(stream* s, std::uint32_t buffer_frames);
void stream_sw_params(stream* s, std::uint32_t avail_min, std::uint64_t boundary, bool stops_on_xrun);
std::int32_t stream_prepare(stream* s);
std::int32_t stream_start(stream* s);
std::int32_t stream_stop(stream* s);
std::int32_t stream_pause(stream* s, bool enable);
std::int32_t stream_drain(stream* s, bool nonblock);
std::int64_t stream_write(stream* s, const std::uint8_t* from, std::uint32_t frames);
std::int64_t stream_pointer(stream* s);
std::int32_t stream_delay(stream* s, std::int64_t* frames);
unsigned short stream_poll(stream* s);
// True in the process that opened the device.
bool stream_owned(const stream* s);
