// The bench's configuration and the fault script that sets it: shared by the preloaded
// library, the launcher (which checks a script before it runs anything) and the tests.
//
// Plain data and plain functions only: the library that uses this runs inside the tool's
// process, which links nothing but the C library and never touches the heap.
#pragma once

#include "client_model.h"

#include <cstddef>
#include <cstdint>

namespace spisim {

// How the client's queue drains: the client model's modes.
enum class play_mode : std::uint8_t {
    realtime = CM_PLAY_REALTIME, // at the rate, against CLOCK_MONOTONIC
    instant = CM_PLAY_INSTANT,   // at once: the queue is always empty
    per_poll = CM_PLAY_PER_POLL, // one buffer per CMD_STATUS frame, no clock
    sink = CM_PLAY_SINK,         // no protocol: every exchange is data, answered with zeros and played at once
};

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

constexpr std::uint64_t DEFAULT_RATE = 44100;
constexpr std::uint64_t MAX_RATE = 1000000000;
constexpr std::size_t MAX_FRAME_RULES = CM_MAX_FRAME_RULES;
constexpr std::size_t MAX_TRANSFER_RULES = 256;
constexpr std::size_t MAX_STATUS_STEPS = CM_MAX_STATUS_STEPS;

// Which bytes of a frame's response a rule replaces.
constexpr std::uint8_t SET_MARKER = CM_SET_MARKER;
constexpr std::uint8_t SET_COUNT = CM_SET_COUNT;
constexpr std::uint8_t SET_ECHO = CM_SET_ECHO;

// The client's fault rules are the client model's own plain data.
using frame_rule = cm_frame_rule;
using status_step = cm_status_step;

struct transfer_rule {
    std::uint64_t transfer; // transfer descriptor number, from 1
    std::int32_t error;
};


struct config {
    node_kind node;
    char node_path[MAX_NODE_PATH]; // for node_kind::real
    std::int32_t open_error;                  // 0: open works
    std::int32_t close_error;                 // 0: close works
    std::int32_t setup_error[SETUP_REQUESTS]; // 0: the request works
    play_mode play;
    std::uint64_t rate; // bytes per second
    std::uint32_t transfer_rules;
    transfer_rule transfer[MAX_TRANSFER_RULES];
    bool wire_time;             // every message takes its bits' time at its speed
    std::uint32_t initial_mode; // SPI mode (0 to 3) the node has before the host sets one
    cm_faults client;           // ready-from, busy, jitter, frame rules, status counts
};

// The defaults: a spidev node, a client ready at once, real-time playback at DEFAULT_RATE.
void config_defaults(config* cfg);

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

// Applies the directives of a script (len bytes of text, no NUL needed) on top of cfg.
// Returns 0, or -1 with "script:LINE: reason" in err (truncated to err_size, NUL included);
// cfg is then partly changed.
int parse_script(const char* text, std::size_t len, config* cfg, char* err, std::size_t err_size);

// A play mode by its script name ("realtime", "instant", "per-poll", "sink"); false when unknown.
bool play_mode_from_name(const char* name, std::size_t len, play_mode* out);
const char* play_mode_name(play_mode mode);

// A number as the script writes it: decimal or 0x-hex, at most max; false otherwise.
bool parse_number(const char* text, std::size_t len, std::uint64_t max, std::uint64_t* out);

// An errno by its name (EIO) or number (5); 0 when it is neither.
std::int32_t errno_from_text(const char* text, std::size_t len);
// The name of an errno value ("EIO"), or null when the table lacks it.
const char* errno_name(std::int32_t error);

// The script name of a setup request ("wr-mode").
const char* setup_request_name(setup_request request);

} // namespace spisim
