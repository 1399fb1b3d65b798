#include "stream_sender.hpp"

#include "client_protocol.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// What a data byte equal to CMD_RESET is sent as: the client must never see that code in data.
constexpr std::uint8_t RESET_STAND_IN = 0x91;
// The largest length code that counts bytes; a short block goes in pieces of at most this.
constexpr std::int32_t MAX_PIECE = 255;

static_assert(RESET_STAND_IN == CMD_RESET + 1, "the replacement adds one to each matching lane");

template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

// Replaces CMD_RESET by RESET_STAND_IN one byte at a time: for pieces shorter than a vector,
// and for targets without a vector unit.
inline void mask_bytes(std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = bytes[i] == CMD_RESET ? RESET_STAND_IN : bytes[i];
    }
}

// Byte lanes for the reset-code scan. Sixteen fit one vector register on x86-64 (SSE2) and ARM
// (NEON); thirty-two fit one on x86-64 with AVX2. The compiler splits them where a target has
// no such register.
typedef std::uint8_t lanes16 __attribute__((vector_size(16)));
typedef std::uint8_t lanes32 __attribute__((vector_size(32)));

// Replaces CMD_RESET by RESET_STAND_IN in the lanes at p. A lane that matches compares to all
// ones (-1), so subtracting the mask adds one exactly there.
template <typename Lanes>
[[gnu::always_inline]] inline void mask_lanes(std::uint8_t* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    v -= reinterpret_cast<Lanes>(v == CMD_RESET);
    std::memcpy(p, &v, sizeof v);
}

// Covers [0, n) with windows of four vectors, the last window flush with the end. The
// replacement is idempotent (RESET_STAND_IN is left alone), so the overlap of the last window
// is harmless, and no byte outside the n is touched. Pieces shorter than a window fall back
// to single vectors and, below one vector, to single bytes.
template <typename Lanes>
[[gnu::always_inline]] inline void mask_windows(std::uint8_t* bytes, std::size_t n)
{
    constexpr std::size_t width = sizeof(Lanes);
    constexpr std::size_t window = 4 * width;
    if (n >= window) {
        std::size_t at = 0;
        for (; at + window <= n; at += window) {
            mask_lanes<Lanes>(bytes + at);
            mask_lanes<Lanes>(bytes + at + width);
            mask_lanes<Lanes>(bytes + at + 2 * width);
            mask_lanes<Lanes>(bytes + at + 3 * width);
        }
        if (at < n) {
            mask_windows<Lanes>(bytes + n - window, window);
        }
    } else if (n >= width) {
        std::size_t at = 0;
        for (; at + width <= n; at += width) {
            mask_lanes<Lanes>(bytes + at);
        }
        if (at < n) {
            mask_lanes<Lanes>(bytes + n - width);
        }
    } else {
        mask_bytes(bytes, n);
    }
}

// A full block, the case of nearly every block: whole vectors laid out at compile time with no
// loop at all, then one more flush with the end.
template <typename Lanes, std::size_t... I>
[[gnu::always_inline]] inline void mask_full_block(std::uint8_t* block, std::index_sequence<I...> /*lanes*/)
{
    (mask_lanes<Lanes>(block + I * sizeof(Lanes)), ...);
    mask_lanes<Lanes>(block + BLOCK_SIZE - sizeof(Lanes));
}

template <typename Lanes>
[[gnu::always_inline]] inline void mask_block(std::uint8_t* bytes, std::int32_t n)
{
    if (n == BLOCK_SIZE) {
        mask_full_block<Lanes>(bytes, std::make_index_sequence<BLOCK_SIZE / sizeof(Lanes)>{});
    } else {
        mask_windows<Lanes>(bytes, static_cast<std::size_t>(n));
    }
}

// Keeps CMD_RESET out of the data, in place: this is the only change made to the stream. It
// runs over every byte sent, so on x86-64 a build for AVX2 is chosen at load time where the
// processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target("avx2")]] void mask_reset_code(std::uint8_t* bytes, std::int32_t n)
{
    mask_block<lanes32>(bytes, n);
}

[[gnu::target("default")]] void mask_reset_code(std::uint8_t* bytes, std::int32_t n)
{
    mask_block<lanes16>(bytes, n);
}
#elif defined(__ARM_NEON) || defined(__SSE2__)
void mask_reset_code(std::uint8_t* bytes, std::int32_t n)
{
    mask_block<lanes16>(bytes, n);
}
#else
// No vector unit to count on (the 32-bit ARM baseline has no NEON): lanes would be split into
// single bytes anyway, so a plain loop does the same work in a fraction of the code.
void mask_reset_code(std::uint8_t* bytes, std::int32_t n)
{
    mask_bytes(bytes, static_cast<std::size_t>(n));
}
#endif

// One chunk, then the wait the client asks for with a count of 1. A failed wait does not end
// the stream: the next chunk finds out whether the client is still there.
std::int32_t send_paced(std::int32_t device, const std::uint8_t* data, std::uint8_t length_code)
{
    const std::int32_t count = send_chunk(device, data, length_code);
    if (count == 1) {
        (void)wait4buffers(device);
    }
    return count;
}

// A full block has a length code of its own; a shorter one goes in pieces of MAX_PIECE bytes
// and a remainder, straight from the block buffer.
std::int32_t send_block(std::int32_t device, const std::uint8_t* block, std::int32_t n)
{
    if (n == BLOCK_SIZE) {
        return send_paced(device, block, 0);
    }
    std::int32_t result = 0;
    for (std::int32_t at = 0; at < n && result >= 0; at += MAX_PIECE) {
        const std::int32_t piece = n - at < MAX_PIECE ? n - at : MAX_PIECE;
        result = send_paced(device, block + at, static_cast<std::uint8_t>(piece));
    }
    return result;
}

} // namespace

std::int32_t send_file(std::int32_t device, std::int32_t input)
{
    const std::int32_t flushed = cmd_flush(device);
    if (flushed < 0) {
        report("Unable to get SPI client into command mode\n");
        return flushed;
    }
    const std::int32_t reset = send_cmd(device, CMD_RESET, 0);
    if (reset < 0) {
        report("Unable to reset the SPI client\n");
        return reset;
    }
    // A count of 0 says the client is still starting up after the reset.
    if (reset == 0) {
        (void)wait4buffers(device);
    }

    // The one block buffer, reused for every block and never cleared: only the first n bytes
    // of each block are scanned and sent.
    std::uint8_t block[BLOCK_SIZE] = {};
    for (;;) {
        const std::int32_t n = read_n(input, block, BLOCK_SIZE);
        // End of input ends the stream; a failed read (reported by read_n) fails it.
        if (n <= 0) {
            return n;
        }
        mask_reset_code(block, n);
        const std::int32_t sent = send_block(device, block, n);
        if (sent < 0) {
            return sent;
        }
    }
}

std::int32_t read_n(std::int32_t input, std::uint8_t* buffer, std::int32_t size)
{
    std::int32_t have = 0;
    while (have < size) {
        // Ask for everything still missing; pipes and terminals hand it over in pieces.
        const ssize_t got = read(input, buffer + have, static_cast<std::size_t>(size - have));
        if (got < 0) {
            perror("input read()");
            return static_cast<std::int32_t>(got);
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::int32_t>(got);
    }
    return have;
}
