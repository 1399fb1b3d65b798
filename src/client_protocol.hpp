// The host's side of the SPI client's protocol: synchronisation, checked command frames,
// data chunks and the status wait, as the tool runs them: on its device, with one process-wide
// id. Each exchange is one call of spi_n. The same exchanges on a handle of their own, for any
// number of clients, are protocol_link.hpp's.
#pragma once

#include <cstdint>

// Command codes, sent in byte 0 of a frame.
constexpr std::uint8_t CMD_STATUS = 0x80;
constexpr std::uint8_t CMD_DATA = 0x81;
constexpr std::uint8_t CMD_RESET = 0x90;

// What the host clocks in a synchronisation exchange.
constexpr std::uint8_t SYNC_PROBE = 0x00;

// Byte 0 of every accepted response, and the answer to a synchronisation exchange.
constexpr std::uint8_t CLIENT_READY = 0xBB;
// The largest buffer count a client may report.
constexpr std::uint8_t MAX_CLIENT_BUFFERS = 10;
// Synchronisation exchanges after the first one before giving up.
constexpr std::int32_t FLUSH_RETRIES = 512;
// Pause before each status poll.
constexpr std::uint32_t POLL_INTERVAL_US = 20000;
// Bytes in a full block; a data chunk with length code 0 carries this many.
constexpr std::int32_t BLOCK_SIZE = 441;
// The client plays BLOCK_SIZE bytes at a time at CLIENT_RATE bytes a second, from a queue of
// MAX_CLIENT_BUFFERS blocks.
constexpr std::uint32_t CLIENT_RATE = 44100;
constexpr std::uint32_t CLIENT_QUEUE_BYTES = MAX_CLIENT_BUFFERS * BLOCK_SIZE;

// Id of the next command frame; every frame uses one up, and 255 is followed by 0.
extern std::uint8_t transaction_id;

// Brings the client into command mode. Returns the retries left (0 or more) once the client
// shows CLIENT_READY, or a negative value when it never does.
std::int32_t cmd_flush(std::int32_t device);

// One command exchange. Returns the client's buffer count (0 to MAX_CLIENT_BUFFERS) when the
// response is accepted, the transfer's negative result when it failed, -1 when rejected.
std::int32_t send_cmd(std::int32_t device, std::uint8_t code, std::uint8_t parameter);

// CMD_DATA with the length code, then the data phase from data: BLOCK_SIZE bytes for length
// code 0, else as many as the code says. Returns the buffer count of the CMD_DATA exchange,
// or a negative result.
std::int32_t send_chunk(std::int32_t device, const std::uint8_t* data, std::uint8_t length_code);

// Polls the client's status every POLL_INTERVAL_US while its buffer count is 1. Returns the
// first other count, or the negative result of a failed poll.
std::int32_t wait4buffers(std::int32_t device);

// Synchronises and resets the client, with the line of the step that failed. Returns the reset's
// buffer count (0 while the client starts up), or a negative result.
std::int32_t reset_client(std::int32_t device);
