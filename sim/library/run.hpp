// The run's configuration (the environment the launcher set, the script it names), its clock
// and the process that owns it; the configuration, the clock and the owner are the current
// node's (node_scope.hpp).
#pragma once

#include "bench.hpp"
#include "script.hpp"
#include "trace_options.hpp"

#include <cstddef>
#include <cstdint>

namespace spisim {


// What the launcher's options ask for, from the SPISIM_* variables.
struct run_env {
    char log_path[PATH_BYTES];      // SPISIM_LOG
    char capture_path[PATH_BYTES];  // SPISIM_CAPTURE
    char second_capture_path[PATH_BYTES]; // SPISIM_SECOND_CAPTURE: the second node's
    char stats_path[PATH_BYTES];    // SPISIM_STATS
    char live_path[PATH_BYTES];     // SPISIM_LIVE
    char node_file[PATH_BYTES];     // SPISIM_NODE_FILE: what every opening of the node opens
    char second_node_file[PATH_BYTES]; // SPISIM_SECOND_NODE_FILE: the same for the second node
    char vcd_path[PATH_BYTES];      // SPISIM_VCD
    char timeline_path[PATH_BYTES]; // SPISIM_TIMELINE
    bool log_data;                  // SPISIM_LOG_DATA
    bool wav;                       // SPISIM_WAV
    vcd_limits vcd;                 // SPISIM_VCD_TRANSFERS, SPISIM_VCD_WINDOW
};

// Reads the environment and the script once, on first use; true only that first time. A
// setting the bench cannot work with ends the process (status 2).
bool run_configure();

const run_env& run_settings();
// The current node's configuration: the first node's is the script's and the options', the
// second's follows from it (second_node_config).
const config& run_config();
// The run has the second node.
bool run_has_second_node();
// The current node's capture and node file, as run_settings names them ("" for none).
const char* run_capture_path();
const char* run_node_file();
// A new run's configuration (spisim_begin), cfg the first node's: the environment's outputs stay.
void run_reconfigure(const config& cfg);

// CLOCK_MONOTONIC, in nanoseconds.
std::uint64_t now_ns();
// Bench time: since the origin, the first open of the current node (or spisim_begin).
std::uint64_t since_origin(std::uint64_t t);
void run_set_origin(std::uint64_t t);

// The first open of a node in a process makes it the node's owner, the one that writes its
// capture and results; a child forked after that writes nothing.
void run_claim(std::uint64_t now);
bool run_owned_here();

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char* format, ...);

} // namespace spisim
