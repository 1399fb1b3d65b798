// The logic-analyser view of the emulated bus: a Value Change Dump of CS, SCLK, MOSI and MISO,
// each message drawn bit by bit at its transfer's speed and in the device's SPI mode.
//
// Per-bit work happens only while a trace is asked for and only for the part of the run it
// covers; outside it a message costs a few comparisons. Fixed static storage, no heap.
#pragma once

#include "trace_options.hpp"

#include <cstdint>

namespace spisim {

// Chip select stays released at least this long between two messages.
constexpr std::uint64_t VCD_GAP_NS = 1000;
// Faster transfers are drawn at this speed, so that half a clock period is at least 1 ns.
constexpr std::uint32_t VCD_MAX_SPEED_HZ = 500000000;


// Starts a trace into path (created when the first message is drawn). A null or empty path
// turns tracing off.
void vcd_setup(const char* path, const vcd_limits& limits);
// On, and the current node is the first: the trace draws that node alone.
bool vcd_on();

// A new run (spisim_begin): transfer numbers and the bench's clock start again, the trace goes
// on after what it holds.
void vcd_new_run();

// One transfer that reached the bus. clock_ns is the bench's time of it since the origin; the
// message starts then, or as soon as the previous one has left the wire. mode holds the
// SPI_MODE bits (CPOL, CPHA, CS_HIGH, LSB_FIRST). tx and rx are the len bytes each way.
// keep_selected: chip select stays asserted for a next transfer of the same message.
void vcd_transfer(std::uint64_t seq, std::uint64_t clock_ns, std::uint32_t mode, std::uint32_t speed_hz,
                  const std::uint8_t* tx, const std::uint8_t* rx, std::uint32_t len, std::uint32_t delay_usecs,
                  bool keep_selected);

// The message is over (or failed part way): chip select is released if it is still asserted.
void vcd_end_message();

// Writes out what is buffered, with a last time stamp so that viewers show the final release,
// and closes the file; a trace that goes on later opens it again and appends.
void vcd_flush();

// Transfers drawn so far, and the errno that stopped the trace (0: none).
std::uint64_t vcd_transfers_drawn();
int vcd_error();

} // namespace spisim
