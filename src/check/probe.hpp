// The wiring check's exchanges on the bus: a loopback pattern, the synchronisation bytes as the
// tool clocks them, and the client's reset and status through the tool's own protocol code.
// Each fills plain data that report.hpp reads.
#pragma once

#include <cstdint>

// The loopback pattern: every byte value once, in one message.
constexpr std::uint32_t LOOPBACK_BYTES = 256;
// Synchronisation exchanges at most, as the tool makes them: the first and its retries.
constexpr std::int32_t SYNC_EXCHANGES = 513;
// Status polls after the reset before a client that reports no free buffer counts as full:
// 0.2 s at the tool's poll interval.
constexpr std::int32_t FULL_POLLS = 10;

struct loopback_result {
    std::uint8_t sent[LOOPBACK_BYTES];
    std::uint8_t back[LOOPBACK_BYTES];
    std::int32_t failure; // 0, or the transfer's negative result
};

// Clocks the pattern at speed_hz and keeps what came back on MISO.
void loop_back(std::int32_t device, std::uint32_t speed_hz, loopback_result* result);

struct miso_tally {
    std::uint16_t times[256]; // how often each byte came back
    std::uint16_t exchanges;  // synchronisation exchanges made
    std::uint16_t ready_at;   // the exchange that first showed the ready marker; 0: none did
    std::int32_t failure;     // 0, or the negative result of the transfer that ended the probe
};

// Clocks SYNC_PROBE at speed_hz, one byte a message, until the ready marker comes back or
// SYNC_EXCHANGES were made, and counts what came back. A failed transfer ends it.
void listen(std::int32_t device, std::uint32_t speed_hz, miso_tally* tally);

struct client_start {
    std::int32_t reset;  // the reset's buffer count, or its failure (protocol_link.hpp's results)
    std::int32_t status; // the last status poll's buffer count, or its failure; -1 before any
    std::int32_t polls;  // status polls made
};

// Resets the client and polls its status, as the tool does after a reset: one poll, and more
// while it reports 1 (no buffer free), FULL_POLLS in all.
void start_client(std::int32_t device, client_start* start);
