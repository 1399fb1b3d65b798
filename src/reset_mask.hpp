// The one change made to the data on its way to the client: CMD_RESET never reaches it as data.
#pragma once

#include <cstddef>
#include <cstdint>

// What a data byte equal to CMD_RESET is sent as: the client must never see that code in data.
constexpr std::uint8_t RESET_STAND_IN = 0x91;
// Bytes the reset-code replacement takes as one run: a vector register's worth on x86-64
// (SSE2) and on ARM (NEON).
constexpr std::size_t MASK_STRIDE = 16;

// Keeps CMD_RESET out of n bytes of data, in place, by RESET_STAND_IN. The tool and the ALSA
// plugin both send their data through this.
void mask_reset_code(std::uint8_t* bytes, std::int32_t n);
