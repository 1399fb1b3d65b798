#include "report.hpp"

#include "client_protocol.hpp"
#include "spi_transfer.hpp"

#include <algorithm>
#include <cstdio>

namespace {

// Distinct values named on one line at most; the rest are counted.
constexpr std::uint32_t VALUES_SHOWN = 8;

// The ready marker as a client that samples on the other clock edge puts it on the line: a bit
// late (the line's level before it comes first) or a bit early (the next bit comes last).
constexpr std::uint8_t SHIFTED_READY[] = {
    static_cast<std::uint8_t>(CLIENT_READY >> 1U),
    static_cast<std::uint8_t>((CLIENT_READY >> 1U) | 0x80U),
    static_cast<std::uint8_t>(CLIENT_READY << 1U),
    static_cast<std::uint8_t>((CLIENT_READY << 1U) | 0x01U),
};

bool is_shifted_ready(std::uint32_t value)
{
    return std::ranges::any_of(SHIFTED_READY, [value](std::uint8_t shifted) { return value == shifted; });
}

const char* times_word(std::uint32_t n)
{
    return n == 1 ? "time" : "times";
}

// The values of a tally, most frequent first (the lower value first among equals), as
// "0x00 500 times, 0x80 13 times", at most VALUES_SHOWN of them.
void print_values(const std::uint16_t (&times)[256])
{
    bool shown[256] = {};
    std::uint32_t named = 0;
    const auto distinct =
        static_cast<std::uint32_t>(std::ranges::count_if(times, [](std::uint16_t n) { return n != 0; }));
    while (named < distinct && named < VALUES_SHOWN) {
        std::uint32_t best = 0;
        std::uint32_t best_n = 0;
        for (std::uint32_t v = 0; v < 256; ++v) {
            if (!shown[v] && times[v] > best_n) {
                best = v;
                best_n = times[v];
            }
        }
        shown[best] = true;
        (void)std::printf("%s0x%02x %u %s", named == 0 ? "" : ", ", best, best_n, times_word(best_n));
        ++named;
    }
    if (distinct > named) {
        (void)std::printf(" and %u other values", distinct - named);
    }
}

// The clock the check suggests for a line that changes: a tenth of the tool's.
constexpr std::uint32_t SLOWER_SPEED_HZ = 100000;

// What to try about a line that changes at speed_hz, in parentheses: a slower clock, or, at that
// clock or slower already, the wires.
void print_slower(std::uint32_t speed_hz)
{
    if (speed_hz > SLOWER_SPEED_HZ) {
        (void)std::printf("(try --speed %u)", SLOWER_SPEED_HZ);
    } else {
        (void)std::printf("(it does so at %u Hz too: look at the wires, their ground and their length)", speed_hz);
    }
}

void print_speed(std::uint32_t speed_hz)
{
    if (speed_hz != SPI_SPEED_HZ) {
        (void)std::printf(" (clocked at %u Hz)", speed_hz);
    }
}

// The tally without the ready marker's own count.
std::uint32_t before_ready(const miso_tally& tally, std::uint32_t value)
{
    return value == CLIENT_READY && tally.ready_at != 0 ? tally.times[value] - 1U : tally.times[value];
}

} // namespace

miso_reading read_miso(const miso_tally& tally)
{
    if (tally.ready_at != 0) {
        return miso_reading::ready;
    }
    if (tally.failure < 0 || tally.exchanges == 0) {
        return miso_reading::failed;
    }
    std::uint32_t distinct = 0;
    std::uint32_t value = 0;
    bool all_shifted = true;
    for (std::uint32_t v = 0; v < 256; ++v) {
        if (tally.times[v] != 0) {
            ++distinct;
            value = v;
            all_shifted = all_shifted && is_shifted_ready(v);
        }
    }
    // A client on the other edge shows the marker shifted; the line's level before it may
    // differ from one exchange to the next, so the shift may show as more than one value.
    if (all_shifted) {
        return miso_reading::shifted;
    }
    if (distinct > 1) {
        return miso_reading::changing;
    }
    if (value == 0x00) {
        return miso_reading::held_low;
    }
    return value == 0xFF ? miso_reading::not_driven : miso_reading::steady;
}

loopback_reading read_loopback(const loopback_result& result)
{
    if (result.failure < 0) {
        return loopback_reading::failed;
    }
    bool intact = true;
    bool low = true;
    bool high = true;
    for (std::uint32_t i = 0; i < LOOPBACK_BYTES; ++i) {
        intact = intact && result.back[i] == result.sent[i];
        low = low && result.back[i] == 0x00;
        high = high && result.back[i] == 0xFF;
    }
    if (intact) {
        return loopback_reading::intact;
    }
    if (low) {
        return loopback_reading::low;
    }
    return high ? loopback_reading::high : loopback_reading::changed;
}

void report_device(const char* path, std::uint8_t mode, std::uint8_t bits, std::uint32_t speed_hz)
{
    (void)std::printf("device   %s: mode %u, %u bits per word, %u Hz\n", path, mode, bits, speed_hz);
}

bool report_loopback(const loopback_result& result, std::uint32_t speed_hz)
{
    const loopback_reading reading = read_loopback(result);
    if (reading == loopback_reading::failed) {
        (void)std::printf("loopback the transfer failed (the line above says why)\n");
        (void)std::printf("verdict  the controller's driver refuses the message: no byte reached the bus\n");
        return false;
    }
    if (reading == loopback_reading::intact) {
        (void)std::printf("loopback %u bytes, every value, came back as sent", LOOPBACK_BYTES);
        print_speed(speed_hz);
        (void)std::printf("\nverdict  the bus works: clock, MOSI and MISO\n");
        return true;
    }
    std::uint16_t times[256] = {};
    std::uint32_t differ = 0;
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < LOOPBACK_BYTES; ++i) {
        ++times[result.back[i]];
        if (result.back[i] != result.sent[i]) {
            first = differ == 0 ? i : first;
            ++differ;
        }
    }
    (void)std::printf("loopback %u of %u bytes came back changed", differ, LOOPBACK_BYTES);
    print_speed(speed_hz);
    (void)std::printf(", the first at byte %u (sent 0x%02x, got 0x%02x); got ", first, result.sent[first],
                      result.back[first]);
    print_values(times);
    (void)std::printf("\n");
    if (reading == loopback_reading::low) {
        (void)std::printf("verdict  MISO stays low: MOSI is not joined to MISO, or something holds MISO down\n");
    } else if (reading == loopback_reading::high) {
        (void)std::printf("verdict  MISO stays high: MOSI is not joined to MISO, or MISO is not connected\n");
    } else if (result.back[0] == CLIENT_READY) {
        // The first byte out of a client is its ready marker, whatever it is sent.
        (void)std::printf("verdict  the client still answers (its ready marker 0x%02x came first): unplug it and "
                          "join MOSI to MISO\n",
                          CLIENT_READY);
    } else {
        (void)std::printf("verdict  MISO does not follow MOSI: a loose wire, noise, or too fast a clock ");
        print_slower(speed_hz);
        (void)std::printf("\n");
    }
    return false;
}

bool report_miso(const miso_tally& tally, std::uint32_t speed_hz)
{
    const miso_reading reading = read_miso(tally);
    if (reading == miso_reading::failed) {
        (void)std::printf("MISO     the transfer failed (the line above says why)\n");
        (void)std::printf("verdict  the controller's driver refuses the message: no byte reached the client\n");
        return false;
    }
    if (reading == miso_reading::ready) {
        (void)std::printf("MISO     ready marker 0x%02x at exchange %u", CLIENT_READY, tally.ready_at);
        print_speed(speed_hz);
        if (tally.ready_at > 1) {
            std::uint16_t before[256] = {};
            bool only_low = true;
            for (std::uint32_t v = 0; v < 256; ++v) {
                before[v] = static_cast<std::uint16_t>(before_ready(tally, v));
                only_low = only_low && (v == 0x00 || before[v] == 0);
            }
            (void)std::printf(", after ");
            print_values(before);
            (void)std::printf("\n");
            // 0x00 first is a client still starting up; anything else is a line that changes.
            if (!only_low) {
                (void)std::printf("note     MISO changed before the ready marker: noise, a loose wire, or too fast "
                                  "a clock ");
                print_slower(speed_hz);
                (void)std::printf("\n");
            }
        } else {
            (void)std::printf("\n");
        }
        return true;
    }
    (void)std::printf("MISO     no ready marker 0x%02x in %u exchanges", CLIENT_READY, tally.exchanges);
    print_speed(speed_hz);
    (void)std::printf(": ");
    print_values(tally.times);
    (void)std::printf("\n");
    switch (reading) {
    case miso_reading::held_low:
        (void)std::printf("verdict  MISO is held low: the client is unpowered, MISO is not wired, or chip select "
                          "does not reach the client\n");
        break;
    case miso_reading::not_driven:
        (void)std::printf("verdict  MISO is not driven: no client answers on this chip select (check its power, "
                          "its MISO wire and chip select)\n");
        break;
    case miso_reading::shifted:
        (void)std::printf("verdict  the ready marker comes back shifted by one bit: the client samples on the "
                          "other clock edge, a mode mismatch (the bus runs in mode 3: clock idles high, data "
                          "taken on the rising edge)\n");
        break;
    case miso_reading::steady:
        (void)std::printf("verdict  something answers, but not with the ready marker: another device on this chip "
                          "select, or a client that is not running its firmware\n");
        break;
    default:
        (void)std::printf("verdict  MISO changes from byte to byte: noise, a loose wire, or too fast a clock ");
        print_slower(speed_hz);
        (void)std::printf("\n");
        break;
    }
    return false;
}

bool report_client(const client_start& start)
{
    if (start.reset < 0) {
        (void)std::printf("reset    failed (the lines above say why)\n");
        (void)std::printf("verdict  the client shows its ready marker but does not take the reset: it is out of "
                          "step, or the wiring garbles its answers at %u Hz\n",
                          SPI_SPEED_HZ);
        return false;
    }
    // A count of 0 in the reset's answer is a client still starting up (as the tool reads it);
    // the status poll then counts its free buffers.
    if (start.reset == 0) {
        (void)std::printf("reset    accepted, the client still starting up (buffer count 0)\n");
    } else {
        (void)std::printf("reset    accepted, buffer count %d\n", start.reset);
    }
    if (start.status < 0) {
        (void)std::printf("status   failed (the lines above say why)\n");
        (void)std::printf("verdict  the client takes the reset but not a status poll: it is out of step, or the "
                          "wiring garbles its answers at %u Hz\n",
                          SPI_SPEED_HZ);
        return false;
    }
    if (start.status == 1) {
        (void)std::printf("status   buffer count 1, full, in %d polls over %.1f s\n", start.polls,
                          static_cast<double>(start.polls) * POLL_INTERVAL_US / 1e6);
        (void)std::printf("verdict  client stays full: it reports no free buffer after its reset, a client that "
                          "never plays; spifeed would wait for it, polling every %u ms, for as long as it does\n",
                          POLL_INTERVAL_US / 1000);
        return false;
    }
    (void)std::printf("status   %d buffers free\n", start.status);
    (void)std::printf("verdict  client ready, %d of %u buffers free\n", start.status, MAX_CLIENT_BUFFERS);
    return true;
}
