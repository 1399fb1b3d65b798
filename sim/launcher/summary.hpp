// The summary the launcher prints after the command: how it ended and what happened on the bus.
#pragma once

#include "command.hpp"
#include "options.hpp"
#include "results_file.hpp"

#include <cstdio>

namespace spisim {

struct run_report {
    const options* o;
    const char* started;    // the program that was started (the emulator, through one)
    ending end;
    const live_results* r;  // null: the device was never opened
    capture_file capture;   // when o->capture is set
    const live_results* second;      // the second node's: null when it was never opened
    const char* second_capture_path; // its capture, as the user would name it; null for none
    capture_file second_capture;     // when second_capture_path is set
};

void print_summary(FILE* out, const run_report& run);

// The summary's first line alone: how the command ended.
void print_ending(FILE* out, const run_report& run);

} // namespace spisim
