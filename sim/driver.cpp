#include "driver.hpp"

#include "client.hpp"
#include "log.hpp"
#include "results.hpp"
#include "run.hpp"
#include "timeline.hpp"
#include "vcd.hpp"

#include <linux/spi/spidev.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

// The emulated controller: 8-bit words and these mode bits.
constexpr std::uint32_t CONTROLLER_MODE_BITS = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST;
constexpr std::uint8_t CONTROLLER_BITS = 8;

struct driver_state {
    driver_settings dev;
    bool selected; // the last message left chip select asserted (its last transfer had cs_change)
};

driver_state g_drv;
// What a null tx_buf sends: the controller shifts out zeros.
const std::uint8_t ZEROS[DRIVER_BUFSIZ] = {};

int fail(int error)
{
    errno = error;
    return -1;
}

void publish_settings()
{
    live_results* r = results_live();
    r->spi_mode = g_drv.dev.mode;
    r->bits_per_word = g_drv.dev.bits_per_word;
    r->speed_hz = g_drv.dev.speed_hz;
}

// --- setup requests ----------------------------------------------------------------------------

struct setup_kind {
    unsigned long request;
    const char* name;
    setup_request scripted; // SETUP_REQUESTS: no script directive fails it
    std::uint8_t width;     // bytes of the value
    bool write;
};

constexpr setup_kind SETUP_KINDS[] = {
    {SPI_IOC_WR_MODE, "WR_MODE", SETUP_WR_MODE, 1, true},
    {SPI_IOC_RD_MODE, "RD_MODE", SETUP_RD_MODE, 1, false},
    {SPI_IOC_WR_MODE32, "WR_MODE32", SETUP_WR_MODE, 4, true},
    {SPI_IOC_RD_MODE32, "RD_MODE32", SETUP_RD_MODE, 4, false},
    {SPI_IOC_WR_LSB_FIRST, "WR_LSB_FIRST", SETUP_REQUESTS, 1, true},
    {SPI_IOC_RD_LSB_FIRST, "RD_LSB_FIRST", SETUP_REQUESTS, 1, false},
    {SPI_IOC_WR_BITS_PER_WORD, "WR_BITS_PER_WORD", SETUP_WR_BITS, 1, true},
    {SPI_IOC_RD_BITS_PER_WORD, "RD_BITS_PER_WORD", SETUP_RD_BITS, 1, false},
    {SPI_IOC_WR_MAX_SPEED_HZ, "WR_MAX_SPEED_HZ", SETUP_WR_SPEED, 4, true},
    {SPI_IOC_RD_MAX_SPEED_HZ, "RD_MAX_SPEED_HZ", SETUP_RD_SPEED, 4, false},
};

const setup_kind* setup_kind_of(unsigned long request)
{
    for (const setup_kind& k : SETUP_KINDS) {
        if (k.request == request) {
            return &k;
        }
    }
    return nullptr;
}

void log_request(std::uint64_t now, const char* name, bool has_value, std::uint32_t value, int error, const char* why)
{
    if (!log_on()) {
        return;
    }
    char scratch[16];
    char shown[16] = "-";
    if (has_value) {
        (void)std::snprintf(shown, sizeof shown, "%u", value);
    }
    if (error == 0) {
        log_event(now, "ioctl %s %s -> 0", name, shown);
    } else {
        log_event(now, "ioctl %s %s -> %s (%s)", name, shown, error_name(error, scratch), why);
    }
}

std::uint32_t value_in(const setup_kind& k, const void* arg)
{
    std::uint32_t value = 0;
    if (k.width == 1) {
        value = *static_cast<const std::uint8_t*>(arg);
    } else {
        std::memcpy(&value, arg, sizeof value);
    }
    return value;
}

// The setting a write request makes; the reason when the controller cannot take it.
const char* apply_setting(unsigned long request, std::uint32_t value)
{
    driver_settings& d = g_drv.dev;
    switch (request) {
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32:
        if ((value & ~static_cast<std::uint32_t>(CONTROLLER_MODE_BITS)) != 0) {
            return "mode bits the controller lacks";
        }
        d.mode = value;
        return nullptr;
    case SPI_IOC_WR_LSB_FIRST:
        d.mode = value != 0 ? d.mode | SPI_LSB_FIRST : d.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST);
        return nullptr;
    case SPI_IOC_WR_BITS_PER_WORD:
        // 0 stands for the default word size, which is 8.
        if (value != 0 && value != CONTROLLER_BITS) {
            return "8 bits per word only";
        }
        d.bits_per_word = CONTROLLER_BITS;
        return nullptr;
    default: // SPI_IOC_WR_MAX_SPEED_HZ
        if (value == 0) {
            return "zero speed";
        }
        d.speed_hz = value;
        return nullptr;
    }
}

std::uint32_t read_setting(unsigned long request)
{
    const driver_settings& d = g_drv.dev;
    switch (request) {
    case SPI_IOC_RD_MODE:
        return d.mode & 0xFF;
    case SPI_IOC_RD_MODE32:
        return d.mode;
    case SPI_IOC_RD_LSB_FIRST:
        return (d.mode & SPI_LSB_FIRST) != 0 ? 1 : 0;
    case SPI_IOC_RD_BITS_PER_WORD:
        return d.bits_per_word;
    default: // SPI_IOC_RD_MAX_SPEED_HZ
        return d.speed_hz;
    }
}

// A setting request: the value crosses in the width the request names.
int setup(const setup_kind& k, void* arg, std::uint64_t now)
{
    live_results* r = results_live();
    ++r->setup_requests;
    if (arg == nullptr) {
        ++r->setup_failures;
        ++r->counters.refused;
        log_request(now, k.name, false, 0, EFAULT, "null argument");
        return fail(EFAULT);
    }
    std::uint32_t value = k.write ? value_in(k, arg) : 0;
    const config& cfg = run_config();
    if (k.scripted != SETUP_REQUESTS && cfg.setup_error[k.scripted] != 0) {
        const int error = cfg.setup_error[k.scripted];
        ++r->setup_failures;
        results_count_fault();
        log_request(now, k.name, k.write, value, error, "injected");
        return fail(error);
    }
    const char* refusal = nullptr;
    if (k.write) {
        refusal = apply_setting(k.request, value);
    } else {
        value = read_setting(k.request);
    }
    if (refusal != nullptr) {
        ++r->setup_failures;
        ++r->counters.refused;
        log_request(now, k.name, true, value, EINVAL, refusal);
        return fail(EINVAL);
    }
    publish_settings();
    if (!k.write) {
        if (k.width == 1) {
            *static_cast<std::uint8_t*>(arg) = static_cast<std::uint8_t>(value);
        } else {
            std::memcpy(arg, &value, sizeof value);
        }
    }
    log_request(now, k.name, true, value, 0, nullptr);
    return 0;
}

// --- messages ------------------------------------------------------------------------------

struct totals {
    std::uint64_t all; // what a successful message returns
    std::uint64_t tx;  // bytes the driver copies in
    std::uint64_t rx;  // bytes it copies back
};

// Why a descriptor is malformed, as the driver finds it while it copies the message in; 0
// when it is not. Each way must fit the driver's buffer, and the whole must fit the result.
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
    // The bytes of a transfer without buffers are the controller's zeros: they count as sent.
    sum->rx += t.rx_buf != 0 ? t.len : 0;
    sum->tx += t.tx_buf != 0 || t.rx_buf == 0 ? t.len : 0;
    if (sum->rx > DRIVER_BUFSIZ || sum->tx > DRIVER_BUFSIZ) {
        (void)std::snprintf(why, why_size, "len=%u %s total=%llu", t.len, sum->tx > DRIVER_BUFSIZ ? "tx" : "rx",
                            static_cast<unsigned long long>(sum->tx > DRIVER_BUFSIZ ? sum->tx : sum->rx));
        return EMSGSIZE;
    }
    return 0;
}

// What the controller cannot do: more than one data line, other word sizes, delays between
// words; and a field the interface keeps zero.
int check_fields(const spi_ioc_transfer& t, char* why, std::size_t why_size)
{
    if (t.tx_nbits > 1) {
        (void)std::snprintf(why, why_size, "tx_nbits=%u", t.tx_nbits);
    } else if (t.rx_nbits > 1) {
        (void)std::snprintf(why, why_size, "rx_nbits=%u", t.rx_nbits);
    } else if (t.bits_per_word != 0 && t.bits_per_word != CONTROLLER_BITS) {
        (void)std::snprintf(why, why_size, "bits_per_word=%u", t.bits_per_word);
    } else if (t.word_delay_usecs != 0) {
        (void)std::snprintf(why, why_size, "word_delay_usecs=%u", t.word_delay_usecs);
    } else if (t.pad != 0) {
        (void)std::snprintf(why, why_size, "pad=%u", t.pad);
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
    ++r->counters.refused;
    for (std::uint32_t i = 0; i < n; ++i) {
        const spi_ioc_transfer t = descriptor(arg, i);
        const std::uint64_t seq = ++r->counters.transfers;
        if (spisim_record* rec = results_new_record(seq, now, t.len, SPISIM_REFUSED)) {
            rec->error = error;
            rec->speed_hz = t.speed_hz;
            rec->bits_per_word = t.bits_per_word;
            rec->cs_change = t.cs_change;
        }
        if (log_on()) {
            char scratch[16];
            char other[48];
            (void)std::snprintf(other, sizeof other, "(descriptor %u of the message is)", bad + 1);
            log_event(now, "#%llu refused %s %s len=%u", static_cast<unsigned long long>(seq), error_name(error, scratch),
                      i == bad ? why : other, t.len);
        }
    }
    return fail(error);
}

int transfer_error_for(std::uint64_t seq)
{
    const config& cfg = run_config();
    for (std::uint32_t i = 0; i < cfg.transfer_rules; ++i) {
        if (cfg.transfer[i].transfer == seq) {
            return cfg.transfer[i].error;
        }
    }
    return 0;
}

// The time that len bytes take on the wire at speed_hz.
std::uint64_t wire_duration(std::uint32_t len, std::uint32_t speed_hz)
{
    return speed_hz == 0 ? 0 : (static_cast<std::uint64_t>(len) * 8 * NS_PER_S + speed_hz / 2) / speed_hz;
}

// After a message: with wire time the caller is held until its last bit would have left the
// wire.
void hold_for_wire(std::uint64_t start, std::uint64_t on_wire)
{
    if (!run_config().wire_time || on_wire == 0) {
        return;
    }
    // An absolute deadline, so that an interrupted sleep resumes without drifting.
    const std::uint64_t deadline = start + on_wire;
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / NS_PER_S);
    until.tv_nsec = static_cast<long>(deadline % NS_PER_S);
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
    if (spisim_record* r = results_new_record(seq, at, t.len, SPISIM_FAILED)) {
        r->error = error;
        std::memcpy(r->tx, tx, t.len < 3 ? t.len : 3);
        r->speed_hz = t.speed_hz;
        r->bits_per_word = t.bits_per_word;
        r->cs_change = t.cs_change;
    }
    if (log_on()) {
        char scratch[16];
        text line = log_start(at);
        line.add("#%llu failed %s len=%u tx=", static_cast<unsigned long long>(seq), error_name(error, scratch), t.len);
        line.hex(tx, t.len < DATA_PREVIEW ? t.len : DATA_PREVIEW);
        line.add(" (injected)");
        log_finish(line);
    }
    g_drv.selected = false;
    client_release(at);
    if (vcd_on()) {
        vcd_end_message();
    }
    return fail(error);
}

// One transfer on the bus at time at; true when chip select goes up after it.
void run_transfer(std::uint64_t seq, std::uint64_t at, const spi_ioc_transfer& t, const std::uint8_t* tx, bool last,
                  std::uint64_t* on_wire)
{
    live_results* res = results_live();
    // The client always answers every byte; the host keeps them only with an rx_buf.
    std::uint8_t scratch_rx[DRIVER_BUFSIZ];
    auto* rx = t.rx_buf != 0 ? reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf)) : scratch_rx;
    // The driver copies the bytes out before it copies the answer in, so the two buffers may
    // be one: then the bytes sent are read from a copy.
    std::uint8_t sent[DRIVER_BUFSIZ];
    const std::uintptr_t at_rx = reinterpret_cast<std::uintptr_t>(rx);
    const std::uintptr_t at_tx = reinterpret_cast<std::uintptr_t>(tx);
    if (at_rx < at_tx + t.len && at_tx < at_rx + t.len) {
        std::memcpy(sent, tx, t.len);
        tx = sent;
    }
    const std::uint32_t speed = t.speed_hz != 0 ? t.speed_hz : g_drv.dev.speed_hz;
    const std::uint64_t duration = wire_duration(t.len, speed);
    // cs_change on the last transfer keeps chip select into the next message; on any other it
    // releases it between this transfer and the next.
    const bool release = last ? t.cs_change == 0 : t.cs_change != 0;
    spisim_record* r = results_new_record(seq, at, t.len, SPISIM_OTHER);
    if (r != nullptr) {
        r->speed_hz = t.speed_hz;
        r->bits_per_word = t.bits_per_word;
        r->cs_change = t.cs_change;
    }
    const std::uint64_t data_before = res->counters.data_bytes;
    client_advance(at);
    const bool poll = client_transfer(seq, at, tx, rx, t.len, t.speed_hz, t.bits_per_word, r != nullptr, release);
    g_drv.selected = !release;
    if (r != nullptr) {
        std::memcpy(r->tx, tx, t.len < 3 ? t.len : 3);
        std::memcpy(r->rx, rx, t.len < 3 ? t.len : 3);
    }
    res->wire_bytes += t.len;
    res->wire_ns += duration;
    *on_wire += duration;
    if (res->counters.data_bytes != data_before) {
        if (res->data_seen == 0) {
            res->data_seen = 1;
            res->first_data_ns = since_origin(at);
        }
        res->last_data_ns = since_origin(at) + duration;
    }
    if (vcd_on()) {
        vcd_transfer(seq, since_origin(at), g_drv.dev.mode, speed, tx, rx, t.len, t.delay_usecs, !release);
    }
    if (timeline_on()) {
        // The transfer holds the host only when the bench makes it take its wire time.
        timeline_transfer(since_origin(at) + (run_config().wire_time ? duration : 0), poll);
    }
}

// SPI_IOC_MESSAGE(n).
int message(unsigned long request, void* arg, std::uint64_t now)
{
    live_results* res = results_live();
    const std::uint32_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        ++res->counters.refused;
        log_event(now, "ioctl MESSAGE size=%u -> EINVAL (not whole descriptors)", size);
        return fail(EINVAL);
    }
    const std::uint32_t n = size / static_cast<std::uint32_t>(sizeof(spi_ioc_transfer));
    if (n == 0) {
        log_event(now, "ioctl MESSAGE(0) - -> 0");
        return 0;
    }
    if (arg == nullptr) {
        ++res->counters.refused;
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
        const std::uint64_t seq = ++res->counters.transfers;
        const auto* tx = t.tx_buf != 0 ? reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf)) : ZEROS;
        // Each transfer of a message takes the wire after the one before it.
        const std::uint64_t at = now + on_wire;
        const int injected = transfer_error_for(seq);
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

void driver_new_run()
{
    g_drv.dev.mode = run_config().initial_mode;
    g_drv.dev.bits_per_word = CONTROLLER_BITS;
    g_drv.dev.speed_hz = INITIAL_SPEED_HZ;
    g_drv.selected = false;
    publish_settings();
}

int device_ioctl(int /*fd*/, unsigned long request, void* arg)
{
    const std::uint64_t now = now_ns();
    const setup_kind* k = setup_kind_of(request);
    const bool is_message = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE;
    if (run_config().node == node_kind::not_spi) {
        results_count_fault();
        const bool shown = k != nullptr && k->write && arg != nullptr;
        const std::uint32_t value = shown ? value_in(*k, arg) : 0;
        if (k != nullptr) {
            log_request(now, k->name, shown, value, ENOTTY, "not spi");
        } else if (is_message) {
            log_event(now, "ioctl MESSAGE(%u) - -> ENOTTY (not spi)", static_cast<unsigned>(_IOC_SIZE(request) / sizeof(spi_ioc_transfer)));
        } else {
            log_event(now, "ioctl 0x%lx - -> ENOTTY (not spi)", request);
        }
        return fail(ENOTTY);
    }
    if (k != nullptr) {
        return setup(*k, arg, now);
    }
    if (is_message) {
        return message(request, arg, now);
    }
    log_event(now, "ioctl 0x%lx - -> ENOTTY (unknown request)", request);
    return fail(ENOTTY);
}

void driver_release(std::uint64_t now)
{
    g_drv.selected = false;
    client_release(now);
}

driver_settings driver_current()
{
    return g_drv.dev;
}

} // namespace spisim
