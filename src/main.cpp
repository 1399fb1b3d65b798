// spifeed: streams standard input to the SPI client on bus 1, chip select 0.
#include "client_node.hpp"
#include "spi_transfer.hpp"
#include "stream_sender.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The device could not be opened or set up: exit status 255.
constexpr int SETUP_FAILED = -1;
// Setup succeeded but the stream was not delivered whole.
constexpr int STREAM_FAILED = 1;

} // namespace

int main()
{
    // Opened above the standard descriptors and locked, or the process ends: nothing is read
    // from the input before setup is done.
    std::int32_t open_error = 0;
    const std::int32_t device = open_node(SPI_DEVICE_PATH, false, &open_error);
    if (device < 0) {
        exit(SETUP_FAILED);
    }
    // Mode, word size and clock, each read back; a refused step has printed its line.
    node_setup setup{};
    if (set_up_node(device, SPI_SPEED_HZ, &setup) < 0) {
        (void)close(device);
        exit(SETUP_FAILED);
    }

    const std::int32_t streamed = send_file(device, STDIN_FILENO);

    if (close(device) < 0) {
        perror("can't close device");
        return STREAM_FAILED;
    }
    return streamed < 0 ? STREAM_FAILED : 0;
}
