// The timeline picture of a run: the client's queue level, the chunks, the status polls and
// the waits they make up, and the underruns, drawn over the run's time as a plain SVG file.
//
// Events are gathered into a fixed number of time columns (one per pixel of the plot); when
// the run outgrows them, neighbouring columns merge and each covers twice the time. Memory is
// therefore fixed however long the run: no heap, no per-event storage.
#pragma once

#include <cstdint>

namespace spisim {

constexpr std::uint32_t TIMELINE_COLUMNS = 1000;

// What kind of chunk a data phase was, for its colour.
enum timeline_chunk_kind : std::uint8_t {
    TIMELINE_FULL = 0,  // length code 0: a full block of 441 bytes
    TIMELINE_PIECE = 1, // length code 255: the first piece of a short block
    TIMELINE_SHORT = 2, // length codes 1 to 254
    TIMELINE_SINK = 3,  // a transfer taken as data by a sink
    TIMELINE_KINDS = 4,
};

// Turns the timeline on (path not empty) or off, and forgets what it holds.
void timeline_setup(const char* path);
// On, and the current node is the first: the picture is that node's alone.
bool timeline_on();

// All times are nanoseconds since the origin of the run.
// The client's queue holds queued bytes from t on (up to the next level, it drains linearly
// when it plays in real time, which the line between two levels shows).
void timeline_level(std::uint64_t t, std::uint32_t queued);
void timeline_chunk(std::uint64_t t, timeline_chunk_kind kind);
// A transfer that reached the client and ended at t: a status poll or anything else. A run of
// polls is a wait, from the end of the transfer before it to its last poll.
void timeline_transfer(std::uint64_t t, bool status_poll);
void timeline_underrun(std::uint64_t t);

// What the picture says in its heading.
struct timeline_facts {
    std::uint8_t play;         // enum cm_play
    std::uint64_t rate;        // bytes per second
    std::uint64_t data_bytes;
    std::uint64_t chunks;
    std::uint64_t status_polls;
    std::uint64_t waits;
    std::uint64_t underruns;
    std::uint64_t end_ns;      // the time the picture runs to (the close, or the exit)
};

// Writes the picture to the path given at setup: 0, or the errno that stopped it.
int timeline_write(const timeline_facts& facts);

} // namespace spisim
