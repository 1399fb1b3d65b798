#include "protocol_link.hpp"

#include "spi_transfer.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

// Protocol failures are fixed lines; stderr is unbuffered, so each one goes out whole at once.
template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

} // namespace

std::int32_t link_flush(const spi_link* link)
{
    const std::uint8_t probe = SYNC_PROBE;
    std::int32_t retries = FLUSH_RETRIES;
    for (;;) {
        std::uint8_t answer = 0;
        // A failed transfer has printed its own line and counts as one more miss.
        if (spi_n_at(link->fd, &probe, &answer, 1, link->speed_hz) == 0 && answer == CLIENT_READY) {
            return retries;
        }
        if (retries == 0) {
            return LINK_NO_CLIENT;
        }
        --retries;
    }
}

std::int32_t link_cmd(spi_link* link, std::uint8_t code, std::uint8_t parameter)
{
    // The id is used up before the transfer, so a frame that fails still moves it on.
    const std::uint8_t id = link->next_id;
    link->next_id = static_cast<std::uint8_t>(id + 1U);

    const std::uint8_t frame[3] = {code, id, parameter};
    std::uint8_t response[3] = {};
    const std::int32_t result = spi_n_at(link->fd, frame, response, sizeof frame, link->speed_hz);
    if (result < 0) {
        return result;
    }
    // The checks run in this order; the first one that fails is the one reported.
    if (response[0] != CLIENT_READY) {
        report("SPI client wasn't expecting a command\n");
        return LINK_REJECTED;
    }
    if (response[1] > MAX_CLIENT_BUFFERS) {
        report("SPI client returned unexpected number of buffers\n");
        return LINK_REJECTED;
    }
    if (response[2] != id) {
        report("SPI client returned unexpected transaction id\n");
        return LINK_REJECTED;
    }
    return response[1];
}

std::int32_t link_chunk(spi_link* link, const std::uint8_t* data, std::uint8_t length_code)
{
    const std::int32_t count = link_cmd(link, CMD_DATA, length_code);
    if (count < 0) {
        report("Error sending data command\n");
        return count;
    }
    // Length code 0 stands for a full block, which a byte cannot count.
    const std::uint32_t n = length_code == 0 ? static_cast<std::uint32_t>(BLOCK_SIZE) : length_code;
    // The client announced its count already; the data follows whatever it was.
    const std::int32_t result = spi_n_at(link->fd, data, nullptr, n, link->speed_hz);
    if (result < 0) {
        report("Error sending data\n");
        return result;
    }
    return count;
}

std::int32_t link_status(spi_link* link)
{
    const std::int32_t count = link_cmd(link, CMD_STATUS, 0);
    if (count < 0) {
        report("Unable to read client status\n");
    }
    return count;
}

std::int32_t link_wait(spi_link* link)
{
    for (;;) {
        // The client frees a buffer only by playing it: give it time before every poll. The
        // sleep cannot fail here (no signal handlers, interval under a second); an early wake
        // would only make this poll early, so its result is not needed.
        (void)usleep(POLL_INTERVAL_US);
        const std::int32_t count = link_status(link);
        if (count != 1) {
            return count;
        }
    }
}

std::int32_t link_start(spi_link* link)
{
    const std::int32_t flushed = link_flush(link);
    if (flushed < 0) {
        report("Unable to get SPI client into command mode\n");
        return flushed;
    }
    const std::int32_t reset = link_cmd(link, CMD_RESET, 0);
    if (reset < 0) {
        report("Unable to reset the SPI client\n");
    }
    return reset;
}
