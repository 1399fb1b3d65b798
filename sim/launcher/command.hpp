// Running the command: its command line (straight, or through a user-mode emulator), its start,
// and how it ended.
#pragma once

#include <cstdint>

#include "options.hpp"

namespace spisim {

// The command line to start: the command itself with the library put into LD_PRELOAD, or,
// through an emulator, the emulator's words with the preload for the emulated program alone.
char** command_line(const options& o, const char* lib);

// How the command ended.
struct ending {
    int status;     // as waitpid gives it
    int exec_error; // errno of a command that could not be started, else 0
};

// Starts run (input, when not -1, as its standard input) and waits for it, calling each(arg)
// every period_ns meanwhile. Interrupts from the terminal reach the command alone; SIGTERM and
// SIGHUP to the launcher are passed on to it.
ending run_command(char** run, int input, void (*each)(void*), void* arg, std::uint64_t period_ns);

// The launcher's exit status for that ending: the command's own, 128+N for signal N, 127 or
// 126 when it could not be started.
int exit_status(const ending& e);

} // namespace spisim
