// One client on one open node: the handle that every exchange of the protocol takes. It carries
// the node's descriptor, the clock its frames run at and the id of its next command frame, so two
// clients in one process (two ALSA devices, or a device and the check) each count their own ids.
// The tool's own functions (client_protocol.hpp) run on it with the process-wide id.
#pragma once

#include "client_protocol.hpp"

#include <cstdint>

// A failed exchange returns one of three kinds of result: a transfer the driver refused gives its
// negative errno (-4095 to -1); an answer the client's rules reject gives LINK_REJECTED, and a
// synchronisation that never saw CLIENT_READY gives LINK_NO_CLIENT, neither of which an errno is.
constexpr std::int32_t LINK_REJECTED = -4096;
constexpr std::int32_t LINK_NO_CLIENT = -4097;

// The largest length code that counts bytes: a rest shorter than a block goes in pieces of at
// most this.
constexpr std::int32_t MAX_PIECE = 255;

struct spi_link {
    std::int32_t fd;        // the open, set-up node
    std::uint32_t speed_hz; // every transfer's clock
    std::uint8_t next_id;   // the id of the next command frame; 255 is followed by 0
};

// A handle on the open node fd whose frames run at speed_hz, its next frame carrying first_id.
// Made afresh for each of the tool's exchanges: it costs no call.
constexpr spi_link link_on(std::int32_t fd, std::uint32_t speed_hz, std::uint8_t first_id)
{
    return spi_link{fd, speed_hz, first_id};
}

// How many bytes of a rest of n (1 or more) go in the next chunk: a whole block when there is one,
// else MAX_PIECE at most.
constexpr std::int32_t next_piece(std::int32_t n)
{
    return n >= BLOCK_SIZE ? BLOCK_SIZE : n > MAX_PIECE ? MAX_PIECE : n;
}

// The length code of a chunk of n bytes (1 to BLOCK_SIZE): 0 stands for a whole block.
constexpr std::uint8_t piece_code(std::int32_t n)
{
    return n == BLOCK_SIZE ? std::uint8_t{0} : static_cast<std::uint8_t>(n);
}

// Brings the client into command mode: SYNC_PROBE until CLIENT_READY comes back, FLUSH_RETRIES
// times after the first. Returns the retries left, or LINK_NO_CLIENT.
std::int32_t link_flush(const spi_link* link);

// One command exchange with the handle's next id. Returns the client's buffer count (0 to
// MAX_CLIENT_BUFFERS), the transfer's negative errno, or LINK_REJECTED after the line that says
// which check the answer failed.
std::int32_t link_cmd(spi_link* link, std::uint8_t code, std::uint8_t parameter);

// CMD_DATA with the length code, then the data phase: BLOCK_SIZE bytes for length code 0, else
// as many as the code says. Returns the buffer count of the CMD_DATA exchange, or a failure after
// the line "Error sending data command" or "Error sending data".
std::int32_t link_chunk(spi_link* link, const std::uint8_t* data, std::uint8_t length_code);

// One status poll. Returns the buffer count, or a failure after "Unable to read client status".
std::int32_t link_status(spi_link* link);

// Polls the status every POLL_INTERVAL_US while the buffer count is 1. Returns the first other
// count, or the failure of a poll.
std::int32_t link_wait(spi_link* link);

// Synchronises and resets the client. Returns the reset's buffer count (0 while the client starts
// up: it is to be polled before the first chunk), or a failure after "Unable to get SPI client
// into command mode" or "Unable to reset the SPI client".
std::int32_t link_start(spi_link* link);
