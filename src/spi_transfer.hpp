// Full-duplex transfers on the open spidev device: the only way bytes reach the bus.
#pragma once

#include <linux/spi/spidev.h>

#include <cstdint>

// The spidev node of SPI bus 1, chip select 0, and its mode: clock idles high, data taken on
// the second edge. The tool and the wiring check set the device up with these.
constexpr const char* SPI_DEVICE_PATH = "/dev/spidev1.0";
constexpr std::uint8_t SPI_MODE = SPI_MODE_3;

// Clock speed and word size: the device is set up with these, and every transfer names them again.
constexpr std::uint32_t SPI_SPEED_HZ = 1000000;
constexpr std::uint8_t SPI_BITS_PER_WORD = 8;

// One SPI message of n bytes: sends the n bytes at tx and, in the same clocks, receives n bytes
// into rx (dropped when rx is null). Returns 0 when done, else the request's negative result.
std::int32_t spi_n(std::int32_t device, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t n);

// The same message clocked at speed_hz: the protocol handle's transfers (at its own clock) and
// the wiring check's probes (at a slower one). Returns 0 when done, else the request's negative
// errno, after the same line as spi_n.
std::int32_t spi_n_at(std::int32_t device, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t n,
                      std::uint32_t speed_hz);
