// The emulated spidev device and the SPI client behind it.
//
// Everything lives in fixed static storage: this code runs inside the tool's process, which
// links only the C library and makes no heap allocation, and it must stay that way with the
// bench loaded. One thread; nothing here locks.
#include "bench.hpp"
#include "script.hpp"
#include "spisim.h"
#include "timeline.hpp"
#include "trace_options.hpp"
#include "vcd.hpp"
#include "wav.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SPISIM_VERSION
#define SPISIM_VERSION "0"
#endif

namespace spisim {

namespace {

constexpr const char* DEVICE_PATH = "/dev/spidev1.0";

// The client's side of the wire.
constexpr std::uint8_t CODE_STATUS = 0x80;
constexpr std::uint8_t CODE_DATA = 0x81;
constexpr std::uint8_t CODE_RESET = 0x90;
constexpr std::uint8_t READY = 0xBB;
// What the client answers to a three-byte transfer with a code it does not know: a count no
// host accepts, so such a host cannot mistake it for an answer.
constexpr std::uint8_t UNKNOWN_CODE_COUNT = 0xFF;
constexpr std::uint32_t MAX_COUNT = 10;
constexpr std::uint32_t BUFFER_BYTES = 441;
constexpr std::uint32_t QUEUE_BUFFERS = 10;
constexpr std::uint32_t QUEUE_BYTES = BUFFER_BYTES * QUEUE_BUFFERS;
// A short block goes in a 255-byte piece and the rest: at most this many bytes.
constexpr std::uint32_t PIECE_BYTES = 255;
constexpr std::uint32_t MAX_REST = BUFFER_BYTES - 1 - PIECE_BYTES;

// The driver's buffer (its bufsiz parameter): the most that one message may carry.
constexpr std::uint32_t DRIVER_BUFSIZ = 4096;
// The emulated controller: 8-bit words, these mode bits, and this speed until the host sets one.
constexpr std::uint32_t CONTROLLER_MODE_BITS = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST;
constexpr std::uint8_t CONTROLLER_BITS = 8;
constexpr std::uint32_t INITIAL_SPEED_HZ = 500000;

constexpr std::size_t MAX_DEVICE_FDS = 16;
constexpr std::size_t PATH_BYTES = 4096;
// The capture is written in pieces of this size.
constexpr std::size_t CAPTURE_CHUNK = 65536;
// Bytes of a data phase shown in its log line, and bytes per line with --log-data.
constexpr std::size_t DATA_PREVIEW = 16;
constexpr std::size_t DATA_LINE_BYTES = 32;

constexpr std::uint64_t NS_PER_S = 1000000000ULL;

struct outputs {
    char log_path[PATH_BYTES];
    char capture_path[PATH_BYTES];
    char stats_path[PATH_BYTES];
    char vcd_path[PATH_BYTES];
    char timeline_path[PATH_BYTES];
    int timeline_error;
    bool log_data;
    bool wav;
    int log_fd;
    int log_error;
    int capture_fd;
    int capture_error;
    std::uint64_t capture_bytes; // sound bytes in the capture, header not counted
    std::size_t capture_fill;
    std::uint8_t capture_buffer[CAPTURE_CHUNK];
};

struct device {
    std::uint32_t mode;
    std::uint8_t bits;
    std::uint32_t speed_hz;
    int fds[MAX_DEVICE_FDS];
    std::size_t nfds;
    std::uint64_t opens;
    std::uint64_t open_failures;
    std::uint64_t closes;
    std::uint64_t setup_requests;
    std::uint64_t setup_failures;
};

struct client {
    std::uint8_t queue[QUEUE_BYTES];
    std::uint32_t head; // oldest queued byte
    std::uint32_t fill; // bytes queued
    std::uint32_t expect;      // length of the announced data phase; 0: none announced
    std::uint8_t expect_code;  // its length code
    bool streaming;            // from the first data after a reset to the close or next reset
    bool dry;                  // the queue ran dry and no data has come since
    std::uint64_t t0_ns;       // realtime: when the current stretch of playback began
    std::uint64_t played_in_stretch;
    std::uint64_t syncs;       // synchronisation exchanges seen
    std::uint64_t ready_at;    // the first one answered ready; 0: none yet
    std::uint64_t frames;      // command frames seen
    std::uint32_t status_step; // position in the script's status counts
    std::uint32_t status_used; // counts given from that step
    bool last_was_status;
    bool join_pending; // the last chunk had code 255: a short rest may follow in the same block
    std::uint64_t dropped_bytes;
    std::uint64_t overrun_bytes;
    std::uint64_t jitter_state; // the script's random waits: generator state, 0 until first use
    bool jitter_waiting;        // a wait that jitter started is going on
};

struct bench {
    bool ready;
    bool touched; // this process has opened, or tried to open, the device
    pid_t owner;  // that process: a forked child writes nothing
    bool origin_set;
    std::uint64_t origin_ns;
    config cfg;
    outputs out;
    device dev;
    client cl;
    spisim_counters counters;
    std::size_t nrecords;
    std::size_t nreceived;
    std::uint64_t received_total;
    std::uint64_t first_error_seq;
    const char* first_error;
    // The wire: bytes clocked and their time at the transfers' speeds, and when data first
    // went out and last finished (since the origin), for the sustained rate.
    std::uint64_t wire_bytes;
    std::uint64_t wire_ns;
    std::uint64_t overslept_ns; // how much later than the wire the sleeps of wire time woke
    bool data_seen;
    std::uint64_t first_data_ns;
    std::uint64_t last_data_ns;
};

bench g;
spisim_record g_records[SPISIM_MAX_RECORDS];
std::uint8_t g_received[SPISIM_MAX_RECEIVED];
// What a null tx_buf sends: the controller shifts out zeros.
const std::uint8_t ZEROS[DRIVER_BUFSIZ] = {};
// Text of one log event; --log-data events can hold a whole data phase in hex.
char g_line[DRIVER_BUFSIZ * 3 + (DRIVER_BUFSIZ / DATA_LINE_BYTES) * 64 + 1024];
char g_stats[32768];

// --- small helpers -----------------------------------------------------------------------------

std::uint64_t now_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t since_origin(std::uint64_t t)
{
    return t > g.origin_ns ? t - g.origin_ns : 0;
}

bool write_all(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// A setting the bench cannot work with ends the process before the run: exit status 2, as
// the launcher does for the same mistakes.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char* format, ...)
{
    char line[512];
    int n = std::snprintf(line, sizeof line, "spisim: ");
    va_list args;
    va_start(args, format);
    n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    if (n > static_cast<int>(sizeof line) - 2) {
        n = static_cast<int>(sizeof line) - 2;
    }
    line[n++] = '\n';
    (void)write_all(STDERR_FILENO, line, static_cast<std::size_t>(n));
    _exit(2);
}

const char* error_text(int error, char* scratch, std::size_t size)
{
    const char* name = errno_name(error);
    if (name != nullptr) {
        return name;
    }
    (void)std::snprintf(scratch, size, "errno%d", error);
    return scratch;
}

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t h = 2166136261U;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619U;
    }
    return h;
}

// Text built into a fixed buffer; anything past its end is cut, never overrun.
struct text {
    char* buf;
    std::size_t cap;
    std::size_t len;

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        if (len + 1 >= cap) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf + len, cap - len, format, args);
        va_end(args);
        if (n > 0) {
            len += static_cast<std::size_t>(n) < cap - len ? static_cast<std::size_t>(n) : cap - len - 1;
        }
    }

    // Bytes as lower-case hex pairs, one blank between them.
    void hex(const std::uint8_t* p, std::size_t n)
    {
        static constexpr char DIGITS[] = "0123456789abcdef";
        for (std::size_t i = 0; i < n && len + 4 < cap; ++i) {
            if (i > 0) {
                buf[len++] = ' ';
            }
            buf[len++] = DIGITS[p[i] >> 4];
            buf[len++] = DIGITS[p[i] & 15];
        }
        buf[len] = '\0';
    }
};

// --- the log ----------------------------------------------------------------------------------

bool log_on()
{
    return g.out.log_path[0] != '\0' && g.out.log_error == 0;
}

// The time of an event: seconds since the origin, to the microsecond, 13 columns wide.
void add_time(text& line, std::uint64_t t)
{
    const std::uint64_t us = since_origin(t) / 1000;
    line.add("%6llu.%06llu ", static_cast<unsigned long long>(us / 1000000), static_cast<unsigned long long>(us % 1000000));
}

// Starts a log event at time t.
text log_start(std::uint64_t t)
{
    text line{g_line, sizeof g_line, 0};
    add_time(line, t);
    return line;
}

// Appends the event to the log file in one write, so lines of several processes never mix.
void log_finish(text& line)
{
    if (line.len + 1 >= line.cap) {
        line.len = line.cap - 2;
    }
    line.buf[line.len++] = '\n';
    if (g.out.log_fd < 0) {
        g.out.log_fd = libc_open(g.out.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g.out.log_fd < 0) {
            g.out.log_error = errno;
            return;
        }
    }
    if (!write_all(g.out.log_fd, line.buf, line.len)) {
        g.out.log_error = errno != 0 ? errno : EIO;
    }
}

__attribute__((format(printf, 2, 3))) void log_event(std::uint64_t t, const char* format, ...)
{
    if (!log_on()) {
        return;
    }
    text line = log_start(t);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line.buf + line.len, line.cap - line.len, format, args);
    va_end(args);
    if (n > 0) {
        line.len += static_cast<std::size_t>(n) < line.cap - line.len ? static_cast<std::size_t>(n) : line.cap - line.len - 1;
    }
    log_finish(line);
}

// --- the capture ------------------------------------------------------------------------------

void capture_stop(int error)
{
    g.out.capture_error = error != 0 ? error : EIO;
    (void)libc_close(g.out.capture_fd);
    g.out.capture_fd = -1;
}

// Makes the WAV header say how much sound the file holds now, so it is valid at any moment.
void capture_patch_wav()
{
    if (!g.out.wav || g.out.capture_fd < 0) {
        return;
    }
    std::uint8_t header[WAV_HEADER_BYTES];
    wav_header(header, static_cast<std::uint32_t>(g.cfg.rate), g.out.capture_bytes);
    if (pwrite(g.out.capture_fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        capture_stop(errno);
    }
}

void capture_flush()
{
    if (g.out.capture_fd < 0 || g.out.capture_fill == 0) {
        return;
    }
    if (!write_all(g.out.capture_fd, g.out.capture_buffer, g.out.capture_fill)) {
        capture_stop(errno);
        return;
    }
    g.out.capture_bytes += g.out.capture_fill;
    g.out.capture_fill = 0;
    capture_patch_wav();
}

void capture_open()
{
    if (g.out.capture_path[0] == '\0' || g.out.capture_fd >= 0 || g.out.capture_error != 0) {
        return;
    }
    g.out.capture_fd = libc_open(g.out.capture_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g.out.capture_fd < 0) {
        g.out.capture_error = errno;
        return;
    }
    if (g.out.wav) {
        std::uint8_t header[WAV_HEADER_BYTES];
        wav_header(header, static_cast<std::uint32_t>(g.cfg.rate), 0);
        if (!write_all(g.out.capture_fd, header, sizeof header)) {
            capture_stop(errno);
        }
    }
}

void capture_add(const std::uint8_t* p, std::size_t n)
{
    while (n > 0 && g.out.capture_fd >= 0) {
        const std::size_t room = CAPTURE_CHUNK - g.out.capture_fill;
        const std::size_t take = n < room ? n : room;
        std::memcpy(g.out.capture_buffer + g.out.capture_fill, p, take);
        g.out.capture_fill += take;
        p += take;
        n -= take;
        if (g.out.capture_fill == CAPTURE_CHUNK) {
            capture_flush();
        }
    }
}

// --- playback ---------------------------------------------------------------------------------

// Plays the n oldest queued bytes: they leave the queue for the capture.
void play(std::uint32_t n)
{
    client& c = g.cl;
    while (n > 0) {
        const std::uint32_t run = QUEUE_BYTES - c.head < n ? QUEUE_BYTES - c.head : n;
        capture_add(c.queue + c.head, run);
        c.head = (c.head + run) % QUEUE_BYTES;
        c.fill -= run;
        n -= run;
        g.counters.played_bytes += run;
    }
}

// Bytes that play in ns at the rate, and the time that n bytes take; split so that neither
// overflows 64 bits at any rate the script allows.
std::uint64_t bytes_in(std::uint64_t ns)
{
    return ns / NS_PER_S * g.cfg.rate + ns % NS_PER_S * g.cfg.rate / NS_PER_S;
}

std::uint64_t time_of(std::uint64_t bytes)
{
    return bytes / g.cfg.rate * NS_PER_S + bytes % g.cfg.rate * NS_PER_S / g.cfg.rate;
}

void ran_dry(std::uint64_t t)
{
    g.cl.dry = true;
    ++g.counters.underruns;
    if (timeline_on()) {
        timeline_level(since_origin(t), 0);
        timeline_underrun(since_origin(t));
    }
    log_event(t, "underrun played=%llu", static_cast<unsigned long long>(g.counters.played_bytes));
}

// Real-time playback up to now, worked out lazily at each event: no thread, no timer.
void advance(std::uint64_t now)
{
    client& c = g.cl;
    if (g.cfg.play != play_mode::realtime || !c.streaming || c.dry) {
        return;
    }
    const std::uint64_t due_total = bytes_in(now > c.t0_ns ? now - c.t0_ns : 0);
    if (due_total <= c.played_in_stretch) {
        return;
    }
    const std::uint64_t due = due_total - c.played_in_stretch;
    if (due <= c.fill) {
        play(static_cast<std::uint32_t>(due));
        c.played_in_stretch += due;
        return;
    }
    // The queue emptied before now: the gap began when its last byte played.
    const std::uint64_t dry_at = c.t0_ns + time_of(c.played_in_stretch + c.fill);
    c.played_in_stretch += c.fill;
    play(c.fill);
    ran_dry(dry_at);
}

// Per-poll playback: one buffer's worth for each status frame.
void play_one_buffer(std::uint64_t now)
{
    client& c = g.cl;
    if (!c.streaming) {
        return;
    }
    if (c.fill >= BUFFER_BYTES) {
        play(BUFFER_BYTES);
        return;
    }
    play(c.fill);
    if (!c.dry) {
        ran_dry(now);
    }
}

// Whole free buffers, but 1 when not even one is free: "send this chunk, then wait".
std::uint8_t buffer_count()
{
    const std::uint32_t whole = (QUEUE_BYTES - g.cl.fill) / BUFFER_BYTES;
    return static_cast<std::uint8_t>(whole == 0 ? 1 : whole);
}

// The end of the stream: what is queued plays at once, with no underrun. Returns those bytes.
std::uint32_t play_out(std::uint64_t now)
{
    advance(now);
    const std::uint32_t rest = g.cl.fill;
    play(rest);
    if (timeline_on()) {
        timeline_level(since_origin(now), rest);
        timeline_level(since_origin(now), 0);
    }
    g.cl.streaming = false;
    g.cl.dry = false;
    capture_flush();
    return rest;
}

// --- records and counters ---------------------------------------------------------------------

spisim_record* new_record(std::uint64_t seq, std::uint64_t now, std::uint32_t len, spisim_kind kind)
{
    if (g.nrecords == SPISIM_MAX_RECORDS) {
        return nullptr;
    }
    spisim_record* r = &g_records[g.nrecords++];
    std::memset(r, 0, sizeof *r);
    r->seq = seq;
    r->time_ns = since_origin(now);
    r->len = len;
    r->kind = kind;
    return r;
}

void protocol_error(std::uint64_t seq, const char* reason)
{
    ++g.counters.protocol_errors;
    if (g.first_error == nullptr) {
        g.first_error = reason;
        g.first_error_seq = seq;
    }
}

// --- the client -------------------------------------------------------------------------------

void exchange_sync(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint8_t* rx)
{
    client& c = g.cl;
    ++g.counters.sync_exchanges;
    const std::uint64_t n = ++c.syncs;
    const bool ready = g.cfg.client.ready_from != 0 && n >= g.cfg.client.ready_from;
    if (ready && c.ready_at == 0) {
        c.ready_at = n;
    }
    if (!ready) {
        ++g.counters.faults_injected;
    }
    rx[0] = ready ? READY : 0x00;
    if (log_on()) {
        log_event(now, "#%llu sync tx=%02x rx=%02x %s", static_cast<unsigned long long>(seq), tx[0], rx[0],
                  ready ? "ready" : "not-ready (injected)");
    }
}

const frame_rule* frame_rule_for(std::uint64_t frame)
{
    for (std::uint32_t i = 0; i < g.cfg.client.frame_rules; ++i) {
        if (g.cfg.client.frame[i].frame == frame) {
            return &g.cfg.client.frame[i];
        }
    }
    return nullptr;
}

// True one time in one_in, from the script's jitter seed (xorshift64*).
bool jitter_hit(std::uint32_t one_in)
{
    client& c = g.cl;
    if (c.jitter_state == 0) {
        c.jitter_state = g.cfg.client.jitter_seed * 0x9E3779B97F4A7C15ULL | 1U;
    }
    c.jitter_state ^= c.jitter_state >> 12;
    c.jitter_state ^= c.jitter_state << 25;
    c.jitter_state ^= c.jitter_state >> 27;
    return (c.jitter_state * 0x2545F4914F6CDD1DULL >> 33) % one_in == 0;
}

// The script's status counts, in turn, then busy; false when neither has a say.
bool scripted_status(std::uint8_t* count)
{
    client& c = g.cl;
    if (c.status_step < g.cfg.client.status_steps) {
        const status_step& step = g.cfg.client.status[c.status_step];
        *count = step.count;
        if (++c.status_used == step.repeat) {
            ++c.status_step;
            c.status_used = 0;
        }
        return true;
    }
    if (g.cfg.client.busy) {
        *count = 1;
        return true;
    }
    return false;
}

void exchange_frame(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint8_t* rx)
{
    client& c = g.cl;
    const std::uint8_t code = tx[0];
    const std::uint8_t id = tx[1];
    const std::uint8_t parameter = tx[2];
    ++g.counters.frames;
    const std::uint64_t n = ++c.frames;
    bool injected = false;

    // Byte 1 may depend on the code alone: it is what the client sends while the id arrives.
    std::uint8_t count = 0;
    if (code == CODE_STATUS) {
        ++g.counters.status_polls;
        if (!c.last_was_status) {
            ++g.counters.waits;
        }
        if (g.cfg.play == play_mode::per_poll) {
            play_one_buffer(now);
        }
        count = buffer_count();
        injected = scripted_status(&count);
        // A random wait goes on one poll in two.
        if (!injected && c.jitter_waiting) {
            c.jitter_waiting = jitter_hit(2);
            if (c.jitter_waiting) {
                count = 1;
                injected = true;
            }
        }
    } else if (code == CODE_DATA) {
        count = buffer_count();
        if (g.cfg.client.jitter_seed != 0 && jitter_hit(g.cfg.client.jitter_one_in)) {
            count = 1;
            c.jitter_waiting = true;
            injected = true;
        }
    } else {
        ++g.counters.resets;
    }
    std::uint8_t marker = READY;
    std::uint8_t echo = id;
    if (const frame_rule* rule = frame_rule_for(n)) {
        marker = (rule->set & SET_MARKER) != 0 ? rule->marker : marker;
        count = (rule->set & SET_COUNT) != 0 ? rule->count : count;
        echo = (rule->set & SET_ECHO) != 0 ? rule->echo : echo;
        injected = true;
    }
    rx[0] = marker;
    rx[1] = count;
    rx[2] = echo;
    if (injected) {
        ++g.counters.faults_injected;
    }
    c.last_was_status = code == CODE_STATUS;

    // A host that checks the answer as it must sends no data after one it rejects.
    const bool accepted = marker == READY && count <= MAX_COUNT && echo == id;
    std::uint32_t dropped = 0;
    if (code == CODE_RESET) {
        // The queue empties without playing, and playback waits for the next data.
        dropped = c.fill;
        c.dropped_bytes += dropped;
        c.head = 0;
        c.fill = 0;
        c.streaming = false;
        c.dry = false;
        c.join_pending = false;
    } else if (code == CODE_DATA && accepted) {
        c.expect = parameter == 0 ? BUFFER_BYTES : parameter;
        c.expect_code = parameter;
    }

    if (!log_on()) {
        return;
    }
    text line = log_start(now);
    line.add("#%llu frame %s id=%u", static_cast<unsigned long long>(seq),
             code == CODE_STATUS ? "STATUS" : code == CODE_DATA ? "DATA" : "RESET", id);
    if (code == CODE_DATA) {
        line.add(" code=%u", parameter);
    }
    line.add(" tx=");
    line.hex(tx, 3);
    line.add(" rx=");
    line.hex(rx, 3);
    line.add(" count=%u", count);
    if (code == CODE_STATUS) {
        line.add(" wait=%llu", static_cast<unsigned long long>(g.counters.waits));
    } else if (code == CODE_DATA) {
        if (accepted) {
            line.add(" expect=%u", c.expect);
        } else {
            line.add(" expect=none");
        }
    } else {
        line.add(" dropped=%u", dropped);
    }
    if (!accepted) {
        line.add(" host-rejects");
    }
    if (injected) {
        line.add(" (injected)");
    }
    log_finish(line);
}

// Counts a chunk in the blocks the host cut: a 255-byte piece and a short rest make one block.
void count_block(std::uint8_t code)
{
    client& c = g.cl;
    const bool rest = code >= 1 && code <= MAX_REST;
    if (!(c.join_pending && rest)) {
        ++g.counters.blocks;
    }
    c.join_pending = code == PIECE_BYTES;
}

// With --log-data: every byte, on lines of their own under the same time and transfer number.
void add_data_lines(text& line, std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint32_t len)
{
    if (!g.out.log_data) {
        return;
    }
    char stamp[32];
    text head{stamp, sizeof stamp, 0};
    add_time(head, now);
    for (std::uint32_t at = 0; at < len; at += DATA_LINE_BYTES) {
        line.add("\n%.*s#%llu bytes +%u ", static_cast<int>(head.len), head.buf, static_cast<unsigned long long>(seq), at);
        line.hex(tx + at, len - at < DATA_LINE_BYTES ? len - at : DATA_LINE_BYTES);
    }
}

void log_data(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint32_t len, std::uint8_t code,
              std::uint32_t overflow, const std::uint8_t* reset_at)
{
    text line = log_start(now);
    line.add("#%llu data len=%u code=%u queue=%u fnv=%08x tx=", static_cast<unsigned long long>(seq), len, code,
             g.cl.fill, fnv1a(tx, len));
    line.hex(tx, len < DATA_PREVIEW ? len : DATA_PREVIEW);
    if (len > DATA_PREVIEW) {
        line.add(" ...");
    }
    if (overflow > 0) {
        line.add(" overrun dropped=%u", overflow);
    }
    if (reset_at != nullptr) {
        line.add(" protocol-error=reset-code-in-data at=%u", static_cast<unsigned>(reset_at - tx));
    }
    add_data_lines(line, seq, now, tx, len);
    log_finish(line);
}

void exchange_data(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint32_t len, spisim_record* r)
{
    client& c = g.cl;
    const std::uint8_t code = c.expect_code;
    c.expect = 0;
    g.counters.data_bytes += len;
    ++g.counters.chunks_by_code[code];
    count_block(code);

    // Every byte of the phase is received, whether or not it finds room to play.
    if (r != nullptr) {
        r->data_offset = g.received_total;
    }
    const std::size_t keep = SPISIM_MAX_RECEIVED - g.nreceived < len ? SPISIM_MAX_RECEIVED - g.nreceived : len;
    std::memcpy(g_received + g.nreceived, tx, keep);
    g.nreceived += keep;
    g.received_total += len;

    // The reset code never belongs in data: the host must have replaced it.
    const auto* reset_at = static_cast<const std::uint8_t*>(std::memchr(tx, CODE_RESET, len));
    if (reset_at != nullptr) {
        protocol_error(seq, "reset-code-in-data");
    }

    // Into the queue as far as it has room; the rest is lost.
    const std::uint32_t room = QUEUE_BYTES - c.fill;
    const std::uint32_t fit = len < room ? len : room;
    for (std::uint32_t done = 0; done < fit;) {
        const std::uint32_t tail = (c.head + c.fill) % QUEUE_BYTES;
        const std::uint32_t run = QUEUE_BYTES - tail < fit - done ? QUEUE_BYTES - tail : fit - done;
        std::memcpy(c.queue + tail, tx + done, run);
        c.fill += run;
        done += run;
    }
    if (fit < len) {
        ++g.counters.overruns;
        c.overrun_bytes += len - fit;
    }
    // Playback starts with the first data after a reset, and again after running dry.
    if (!c.streaming || c.dry) {
        c.streaming = true;
        c.dry = false;
        c.t0_ns = now;
        c.played_in_stretch = 0;
    }
    if (g.cfg.play == play_mode::instant) {
        play(c.fill);
    }
    if (timeline_on()) {
        timeline_chunk(since_origin(now), code == 0 ? TIMELINE_FULL : code == PIECE_BYTES ? TIMELINE_PIECE : TIMELINE_SHORT);
    }
    if (log_on()) {
        log_data(seq, now, tx, len, code, len - fit, reset_at);
    }
}

// A sink takes every transfer as data, whatever it holds, answers zeros and plays it at once.
void exchange_sink(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint32_t len, spisim_record* r)
{
    g.counters.data_bytes += len;
    ++g.counters.blocks;
    if (r != nullptr) {
        r->kind = SPISIM_DATA;
        r->data_offset = g.received_total;
    }
    const std::size_t keep = SPISIM_MAX_RECEIVED - g.nreceived < len ? SPISIM_MAX_RECEIVED - g.nreceived : len;
    std::memcpy(g_received + g.nreceived, tx, keep);
    g.nreceived += keep;
    g.received_total += len;
    capture_add(tx, len);
    g.counters.played_bytes += len;
    if (timeline_on()) {
        timeline_chunk(since_origin(now), TIMELINE_SINK);
    }
    if (!log_on()) {
        return;
    }
    text line = log_start(now);
    line.add("#%llu sink len=%u fnv=%08x tx=", static_cast<unsigned long long>(seq), len, fnv1a(tx, len));
    line.hex(tx, len < DATA_PREVIEW ? len : DATA_PREVIEW);
    if (len > DATA_PREVIEW) {
        line.add(" ...");
    }
    add_data_lines(line, seq, now, tx, len);
    log_finish(line);
}

void exchange_other(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len,
                    const char* reason)
{
    protocol_error(seq, reason);
    // A frame with a code the client does not know is answered as far as the client can go:
    // the marker (sent before the code arrived), then a count no host accepts.
    if (std::strcmp(reason, "unknown-code") == 0) {
        rx[0] = READY;
        rx[1] = UNKNOWN_CODE_COUNT;
        rx[2] = 0x00;
    }
    if (!log_on()) {
        return;
    }
    const std::uint32_t shown = len < DATA_PREVIEW ? len : static_cast<std::uint32_t>(DATA_PREVIEW);
    text line = log_start(now);
    line.add("#%llu other len=%u tx=", static_cast<unsigned long long>(seq), len);
    line.hex(tx, shown);
    line.add(" rx=");
    line.hex(rx, shown);
    line.add(" protocol-error=%s", reason);
    if (std::strcmp(reason, "wrong-data-length") == 0) {
        line.add(" expected=%u", g.cl.expect);
    }
    log_finish(line);
}

// One transfer that reached the client. rx is where the client's bytes go (never null here);
// what the client sends is worked out byte by byte from what came before it on the wire.
void exchange(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, std::uint8_t* rx, bool keep_rx,
              std::uint32_t len)
{
    client& c = g.cl;
    advance(now);
    if (timeline_on()) {
        timeline_level(since_origin(now), c.fill);
    }
    // The client sends 0x00 wherever it has nothing to say; bytes the host drops are cleared
    // only as far as the record and the log show them.
    std::memset(rx, 0, keep_rx || len < DATA_PREVIEW ? len : DATA_PREVIEW);
    spisim_record* r = new_record(seq, now, len, SPISIM_OTHER);
    if (g.cfg.play == play_mode::sink) {
        exchange_sink(seq, now, tx, len, r);
    } else if (c.expect != 0) {
        if (len == c.expect) {
            if (r != nullptr) {
                r->kind = SPISIM_DATA;
            }
            exchange_data(seq, now, tx, len, r);
        } else {
            exchange_other(seq, now, tx, rx, len, "wrong-data-length");
            c.expect = 0;
        }
        c.last_was_status = false;
    } else if (len == 1) {
        if (r != nullptr) {
            r->kind = SPISIM_SYNC;
        }
        exchange_sync(seq, now, tx, rx);
        c.last_was_status = false;
    } else if (len == 3 && (tx[0] == CODE_STATUS || tx[0] == CODE_DATA || tx[0] == CODE_RESET)) {
        if (r != nullptr) {
            r->kind = SPISIM_FRAME;
        }
        exchange_frame(seq, now, tx, rx);
    } else {
        exchange_other(seq, now, tx, rx, len, len == 0 ? "empty-transfer" : len == 3 ? "unknown-code" : "unexpected-length");
        c.last_was_status = false;
    }
    if (r != nullptr) {
        std::memcpy(r->tx, tx, len < 3 ? len : 3);
        std::memcpy(r->rx, rx, len < 3 ? len : 3);
    }
    if (timeline_on()) {
        timeline_level(since_origin(now), c.fill);
    }
}

// --- the device -------------------------------------------------------------------------------

int fail(int error)
{
    errno = error;
    return -1;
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
        log_event(now, "ioctl %s %s -> %s (%s)", name, shown, error_text(error, scratch, sizeof scratch), why);
    }
}

// A setting request: the value crosses in the width the request names.
int setup(const setup_kind& k, void* arg, std::uint64_t now)
{
    device& d = g.dev;
    ++d.setup_requests;
    std::uint32_t value = 0;
    if (arg == nullptr) {
        ++d.setup_failures;
        ++g.counters.refused;
        log_request(now, k.name, false, 0, EFAULT, "null argument");
        return fail(EFAULT);
    }
    if (k.write) {
        if (k.width == 1) {
            value = *static_cast<const std::uint8_t*>(arg);
        } else {
            std::memcpy(&value, arg, sizeof value);
        }
    }
    if (k.scripted != SETUP_REQUESTS && g.cfg.setup_error[k.scripted] != 0) {
        const int error = g.cfg.setup_error[k.scripted];
        ++d.setup_failures;
        ++g.counters.faults_injected;
        log_request(now, k.name, k.write, value, error, "injected");
        return fail(error);
    }

    const char* refusal = nullptr;
    switch (k.request) {
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32:
        if ((value & ~static_cast<std::uint32_t>(CONTROLLER_MODE_BITS)) != 0) {
            refusal = "mode bits the controller lacks";
        } else {
            d.mode = value;
        }
        break;
    case SPI_IOC_WR_LSB_FIRST:
        d.mode = value != 0 ? d.mode | SPI_LSB_FIRST : d.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST);
        break;
    case SPI_IOC_WR_BITS_PER_WORD:
        // 0 stands for the default word size, which is 8.
        if (value != 0 && value != CONTROLLER_BITS) {
            refusal = "8 bits per word only";
        } else {
            d.bits = CONTROLLER_BITS;
        }
        break;
    case SPI_IOC_WR_MAX_SPEED_HZ:
        if (value == 0) {
            refusal = "zero speed";
        } else {
            d.speed_hz = value;
        }
        break;
    case SPI_IOC_RD_MODE:
        value = d.mode & 0xFF;
        break;
    case SPI_IOC_RD_MODE32:
        value = d.mode;
        break;
    case SPI_IOC_RD_LSB_FIRST:
        value = (d.mode & SPI_LSB_FIRST) != 0 ? 1 : 0;
        break;
    case SPI_IOC_RD_BITS_PER_WORD:
        value = d.bits;
        break;
    default: // SPI_IOC_RD_MAX_SPEED_HZ
        value = d.speed_hz;
        break;
    }
    if (refusal != nullptr) {
        ++d.setup_failures;
        ++g.counters.refused;
        log_request(now, k.name, true, value, EINVAL, refusal);
        return fail(EINVAL);
    }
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

// Why a descriptor is malformed, as the driver and the core would find it; 0 when it is not.
// The pointer and size checks come first, as the driver makes them while copying.
int check_sizes(const spi_ioc_transfer& t, std::uint64_t* total, char* why, std::size_t why_size)
{
    // A pointer that does not fit this process's address width cannot be one of its buffers.
    if (sizeof(void*) < sizeof t.tx_buf && ((t.tx_buf >> 32) != 0 || (t.rx_buf >> 32) != 0)) {
        (void)std::snprintf(why, why_size, "%s=0x%llx", (t.tx_buf >> 32) != 0 ? "tx_buf" : "rx_buf",
                            static_cast<unsigned long long>((t.tx_buf >> 32) != 0 ? t.tx_buf : t.rx_buf));
        return EFAULT;
    }
    // The whole message must fit the driver's buffer.
    *total += t.len;
    if (*total > DRIVER_BUFSIZ) {
        (void)std::snprintf(why, why_size, "len=%u total=%llu", t.len, static_cast<unsigned long long>(*total));
        return EMSGSIZE;
    }
    return 0;
}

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

void log_refused(std::uint64_t seq, std::uint64_t now, int error, const char* why, std::uint32_t len)
{
    char scratch[16];
    log_event(now, "#%llu refused %s %s len=%u", static_cast<unsigned long long>(seq), error_text(error, scratch, sizeof scratch),
              why, len);
}

int transfer_error_for(std::uint64_t seq)
{
    for (std::uint32_t i = 0; i < g.cfg.transfer_rules; ++i) {
        if (g.cfg.transfer[i].transfer == seq) {
            return g.cfg.transfer[i].error;
        }
    }
    return 0;
}

// The time that len bytes take on the wire at speed_hz.
std::uint64_t wire_duration(std::uint32_t len, std::uint32_t speed_hz)
{
    return speed_hz == 0 ? 0 : (static_cast<std::uint64_t>(len) * 8 * NS_PER_S + speed_hz / 2) / speed_hz;
}

// After a message: chip select goes up in the trace, and with wire time the caller is held
// until the message's last bit would have left the wire.
void finish_message(std::uint64_t start, std::uint64_t on_wire)
{
    if (vcd_on()) {
        vcd_end_message();
    }
    if (!g.cfg.wire_time || on_wire == 0) {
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
    g.overslept_ns += woke > deadline ? woke - deadline : 0;
    errno = error;
}

// SPI_IOC_MESSAGE(n): every descriptor is checked before any of them runs, as the driver does.
int message(unsigned long request, void* arg, std::uint64_t now)
{
    const std::uint32_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        ++g.counters.refused;
        log_event(now, "ioctl MESSAGE size=%u -> EINVAL (not whole descriptors)", size);
        return fail(EINVAL);
    }
    const std::uint32_t n = size / static_cast<std::uint32_t>(sizeof(spi_ioc_transfer));
    if (n == 0) {
        log_event(now, "ioctl MESSAGE(0) - -> 0");
        return 0;
    }
    if (arg == nullptr) {
        ++g.counters.refused;
        log_event(now, "ioctl MESSAGE(%u) - -> EFAULT (null argument)", n);
        return fail(EFAULT);
    }
    const auto* first = static_cast<const std::uint8_t*>(arg);

    std::uint64_t total = 0;
    int error = 0;
    std::uint32_t bad = 0;
    char why[64] = "";
    for (std::uint32_t i = 0; i < n && error == 0; ++i) {
        spi_ioc_transfer t{};
        std::memcpy(&t, first + i * sizeof t, sizeof t);
        error = check_sizes(t, &total, why, sizeof why);
        bad = i;
    }
    for (std::uint32_t i = 0; i < n && error == 0; ++i) {
        spi_ioc_transfer t{};
        std::memcpy(&t, first + i * sizeof t, sizeof t);
        error = check_fields(t, why, sizeof why);
        bad = i;
    }
    if (error != 0) {
        // Nothing of the message reaches the bus; each descriptor is still one transfer seen.
        ++g.counters.refused;
        for (std::uint32_t i = 0; i < n; ++i) {
            spi_ioc_transfer t{};
            std::memcpy(&t, first + i * sizeof t, sizeof t);
            const std::uint64_t seq = ++g.counters.transfers;
            if (spisim_record* r = new_record(seq, now, t.len, SPISIM_REFUSED)) {
                r->error = error;
            }
            if (log_on()) {
                char other[48];
                (void)std::snprintf(other, sizeof other, "(descriptor %u of the message is)", bad + 1);
                log_refused(seq, now, error, i == bad ? why : other, t.len);
            }
        }
        return fail(error);
    }

    std::uint64_t on_wire = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        spi_ioc_transfer t{};
        std::memcpy(&t, first + i * sizeof t, sizeof t);
        const std::uint64_t seq = ++g.counters.transfers;
        const int injected = transfer_error_for(seq);
        const auto* tx = t.tx_buf != 0 ? reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf)) : ZEROS;
        if (injected != 0) {
            // Nothing reaches the client: its state stays as it was.
            ++g.counters.faults_injected;
            if (spisim_record* r = new_record(seq, now, t.len, SPISIM_FAILED)) {
                r->error = injected;
                std::memcpy(r->tx, tx, t.len < 3 ? t.len : 3);
            }
            if (log_on()) {
                char scratch[16];
                text line = log_start(now);
                line.add("#%llu failed %s len=%u tx=", static_cast<unsigned long long>(seq),
                         error_text(injected, scratch, sizeof scratch), t.len);
                line.hex(tx, t.len < DATA_PREVIEW ? t.len : DATA_PREVIEW);
                line.add(" (injected)");
                log_finish(line);
            }
            finish_message(now, on_wire);
            return fail(injected);
        }
        // The client always answers every byte; the host keeps them only with an rx_buf.
        std::uint8_t scratch_rx[DRIVER_BUFSIZ];
        auto* rx = t.rx_buf != 0 ? reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf)) : scratch_rx;
        // The driver copies the bytes out before it copies the answer in, so the two buffers
        // may be one: then the bytes sent are read from a copy.
        std::uint8_t sent[DRIVER_BUFSIZ];
        const std::uintptr_t at_rx = reinterpret_cast<std::uintptr_t>(rx);
        const std::uintptr_t at_tx = reinterpret_cast<std::uintptr_t>(tx);
        if (at_rx < at_tx + t.len && at_tx < at_rx + t.len) {
            std::memcpy(sent, tx, t.len);
            tx = sent;
        }
        // Each transfer of a message takes the wire after the one before it.
        const std::uint64_t at = now + on_wire;
        const std::uint32_t speed = t.speed_hz != 0 ? t.speed_hz : g.dev.speed_hz;
        const std::uint64_t duration = wire_duration(t.len, speed);
        const std::uint64_t data_before = g.counters.data_bytes;
        const std::uint64_t polls_before = g.counters.status_polls;
        // A trace shows every bit the client sends, so then nothing of rx may stay unset.
        exchange(seq, at, tx, rx, t.rx_buf != 0 || vcd_on(), t.len);
        g.wire_bytes += t.len;
        g.wire_ns += duration;
        on_wire += duration;
        if (g.counters.data_bytes != data_before) {
            if (!g.data_seen) {
                g.data_seen = true;
                g.first_data_ns = since_origin(at);
            }
            g.last_data_ns = since_origin(at) + duration;
        }
        if (vcd_on()) {
            vcd_transfer(seq, since_origin(at), g.dev.mode, speed, tx, rx, t.len, t.delay_usecs,
                         i + 1 < n && t.cs_change == 0);
        }
        if (timeline_on()) {
            // The transfer holds the host only when the bench makes it take its wire time.
            timeline_transfer(since_origin(at) + (g.cfg.wire_time ? duration : 0), g.counters.status_polls != polls_before);
        }
    }
    finish_message(now, on_wire);
    return static_cast<int>(total);
}

// --- statistics -------------------------------------------------------------------------------

const char* node_name(node_kind node)
{
    switch (node) {
    case node_kind::spidev:
        return "spidev";
    case node_kind::absent:
        return "absent";
    case node_kind::not_spi:
        return "not-spi";
    case node_kind::real:
        return "node";
    }
    return "?";
}

// The process's peak resident memory so far (VmHWM), in KiB; 0 when it cannot be read. Unlike
// getrusage, it counts this program alone, not what the process held before its exec.
std::uint64_t peak_resident_kib()
{
    char status[4096];
    const int fd = libc_open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    std::size_t have = 0;
    for (ssize_t got = 1; got > 0 && have + 1 < sizeof status; have += static_cast<std::size_t>(got)) {
        got = read(fd, status + have, sizeof status - 1 - have);
        if (got < 0) {
            got = 0;
        }
    }
    (void)libc_close(fd);
    status[have] = '\0';
    const char* at = std::strstr(status, "VmHWM:");
    if (at == nullptr) {
        return 0;
    }
    return std::strtoull(at + 6, nullptr, 10);
}

// What the process holds, for leak checks: its descriptors other than the bench's own, and
// its peak resident memory. Read from /proc with plain system calls: no heap, no stdio.
void add_process_state(text& s)
{
    const int dir = libc_open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        char list[512] = {};
        text l{list, sizeof list, 0};
        std::uint32_t count = 0;
        alignas(8) char buf[4096];
        for (long n = 0; (n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
            // Entries are struct linux_dirent64: inode, offset, record length, type, name.
            for (long at = 0; at < n;) {
                std::uint16_t reclen = 0;
                std::memcpy(&reclen, buf + at + 16, sizeof reclen);
                const char* name = buf + at + 19;
                at += reclen;
                if (name[0] < '0' || name[0] > '9') {
                    continue;
                }
                const int fd = static_cast<int>(std::strtol(name, nullptr, 10));
                if (fd == dir || fd == g.out.log_fd || fd == g.out.capture_fd) {
                    continue;
                }
                ++count;
                l.add(count == 1 ? "%d" : " %d", fd);
            }
        }
        (void)libc_close(dir);
        s.add("process_fds=%u\nprocess_fd_list=%s\n", count, list);
    }
    s.add("vm_hwm_kb=%llu\n", static_cast<unsigned long long>(peak_resident_kib()));
}

// The counters as key=value lines, for the launcher and for anyone's scripts.
void write_stats(const char* ended)
{
    if (g.out.stats_path[0] == '\0') {
        return;
    }
    const spisim_counters& k = g.counters;
    const client& c = g.cl;
    const device& d = g.dev;
    text s{g_stats, sizeof g_stats, 0};
    char scratch[16];
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    s.add("version=%s\npid=%d\nended=%s\n", SPISIM_VERSION, static_cast<int>(getpid()), ended);
    s.add("device=%s\nplay=%s\nrate=%llu\n", node_name(g.cfg.node), play_mode_name(g.cfg.play), u(g.cfg.rate));
    s.add("opens=%llu\nopen_failures=%llu\ncloses=%llu\nsetup_requests=%llu\nsetup_failures=%llu\n", u(d.opens),
          u(d.open_failures), u(d.closes), u(d.setup_requests), u(d.setup_failures));
    s.add("spi_mode=%u\nbits_per_word=%u\nspeed_hz=%u\n", d.mode, d.bits, d.speed_hz);
    s.add("transfers=%llu\nsync_exchanges=%llu\nready_at=%llu\nframes=%llu\nstatus_polls=%llu\nwaits=%llu\nresets=%llu\n",
          u(k.transfers), u(k.sync_exchanges), u(c.ready_at), u(k.frames), u(k.status_polls), u(k.waits), u(k.resets));
    std::uint64_t chunks = 0;
    for (const std::uint64_t n : k.chunks_by_code) {
        chunks += n;
    }
    s.add("data_bytes=%llu\nblocks=%llu\nchunks=%llu\n", u(k.data_bytes), u(k.blocks), u(chunks));
    for (std::size_t code = 0; code < 256; ++code) {
        s.add("chunks_code_%zu=%llu\n", code, u(k.chunks_by_code[code]));
    }
    s.add("underruns=%llu\noverruns=%llu\noverrun_bytes=%llu\ndropped_bytes=%llu\n", u(k.underruns), u(k.overruns),
          u(c.overrun_bytes), u(c.dropped_bytes));
    s.add("faults_injected=%llu\nprotocol_errors=%llu\nrefused=%llu\n", u(k.faults_injected), u(k.protocol_errors),
          u(k.refused));
    if (g.first_error != nullptr) {
        s.add("first_protocol_error=#%llu %s\n", u(g.first_error_seq), g.first_error);
    }
    s.add("played_bytes=%llu\nqueued_bytes=%u\n", u(k.played_bytes), c.fill);
    add_process_state(s);
    if (g.out.capture_path[0] != '\0') {
        s.add("capture=%s\ncapture_format=%s\ncapture_bytes=%llu\n", g.out.capture_path, g.out.wav ? "wav" : "raw",
              u(g.out.capture_bytes + g.out.capture_fill));
        if (g.out.capture_error != 0) {
            s.add("capture_error=%s\n", error_text(g.out.capture_error, scratch, sizeof scratch));
        }
    }
    if (g.out.log_path[0] != '\0') {
        s.add("log=%s\n", g.out.log_path);
        if (g.out.log_error != 0) {
            s.add("log_error=%s\n", error_text(g.out.log_error, scratch, sizeof scratch));
        }
    }
    s.add("wire_time=%d\nwire_bytes=%llu\nwire_ns=%llu\n", g.cfg.wire_time ? 1 : 0, u(g.wire_bytes), u(g.wire_ns));
    if (g.cfg.wire_time) {
        s.add("wire_overslept_ns=%llu\n", u(g.overslept_ns));
    }
    const std::uint64_t hwm = peak_resident_kib();
    if (hwm > 0) {
        s.add("peak_rss_kib=%llu\n", u(hwm));
    }
    if (g.data_seen) {
        s.add("first_data_ns=%llu\nlast_data_ns=%llu\n", u(g.first_data_ns), u(g.last_data_ns));
    }
    if (g.out.vcd_path[0] != '\0') {
        s.add("vcd=%s\nvcd_transfers=%llu\n", g.out.vcd_path, u(vcd_transfers_drawn()));
        if (vcd_error() != 0) {
            s.add("vcd_error=%s\n", error_text(vcd_error(), scratch, sizeof scratch));
        }
    }
    if (g.out.timeline_path[0] != '\0') {
        s.add("timeline=%s\n", g.out.timeline_path);
        if (g.out.timeline_error != 0) {
            s.add("timeline_error=%s\n", error_text(g.out.timeline_error, scratch, sizeof scratch));
        }
    }
    const int fd = libc_open(g.out.stats_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)write_all(fd, s.buf, s.len);
        (void)libc_close(fd);
    }
}

// The trace and the picture, brought up to now: at the last close and at exit, before the
// counters that report on them.
void write_views(std::uint64_t now)
{
    if (vcd_on()) {
        vcd_flush();
    }
    if (timeline_on()) {
        const spisim_counters& k = g.counters;
        std::uint64_t chunks = 0;
        for (const std::uint64_t n : k.chunks_by_code) {
            chunks += n;
        }
        const timeline_facts facts{play_mode_name(g.cfg.play), g.cfg.rate, k.data_bytes,
                                   g.cfg.play == play_mode::sink ? k.blocks : chunks, k.status_polls, k.waits,
                                   k.underruns, since_origin(now)};
        g.out.timeline_error = timeline_write(facts);
    }
}

// --- set-up -----------------------------------------------------------------------------------

void copy_env(const char* name, char* to)
{
    const char* value = getenv(name);
    if (value == nullptr) {
        to[0] = '\0';
        return;
    }
    const std::size_t len = std::strlen(value);
    if (len >= PATH_BYTES) {
        fatal("%s is longer than %zu bytes", name, PATH_BYTES - 1);
    }
    std::memcpy(to, value, len + 1);
}

bool env_flag(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void load_script(const char* path)
{
    const int fd = libc_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        fatal("cannot read the script %s: %s", path, strerror(errno));
    }
    char err[512];
    const int result = apply_script_file(fd, path, &g.cfg, err, sizeof err);
    (void)libc_close(fd);
    if (result < 0) {
        fatal("%s", err);
    }
}

void reset_run()
{
    std::memset(&g.cl, 0, sizeof g.cl);
    std::memset(&g.counters, 0, sizeof g.counters);
    g.nrecords = 0;
    g.nreceived = 0;
    g.received_total = 0;
    g.first_error = nullptr;
    g.first_error_seq = 0;
    g.wire_bytes = 0;
    g.wire_ns = 0;
    g.overslept_ns = 0;
    g.data_seen = false;
    g.first_data_ns = 0;
    g.last_data_ns = 0;
    device& d = g.dev;
    d.mode = g.cfg.initial_mode;
    d.bits = CONTROLLER_BITS;
    d.speed_hz = INITIAL_SPEED_HZ;
    d.opens = 0;
    d.open_failures = 0;
    d.closes = 0;
    d.setup_requests = 0;
    d.setup_failures = 0;
}

// A timer slack of its own would stretch every short sleep of wire time by up to 50 us; the
// process's other sleeps only get more exact by it. Best effort: without it the sleeps are
// merely longer.
void tighten_timer_slack()
{
    const int error = errno;
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    errno = error;
}

// The trace and the picture: only when asked for, since the trace costs work for every bit.
void setup_views()
{
    copy_env("SPISIM_VCD", g.out.vcd_path);
    copy_env("SPISIM_TIMELINE", g.out.timeline_path);
    vcd_limits limits{};
    const char* transfers = getenv("SPISIM_VCD_TRANSFERS");
    if (transfers != nullptr && transfers[0] != '\0' &&
        (!parse_number(transfers, std::strlen(transfers), UINT64_MAX, &limits.transfers) || limits.transfers == 0)) {
        fatal("SPISIM_VCD_TRANSFERS must be a number of transfers, 1 or more, not '%s'", transfers);
    }
    const char* window = getenv("SPISIM_VCD_WINDOW");
    if (window != nullptr && window[0] != '\0') {
        if (!parse_window(window, std::strlen(window), &limits.start_ns, &limits.end_ns)) {
            fatal("SPISIM_VCD_WINDOW must be START:END in seconds, START before END, not '%s'", window);
        }
        limits.window = true;
    }
    vcd_setup(g.out.vcd_path, limits);
    timeline_setup(g.out.timeline_path);
    if (g.cfg.wire_time) {
        tighten_timer_slack();
    }
}

// The configuration comes from the environment the launcher set, read once on first use.
void ensure_ready()
{
    if (g.ready) {
        return;
    }
    g.ready = true;
    g.out.log_fd = -1;
    g.out.capture_fd = -1;
    reset_run();
    config_defaults(&g.cfg);
    copy_env("SPISIM_LOG", g.out.log_path);
    copy_env("SPISIM_CAPTURE", g.out.capture_path);
    copy_env("SPISIM_STATS", g.out.stats_path);
    g.out.log_data = env_flag("SPISIM_LOG_DATA");
    g.out.wav = env_flag("SPISIM_WAV");
    const char* script = getenv("SPISIM_SCRIPT");
    if (script != nullptr && script[0] != '\0') {
        load_script(script);
    }
    // The launcher's options win over the script.
    const char* play = getenv("SPISIM_PLAY");
    if (play != nullptr && play[0] != '\0' && !play_mode_from_name(play, std::strlen(play), &g.cfg.play)) {
        fatal("SPISIM_PLAY must be realtime, instant, per-poll or sink, not '%s'", play);
    }
    const char* rate = getenv("SPISIM_RATE");
    if (rate != nullptr && rate[0] != '\0' &&
        (!parse_number(rate, std::strlen(rate), MAX_RATE, &g.cfg.rate) || g.cfg.rate == 0)) {
        fatal("SPISIM_RATE must be a rate of 1 to %llu bytes per second, not '%s'", static_cast<unsigned long long>(MAX_RATE), rate);
    }
    if (env_flag("SPISIM_WIRE_TIME")) {
        g.cfg.wire_time = true;
    }
    g.dev.mode = g.cfg.initial_mode;
    setup_views();
}

// The first open of the device in this process starts its clock, and makes it the process
// that writes the capture and the counters.
void touch(std::uint64_t now)
{
    if (!g.origin_set) {
        g.origin_set = true;
        g.origin_ns = now;
    }
    if (!g.touched) {
        g.touched = true;
        g.owner = getpid();
    }
}

bool mine()
{
    return g.touched && g.owner == getpid();
}

void flags_text(int flags, char* out, std::size_t size)
{
    text t{out, size, 0};
    const int access = flags & O_ACCMODE;
    t.add("%s", access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : access == O_RDWR ? "O_RDWR" : "O_ACCMODE");
    const struct {
        int flag;
        const char* name;
    } known[] = {{O_CLOEXEC, "O_CLOEXEC"}, {O_NONBLOCK, "O_NONBLOCK"}, {O_CREAT, "O_CREAT"}, {O_EXCL, "O_EXCL"},
                 {O_TRUNC, "O_TRUNC"},     {O_NOCTTY, "O_NOCTTY"},     {O_SYNC, "O_SYNC"},   {O_DIRECTORY, "O_DIRECTORY"}};
    for (const auto& k : known) {
        if ((flags & k.flag) == k.flag && k.flag != 0) {
            t.add("|%s", k.name);
        }
    }
}

// At process exit: the stream ends as at a close, and the counters are written.
__attribute__((destructor)) void at_exit()
{
    if (!g.ready || !mine()) {
        return;
    }
    const std::uint64_t now = now_ns();
    if (g.dev.nfds > 0) {
        const std::uint32_t flushed = play_out(now);
        log_event(now, "exit flushed=%u", flushed);
    }
    capture_flush();
    write_views(now);
    write_stats(g.dev.nfds > 0 ? "exit" : "closed");
}

} // namespace

bool write_whole(int fd, const void* data, std::size_t n)
{
    return write_all(fd, data, n);
}

bool is_device_path(const char* path)
{
    return path != nullptr && std::strcmp(path, DEVICE_PATH) == 0;
}

int device_open(int flags)
{
    ensure_ready();
    const std::uint64_t now = now_ns();
    touch(now);
    device& d = g.dev;
    char shown[128];
    flags_text(flags, shown, sizeof shown);

    // Another, real node stands at the path: the kernel opens it and answers everything on it,
    // so the descriptor is not the bench's.
    if (g.cfg.node == node_kind::real) {
        const int fd = libc_open(g.cfg.node_path, flags, 0);
        const int error = errno;
        char scratch[16];
        if (fd < 0) {
            ++d.open_failures;
            log_event(now, "open %s %s -> %s (node %s)", DEVICE_PATH, shown, error_text(error, scratch, sizeof scratch),
                      g.cfg.node_path);
            return fail(error);
        }
        ++d.opens;
        log_event(now, "open %s %s -> %d (node %s, answered by the kernel)", DEVICE_PATH, shown, fd, g.cfg.node_path);
        return fd;
    }

    int error = 0;
    const char* why = "";
    if (g.cfg.node == node_kind::absent) {
        error = ENOENT;
        why = " (device absent)";
        ++g.counters.faults_injected;
    } else if (g.cfg.open_error != 0) {
        error = g.cfg.open_error;
        why = " (injected)";
        ++g.counters.faults_injected;
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        error = EEXIST;
    } else if ((flags & O_DIRECTORY) != 0) {
        error = ENOTDIR;
    } else if (d.nfds == MAX_DEVICE_FDS) {
        error = EMFILE;
        why = " (the bench tracks 16 at most)";
    }
    int fd = -1;
    if (error == 0) {
        // A real descriptor, so that its number is the process's own and close frees it.
        fd = libc_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
        if (fd < 0) {
            fd = memfd_create("spidev1.0", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
        }
        error = fd < 0 ? errno : 0;
    }
    // Only now the capture, so the device gets the descriptor number it would get on the board.
    capture_open();
    char scratch[16];
    if (error != 0) {
        ++d.open_failures;
        log_event(now, "open %s %s -> %s%s", DEVICE_PATH, shown, error_text(error, scratch, sizeof scratch), why);
        return fail(error);
    }
    d.fds[d.nfds++] = fd;
    ++d.opens;
    log_event(now, "open %s %s -> %d", DEVICE_PATH, shown, fd);
    return fd;
}

bool is_device_fd(int fd)
{
    for (std::size_t i = 0; i < g.dev.nfds; ++i) {
        if (g.dev.fds[i] == fd) {
            return true;
        }
    }
    return false;
}

namespace {

// Forgets a device descriptor that is gone (closed, or replaced by dup2); the last one ends
// the stream. Logs the event with the close's result; keeps errno.
void forget_device_fd(int fd, int result, int error, const char* how)
{
    device& d = g.dev;
    for (std::size_t i = 0; i < d.nfds; ++i) {
        if (d.fds[i] == fd) {
            d.fds[i] = d.fds[--d.nfds];
            break;
        }
    }
    const std::uint64_t now = now_ns();
    ++d.closes;
    // The last close ends the stream: whatever is queued plays at once.
    std::uint32_t flushed = 0;
    const bool last = d.nfds == 0 && mine();
    if (last) {
        flushed = play_out(now);
    }
    char scratch[16];
    if (result == 0) {
        log_event(now, "close %d -> 0 flushed=%u%s", fd, flushed, how);
    } else {
        log_event(now, "close %d -> %s flushed=%u%s", fd, error_text(error, scratch, sizeof scratch), flushed, how);
    }
    if (last) {
        write_views(now);
        write_stats("closed");
    }
    errno = error;
}

} // namespace

int device_close(int fd)
{
    const int result = libc_close(fd);
    forget_device_fd(fd, result, errno, "");
    return result;
}

void device_dup(int fd, int copy)
{
    device& d = g.dev;
    const std::uint64_t now = now_ns();
    if (is_device_fd(copy)) {
        return;
    }
    if (d.nfds == MAX_DEVICE_FDS) {
        log_event(now, "dup %d -> %d (not followed: the bench tracks 16 at most)", fd, copy);
        return;
    }
    d.fds[d.nfds++] = copy;
    log_event(now, "dup %d -> %d", fd, copy);
}

void device_forget(int fd)
{
    if (is_device_fd(fd)) {
        forget_device_fd(fd, 0, errno, " (replaced by a dup)");
    }
}

int device_ioctl(int /*fd*/, unsigned long request, void* arg)
{
    ensure_ready();
    const std::uint64_t now = now_ns();
    const setup_kind* k = setup_kind_of(request);
    const bool is_message = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE;
    if (g.cfg.node == node_kind::not_spi) {
        ++g.counters.faults_injected;
        std::uint32_t value = 0;
        const bool shown = k != nullptr && k->write && arg != nullptr;
        if (shown && k->width == 1) {
            value = *static_cast<const std::uint8_t*>(arg);
        } else if (shown) {
            std::memcpy(&value, arg, sizeof value);
        }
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

} // namespace spisim

using namespace spisim;

extern "C" {

int spisim_begin(const char* script, char* err, std::size_t err_size)
{
    ensure_ready();
    // Parsed into a scratch copy first, so a bad script leaves the current run alone.
    static config next;
    config_defaults(&next);
    if (err != nullptr && err_size > 0) {
        err[0] = '\0';
    }
    if (script != nullptr && parse_script(script, std::strlen(script), &next, err, err_size) < 0) {
        return -1;
    }
    g.cfg = next;
    reset_run();
    vcd_new_run();
    timeline_setup(g.out.timeline_path);
    if (g.cfg.wire_time) {
        tighten_timer_slack();
    }
    g.origin_set = true;
    g.origin_ns = now_ns();
    log_event(g.origin_ns, "begin");
    return 0;
}

void spisim_get_counters(spisim_counters* out)
{
    ensure_ready();
    *out = g.counters;
}

std::size_t spisim_records(const spisim_record** out)
{
    ensure_ready();
    *out = g_records;
    return g.nrecords;
}

std::size_t spisim_received(const std::uint8_t** out)
{
    ensure_ready();
    *out = g_received;
    return g.nreceived;
}

void spisim_get_device(spisim_device* out)
{
    ensure_ready();
    std::memset(out, 0, sizeof *out);
    out->mode = g.dev.mode;
    out->bits_per_word = g.dev.bits;
    out->speed_hz = g.dev.speed_hz;
    out->open_fds = static_cast<std::uint32_t>(g.dev.nfds);
    out->queued_bytes = g.cl.fill;
}

} // extern "C"
