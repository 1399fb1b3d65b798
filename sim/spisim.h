// In-process control of the emulated spidev device and SPI client.
//
// libspisim.so stands in for /dev/spidev1.0 in any process that loads it (LD_PRELOAD, or linked
// into a test), and for /dev/spidev0.0 too in a run that asks for a second node. A process
// started by the spisim launcher is configured from the environment the launcher sets; a test
// links the library and drives it through these calls instead, so both run the same device and
// client model.
#pragma once

#include "client_model.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// Starts a new emulated run: forgets every node's previous device state, counters, records and
// received bytes (an open emulated descriptor stays usable), and applies the script text (the
// same text as a --script file; null or "" for the defaults). Returns 0, or -1 with a
// one-line reason written into err (at most err_size bytes, NUL included).
int spisim_begin(const char* script, char* err, std::size_t err_size);

// The nodes of a run: node 0, /dev/spidev1.0, always; node 1, /dev/spidev0.0, when the script
// has a 'second-node' line. Each has a client of its own (its own state, transaction ids,
// counters, records and received bytes) and a lock of its own; the script's device and fault
// lines concern node 0 alone, and node 1's client plays as node 0's does (play mode, rate, wire
// time). The calls below without a node read node 0; the spisim_node_* ones, the node named
// (an unknown one reads node 0).
constexpr unsigned SPISIM_NODES = 2;

// The bench's own counts, then the client's, from the client model's one list (CM_COUNTERS in
// client_model.h, which says what each counts): sync_exchanges ... played_bytes.
struct spisim_counters {
    std::uint64_t transfers; // SPI_IOC_MESSAGE transfers seen, failed and refused ones included
    std::uint64_t refused;   // requests refused as malformed (EINVAL, EMSGSIZE, EFAULT)
#define SPISIM_COUNTER_FIELD(name, what) std::uint64_t name;
    CM_COUNTERS(SPISIM_COUNTER_FIELD)
#undef SPISIM_COUNTER_FIELD
    std::uint64_t chunks_by_code[256]; // data phases by the length code announced for them
};
void spisim_get_counters(spisim_counters* out);
void spisim_node_counters(unsigned node, spisim_counters* out);

// What one transfer was, as the client understood it: the kind of the exchange (from one
// chip-select assertion to its release) it belongs to. A transfer whose exchange is still under
// way, chip select held, reads SPISIM_OTHER until the release.
enum spisim_kind : std::uint8_t {
    SPISIM_SYNC = 0,    // one byte: the synchronisation exchange
    SPISIM_FRAME = 1,   // three bytes starting with a command code
    SPISIM_DATA = 2,    // the data phase after an accepted CMD_DATA
    SPISIM_OTHER = 3,   // anything else (counted as a protocol error)
    SPISIM_FAILED = 4,  // failed by an injected fault (error holds the errno)
    SPISIM_REFUSED = 5, // malformed descriptor, refused (error holds the errno)
};

struct spisim_record {
    std::uint64_t seq;        // transfer number, from 1
    std::uint64_t time_ns;    // since spisim_begin (or since the first open, for a preloaded run)
    std::uint32_t len;        // bytes in the transfer
    std::uint8_t kind;        // spisim_kind
    std::uint8_t tx[3];       // first bytes the host sent (0 past len)
    std::uint8_t rx[3];       // first bytes the client answered (0 past len)
    std::int32_t error;       // errno of a failed or refused transfer, else 0
    std::uint64_t data_offset;// for SPISIM_DATA: offset of its first byte in the received bytes
    // The transfer's fields as the host set them (0: the device's setting).
    std::uint32_t speed_hz;
    std::uint8_t bits_per_word;
    std::uint8_t cs_change;   // chip select released after it (or, for a message's last, kept)
    // The speed it was clocked at: speed_hz, or the device's for 0, at most the controller's
    // maximum (4 MHz); 0 for a transfer that never reached the bus.
    std::uint32_t clock_hz;
};

// The records of the transfers since spisim_begin, in order; the first SPISIM_MAX_RECORDS are
// kept, the counters go on past them.
constexpr std::size_t SPISIM_MAX_RECORDS = 65536;
std::size_t spisim_records(const spisim_record** out);
std::size_t spisim_node_records(unsigned node, const spisim_record** out);

// The bytes received in data phases since spisim_begin, in order; the first
// SPISIM_MAX_RECEIVED are kept.
constexpr std::size_t SPISIM_MAX_RECEIVED = 4u << 20;
std::size_t spisim_received(const std::uint8_t** out);
std::size_t spisim_node_received(unsigned node, const std::uint8_t** out);

// The emulated device as it stands: its settings (mode 0, 8 bits and 500000 Hz until the host
// sets them, and again after spisim_begin), the descriptors open on it, the bytes queued in
// the client.
struct spisim_device {
    std::uint32_t mode;          // SPI_MODE_* bits, as SPI_IOC_RD_MODE32 reads them
    std::uint8_t bits_per_word;
    std::uint32_t speed_hz;
    std::uint32_t open_fds;
    std::uint32_t queued_bytes;  // waiting to play, 0 to 4410
};
void spisim_get_device(spisim_device* out);
void spisim_node_device(unsigned node, spisim_device* out);
}
