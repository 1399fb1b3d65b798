// The spidev node's settings (mode, word size, speed) and the setup requests that write and
// read them, as the driver answers them for the emulated controller.
#pragma once

#include <cstdint>

namespace spisim {

// The emulated controller: 8-bit words, and this speed until the host sets one.
constexpr std::uint8_t CONTROLLER_BITS = 8;
constexpr std::uint32_t INITIAL_SPEED_HZ = 500000;

struct driver_settings {
    std::uint32_t mode; // SPI_MODE_* bits
    std::uint8_t bits_per_word;
    std::uint32_t speed_hz;
};

// A new run: the settings the node has before any request.
void setup_new_run();
driver_settings setup_current();

bool is_setup_request(unsigned long request);
// Answers a setup request: 0, or -1 with errno. On a node that is no spidev device (not_spi)
// every request fails with ENOTTY.
int answer_setup(unsigned long request, void* arg, std::uint64_t now, bool not_spi);

} // namespace spisim
