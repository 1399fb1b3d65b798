// The launcher's command line: what the user asked for, checked before anything runs.
#pragma once

#include <cstddef>

namespace spisim {

// The launcher's own exit status for a mistake in its usage, its script or its surroundings.
constexpr int USAGE_ERROR = 2;
// The command exited with 0, but an output of the run (capture, log, trace, timeline,
// statistics, summary) was not written whole.
constexpr int OUTPUT_FAILED = 3;

struct options {
    const char* script = nullptr;
    const char* log = nullptr;
    bool log_data = false;
    const char* capture = nullptr;
    bool wav = false;
    const char* rate = nullptr;
    const char* play = nullptr; // "instant", "per-poll" or "sink"; null for the script's choice
    bool wire_time = false;
    bool second_node = false; // --second-node, or the script's 'second-node' line
    const char* vcd = nullptr;
    const char* vcd_transfers = nullptr;
    const char* vcd_window = nullptr;
    const char* timeline = nullptr;
    const char* input = nullptr;
    const char* stats = nullptr;
    const char* summary = nullptr;
    bool quiet = false;
    const char* lib = nullptr;
    const char* emulator = nullptr;
    char** command = nullptr; // COMMAND [ARGS...], null-terminated
};

// "spisim: " and the message on standard error, then the launcher ends with USAGE_ERROR.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...);

// The options and the command; --help and --version print and end the launcher with 0, and a
// mistake ends it through usage_error.
options parse_options(int argc, char** argv);

} // namespace spisim
