// What the library and the launcher both name: the device path the bench stands in for, and the
// room a path takes.
#pragma once

#include <cstddef>

namespace spisim {

// The node the bench answers for: the tool's SPI bus 1, chip select 0.
constexpr const char* DEVICE_PATH = "/dev/spidev1.0";

// The longest path the bench keeps, NUL included.
constexpr std::size_t PATH_BYTES = 4096;

} // namespace spisim
