#include "client_link.hpp"

#include "client_protocol.hpp"
#include "device_lock.hpp"
#include "spi_transfer.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

// One setup request. Returns 0, or the request's negative errno, reported under the tool's
// message while errno is still the request's.
std::int32_t configure(std::int32_t device, unsigned long request, void* value, const char* failure)
{
    if (ioctl(device, request, value) < 0) {
        const std::int32_t error = errno;
        perror(failure);
        return -error;
    }
    return 0;
}

// Closes a descriptor that setup gave up on; the setup's error is the one that counts.
std::int32_t give_up(std::int32_t device, std::int32_t error)
{
    (void)close(device);
    return error;
}

} // namespace

std::int32_t link_open(const char* path, std::uint32_t speed_hz)
{
    // Close-on-exec: a player that starts other programs must not hand them the client.
    const std::int32_t device = open(path, O_RDWR | O_CLOEXEC);
    if (device < 0) {
        const std::int32_t error = errno;
        perror("can't open device");
        return -error;
    }
    // One player at a time, and no tool beside it.
    const std::int32_t locked = lock_device(device);
    if (locked < 0) {
        return give_up(device, locked);
    }

    // Each setting is written from its own variable, then read back into it from the device.
    std::uint8_t mode = SPI_MODE;
    std::uint8_t bits = SPI_BITS_PER_WORD;
    std::uint32_t speed = speed_hz;
    const struct {
        unsigned long request;
        void* value;
        const char* failure;
    } steps[] = {
        {SPI_IOC_WR_MODE, &mode, "can't set spi mode"},
        {SPI_IOC_RD_MODE, &mode, "can't get spi mode"},
        {SPI_IOC_WR_BITS_PER_WORD, &bits, "can't set bits per word"},
        {SPI_IOC_RD_BITS_PER_WORD, &bits, "can't get bits per word"},
        {SPI_IOC_WR_MAX_SPEED_HZ, &speed, "can't set max speed hz"},
        {SPI_IOC_RD_MAX_SPEED_HZ, &speed, "can't get max speed hz"},
    };
    for (const auto& step : steps) {
        const std::int32_t result = configure(device, step.request, step.value, step.failure);
        if (result < 0) {
            return give_up(device, result);
        }
    }
    return device;
}

std::int32_t link_start_client(std::int32_t device)
{
    if (cmd_flush(device) < 0) {
        report("Unable to get SPI client into command mode\n");
        return -EIO;
    }
    const std::int32_t reset = send_cmd(device, CMD_RESET, 0);
    if (reset < 0) {
        report("Unable to reset the SPI client\n");
        return -EIO;
    }
    // A count of 0 says the client is still starting up after the reset: the caller polls its
    // status before the first chunk, without holding up the player.
    return reset;
}

std::int32_t link_close(std::int32_t device)
{
    // Closing the last descriptor of the open file releases the lock as well.
    if (close(device) < 0) {
        const std::int32_t error = errno;
        perror("can't close device");
        return -error;
    }
    return 0;
}
