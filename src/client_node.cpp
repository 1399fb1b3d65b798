#include "client_node.hpp"

#include "device_lock.hpp"
#include "spi_transfer.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Descriptors below this are standard input, output and error.
constexpr int FIRST_FREE_FD = STDERR_FILENO + 1;

} // namespace

std::int32_t open_node(const char* path, bool close_on_exec, std::int32_t* open_error)
{
    *open_error = 0;
    int fd = open(path, close_on_exec ? O_RDWR | O_CLOEXEC : O_RDWR);
    if (fd < 0) {
        const std::int32_t error = errno;
        perror("can't open device");
        *open_error = error;
        return -error;
    }
    // Started with a standard descriptor closed, the node takes its number: reading the input or
    // writing a message would then talk to the client. Move it above them, so the closed
    // descriptor stays closed and fails as such.
    if (fd < FIRST_FREE_FD) {
        const int moved = fcntl(fd, close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, FIRST_FREE_FD);
        if (moved < 0) {
            const std::int32_t error = errno;
            perror("can't open device");
            (void)close(fd);
            return -error;
        }
        (void)close(fd);
        fd = moved;
    }
    // Another program on the client (a player on the ALSA device, the tool, the check) would be
    // reset under its feet: refuse before anything is sent.
    const std::int32_t locked = lock_device(fd);
    if (locked < 0) {
        (void)close(fd);
        return locked;
    }
    return fd;
}

std::int32_t set_up_node(std::int32_t fd, std::uint32_t speed_hz, node_setup* setup)
{
    // Each setting is written from its own field, then read back into it from the node.
    setup->mode = SPI_MODE;
    setup->bits = SPI_BITS_PER_WORD;
    setup->speed_hz = speed_hz;
    const struct {
        unsigned long request;
        void* value;
        const char* failure;
    } steps[] = {
        {SPI_IOC_WR_MODE, &setup->mode, "can't set spi mode"},
        {SPI_IOC_RD_MODE, &setup->mode, "can't get spi mode"},
        {SPI_IOC_WR_BITS_PER_WORD, &setup->bits, "can't set bits per word"},
        {SPI_IOC_RD_BITS_PER_WORD, &setup->bits, "can't get bits per word"},
        {SPI_IOC_WR_MAX_SPEED_HZ, &setup->speed_hz, "can't set max speed hz"},
        {SPI_IOC_RD_MAX_SPEED_HZ, &setup->speed_hz, "can't get max speed hz"},
    };
    std::uint8_t step = 0;
    for (const auto& s : steps) {
        if (ioctl(fd, s.request, s.value) < 0) {
            // Reported while errno is still the request's.
            const std::int32_t error = errno;
            perror(s.failure);
            setup->failed = static_cast<node_step>(step);
            return -error;
        }
        ++step;
    }
    setup->failed = node_step::done;
    return 0;
}
