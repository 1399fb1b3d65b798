// Carries the input stream to the SPI client: start-up, blocks, chunks and pacing.
#pragma once

#include <cstddef>
#include <cstdint>

// What a data byte equal to CMD_RESET is sent as: the client must never see that code in data.
constexpr std::uint8_t RESET_STAND_IN = 0x91;
// The largest length code that counts bytes; a short block goes in pieces of at most this.
constexpr std::int32_t MAX_PIECE = 255;
// Bytes the reset-code replacement takes as one run: a vector register's worth on x86-64
// (SSE2) and on ARM (NEON).
constexpr std::size_t MASK_STRIDE = 16;

// Keeps CMD_RESET out of n bytes of data, in place, by RESET_STAND_IN: the only change made to
// the stream. The tool and the ALSA plugin both send their data through this.
void mask_reset_code(std::uint8_t* bytes, std::int32_t n);

// Synchronises and resets the client, then sends the input in blocks until it ends. Returns 0
// at the end of the input, else the negative result of the step that failed (a failed read
// included: the stream was not delivered whole).
std::int32_t send_file(std::int32_t device, std::int32_t input);

// Reads until size bytes are in buffer or the input ends, joining short reads; a non-blocking
// input that has nothing yet is waited on (poll) rather than failed. Returns the number of bytes
// read (0 to size), or the negative result of a failed read (an interrupted one included).
std::int32_t read_n(std::int32_t input, std::uint8_t* buffer, std::int32_t size);
