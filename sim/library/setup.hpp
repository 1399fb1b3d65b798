// The spidev node's settings (mode, word size, speed) and the setup requests that write and
// read them, as the driver answers them for the emulated controller.
#pragma once

#include <cstdint>

namespace spisim {

// The emulated controller: 8-bit words, clocked at most at CONTROLLER_MAX_SPEED_HZ (a faster
// transfer is clocked at that), and the node at INITIAL_SPEED_HZ until the host sets a speed.
constexpr std::uint8_t CONTROLLER_BITS = 8;
constexpr std::uint32_t CONTROLLER_MAX_SPEED_HZ = 4000000;
constexpr std::uint32_t INITIAL_SPEED_HZ = 500000;

struct node_settings {
    std::uint32_t mode; // SPI_MODE_* bits
    std::uint8_t bits_per_word;
    std::uint32_t speed_hz;
};

// A new run: the settings the node has before any request.
void setup_new_run();
node_settings setup_current();

// The speed a transfer is clocked at: the one it names (0: the node's), at most the
// controller's maximum.
std::uint32_t setup_clock_speed(std::uint32_t transfer_speed_hz);

bool is_setup_request(unsigned long request);
// Answers a setup request: 0, or -1 with errno. On a node that is no spidev device (not_spi)
// every request fails with ENOTTY.
int answer_setup(unsigned long request, void* arg, std::uint64_t now, bool not_spi);

} // namespace spisim
