// What the command inherits from the launcher: the library to preload and the settings the
// library reads from its environment.
#pragma once

#include "bench.hpp"
#include "options.hpp"

#include <cstddef>

struct stat;

namespace spisim {


// The second node's capture: the capture's path with ".spidev0.0" put before the extension of
// its file's name (out.wav: out.spidev0.0.wav; capture: capture.spidev0.0); null without
// --second-node or --capture.
const char* second_capture(const options& o);

// The path as seen from anywhere: the command may change its working directory.
void absolute(const char* path, char (&out)[PATH_BYTES]);

// An output file, emptied now: a stale one from an earlier run must not pass for this one's.
void empty_file(const char* path, const char* what);

// The library to preload: --lib, else the one beside the launcher (or where it is installed).
void find_library(const options& o, char (&out)[PATH_BYTES]);

void set_env(const char* name, const char* value);

// Puts lib into LD_PRELOAD, after whatever is preloaded already.
void add_preload(const char* lib);

// Ends the launcher through usage_error when an output would destroy what the run reads or
// another output: an output that is the command's input (input, a descriptor) or the script
// (script, null for none), or two outputs on one file. Only regular files count: two names of
// /dev/null, say, harm nothing. Made before any output is opened for writing.
void check_outputs(const options& o, const struct stat* script, int input);

// Hands the run's settings to the preloaded library through SPISIM_* variables, the script as
// the text that was checked (script_text); the files they name are made absolute and emptied
// here.
void export_settings(const options& o, const char* script_text);

} // namespace spisim
