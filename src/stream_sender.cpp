#include "stream_sender.hpp"

#include "client_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

// Replaces CMD_RESET by RESET_STAND_IN in n bytes, in place, one byte at a time.
void mask_bytes(std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = bytes[i] == CMD_RESET ? RESET_STAND_IN : bytes[i];
    }
}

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
        // A non-blocking input (one shared with a parent that set O_NONBLOCK) has nothing yet:
        // sleep until it has, then read again. A failed wait fails the read, as it would have.
        if (got < 0 && errno == EAGAIN) {
            pollfd ready = {input, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0) {
                perror("input read()");
                return -1;
            }
            continue;
        }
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
