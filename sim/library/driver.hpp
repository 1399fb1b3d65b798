// The spidev driver as the bench models it: the setup requests, SPI_IOC_MESSAGE(N) with the
// driver's checks of the message and its descriptors, chip select as the controller drives
// it (cs_change), and each transfer's time on the wire.
#pragma once

#include <cstdint>

namespace spisim {

// The most one message may carry each way: the driver's buffer (its bufsiz parameter). Each
// direction has a buffer of its own.
constexpr std::uint32_t DRIVER_BUFSIZ = 4096;

// Where each transfer of a message sits in the driver's buffer: at an offset that is a multiple
// of the kernel's smallest allocation alignment. The figures are those kernels' DMA minimum
// alignment: a cache line on ARM (64 bytes on 32-bit ARM, 128 on arm64); on x86-64, whose DMA
// asks for none, 8.
#if defined(__aarch64__)
constexpr std::uint32_t DRIVER_ALIGN = 128;
#elif defined(__arm__)
constexpr std::uint32_t DRIVER_ALIGN = 64;
#else
constexpr std::uint32_t DRIVER_ALIGN = 8;
#endif

// The room a transfer of len bytes takes in the driver's buffer.
constexpr std::uint64_t driver_room(std::uint32_t len)
{
    return (static_cast<std::uint64_t>(len) + DRIVER_ALIGN - 1) / DRIVER_ALIGN * DRIVER_ALIGN;
}

// A request on a device descriptor, answered as the driver does: the result, or -1 with errno.
int driver_ioctl(int fd, unsigned long request, void* arg);


} // namespace spisim
