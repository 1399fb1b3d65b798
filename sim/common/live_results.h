// The run's results as they stand, in a shared mapping of a file that outlives the command.
//
// The launcher creates the file (zero-filled, one live_results for each node of bench.hpp's
// NODE_PATHS, the first node's first) and names it in SPISIM_LIVE. The preloaded library maps it
// MAP_SHARED in the process that opens a node and keeps its counters there, so each one is on
// the file the moment it changes: a command killed by any signal, SIGKILL included, leaves the
// counts it had reached. The library claims a node's live_results (writes magic, version and
// size) when that process first opens the node; a magic still 0 means it was never opened.
//
// Every process of the run that opens the device shares it: each node and its client live in
// their live_results (the board section), and every field is read and written under the
// board's lock, a process-shared robust mutex, so a process killed mid-exchange cannot wedge
// the others. The launcher holds the same lock to play the client on by its clock while the
// command runs, and reads the rest after the command has ended. Fixed-width fields but the
// lock, laid out without holes, so the library and the launcher of one build agree on every
// offset.
#pragma once

#include "client_model.h"
#include "directives.h"

#include <pthread.h>

#include <cstdint>

extern "C" {

constexpr std::uint32_t LIVE_MAGIC = 0x4556494CU; // "LIVE", little-endian
constexpr std::uint32_t LIVE_VERSION = 4;

// How far the run got.
enum live_state : std::uint32_t {
    LIVE_RUNNING = 1, // the device is open: a command found like this at its end died with it open
    LIVE_CLOSED = 2,  // the last device descriptor was closed (or the process exited with none open)
    LIVE_EXITED = 3,  // the process exited normally with the device still open
};

// What stood at the device path (the script's 'device' line).
enum live_node : std::uint8_t {
    LIVE_NODE_SPIDEV = 0,
    LIVE_NODE_ABSENT = 1,
    LIVE_NODE_NOT_SPI = 2,
    LIVE_NODE_REAL = 3,
};

constexpr std::size_t LIVE_REASON_BYTES = 32;

// A process that opened the node: the summary names each.
constexpr std::size_t LIVE_MAX_OPENERS = 32;
constexpr std::size_t LIVE_NAME_BYTES = 16;

struct live_opener {
    std::int32_t pid;
    std::uint32_t openings;      // successful opens of the node
    std::uint32_t lock_refusals; // flock requests refused because another descriptor held the lock
    std::uint32_t open_now;      // its descriptors open on the node
    std::uint32_t gone_open;     // descriptors it still had open when it was found gone (killed)
    std::uint32_t unused;
    char name[LIVE_NAME_BYTES];  // the program's name, NUL-terminated
};

// How the stream stood when the run ended (set by the launcher after the command's end).
enum live_end : std::uint32_t {
    LIVE_END_NONE = 0,       // no data ever came, or a reset ended the stream
    LIVE_END_DRY = 1,        // the client ran dry after the last block and no data came after
    LIVE_END_QUEUED = 2,     // end_queued bytes were still waiting to play
    LIVE_END_PLAYED_OUT = 3, // a mode without a clock: the end_queued bytes left played out at once
};

// The one board: the node's lock and descriptors, who opened it, the client itself.
struct live_board {
    pthread_mutex_t lock;   // process-shared and robust; guards all of live_results
    std::uint32_t shared;   // 1: the launcher made it, every process of the run uses it
    std::uint32_t ready;    // 1: the node and the client were set up for the run
    std::uint32_t capture_made; // the capture file was created (truncated) for the run
    std::uint32_t open_fds; // descriptors open on the node, every process's
    std::uint64_t origin_ns;    // the run's clock origin (CLOCK_MONOTONIC)
    std::uint32_t openers;      // used entries of opener[]
    std::uint32_t openers_lost; // processes past LIVE_MAX_OPENERS, counted only
    live_opener opener[LIVE_MAX_OPENERS];
    std::uint32_t end;        // live_end
    std::uint32_t end_queued; // LIVE_END_QUEUED, LIVE_END_PLAYED_OUT: the bytes
    std::uint64_t device_faults; // faults the device made (open, setup, transfer errors), not the client
    std::uint64_t first_underrun_ns;  // the first gap: when the client ran dry, since the origin
    std::uint64_t first_underrun_gap_ns; // and how long it stayed dry until data came
    client_model model;
};

struct live_results {
    std::uint32_t magic;   // LIVE_MAGIC once claimed; 0: the device was never opened
    std::uint32_t version; // LIVE_VERSION
    std::uint32_t size;    // sizeof(live_results) of the library that wrote it
    std::uint32_t state;   // live_state
    std::int32_t pid;      // the first process that opened the device: it writes the views and statistics
    std::uint8_t node;     // live_node
    std::uint8_t play;     // enum cm_play: how the queue drained (the script's 'play' line or --play)
    std::uint8_t wire_time;   // 1: each message took its bits' time
    std::uint8_t capture_wav; // 1: the capture is a WAV file (44-byte header, then the sound)
    std::uint64_t rate;       // playback rate, bytes per second

    // The device (the stats file's opens ... speed_hz).
    std::uint64_t opens;
    std::uint64_t open_failures;
    std::uint64_t closes;
    std::uint64_t setup_requests;
    std::uint64_t setup_failures;
    std::uint32_t spi_mode;
    std::uint32_t speed_hz;
    std::uint32_t bits_per_word;
    std::uint32_t queued_bytes; // waiting to play in the client

    // The bench's own counts and the client's (CM_COUNTERS lists them).
    std::uint64_t transfers; // SPI_IOC_MESSAGE transfers seen, failed and refused ones included
    std::uint64_t refused;   // requests refused as malformed (EINVAL, EMSGSIZE, EFAULT)
    std::uint64_t rule_frames[CM_RULE_CODES]; // command frames of each kind a transfer-error rule counts
    cm_counters client;      // faults_injected counts the bench's injected faults too
    std::uint64_t first_error_seq;           // transfer of the first protocol error; 0: none
    char first_error[LIVE_REASON_BYTES];     // its reason, NUL-terminated ("" when none)
    std::uint64_t wire_bytes;
    std::uint64_t wire_ns;
    std::uint64_t overslept_ns;
    std::uint64_t data_seen; // 1 once a data phase was received
    std::uint64_t first_data_ns;
    std::uint64_t last_data_ns;

    // The outputs. Errors are errno values, 0 when none.
    std::uint64_t capture_bytes; // sound bytes on the file, header not counted; the header is
                                 // finished (sizes patched) only at a normal end
    std::int32_t capture_error;
    std::int32_t log_error;
    std::int32_t vcd_error;
    std::int32_t timeline_error;
    std::uint64_t vcd_transfers; // transfers drawn in the trace
    std::uint64_t peak_rss_kib;  // the process's peak resident memory, set at its end; 0 if killed
    std::int32_t stats_error;    // the statistics file could not be written whole
    std::int32_t unused;

    live_board board; // last: a new run clears everything before it
};

} // extern "C"
