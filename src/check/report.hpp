// What the wiring check's exchanges mean, and the report that says it: plain lines on standard
// output, each a label and what was found.
#pragma once

#include "probe.hpp"

#include <cstdint>

// What the synchronisation bytes on MISO say about the wiring.
enum class miso_reading : std::uint8_t {
    ready,      // the ready marker came back: the client is there
    held_low,   // 0x00 every time: the client is unpowered, MISO unwired or chip select lost
    not_driven, // 0xFF every time: nothing drives MISO
    shifted,    // the ready marker a bit early or late: the client samples on the other clock edge
    steady,     // one other value every time: something answers, not the client's protocol
    changing,   // values that change without the ready marker: noise, a loose wire, a fast clock
    failed,     // the driver failed the transfer
};

miso_reading read_miso(const miso_tally& tally);

// What came back from the loopback pattern.
enum class loopback_reading : std::uint8_t {
    intact,  // every byte as sent
    low,     // 0x00 every time: MISO stays low
    high,    // 0xFF every time: MISO stays high
    changed, // some bytes differ
    failed,  // the driver failed the transfer
};

loopback_reading read_loopback(const loopback_result& result);

// The device as it was set up: its path and the settings read back.
void report_device(const char* path, std::uint8_t mode, std::uint8_t bits, std::uint32_t speed_hz);

// Each returns true when its part of the check passed. report_miso's speed_hz is the clock the
// bytes were probed at, named when it is not the tool's.
bool report_loopback(const loopback_result& result, std::uint32_t speed_hz);
bool report_miso(const miso_tally& tally, std::uint32_t speed_hz);
bool report_client(const client_start& start);
