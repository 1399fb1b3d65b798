#include "client_link.hpp"

#include "client_node.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::int32_t link_open(const char* path, std::uint32_t speed_hz)
{
    // Close-on-exec: a player that starts other programs must not hand them the client.
    std::int32_t open_error = 0;
    const std::int32_t device = open_node(path, true, &open_error);
    if (device < 0) {
        return device;
    }
    node_setup setup{};
    const std::int32_t result = set_up_node(device, speed_hz, &setup);
    if (result < 0) {
        // The setup's error is the one that counts.
        (void)close(device);
        return result;
    }
    return device;
}

std::int32_t link_start_client(spi_link* link)
{
    // A client that does not answer, or answers out of step, is the player's I/O error.
    const std::int32_t reset = link_start(link);
    return reset < 0 ? -EIO : reset;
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
