// Carries the input stream to the SPI client: start-up, blocks, chunks and pacing.
#pragma once

#include "protocol_link.hpp"
#include "reset_mask.hpp"

#include <cstdint>

// Synchronises and resets the client, then sends the input in blocks until it ends. Returns 0
// at the end of the input, else the negative result of the step that failed (a failed read
// included: the stream was not delivered whole).
std::int32_t send_file(std::int32_t device, std::int32_t input);

// Reads until size bytes are in buffer or the input ends, joining short reads; a non-blocking
// input that has nothing yet is waited on (poll) rather than failed. Returns the number of bytes
// read (0 to size), or the negative result of a failed read (an interrupted one included).
std::int32_t read_n(std::int32_t input, std::uint8_t* buffer, std::int32_t size);
