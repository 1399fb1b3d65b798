#include "reset_mask.hpp"

#include "client_protocol.hpp"

namespace {

// Replaces CMD_RESET by RESET_STAND_IN in n bytes, in place, one byte at a time.
void mask_bytes(std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = bytes[i] == CMD_RESET ? RESET_STAND_IN : bytes[i];
    }
}

} // namespace

// A count that is a multiple of MASK_STRIDE is one the compiler turns into whole vector
// compares by itself (SSE2, NEON), so the bytes go in two such runs: the largest multiple of
// MASK_STRIDE from the start, then the last MASK_STRIDE bytes. RESET_STAND_IN is left alone,
// so the bytes the two runs share are unchanged by the second.
void mask_reset_code(std::uint8_t* bytes, std::int32_t n)
{
    const std::size_t count = static_cast<std::size_t>(n);
    // Too short for a whole run: byte by byte.
    if (count < MASK_STRIDE) {
        mask_bytes(bytes, count);
        return;
    }
    mask_bytes(bytes, count / MASK_STRIDE * MASK_STRIDE);
    mask_bytes(bytes + count - MASK_STRIDE, MASK_STRIDE);
}
