#include "driver.hpp"

#include "client.hpp"
#include "events.hpp"
#include "libc.hpp"
#include "log.hpp"
#include "node.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "setup.hpp"

#include <linux/spi/spidev.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

// What a null tx_buf sends: the controller shifts out zeros.
const std::uint8_t ZEROS[DRIVER_BUFSIZ] = {};



// --- messages ------------------------------------------------------------------------------

struct totals {
    std::uint64_t all; // what a successful message returns
    std::uint64_t tx;  // room taken in the driver's buffer of bytes to send
    std::uint64_t rx;  // and in its buffer of bytes received
};

// Why a descriptor is malformed, as the driver finds it while it copies the message in; 0
// when it is not. Each direction's transfers, each at an aligned offset, must fit that
// direction's buffer, and the whole must fit the result. A transfer without buffers takes no
// room: nothing of it is copied, and nothing is clocked.
int check_sizes(const spi_ioc_transfer& t, totals* sum, char* why, std::size_t why_size)
{
    // A pointer that does not fit this process's address width cannot be one of its buffers.
    if (sizeof(void*) < sizeof t.tx_buf && ((t.tx_buf >> 32) != 0 || (t.rx_buf >> 32) != 0)) {
        (void)std::snprintf(why, why_size, "%s=0x%llx", (t.tx_buf >> 32) != 0 ? "tx_buf" : "rx_buf",
                            static_cast<unsigned long long>((t.tx_buf >> 32) != 0 ? t.tx_buf : t.rx_buf));
        return EFAULT;
    }
    sum->all += t.len;
    if (t.len > INT_MAX || sum->all > INT_MAX) {
        (void)std::snprintf(why, why_size, "len=%u total=%llu", t.len, static_cast<unsigned long long>(sum->all));
        return EMSGSIZE;
    }
    sum->rx += t.rx_buf != 0 ? driver_room(t.len) : 0;
    sum->tx += t.tx_buf != 0 ? driver_room(t.len) : 0;
    if (sum->rx > DRIVER_BUFSIZ || sum->tx > DRIVER_BUFSIZ) {
        (void)std::snprintf(why, why_size, "len=%u %s total=%llu", t.len, sum->tx > DRIVER_BUFSIZ ? "tx" : "rx",
                            static_cast<unsigned long long>(sum->tx > DRIVER_BUFSIZ ? sum->tx : sum->rx));
        return EMSGSIZE;
    }
    return 0;
}

// What the controller cannot do: more than one data line, other word sizes. The driver passes
// the delay between words and the padding field on, and the controller does without them.
int check_fields(const spi_ioc_transfer& t, char* why, std::size_t why_size)
{
    if (t.tx_nbits > 1) {
        (void)std::snprintf(why, why_size, "tx_nbits=%u", t.tx_nbits);
    } else if (t.rx_nbits > 1) {
        (void)std::snprintf(why, why_size, "rx_nbits=%u", t.rx_nbits);
    } else if (t.bits_per_word != 0 && t.bits_per_word != CONTROLLER_BITS) {
        (void)std::snprintf(why, why_size, "bits_per_word=%u", t.bits_per_word);
    } else {
        return 0;
    }
    return EINVAL;
}

spi_ioc_transfer descriptor(const void* arg, std::uint32_t i)
{
    spi_ioc_transfer t{};
    std::memcpy(&t, static_cast<const std::uint8_t*>(arg) + i * sizeof t, sizeof t);
    return t;
}

// Every descriptor is checked before any of them runs, as the driver does: 0, or the errno
// with the reason and the descriptor it concerns.
int check_message(const void* arg, std::uint32_t n, std::uint64_t* total, std::uint32_t* bad, char* why, std::size_t why_size)
{
    totals sum{};
    int error = 0;
    for (std::uint32_t i = 0; i < n && error == 0; ++i) {
        error = check_sizes(descriptor(arg, i), &sum, why, why_size);
        *bad = i;
    }
    for (std::uint32_t i = 0; i < n && error == 0; ++i) {
        error = check_fields(descriptor(arg, i), why, why_size);
        *bad = i;
    }
    *total = sum.all;
    return error;
}

// Nothing of a refused message reaches the bus; each descriptor is still one transfer seen.
int refuse(const void* arg, std::uint32_t n, std::uint32_t bad, int error, const char* why, std::uint64_t now)
{
    live_results* r = results_live();
    ++r->refused;
    char other[48];
    (void)std::snprintf(other, sizeof other, "(descriptor %u of the message is)", bad + 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        const spi_ioc_transfer t = descriptor(arg, i);
        const std::uint64_t seq = ++r->transfers;
        events_refused({seq, now, nullptr, t.len, t.speed_hz, t.bits_per_word, t.cs_change, error, i == bad ? why : other});
    }
    return fail(error);
}

// The error the script's transfer-error rules give this transfer, or 0; the frames of each kind
// are counted on the board, for every process of the run.
int transfer_error_for(std::uint64_t seq, const std::uint8_t* tx, std::uint32_t len)
{
    const cm_settings& settings = run_config().settings;
    return cm_transfer_error(settings.transfer, settings.transfer_rules, seq, tx, len, results_live()->rule_frames);
}

// The time that len bytes take on the wire at speed_hz.
std::uint64_t wire_duration(std::uint32_t len, std::uint32_t speed_hz)
{
    return speed_hz == 0 ? 0 : (static_cast<std::uint64_t>(len) * 8 * CM_NS_PER_S + speed_hz / 2) / speed_hz;
}

// After a message: with wire time the caller is held until its last bit would have left the
// wire.
void hold_for_wire(std::uint64_t start, std::uint64_t on_wire)
{
    if (run_config().settings.wire_time == 0 || on_wire == 0) {
        return;
    }
    // An absolute deadline, so that an interrupted sleep resumes without drifting.
    const std::uint64_t deadline = start + on_wire;
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / CM_NS_PER_S);
    until.tv_nsec = static_cast<long>(deadline % CM_NS_PER_S);
    const int error = errno;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    // The wake-up comes late by the system's timer latency, which no wire has: counted, so
    // that a rate can be told apart from it.
    const std::uint64_t woke = now_ns();
    results_live()->overslept_ns += woke > deadline ? woke - deadline : 0;
    errno = error;
}

// A transfer the script fails: nothing of it reaches the client, and the message ends there;
// the controller releases chip select.
int fail_transfer(std::uint64_t seq, std::uint64_t at, const spi_ioc_transfer& t, const std::uint8_t* tx, int error)
{
    results_count_fault();
    events_failed({seq, at, tx, t.len, t.speed_hz, t.bits_per_word, t.cs_change, error, nullptr});
    client_release(at);
    events_message_cut();
    return fail(error);
}

// One transfer on the bus at time at: the client clocks it, the outputs get it, and with the
// release the exchange ends. A transfer with neither buffer asserts and releases chip select
// as any other, and clocks nothing.
void run_transfer(std::uint64_t seq, std::uint64_t at, const spi_ioc_transfer& t, const std::uint8_t* tx, bool last,
                  std::uint64_t* on_wire)
{
    const std::uint32_t len = t.tx_buf != 0 || t.rx_buf != 0 ? t.len : 0;
    // The client always answers every byte; the host keeps them only with an rx_buf.
    std::uint8_t scratch_rx[DRIVER_BUFSIZ];
    auto* rx = t.rx_buf != 0 ? reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf)) : scratch_rx;
    // The driver copies the bytes out before it copies the answer in, so the two buffers may
    // be one: then the bytes sent are read from a copy.
    std::uint8_t sent[DRIVER_BUFSIZ];
    const std::uintptr_t at_rx = reinterpret_cast<std::uintptr_t>(rx);
    const std::uintptr_t at_tx = reinterpret_cast<std::uintptr_t>(tx);
    if (at_rx < at_tx + len && at_tx < at_rx + len) {
        std::memcpy(sent, tx, len);
        tx = sent;
    }
    const std::uint32_t speed = setup_clock_speed(t.speed_hz);
    const std::uint64_t duration = wire_duration(len, speed);
    *on_wire += duration;
    // cs_change on the last transfer keeps chip select into the next message; on any other it
    // releases it between this transfer and the next.
    const bool release = last ? t.cs_change == 0 : t.cs_change != 0;
    client_advance(at);
    const std::uint32_t before = client_queued();
    client_clock(at, tx, rx, len);
    events_transfer({seq, at, tx, rx, len, t.len, t.speed_hz, speed, setup_current().mode, t.bits_per_word, t.cs_change,
                     t.delay_usecs, duration, before, client_queued(), release});
    if (release) {
        client_release(at);
    }
}

// SPI_IOC_MESSAGE(n).
int message(unsigned long request, void* arg, std::uint64_t now)
{
    live_results* res = results_live();
    const std::uint32_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        ++res->refused;
        log_event(now, "ioctl MESSAGE size=%u -> EINVAL (not whole descriptors)", size);
        return fail(EINVAL);
    }
    const std::uint32_t n = size / static_cast<std::uint32_t>(sizeof(spi_ioc_transfer));
    if (n == 0) {
        log_event(now, "ioctl MESSAGE(0) - -> 0");
        return 0;
    }
    if (arg == nullptr) {
        ++res->refused;
        log_event(now, "ioctl MESSAGE(%u) - -> EFAULT (null argument)", n);
        return fail(EFAULT);
    }
    std::uint64_t total = 0;
    std::uint32_t bad = 0;
    char why[64] = "";
    const int error = check_message(arg, n, &total, &bad, why, sizeof why);
    if (error != 0) {
        return refuse(arg, n, bad, error, why, now);
    }
    std::uint64_t on_wire = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const spi_ioc_transfer t = descriptor(arg, i);
        const std::uint64_t seq = ++res->transfers;
        const auto* tx = t.tx_buf != 0 ? reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf)) : ZEROS;
        // Each transfer of a message takes the wire after the one before it.
        const std::uint64_t at = now + on_wire;
        const int injected = transfer_error_for(seq, tx, t.len);
        if (injected != 0) {
            const int result = fail_transfer(seq, at, t, tx, injected);
            hold_for_wire(now, on_wire);
            return result;
        }
        run_transfer(seq, at, t, tx, i + 1 == n, &on_wire);
    }
    hold_for_wire(now, on_wire);
    return static_cast<int>(total);
}

} // namespace

int driver_ioctl(int fd, unsigned long request, void* arg)
{
    // Each node is on a bus of its own: one message at a time on it, whichever process sends it.
    const node_scope scope(node_of(fd));
    const board_hold hold;
    const std::uint64_t now = now_ns();
    const bool not_spi = run_config().node == node_kind::not_spi;
    if (is_setup_request(request)) {
        return answer_setup(request, arg, now, not_spi);
    }
    const bool is_message = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE;
    if (not_spi) {
        results_count_fault();
        if (is_message) {
            log_event(now, "ioctl MESSAGE(%u) - -> ENOTTY (not spi)", static_cast<unsigned>(_IOC_SIZE(request) / sizeof(spi_ioc_transfer)));
        } else {
            log_event(now, "ioctl 0x%lx - -> ENOTTY (not spi)", request);
        }
        return fail(ENOTTY);
    }
    if (is_message) {
        return message(request, arg, now);
    }
    log_event(now, "ioctl 0x%lx - -> ENOTTY (unknown request)", request);
    return fail(ENOTTY);
}


} // namespace spisim
