// The ALSA plugin's hold on the client: the spidev node opened, locked and set up as the tool sets
// it up, and the client synchronised and reset, with the tool's messages on standard error.
#pragma once

#include "protocol_link.hpp"

#include <cstdint>

// Opens the node at path close-on-exec, above the standard descriptors, takes the advisory lock
// that keeps a second player off it, and sets mode 3, 8 bits and the clock speed_hz, each one read
// back. Returns the descriptor, or the negative errno of the step that failed (-EBUSY while
// another opening holds the lock), with nothing left open.
std::int32_t link_open(const char* path, std::uint32_t speed_hz);

// Brings the client into command mode and resets it, as the tool does before its first block,
// with the handle's own ids. Returns the reset's buffer count (0 while the client starts up), or
// -EIO when the client does not answer.
std::int32_t link_start_client(spi_link* link);

// Releases the lock and closes the node. Returns 0, or the negative errno of the close.
std::int32_t link_close(std::int32_t device);
