// The Value Change Dump of the emulated bus. Each transfer that reaches the client is laid on
// the trace's time line and, when the limits take it in, drawn edge by edge:
//
//   CS    asserted (low, or high with SPI_CS_HIGH) half a clock period before the first edge,
//         released half a period after the last one, and between messages for at least
//         VCD_GAP_NS;
//   SCLK  idle at the CPOL level; one period per bit at the transfer's speed;
//   MOSI, MISO  with CPHA set, changed on the leading edge and sampled on the trailing one
//         (mode 3: changed on the falling edge, sampled on the rising one); with CPHA clear,
//         set half a period before the leading edge, which samples them. MSB first unless
//         SPI_LSB_FIRST.
#include "vcd.hpp"

#include "bench.hpp"
#include "libc.hpp"
#include "node_scope.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#ifndef SPISIM_VERSION
#define SPISIM_VERSION "0"
#endif

namespace spisim {

namespace {

constexpr std::size_t BUFFER_BYTES = 65536;
// Room for the longest piece written between two checks of the buffer: a time stamp and all
// four values.
constexpr std::size_t PIECE_BYTES = 64;
constexpr std::uint64_t HALF_PERIODS_PER_SECOND = 500000000; // 1e9 ns / 2 half-periods

constexpr char ID_CS = '!';
constexpr char ID_SCLK = '"';
constexpr char ID_MOSI = '#';
constexpr char ID_MISO = '$';

struct trace {
    char path[PATH_BYTES];
    vcd_limits limits;
    bool on;
    int fd;
    int error;
    bool started;          // the header is out
    std::uint64_t base_ns; // added to the bench's clock, so that a later run goes on after an earlier one
    bool laid;             // a transfer has been laid out
    std::uint64_t free_at; // end of the last transfer laid out, drawn or not
    bool held;             // that transfer keeps chip select for the next one of its message
    std::uint64_t last_end; // end of the last transfer drawn
    std::uint64_t time;     // the last time stamp written
    // What the file shows now.
    std::uint8_t cs;
    std::uint8_t sclk;
    std::uint8_t mosi;
    std::uint8_t miso;
    bool selected;
    std::uint64_t drawn;
    std::size_t fill;
    char buffer[BUFFER_BYTES];
};

trace g_vcd;

void flush_buffer()
{
    trace& v = g_vcd;
    if (v.fill == 0 || v.fd < 0) {
        v.fill = 0;
        return;
    }
    if (!write_all(v.fd, v.buffer, v.fill)) {
        v.error = errno != 0 ? errno : EIO;
        (void)libc_close(v.fd);
        v.fd = -1;
    }
    v.fill = 0;
}

void put(const char* text, std::size_t n)
{
    trace& v = g_vcd;
    if (v.fill + n > sizeof v.buffer) {
        flush_buffer();
    }
    std::memcpy(v.buffer + v.fill, text, n);
    v.fill += n;
}

void put_text(const char* text)
{
    put(text, std::strlen(text));
}

void put_time(std::uint64_t t)
{
    trace& v = g_vcd;
    if (v.fill + PIECE_BYTES > sizeof v.buffer) {
        flush_buffer();
    }
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + t % 10);
        t /= 10;
    } while (t != 0);
    char* out = v.buffer + v.fill;
    *out++ = '#';
    while (n > 0) {
        *out++ = digits[--n];
    }
    *out++ = '\n';
    v.fill = static_cast<std::size_t>(out - v.buffer);
}

// "#T" for a new time; times never go back, so anything at an earlier time joins the last.
void at(std::uint64_t t)
{
    trace& v = g_vcd;
    if (t > v.time) {
        v.time = t;
        put_time(t);
    }
}

// A value change, written only when the line really changes.
void set(char id, std::uint8_t* line, std::uint8_t value)
{
    if (*line == value) {
        return;
    }
    *line = value;
    trace& v = g_vcd;
    if (v.fill + PIECE_BYTES > sizeof v.buffer) {
        flush_buffer();
    }
    v.buffer[v.fill++] = static_cast<char>('0' + value);
    v.buffer[v.fill++] = id;
    v.buffer[v.fill++] = '\n';
}

// Time of the k-th half period after t0, to the nearest nanosecond.
std::uint64_t half_periods(std::uint64_t t0, std::uint64_t k, std::uint32_t speed_hz)
{
    return t0 + (k * HALF_PERIODS_PER_SECOND + speed_hz / 2) / speed_hz;
}

std::uint8_t cs_released(std::uint32_t mode)
{
    return (mode & SPI_CS_HIGH) != 0 ? 0 : 1;
}

std::uint8_t clock_idle(std::uint32_t mode)
{
    return (mode & SPI_CPOL) != 0 ? 1 : 0;
}

// Opens the file and writes the header and the lines' first values, just before the first
// message drawn.
void start_file(std::uint64_t first, std::uint32_t mode)
{
    trace& v = g_vcd;
    v.started = true;
    v.fd = libc_open(v.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (v.fd < 0) {
        v.error = errno;
        return;
    }
    put_text("$version spisim " SPISIM_VERSION " $end\n"
             "$comment the SPI bus of the emulated /dev/spidev1.0: chip select, clock, host to client (MOSI), "
             "client to host (MISO) $end\n"
             "$timescale 1 ns $end\n"
             "$scope module spi $end\n"
             "$var wire 1 ! CS $end\n"
             "$var wire 1 \" SCLK $end\n"
             "$var wire 1 # MOSI $end\n"
             "$var wire 1 $ MISO $end\n"
             "$upscope $end\n"
             "$enddefinitions $end\n");
    const std::uint64_t t0 = first > VCD_GAP_NS ? first - VCD_GAP_NS : 0;
    v.time = t0;
    put_time(t0);
    v.cs = cs_released(mode);
    v.sclk = clock_idle(mode);
    v.mosi = 0;
    v.miso = 0;
    char values[] = "$dumpvars\n0!\n0\"\n0#\n0$\n$end\n";
    values[10] = static_cast<char>('0' + v.cs);
    values[13] = static_cast<char>('0' + v.sclk);
    put(values, sizeof values - 1);
}

// A trace closed at a flush goes on where it stopped when more is drawn.
void reopen()
{
    trace& v = g_vcd;
    v.fd = libc_open(v.path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
    if (v.fd < 0) {
        v.error = errno;
    }
}

// Chip select goes back to the level it had before it was asserted.
void release(std::uint64_t t)
{
    trace& v = g_vcd;
    if (!v.selected || v.fd < 0) {
        return;
    }
    at(t);
    set(ID_CS, &v.cs, static_cast<std::uint8_t>(v.cs ^ 1));
    v.selected = false;
}

} // namespace

void vcd_setup(const char* path, const vcd_limits& limits)
{
    trace& v = g_vcd;
    std::memset(&v, 0, offsetof(trace, buffer));
    v.fd = -1;
    v.limits = limits;
    const std::size_t n = path != nullptr ? std::strlen(path) : 0;
    if (n == 0 || n >= sizeof v.path) {
        return;
    }
    std::memcpy(v.path, path, n + 1);
    v.on = true;
}

bool vcd_on()
{
    // Drawn for the first node alone.
    return on_first_node() && g_vcd.on;
}

void vcd_new_run()
{
    trace& v = g_vcd;
    vcd_end_message();
    v.base_ns = v.laid ? v.free_at + VCD_GAP_NS : 0;
}

void vcd_transfer(std::uint64_t seq, std::uint64_t clock_ns, std::uint32_t mode, std::uint32_t speed_hz,
                  const std::uint8_t* tx, const std::uint8_t* rx, std::uint32_t len, std::uint32_t delay_usecs,
                  bool keep_selected)
{
    trace& v = g_vcd;
    if (!v.on) {
        return;
    }
    if (speed_hz == 0 || speed_hz > VCD_MAX_SPEED_HZ) {
        speed_hz = speed_hz == 0 ? 1 : VCD_MAX_SPEED_HZ;
    }
    // Laid out whether drawn or not, so that a window sees the same times as a whole trace.
    const std::uint64_t clock = v.base_ns + clock_ns;
    const std::uint64_t earliest = !v.laid ? 0 : v.held ? v.free_at : v.free_at + VCD_GAP_NS;
    const std::uint64_t start = clock > earliest ? clock : earliest;
    const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
    const std::uint64_t end = half_periods(start, 2 * bits + 1, speed_hz) + static_cast<std::uint64_t>(delay_usecs) * 1000;
    v.laid = true;
    v.free_at = end;
    v.held = keep_selected;

    const bool wanted = (v.limits.transfers == 0 || seq <= v.limits.transfers) &&
                        (!v.limits.window || (start >= v.limits.start_ns && start < v.limits.end_ns));
    if (!wanted || v.error != 0) {
        release(v.last_end);
        return;
    }
    if (!v.started) {
        start_file(start, mode);
    } else if (v.fd < 0 && v.error == 0) {
        reopen();
    }
    if (v.error != 0) {
        return;
    }

    const std::uint8_t idle = clock_idle(mode);
    const std::uint8_t active = idle ^ 1;
    const bool cpha = (mode & SPI_CPHA) != 0;
    const bool lsb_first = (mode & SPI_LSB_FIRST) != 0;
    at(start);
    if (!v.selected) {
        set(ID_SCLK, &v.sclk, idle);
        set(ID_CS, &v.cs, cs_released(mode) ^ 1);
        v.selected = true;
    }
    for (std::uint64_t b = 0; b < bits; ++b) {
        const std::uint32_t shift = lsb_first ? static_cast<std::uint32_t>(b & 7) : 7 - static_cast<std::uint32_t>(b & 7);
        const auto out = static_cast<std::uint8_t>((tx[b >> 3] >> shift) & 1);
        const auto in = static_cast<std::uint8_t>((rx[b >> 3] >> shift) & 1);
        if (cpha) {
            // Leading edge: both sides put out the bit; trailing edge: both take it in.
            at(half_periods(start, 2 * b + 1, speed_hz));
            set(ID_SCLK, &v.sclk, active);
            set(ID_MOSI, &v.mosi, out);
            set(ID_MISO, &v.miso, in);
            at(half_periods(start, 2 * b + 2, speed_hz));
            set(ID_SCLK, &v.sclk, idle);
        } else {
            // The bit is out half a period before the leading edge that takes it in.
            at(half_periods(start, 2 * b, speed_hz));
            set(ID_SCLK, &v.sclk, idle);
            set(ID_MOSI, &v.mosi, out);
            set(ID_MISO, &v.miso, in);
            at(half_periods(start, 2 * b + 1, speed_hz));
            set(ID_SCLK, &v.sclk, active);
        }
    }
    if (!cpha && bits > 0) {
        at(half_periods(start, 2 * bits, speed_hz));
        set(ID_SCLK, &v.sclk, idle);
    }
    v.last_end = end;
    ++v.drawn;
    if (!keep_selected) {
        release(end);
    }
}

void vcd_end_message()
{
    trace& v = g_vcd;
    v.held = false;
    release(v.last_end);
}

void vcd_flush()
{
    trace& v = g_vcd;
    if (!v.on || v.fd < 0) {
        return;
    }
    vcd_end_message();
    // A time stamp after the last release, so that a viewer shows the line settle.
    at(v.last_end + VCD_GAP_NS);
    flush_buffer();
    // The file is complete: the process holds no descriptor of it.
    if (v.fd >= 0) {
        (void)libc_close(v.fd);
        v.fd = -1;
    }
}

std::uint64_t vcd_transfers_drawn()
{
    return g_vcd.drawn;
}

int vcd_error()
{
    return g_vcd.error;
}

} // namespace spisim
