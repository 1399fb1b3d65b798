// The spidev driver as the bench models it: the setup requests, SPI_IOC_MESSAGE(N) with the
// driver's checks of the message and its descriptors, chip select as the controller drives
// it (cs_change), and each transfer's time on the wire.
#pragma once

#include <cstdint>

namespace spisim {

// The most one message may carry each way: the driver's buffer (its bufsiz parameter).
constexpr std::uint32_t DRIVER_BUFSIZ = 4096;

// A new run: the node's settings as before any request (setup.hpp), chip select released.
void driver_new_run();

// A request on a device descriptor, answered as the driver does: the result, or -1 with errno.
int device_ioctl(int fd, unsigned long request, void* arg);

// The device is closed: chip select goes up if a message left it asserted.
void driver_release(std::uint64_t now);


} // namespace spisim
