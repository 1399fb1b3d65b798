// A process that takes the bus for long: one message clocked at 1024 Hz, which under the
// bench's wire time holds the bus, and with it the board, for the 32 s its bits would take.
// A test kills it there, holding them.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main()
{
    const int fd = open("/dev/spidev1.0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("hold_bus: open");
        return 1;
    }
    static std::uint8_t tx[4096];
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    t.len = sizeof tx;
    t.speed_hz = 1024;
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &t) < 0) {
        std::perror("hold_bus: ioctl");
        return 1;
    }
    return 0;
}
