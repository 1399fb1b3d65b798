// The board's client plays by its own clock: while the command runs the launcher plays it on
// between the command's transfers, so the capture and the played count follow real time; after
// the command's end it lets the queue play out as a board's client would, and says how the
// stream ended.
#pragma once

#include "live_results.h"

#include <cstdint>

namespace spisim {

// The time between two steps of the clock while the command runs.
constexpr std::uint64_t BOARD_TICK_NS = 2000000;
// After the command's end, how long the launcher waits for the client to play its queue out:
// a full queue at 44100 bytes/s lasts 100 ms; a slower rate leaves the rest queued.
constexpr std::uint64_t BOARD_PLAY_OUT_NS = 1000000000;

struct board_clock {
    live_results* r;     // the launcher's mapping of the results
    const char* capture; // the capture's path (absolute), or null
    bool wav;
    int capture_fd;      // opened once the library made the file; -1 until then
};

// Plays the client up to now, the played bytes onto the capture.
void board_tick(board_clock* c);

// The command has ended: each of the n boards' queues plays out in real time (together, at most
// BOARD_PLAY_OUT_NS), or at once in a mode without a clock; each board records how its stream
// ended, and a WAV capture's header gets its sizes.
void board_end(board_clock* clocks, unsigned n);

} // namespace spisim
