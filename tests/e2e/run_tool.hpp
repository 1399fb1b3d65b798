// Runs the real spifeed under the spisim launcher, the way a user does, and collects what it
// did: exit status, standard output and error, the launcher's counters and transaction log,
// and the capture of what the client played.
#pragma once

#include "../support/inputs.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What standard input of the tool is. A pipe holds the whole input, written before the start;
// a stream socket likewise, its writing end shut down; a terminal gets the input typed into it
// (canonical mode, no echo: a 0x04 byte at the start of a line is an end of input, and more
// may follow it). A trickle is a pipe whose reading end is non-blocking (as a parent that
// shares it may leave it), written in pieces of trickle_piece bytes, trickle_pause_ms apart,
// then closed.
enum class Stdin : std::uint8_t { file, pipe, closed, socket, unconnected_socket, terminal, trickle };

struct Invocation {
    std::string script;                     // the fault script, empty for none
    bytes input;                            // standard input of the tool
    std::vector<std::string> launcher_args; // extra spisim options
    std::vector<std::string> tool_args;     // arguments given to spifeed
    std::string program = "spifeed";       // the program to run: spifeed, or spifeed-check beside it
    int timeout_seconds = 30;
    Stdin stdin_kind = Stdin::file;         // what standard input is (above)
    int closed_output = -1;                 // 1 or 2: start the tool with standard output or error closed
    bool as_nobody = false;                 // run as the unprivileged user nobody (the test needs root)
    std::vector<std::pair<int, int>> signals; // (milliseconds after the start, signal) to the run's process group
    int kill_tool = 0;                      // a signal for the tool's process alone (the launcher's child)...
    std::size_t kill_at_capture = 0;        // ...sent once the capture on disk holds this many bytes
    int kill_after_ms = 0;                  // ...and no sooner than this after the start
    std::size_t trickle_piece = 100;        // Stdin::trickle: bytes a write...
    int trickle_pause_ms = 5;               // ...and the pause before each
    int trickle_hold_ms = 0;                // how long the writer keeps the pipe open after the last
    std::size_t trickle_hold_until = 0;     // ...or, when not 0, until the capture on disk holds this many bytes
    std::string stdout_path;                // standard output opened from this path (/dev/full), not collected
};

struct Outcome {
    int status = -1;                        // exit status of spifeed, as the launcher passes it on
    bool timed_out = false;
    std::string out;                        // standard output
    std::string err;                        // standard error
    std::string summary;                    // the launcher's summary
    std::map<std::string, std::string> stats; // the launcher's counters
    std::vector<std::string> log;           // transaction log lines
    bytes capture;                          // what the client played
    std::size_t input_left = 0;             // bytes of a piped input (Stdin::pipe) the tool never read
    bool tool_killed = false;               // kill_tool was sent
    bool writer_gave_up = false;            // Stdin::trickle: trickle_hold_ms passed before the capture grew to trickle_hold_until

    std::uint64_t stat(const std::string& key) const;
    // Log lines that contain every one of the words.
    std::vector<std::string> lines_with(const std::vector<std::string>& words) const;
};

Outcome run_tool(const Invocation& run);

// Starts the program with standard descriptor fd (0, 1 or 2) closed.
void close_standard(Invocation* run, int fd);

// The device opened with the closed descriptor's number was moved above the three before
// anything else: the copy right after the open, then the closing of that number, and the
// last close on the copy. Returns the copy's number (-1 when the log does not show it).
int expect_moved_off_standard(const Outcome& o, int closed);

// True when this process may run a test as the user nobody, and that user can reach the build.
bool can_switch_user();
