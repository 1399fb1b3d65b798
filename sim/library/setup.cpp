#include "setup.hpp"

#include "log.hpp"
#include "results.hpp"
#include "libc.hpp"
#include "run.hpp"

#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

// The mode bits the emulated controller can do: clock polarity and phase, nothing else (chip
// select is active low, bits go out MSB first).
constexpr std::uint32_t CONTROLLER_MODE_BITS = SPI_CPHA | SPI_CPOL;

// The node's settings live on the board, where every process of the run that opens the node
// finds what the ones before set, as on the board's one node.
node_settings settings_now()
{
    const live_results* r = results_live();
    return {r->spi_mode, static_cast<std::uint8_t>(r->bits_per_word), r->speed_hz};
}

void publish_settings(const node_settings& d)
{
    live_results* r = results_live();
    r->spi_mode = d.mode;
    r->bits_per_word = d.bits_per_word;
    r->speed_hz = d.speed_hz;
}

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

// What the node holds after a write of value: a 'keep-setting' line's value in its place.
std::uint32_t kept_or(kept_setting setting, std::uint32_t value)
{
    const config& cfg = run_config();
    return cfg.keeps[setting] ? cfg.kept[setting] : value;
}

// The setting a write request makes; the reason when the controller cannot take it.
const char* apply_setting(unsigned long request, std::uint32_t value, node_settings& d)
{
    switch (request) {
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32:
    case SPI_IOC_WR_LSB_FIRST: {
        // LSB_FIRST sets or clears its one bit; the mode it makes is checked as a whole one.
        const std::uint32_t lsb = SPI_LSB_FIRST;
        const std::uint32_t mode = request != SPI_IOC_WR_LSB_FIRST ? value : value != 0 ? d.mode | lsb : d.mode & ~lsb;
        if ((mode & ~CONTROLLER_MODE_BITS) != 0) {
            return "mode bits the controller lacks";
        }
        d.mode = kept_or(KEEP_MODE, mode);
        return nullptr;
    }
    case SPI_IOC_WR_BITS_PER_WORD:
        // 0 stands for the default word size, which is 8.
        if (value != 0 && value != CONTROLLER_BITS) {
            return "8 bits per word only";
        }
        d.bits_per_word = static_cast<std::uint8_t>(kept_or(KEEP_BITS, CONTROLLER_BITS));
        return nullptr;
    default: // SPI_IOC_WR_MAX_SPEED_HZ
        if (value == 0) {
            return "zero speed";
        }
        d.speed_hz = kept_or(KEEP_SPEED, value);
        return nullptr;
    }
}

std::uint32_t read_setting(unsigned long request)
{
    const node_settings d = settings_now();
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
        ++r->refused;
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
    node_settings d = settings_now();
    if (k.write) {
        refusal = apply_setting(k.request, value, d);
    } else {
        value = read_setting(k.request);
    }
    if (refusal != nullptr) {
        ++r->setup_failures;
        ++r->refused;
        log_request(now, k.name, true, value, EINVAL, refusal);
        return fail(EINVAL);
    }
    publish_settings(d);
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

} // namespace

void setup_new_run()
{
    publish_settings({run_config().initial_mode, CONTROLLER_BITS, INITIAL_SPEED_HZ});
}

node_settings setup_current()
{
    return settings_now();
}

std::uint32_t setup_clock_speed(std::uint32_t transfer_speed_hz)
{
    const std::uint32_t named = transfer_speed_hz != 0 ? transfer_speed_hz : settings_now().speed_hz;
    return named < CONTROLLER_MAX_SPEED_HZ ? named : CONTROLLER_MAX_SPEED_HZ;
}

bool is_setup_request(unsigned long request)
{
    return setup_kind_of(request) != nullptr;
}

int answer_setup(unsigned long request, void* arg, std::uint64_t now, bool not_spi)
{
    const setup_kind* k = setup_kind_of(request);
    if (k == nullptr) {
        return fail(ENOTTY);
    }
    if (not_spi) {
        results_count_fault();
        const bool shown = k->write && arg != nullptr;
        log_request(now, k->name, shown, shown ? value_in(*k, arg) : 0, ENOTTY, "not spi");
        return fail(ENOTTY);
    }
    return setup(*k, arg, now);
}

} // namespace spisim
