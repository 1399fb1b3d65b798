// The run's results as they stand, in a shared mapping of a file that outlives the command.
//
// The launcher creates the file (zero-filled, at least sizeof(live_results) bytes) and names it
// in SPISIM_LIVE. The preloaded library maps it MAP_SHARED in the process that opens the device
// and keeps its counters there, so each one is on the file the moment it changes: a command
// killed by any signal, SIGKILL included, leaves the counts it had reached. The library claims
// the mapping (writes magic, version and size) when that process first opens the device; a file
// whose magic is still 0 means the device was never opened.
//
// One writer: the process that owns the device; the launcher reads it after the command has
// ended (waitpid), so no field needs to be read atomically. Only fixed-width fields, laid out
// without holes, so the library and the launcher of one build agree on every offset.
#pragma once

#include "client_model.h"

#include <cstdint>

extern "C" {

constexpr std::uint32_t LIVE_MAGIC = 0x4556494CU; // "LIVE", little-endian
constexpr std::uint32_t LIVE_VERSION = 2;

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

struct live_results {
    std::uint32_t magic;   // LIVE_MAGIC once claimed; 0: the device was never opened
    std::uint32_t version; // LIVE_VERSION
    std::uint32_t size;    // sizeof(live_results) of the library that wrote it
    std::uint32_t state;   // live_state
    std::int32_t pid;      // the process that owns the device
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
};

} // extern "C"
