#include "stream_sender.hpp"

#include "client_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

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

// A block goes in the pieces next_piece cuts it into, straight from the block buffer: a full one
// whole, a shorter one in pieces of MAX_PIECE bytes and a remainder.
std::int32_t send_block(std::int32_t device, const std::uint8_t* block, std::int32_t n)
{
    std::int32_t result = 0;
    for (std::int32_t at = 0; at < n && result >= 0;) {
        const std::int32_t piece = next_piece(n - at);
        result = send_paced(device, block + at, piece_code(piece));
        at += piece;
    }
    return result;
}

} // namespace

std::int32_t send_file(std::int32_t device, std::int32_t input)
{
    const std::int32_t reset = reset_client(device);
    if (reset < 0) {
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
