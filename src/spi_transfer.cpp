#include "spi_transfer.hpp"

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

// The descriptor has no padding: zeroing it as a whole zeroes every byte the kernel reads.
static_assert(sizeof(spi_ioc_transfer) == 32, "spi_ioc_transfer must match the kernel's 32-byte layout");

std::int32_t spi_n(std::int32_t device, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t n)
{
    // A refused request's own result is always -1, whatever its errno.
    return spi_n_at(device, tx, rx, n, SPI_SPEED_HZ) < 0 ? -1 : 0;
}

std::int32_t spi_n_at(std::int32_t device, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t n,
                      std::uint32_t speed_hz)
{
    // Every field not named below stays 0: no delay, no chip-select change, single-wire lanes.
    spi_ioc_transfer t{};
    // Pointers go into the 64-bit fields as numbers of their own width, so 32-bit ARM gets them right.
    t.tx_buf = static_cast<__u64>(reinterpret_cast<std::uintptr_t>(tx));
    t.rx_buf = static_cast<__u64>(reinterpret_cast<std::uintptr_t>(rx));
    t.len = n;
    t.speed_hz = speed_hz;
    t.bits_per_word = SPI_BITS_PER_WORD;

    // One descriptor is one message: chip select frames exactly these n bytes.
    const int result = ioctl(device, SPI_IOC_MESSAGE(1), &t);
    if (result < 0) {
        const std::int32_t error = errno;
        perror("SPI transfer error");
        return -error;
    }
    // A successful request also carries the byte count; nothing needs it.
    return 0;
}
