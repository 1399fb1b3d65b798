// A test-only stand-in for read(2) on one chosen descriptor: cuts reads short and fails one
// read with an errno, to show how the sender joins and loses input. Every other read, and this
// one when disarmed, goes to the C library.
#pragma once

#include <cstddef>

struct input_fault {
    int fd = -1;                  // the descriptor to act on; -1 disarms
    std::size_t max_read = 0;     // largest count one read returns (0: no limit)
    std::size_t fail_after = 0;   // fail the first read that starts at or past this offset...
    int error = 0;                // ...with this errno (0: never fail)
    std::size_t fail_times = 0;   // how many reads fail so (0: every one from there on)
    std::size_t failed = 0;       // reads failed so far
    std::size_t offset = 0;       // bytes handed out so far
    std::size_t reads = 0;        // reads made on fd
};

extern input_fault g_input_fault;
