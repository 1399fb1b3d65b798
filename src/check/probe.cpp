#include "probe.hpp"

#include "client_protocol.hpp"
#include "protocol_link.hpp"
#include "spi_transfer.hpp"

#include <unistd.h>

#include <cstring>

static_assert(SYNC_EXCHANGES == FLUSH_RETRIES + 1, "the check makes as many exchanges as the tool");

void loop_back(std::int32_t device, std::uint32_t speed_hz, loopback_result* result)
{
    // Every value once, so that any line stuck or bit lost shows in some byte.
    for (std::uint32_t i = 0; i < LOOPBACK_BYTES; ++i) {
        result->sent[i] = static_cast<std::uint8_t>(i);
    }
    std::memset(result->back, 0, sizeof result->back);
    // One message: chip select stays down for the whole pattern, as the wire does not care.
    result->failure = spi_n_at(device, result->sent, result->back, LOOPBACK_BYTES, speed_hz);
}

void listen(std::int32_t device, std::uint32_t speed_hz, miso_tally* tally)
{
    std::memset(tally, 0, sizeof *tally);
    while (tally->exchanges < SYNC_EXCHANGES) {
        std::uint8_t answer = 0;
        const std::int32_t result = spi_n_at(device, &SYNC_PROBE, &answer, 1, speed_hz);
        // The driver refusing a message is no wiring fault: it would only repeat itself.
        if (result < 0) {
            tally->failure = result;
            return;
        }
        ++tally->exchanges;
        ++tally->times[answer];
        if (answer == CLIENT_READY) {
            tally->ready_at = tally->exchanges;
            return;
        }
    }
}

void start_client(std::int32_t device, client_start* start)
{
    // The check's own frames, at the tool's clock, their ids from 0 as a run of the tool has them.
    spi_link link = link_on(device, SPI_SPEED_HZ, 0);
    start->status = -1;
    start->polls = 0;
    start->reset = link_cmd(&link, CMD_RESET, 0);
    if (start->reset < 0) {
        return;
    }
    do {
        // The client frees buffers only by playing: it gets the tool's pause before each poll.
        // The sleep cannot fail here (no signal handlers, interval under a second).
        (void)usleep(POLL_INTERVAL_US);
        start->status = link_cmd(&link, CMD_STATUS, 0);
        ++start->polls;
    } while (start->status == 1 && start->polls < FULL_POLLS);
}
