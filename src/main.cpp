// spifeed: streams standard input to the SPI client on bus 1, chip select 0.
#include "device_lock.hpp"
#include "spi_transfer.hpp"
#include "stream_sender.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Descriptors below this are standard input, output and error.
constexpr int FIRST_FREE_FD = STDERR_FILENO + 1;

// The device could not be opened or set up: exit status 255.
constexpr int SETUP_FAILED = -1;
// Setup succeeded but the stream was not delivered whole.
constexpr int STREAM_FAILED = 1;

// One setup request. A failure is reported while errno is still the request's, then the
// device is closed and the process ends: nothing is read from the input before setup is done.
void configure(int device, unsigned long request, void* value, const char* failure)
{
    if (ioctl(device, request, value) < 0) {
        perror(failure);
        (void)close(device);
        exit(SETUP_FAILED);
    }
}

} // namespace

int main()
{
    int device = open(SPI_DEVICE_PATH, O_RDWR);
    if (device < 0) {
        perror("can't open device");
        exit(SETUP_FAILED);
    }
    // Started with a standard descriptor closed, the device takes its number: reading the input
    // or writing a message would then talk to the client. Move it above them, so the closed
    // descriptor stays closed and fails as such.
    if (device < FIRST_FREE_FD) {
        const int moved = fcntl(device, F_DUPFD, FIRST_FREE_FD);
        if (moved < 0) {
            perror("can't open device");
            (void)close(device);
            exit(SETUP_FAILED);
        }
        (void)close(device);
        device = moved;
    }
    // Another program on the client (a player on the ALSA device, a second spifeed) would be
    // reset under its feet: refuse before anything is sent.
    if (lock_device(device) < 0) {
        (void)close(device);
        exit(SETUP_FAILED);
    }

    // Each setting is written from its own variable, then read back into it from the device.
    std::uint8_t mode = SPI_MODE;
    configure(device, SPI_IOC_WR_MODE, &mode, "can't set spi mode");
    configure(device, SPI_IOC_RD_MODE, &mode, "can't get spi mode");

    std::uint8_t bits = SPI_BITS_PER_WORD;
    configure(device, SPI_IOC_WR_BITS_PER_WORD, &bits, "can't set bits per word");
    configure(device, SPI_IOC_RD_BITS_PER_WORD, &bits, "can't get bits per word");

    std::uint32_t speed = SPI_SPEED_HZ;
    configure(device, SPI_IOC_WR_MAX_SPEED_HZ, &speed, "can't set max speed hz");
    configure(device, SPI_IOC_RD_MAX_SPEED_HZ, &speed, "can't get max speed hz");

    const std::int32_t streamed = send_file(device, STDIN_FILENO);

    if (close(device) < 0) {
        perror("can't close device");
        return STREAM_FAILED;
    }
    return streamed < 0 ? STREAM_FAILED : 0;
}
