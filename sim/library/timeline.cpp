// The timeline picture, gathered into time columns as the run goes and written as SVG at the
// close (and at exit). Plain text through the C library; no plotting library, no heap.
#include "timeline.hpp"

#include "client_model.h"
#include "bench.hpp"
#include "libc.hpp"
#include "node_scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

// A column covers this much time at first; the run's growth doubles it as often as needed.
constexpr std::uint64_t FIRST_COLUMN_NS = 10000;

// The picture's layout, in pixels.
constexpr int LEFT = 70;
constexpr int PLOT_W = static_cast<int>(TIMELINE_COLUMNS);
constexpr int WIDTH = LEFT + PLOT_W + 30;
constexpr int TOP = 62;
constexpr int PLOT_H = 250;
constexpr int CHUNK_Y = TOP + PLOT_H + 10;
constexpr int CHUNK_H = 18;
constexpr int POLL_Y = CHUNK_Y + CHUNK_H + 6;
constexpr int POLL_H = 12;
constexpr int AXIS_Y = POLL_Y + POLL_H + 4;
constexpr int LEGEND_Y = AXIS_Y + 50;
constexpr int HEIGHT = LEGEND_Y + 44;
// Wait shading: its opacity grows with the share of a column spent waiting, in this many steps.
constexpr int SHADES = 8;
constexpr double MAX_SHADE = 0.45;

constexpr const char* COLOUR_LEVEL = "#08306b";
constexpr const char* COLOUR_WAIT = "#6baed6";
constexpr const char* COLOUR_POLL = "#525252";
constexpr const char* COLOUR_UNDERRUN = "#d62728";
constexpr const char* COLOUR_GRID = "#d9d9d9";
constexpr const char* CHUNK_COLOUR[TIMELINE_KINDS] = {"#3182bd", "#e6550d", "#31a354", "#756bb1"};
constexpr const char* CHUNK_LABEL[TIMELINE_KINDS] = {"chunk of 441 bytes (code 0)", "255-byte piece (code 255)",
                                                     "chunk of 1 to 254 bytes", "sink transfer"};

struct column {
    bool has_level;
    std::uint32_t first; // queue level at the column's first event, and its lowest, highest, last
    std::uint32_t low;
    std::uint32_t high;
    std::uint32_t last;
    std::uint32_t chunks[TIMELINE_KINDS];
    std::uint32_t polls;
    std::uint32_t underruns;
    std::uint64_t waiting_ns; // time in this column that the host spent waiting
};

struct picture {
    char path[PATH_BYTES];
    bool on;
    std::uint64_t column_ns;
    std::uint64_t latest; // the latest time seen
    bool in_wait;
    std::uint64_t wait_mark; // waiting is counted up to here
    std::uint64_t previous_end;
    column columns[TIMELINE_COLUMNS];
};

picture g_tl;

// --- gathering ----------------------------------------------------------------------------------

column merged(const column& a, const column& b)
{
    column m{};
    m.has_level = a.has_level || b.has_level;
    if (a.has_level && b.has_level) {
        m.first = a.first;
        m.last = b.last;
        m.low = a.low < b.low ? a.low : b.low;
        m.high = a.high > b.high ? a.high : b.high;
    } else if (a.has_level || b.has_level) {
        const column& only = a.has_level ? a : b;
        m.first = only.first;
        m.last = only.last;
        m.low = only.low;
        m.high = only.high;
    }
    for (std::size_t k = 0; k < TIMELINE_KINDS; ++k) {
        m.chunks[k] = a.chunks[k] + b.chunks[k];
    }
    m.polls = a.polls + b.polls;
    m.underruns = a.underruns + b.underruns;
    m.waiting_ns = a.waiting_ns + b.waiting_ns;
    return m;
}

// Makes room for time t: pairs of columns merge until t falls in the last one or before.
column& column_at(std::uint64_t t)
{
    picture& p = g_tl;
    while (t / p.column_ns >= TIMELINE_COLUMNS) {
        for (std::size_t i = 0; i < TIMELINE_COLUMNS / 2; ++i) {
            p.columns[i] = merged(p.columns[2 * i], p.columns[2 * i + 1]);
        }
        std::memset(&p.columns[TIMELINE_COLUMNS / 2], 0, sizeof(column) * (TIMELINE_COLUMNS / 2));
        p.column_ns *= 2;
    }
    if (t > p.latest) {
        p.latest = t;
    }
    return p.columns[t / p.column_ns];
}

// Waiting from a to b, shared out among the columns it crosses.
void add_waiting(std::uint64_t a, std::uint64_t b)
{
    picture& p = g_tl;
    if (b <= a) {
        return;
    }
    (void)column_at(b);
    for (std::uint64_t c = a / p.column_ns; c <= b / p.column_ns && c < TIMELINE_COLUMNS; ++c) {
        const std::uint64_t from = c * p.column_ns > a ? c * p.column_ns : a;
        const std::uint64_t to = (c + 1) * p.column_ns < b ? (c + 1) * p.column_ns : b;
        if (to > from) {
            p.columns[c].waiting_ns += to - from;
        }
    }
}

// --- writing ------------------------------------------------------------------------------------

struct svg {
    int fd;
    int error;
    std::size_t len;
    char buf[65536];

    void flush()
    {
        if (len > 0 && error == 0 && !write_all(fd, buf, len)) {
            error = errno != 0 ? errno : EIO;
        }
        len = 0;
    }

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        if (len + 1024 > sizeof buf) {
            flush();
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf + len, sizeof buf - len, format, args);
        va_end(args);
        if (n > 0) {
            len += static_cast<std::size_t>(n) < sizeof buf - len ? static_cast<std::size_t>(n) : sizeof buf - len - 1;
        }
    }
};

svg g_svg;

// Seconds from nanoseconds with the given decimals, without floating point formatting of
// large values.
void seconds_text(std::uint64_t ns, int decimals, char* out, std::size_t size)
{
    std::uint64_t scale = 1000000000;
    for (int i = 0; i < decimals; ++i) {
        scale /= 10;
    }
    const std::uint64_t units = (ns + scale / 2) / scale; // in 10^-decimals seconds
    std::uint64_t whole = units;
    for (int i = 0; i < decimals; ++i) {
        whole /= 10;
    }
    if (decimals == 0) {
        (void)std::snprintf(out, size, "%llu", static_cast<unsigned long long>(whole));
        return;
    }
    std::uint64_t ten = 1;
    for (int i = 0; i < decimals; ++i) {
        ten *= 10;
    }
    (void)std::snprintf(out, size, "%llu.%0*llu", static_cast<unsigned long long>(whole), decimals,
                        static_cast<unsigned long long>(units % ten));
}

// A step of 1, 2 or 5 times a power of ten nanoseconds that cuts span into at most 10 parts.
std::uint64_t tick_step(std::uint64_t span, int* decimals)
{
    constexpr std::uint64_t MULTIPLES[] = {1, 2, 5};
    std::uint64_t power = 1;
    for (;;) {
        for (const std::uint64_t m : MULTIPLES) {
            if (m * power * 10 >= span) {
                *decimals = 0;
                for (std::uint64_t s = 1000000000; s > m * power && *decimals < 9; s /= 10) {
                    ++*decimals;
                }
                return m * power;
            }
        }
        power *= 10;
    }
}

double level_y(std::uint32_t queued)
{
    const std::uint32_t q = queued > CM_QUEUE_BYTES ? CM_QUEUE_BYTES : queued;
    return TOP + PLOT_H * (1.0 - static_cast<double>(q) / CM_QUEUE_BYTES);
}

void heading(svg& out, const timeline_facts& f)
{
    out.add("<text x=\"%d\" y=\"24\" font-size=\"17\" font-weight=\"bold\">Client buffers, chunks and waits over the run</text>\n",
            LEFT);
    char mode[96];
    if (f.play == CM_PLAY_REALTIME) {
        (void)std::snprintf(mode, sizeof mode, "real-time playback at %llu bytes/s", static_cast<unsigned long long>(f.rate));
    } else if (f.play == CM_PLAY_PER_POLL) {
        (void)std::snprintf(mode, sizeof mode, "one buffer played per status poll");
    } else if (f.play == CM_PLAY_SINK) {
        (void)std::snprintf(mode, sizeof mode, "sink: every transfer taken as data");
    } else {
        (void)std::snprintf(mode, sizeof mode, "instant playback");
    }
    char length[64];
    seconds_text(f.end_ns, 2, length, sizeof length);
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    const auto s = [](std::uint64_t v) { return v == 1 ? "" : "s"; };
    out.add("<text x=\"%d\" y=\"46\" fill=\"#404040\">%s \xc2\xb7 %s s \xc2\xb7 %llu byte%s in %llu chunk%s \xc2\xb7 "
            "%llu status poll%s in %llu wait%s \xc2\xb7 %llu underrun%s</text>\n",
            LEFT, mode, length, u(f.data_bytes), s(f.data_bytes), u(f.chunks), s(f.chunks), u(f.status_polls),
            s(f.status_polls), u(f.waits), s(f.waits), u(f.underruns), s(f.underruns));
}

void waits(svg& out, std::uint32_t used, double width)
{
    const picture& p = g_tl;
    std::uint32_t c = 0;
    while (c < used) {
        const std::uint64_t w = p.columns[c].waiting_ns;
        const int shade = w == 0 ? 0 : static_cast<int>((w * SHADES + p.column_ns - 1) / p.column_ns);
        std::uint32_t run = 1;
        while (c + run < used) {
            const std::uint64_t v = p.columns[c + run].waiting_ns;
            const int s = v == 0 ? 0 : static_cast<int>((v * SHADES + p.column_ns - 1) / p.column_ns);
            if (s != shade) {
                break;
            }
            ++run;
        }
        if (shade > 0) {
            out.add("<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\" fill-opacity=\"%.3f\"/>\n",
                    LEFT + c * width, TOP, run * width, PLOT_H, COLOUR_WAIT,
                    MAX_SHADE * (shade > SHADES ? SHADES : shade) / SHADES);
        }
        c += run;
    }
}

void level_axis(svg& out)
{
    for (std::uint32_t b = 0; b <= CM_QUEUE_BUFFERS; b += 2) {
        const double y = level_y(b * CM_BUFFER_BYTES);
        out.add("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\"/>\n", LEFT, y, LEFT + PLOT_W, y, COLOUR_GRID);
        out.add("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%u</text>\n", LEFT - 8, y + 4, b);
    }
    out.add("<text transform=\"translate(%d %d) rotate(-90)\" text-anchor=\"middle\">buffers queued in the client</text>\n",
            LEFT - 34, TOP + PLOT_H / 2);
}

void level_line(svg& out, std::uint32_t used, double width)
{
    const picture& p = g_tl;
    bool started = false;
    out.add("<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.4\" stroke-linejoin=\"round\" d=\"", COLOUR_LEVEL);
    for (std::uint32_t c = 0; c < used; ++c) {
        const column& k = p.columns[c];
        if (!k.has_level) {
            continue;
        }
        const double x = LEFT + (c + 0.5) * width;
        out.add("%c%.2f %.1f", started ? 'L' : 'M', x, level_y(k.first));
        started = true;
        if (k.high != k.first) {
            out.add("V%.1f", level_y(k.high));
        }
        if (k.low != k.high) {
            out.add("V%.1f", level_y(k.low));
        }
        out.add("V%.1f", level_y(k.last));
    }
    out.add("\"/>\n");
}

void lanes(svg& out, std::uint32_t used, double width)
{
    const picture& p = g_tl;
    out.add("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">chunks</text>\n", LEFT - 8, CHUNK_Y + CHUNK_H - 4);
    out.add("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">polls</text>\n", LEFT - 8, POLL_Y + POLL_H - 1);
    const double tick = width < 1.0 ? 1.0 : width;
    for (std::uint32_t c = 0; c < used; ++c) {
        const column& k = p.columns[c];
        int kinds = 0;
        for (const std::uint32_t n : k.chunks) {
            kinds += n > 0 ? 1 : 0;
        }
        // Several kinds in one column share its tick, one above the other.
        double y = CHUNK_Y;
        for (std::size_t kind = 0; kind < TIMELINE_KINDS; ++kind) {
            if (k.chunks[kind] == 0) {
                continue;
            }
            const double h = static_cast<double>(CHUNK_H) / kinds;
            out.add("<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"/>\n", LEFT + c * width, y, tick,
                    h, CHUNK_COLOUR[kind]);
            y += h;
        }
        if (k.polls > 0) {
            out.add("<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"/>\n", LEFT + c * width, POLL_Y, tick,
                    POLL_H, COLOUR_POLL);
        }
    }
}

void underruns(svg& out, std::uint32_t used, double width)
{
    const picture& p = g_tl;
    for (std::uint32_t c = 0; c < used; ++c) {
        if (p.columns[c].underruns == 0) {
            continue;
        }
        const double x = LEFT + (c + 0.5) * width;
        out.add("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"%s\" stroke-width=\"1.5\"/>\n", x, TOP, x,
                TOP + PLOT_H, COLOUR_UNDERRUN);
        out.add("<path d=\"M%.2f %dl-5 -9h10z\" fill=\"%s\"/>\n", x, TOP, COLOUR_UNDERRUN);
    }
}

void time_axis(svg& out, std::uint64_t span)
{
    int decimals = 0;
    const std::uint64_t step = tick_step(span, &decimals);
    out.add("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", LEFT, AXIS_Y, LEFT + PLOT_W, AXIS_Y);
    for (std::uint64_t t = 0; t <= span; t += step) {
        const double x = LEFT + static_cast<double>(t) * PLOT_W / static_cast<double>(span);
        char label[64];
        seconds_text(t, decimals, label, sizeof label);
        out.add("<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"black\"/>\n", x, AXIS_Y, x, AXIS_Y + 5);
        out.add("<text x=\"%.2f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, AXIS_Y + 18, label);
    }
    out.add("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">seconds since the device was opened</text>\n", LEFT + PLOT_W / 2,
            AXIS_Y + 36);
}

// One legend entry: its swatch is drawn by the caller at x; returns where the next one goes.
int legend_text(svg& out, int x, int y, const char* text)
{
    out.add("<text x=\"%d\" y=\"%d\">%s</text>\n", x + 22, y + 4, text);
    // A rough width for the font: enough room, never a measured one.
    return x + 22 + static_cast<int>(std::strlen(text)) * 7 + 22;
}

void legend(svg& out, bool any_sink)
{
    int x = LEFT;
    int y = LEGEND_Y;
    out.add("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>\n", x, y, x + 16, y, COLOUR_LEVEL);
    x = legend_text(out, x, y, "buffers queued (441 bytes each)");
    out.add("<rect x=\"%d\" y=\"%d\" width=\"16\" height=\"10\" fill=\"%s\" fill-opacity=\"%.2f\"/>\n", x, y - 5, COLOUR_WAIT,
            MAX_SHADE);
    x = legend_text(out, x, y, "host waiting on the client (darker: more of the time)");
    out.add("<rect x=\"%d\" y=\"%d\" width=\"3\" height=\"10\" fill=\"%s\"/>\n", x + 6, y - 5, COLOUR_POLL);
    x = legend_text(out, x, y, "status poll");
    out.add("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>\n", x + 8, y - 7, x + 8, y + 7,
            COLOUR_UNDERRUN);
    (void)legend_text(out, x, y, "underrun");
    x = LEFT;
    y += 22;
    for (std::size_t kind = 0; kind < TIMELINE_KINDS; ++kind) {
        if (kind == TIMELINE_SINK && !any_sink) {
            continue;
        }
        out.add("<rect x=\"%d\" y=\"%d\" width=\"4\" height=\"12\" fill=\"%s\"/>\n", x + 6, y - 6, CHUNK_COLOUR[kind]);
        x = legend_text(out, x, y, CHUNK_LABEL[kind]);
    }
}

} // namespace

void timeline_setup(const char* path)
{
    picture& p = g_tl;
    std::memset(&p, 0, sizeof p);
    p.column_ns = FIRST_COLUMN_NS;
    const std::size_t n = path != nullptr ? std::strlen(path) : 0;
    if (n != 0 && n < sizeof p.path) {
        std::memcpy(p.path, path, n + 1);
        p.on = true;
    }
}

bool timeline_on()
{
    // Drawn for the first node alone.
    return on_first_node() && g_tl.on;
}

void timeline_level(std::uint64_t t, std::uint32_t queued)
{
    column& k = column_at(t);
    if (!k.has_level) {
        k.has_level = true;
        k.first = queued;
        k.low = queued;
        k.high = queued;
    }
    k.low = queued < k.low ? queued : k.low;
    k.high = queued > k.high ? queued : k.high;
    k.last = queued;
}

void timeline_chunk(std::uint64_t t, timeline_chunk_kind kind)
{
    ++column_at(t).chunks[kind < TIMELINE_KINDS ? kind : TIMELINE_SHORT];
}

void timeline_transfer(std::uint64_t t, bool status_poll)
{
    picture& p = g_tl;
    if (status_poll) {
        ++column_at(t).polls;
        // The wait began when the transfer before its first poll ended.
        if (!p.in_wait) {
            p.in_wait = true;
            p.wait_mark = p.previous_end;
        }
        add_waiting(p.wait_mark, t);
        p.wait_mark = t;
    } else {
        p.in_wait = false;
        (void)column_at(t);
    }
    p.previous_end = t;
}

void timeline_underrun(std::uint64_t t)
{
    ++column_at(t).underruns;
}

int timeline_write(const timeline_facts& facts)
{
    picture& p = g_tl;
    if (!p.on) {
        return 0;
    }
    const std::uint64_t end = facts.end_ns > p.latest ? facts.end_ns : p.latest;
    (void)column_at(end);
    const std::uint32_t used = static_cast<std::uint32_t>(end / p.column_ns) + 1;
    const std::uint64_t span = used * p.column_ns;
    const double width = static_cast<double>(PLOT_W) / used;
    bool any_sink = false;
    for (std::uint32_t c = 0; c < used; ++c) {
        any_sink = any_sink || p.columns[c].chunks[TIMELINE_SINK] > 0;
    }

    svg& out = g_svg;
    out.len = 0;
    out.error = 0;
    out.fd = libc_open(p.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out.fd < 0) {
        return errno;
    }
    out.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
            "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT);
    out.add("<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", WIDTH, HEIGHT);
    heading(out, facts);
    waits(out, used, width);
    level_axis(out);
    level_line(out, used, width);
    underruns(out, used, width);
    out.add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"black\"/>\n", LEFT, TOP, PLOT_W, PLOT_H);
    lanes(out, used, width);
    time_axis(out, span);
    legend(out, any_sink);
    out.add("</svg>\n");
    out.flush();
    const int error = out.error;
    if (libc_close(out.fd) != 0 && error == 0) {
        return errno;
    }
    return error;
}

} // namespace spisim
