// The bench's configuration and the fault script that sets it: shared by the preloaded
// library, the launcher (which checks a script before it runs anything) and the tests.
//
// Plain data and plain functions only: the library that uses this runs inside the tool's
// process, which links nothing but the C library and never touches the heap.
#pragma once

#include "directives.h"

#include <cstddef>
#include <cstdint>

namespace spisim {

// What sits at the device path.
enum class node_kind : std::uint8_t {
    spidev,  // the emulated spidev device
    absent,  // nothing: open fails with ENOENT
    not_spi, // a node that is no spidev device: every request fails with ENOTTY
    real,    // another, real node (config::node_path): the kernel answers the open and all else
};

// Longest path a 'device node' line may name, NUL included.
constexpr std::size_t MAX_NODE_PATH = 256;

// The setup requests a script can fail, in the order the tool makes them.
enum setup_request : std::uint8_t {
    SETUP_WR_MODE,
    SETUP_RD_MODE,
    SETUP_WR_BITS,
    SETUP_RD_BITS,
    SETUP_WR_SPEED,
    SETUP_RD_SPEED,
    SETUP_REQUESTS,
};

// The settings a 'keep-setting' line pins, by the name the line gives them.
enum kept_setting : std::uint8_t {
    KEEP_MODE,
    KEEP_BITS,
    KEEP_SPEED,
    KEPT_SETTINGS,
};

struct config {
    node_kind node;
    char node_path[MAX_NODE_PATH]; // for node_kind::real
    std::int32_t open_error;                  // 0: open works
    std::int32_t close_error;                 // 0: close works
    std::int32_t setup_error[SETUP_REQUESTS]; // 0: the request works
    std::uint32_t initial_mode; // SPI mode (0 to 3) the node has before the host sets one
    bool keeps[KEPT_SETTINGS];  // a write of this setting leaves kept[] in its place
    std::uint32_t kept[KEPT_SETTINGS];
    cm_settings settings;       // what the directives the kernel module shares set: play mode,
                                // rate, wire time, failed transfers, the client's faults
    bool second_node;           // the run has the second node (bench.hpp NODE_PATHS) too
};

// The defaults: a spidev node, a client ready at once, real-time playback at CM_DEFAULT_RATE.
void config_defaults(config* cfg);

// The second node's configuration in a run configured as first: a healthy spidev node whose
// client plays as the first one's does (play mode, rate, wire time). The script's device and
// fault lines concern the first node alone.
config second_node_config(const config& first);

// The most a script file may hold.
constexpr std::size_t SCRIPT_BYTES = 65536;

// Reads a script file, already open as fd, to its end and applies it on top of cfg; path names
// it in reasons. Returns 0, or -1 with one of these in err (truncated to err_size):
//   "cannot read the script PATH: <strerror text>"
//   "the script PATH is larger than 65535 bytes"
//   "PATH: script:LINE: reason"
// The caller opens and closes fd (the preloaded library with the C library's own open). Reads
// into one static buffer: not for two threads at once.
int apply_script_file(int fd, const char* path, config* cfg, char* err, std::size_t err_size);

// Reads an open script file to its end into text, NUL-terminated, its length in *len. Returns
// 0, or -1 with the reason in err (a failed read, a file larger than text can hold).
int read_script_text(int fd, const char* path, char (&text)[SCRIPT_BYTES], std::size_t* len, char* err,
                     std::size_t err_size);

// Applies the directives of a script (len bytes of text, no NUL needed) on top of cfg: the
// shared ones (directives.h) and the bench's own (device, open-error, close-error, setup-error,
// initial-mode, keep-setting, second-node).
// Returns 0, or -1 with "script:LINE: reason" in err (truncated to err_size, NUL included);
// cfg is then partly changed.
int parse_script(const char* text, std::size_t len, config* cfg, char* err, std::size_t err_size);

} // namespace spisim
