#include "script.hpp"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

// Names the C library gives no value of its own: it names each value once.
struct errno_alias {
    const char* name;
    std::int32_t value;
};
constexpr errno_alias ERRNO_ALIASES[] = {{"EWOULDBLOCK", EWOULDBLOCK}, {"EDEADLOCK", EDEADLOCK}, {"ENOTSUP", ENOTSUP}};

// The largest errno a number may give: the kernel's own limit.
constexpr std::uint64_t MAX_ERRNO = 4095;

constexpr const char* SETUP_NAMES[SETUP_REQUESTS] = {"wr-mode", "rd-mode", "wr-bits", "rd-bits", "wr-speed", "rd-speed"};

// Messages quote at most this much of a word, so one long word cannot hide the reason.
constexpr int QUOTE_MAX = 40;

struct word {
    const char* p;
    std::size_t n;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool same(word w, const char* text)
{
    const std::size_t n = std::strlen(text);
    return w.n == n && std::memcmp(w.p, text, n) == 0;
}

int quoted(word w)
{
    return w.n > static_cast<std::size_t>(QUOTE_MAX) ? QUOTE_MAX : static_cast<int>(w.n);
}

// One line of a script, read word by word; a failure leaves its reason in err.
struct line_reader {
    const char* at;
    const char* end;
    std::uint32_t line;
    char* err;
    std::size_t err_size;

    bool next(word* w)
    {
        while (at < end && is_blank(*at)) {
            ++at;
        }
        if (at == end) {
            return false;
        }
        w->p = at;
        while (at < end && !is_blank(*at)) {
            ++at;
        }
        w->n = static_cast<std::size_t>(at - w->p);
        return true;
    }

    __attribute__((format(printf, 2, 3))) int fail(const char* format, ...)
    {
        if (err == nullptr || err_size == 0) {
            return -1;
        }
        const int head = std::snprintf(err, err_size, "script:%u: ", line);
        if (head > 0 && static_cast<std::size_t>(head) < err_size) {
            va_list args;
            va_start(args, format);
            (void)std::vsnprintf(err + head, err_size - static_cast<std::size_t>(head), format, args);
            va_end(args);
        }
        return -1;
    }

    // The directive takes no more words.
    int done(word directive)
    {
        word extra{};
        if (next(&extra)) {
            return fail("unexpected '%.*s' after '%.*s'", quoted(extra), extra.p, quoted(directive), directive.p);
        }
        return 0;
    }

    // One number in [min, max]; what names it in messages.
    int number(word directive, const char* what, std::uint64_t min, std::uint64_t max, std::uint64_t* out)
    {
        word w{};
        if (!next(&w)) {
            return fail("'%.*s' is missing its %s", quoted(directive), directive.p, what);
        }
        if (parse_number(w.p, w.n, max, out) && *out >= min) {
            return 0;
        }
        if (max == UINT64_MAX) {
            return fail("'%.*s': bad %s '%.*s' (%llu or more)", quoted(directive), directive.p, what, quoted(w), w.p,
                        static_cast<unsigned long long>(min));
        }
        return fail("'%.*s': bad %s '%.*s' (%llu to %llu)", quoted(directive), directive.p, what, quoted(w), w.p,
                    static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
    }

    int error_number(word directive, std::int32_t* out)
    {
        word w{};
        if (!next(&w)) {
            return fail("'%.*s' needs an errno (a name such as EIO, or a number)", quoted(directive), directive.p);
        }
        *out = errno_from_text(w.p, w.n);
        if (*out == 0) {
            return fail("unknown errno '%.*s'", quoted(w), w.p);
        }
        return 0;
    }
};

int parse_device(line_reader& r, word directive, config* cfg)
{
    word w{};
    if (!r.next(&w)) {
        return r.fail("'device' needs absent, not-spi or node PATH");
    }
    if (same(w, "absent")) {
        cfg->node = node_kind::absent;
    } else if (same(w, "not-spi")) {
        cfg->node = node_kind::not_spi;
    } else if (same(w, "node")) {
        // The device path opens this real node instead: its permissions and its driver answer.
        word path{};
        if (!r.next(&path) || path.n >= MAX_NODE_PATH) {
            return r.fail("'device node' needs a path (shorter than %zu bytes)", MAX_NODE_PATH);
        }
        std::memcpy(cfg->node_path, path.p, path.n);
        cfg->node_path[path.n] = '\0';
        cfg->node = node_kind::real;
    } else {
        return r.fail("'device' needs absent, not-spi or node PATH, not '%.*s'", quoted(w), w.p);
    }
    return r.done(directive);
}

int parse_setup_error(line_reader& r, word directive, config* cfg, bool* seen)
{
    word w{};
    if (!r.next(&w)) {
        return r.fail("'setup-error' needs a request: wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed");
    }
    std::size_t request = 0;
    while (request < SETUP_REQUESTS && !same(w, SETUP_NAMES[request])) {
        ++request;
    }
    if (request == SETUP_REQUESTS) {
        return r.fail("unknown setup request '%.*s' (wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed)", quoted(w), w.p);
    }
    if (seen[request]) {
        return r.fail("setup-error %s given twice", SETUP_NAMES[request]);
    }
    seen[request] = true;
    if (r.error_number(directive, &cfg->setup_error[request]) < 0) {
        return -1;
    }
    return r.done(directive);
}

int parse_ready(line_reader& r, word directive, config* cfg)
{
    word w{};
    if (!r.next(&w) || !same(w, "never")) {
        return r.fail("'ready' needs 'never' (ready-from K starts later)");
    }
    cfg->client.ready_from = 0;
    return r.done(directive);
}

int parse_frame(line_reader& r, word directive, config* cfg)
{
    std::uint64_t n = 0;
    if (r.number(directive, "frame number", 1, UINT64_MAX, &n) < 0) {
        return -1;
    }
    for (std::uint32_t i = 0; i < cfg->client.frame_rules; ++i) {
        if (cfg->client.frame[i].frame == n) {
            return r.fail("frame %llu given twice", static_cast<unsigned long long>(n));
        }
    }
    if (cfg->client.frame_rules == MAX_FRAME_RULES) {
        return r.fail("too many frame rules (at most %zu)", MAX_FRAME_RULES);
    }
    frame_rule rule{n, 0, 0, 0, 0};
    word field{};
    while (r.next(&field)) {
        std::uint8_t bit = 0;
        std::uint8_t* value = nullptr;
        if (same(field, "marker")) {
            bit = SET_MARKER;
            value = &rule.marker;
        } else if (same(field, "count")) {
            bit = SET_COUNT;
            value = &rule.count;
        } else if (same(field, "echo")) {
            bit = SET_ECHO;
            value = &rule.echo;
        } else {
            return r.fail("'frame': unknown field '%.*s' (marker, count or echo)", quoted(field), field.p);
        }
        if ((rule.set & bit) != 0) {
            return r.fail("'frame': %.*s given twice", quoted(field), field.p);
        }
        std::uint64_t v = 0;
        if (r.number(field, "value", 0, 255, &v) < 0) {
            return -1;
        }
        rule.set = static_cast<std::uint8_t>(rule.set | bit);
        *value = static_cast<std::uint8_t>(v);
    }
    if (rule.set == 0) {
        return r.fail("'frame %llu' needs marker, count or echo", static_cast<unsigned long long>(n));
    }
    cfg->client.frame[cfg->client.frame_rules++] = rule;
    return 0;
}

int parse_transfer_error(line_reader& r, word directive, config* cfg)
{
    std::uint64_t k = 0;
    if (r.number(directive, "transfer number", 1, UINT64_MAX, &k) < 0) {
        return -1;
    }
    for (std::uint32_t i = 0; i < cfg->transfer_rules; ++i) {
        if (cfg->transfer[i].transfer == k) {
            return r.fail("transfer-error %llu given twice", static_cast<unsigned long long>(k));
        }
    }
    if (cfg->transfer_rules == MAX_TRANSFER_RULES) {
        return r.fail("too many transfer errors (at most %zu)", MAX_TRANSFER_RULES);
    }
    transfer_rule rule{k, 0};
    if (r.error_number(directive, &rule.error) < 0) {
        return -1;
    }
    cfg->transfer[cfg->transfer_rules++] = rule;
    return r.done(directive);
}

// "C" or "CxR": count C, given R times.
bool parse_status_step(word w, status_step* out)
{
    const char* x = static_cast<const char*>(std::memchr(w.p, 'x', w.n));
    // A leading "0x" belongs to the count's hex prefix; the repeat mark comes after it.
    if (x == w.p + 1 && w.p[0] == '0') {
        x = static_cast<const char*>(std::memchr(x + 1, 'x', w.n - 2));
    }
    std::uint64_t count = 0;
    std::uint64_t repeat = 1;
    const std::size_t count_len = x == nullptr ? w.n : static_cast<std::size_t>(x - w.p);
    if (!parse_number(w.p, count_len, 255, &count)) {
        return false;
    }
    if (x != nullptr && (!parse_number(x + 1, w.n - count_len - 1, 1000000000, &repeat) || repeat == 0)) {
        return false;
    }
    out->count = static_cast<std::uint8_t>(count);
    out->repeat = static_cast<std::uint32_t>(repeat);
    return true;
}

int parse_status(line_reader& r, config* cfg)
{
    word w{};
    bool any = false;
    while (r.next(&w)) {
        status_step step{};
        if (!parse_status_step(w, &step)) {
            return r.fail("'status': bad count '%.*s' (0 to 255, or CxR for C given R times)", quoted(w), w.p);
        }
        if (cfg->client.status_steps == MAX_STATUS_STEPS) {
            return r.fail("'status': too many counts (at most %zu)", MAX_STATUS_STEPS);
        }
        cfg->client.status[cfg->client.status_steps++] = step;
        any = true;
    }
    if (!any) {
        return r.fail("'status' needs at least one count");
    }
    return 0;
}

int parse_play(line_reader& r, word directive, config* cfg)
{
    word w{};
    if (!r.next(&w)) {
        return r.fail("'play' needs realtime, instant, per-poll or sink");
    }
    if (!play_mode_from_name(w.p, w.n, &cfg->play)) {
        return r.fail("'play': unknown mode '%.*s' (realtime, instant, per-poll or sink)", quoted(w), w.p);
    }
    return r.done(directive);
}

int parse_line(line_reader& r, config* cfg, bool* setup_seen)
{
    word directive{};
    if (!r.next(&directive)) {
        return 0; // blank or comment
    }
    if (same(directive, "device")) {
        return parse_device(r, directive, cfg);
    }
    if (same(directive, "open-error")) {
        if (r.error_number(directive, &cfg->open_error) < 0) {
            return -1;
        }
        return r.done(directive);
    }
    if (same(directive, "close-error")) {
        if (r.error_number(directive, &cfg->close_error) < 0) {
            return -1;
        }
        return r.done(directive);
    }
    if (same(directive, "setup-error")) {
        return parse_setup_error(r, directive, cfg, setup_seen);
    }
    if (same(directive, "ready-from")) {
        if (r.number(directive, "exchange number", 1, UINT64_MAX, &cfg->client.ready_from) < 0) {
            return -1;
        }
        return r.done(directive);
    }
    if (same(directive, "ready")) {
        return parse_ready(r, directive, cfg);
    }
    if (same(directive, "frame")) {
        return parse_frame(r, directive, cfg);
    }
    if (same(directive, "transfer-error")) {
        return parse_transfer_error(r, directive, cfg);
    }
    if (same(directive, "status")) {
        return parse_status(r, cfg);
    }
    if (same(directive, "jitter")) {
        // Random waits: one data answer in ONE_IN (default 256) says 1, and each status poll of
        // such a wait says 1 again one time in two. The same seed gives the same waits.
        std::uint64_t one_in = 256;
        if (r.number(directive, "a seed", 1, UINT64_MAX, &cfg->client.jitter_seed) < 0) {
            return -1;
        }
        word w{};
        if (r.next(&w) && (!parse_number(w.p, w.n, 1U << 30, &one_in) || one_in == 0)) {
            return r.fail("'jitter': bad ONE_IN '%.*s' (1 to %u)", quoted(w), w.p, 1U << 30);
        }
        cfg->client.jitter_one_in = static_cast<std::uint32_t>(one_in);
        return r.done(directive);
    }
    if (same(directive, "busy")) {
        cfg->client.busy = 1;
        return r.done(directive);
    }
    if (same(directive, "play")) {
        return parse_play(r, directive, cfg);
    }
    if (same(directive, "rate")) {
        if (r.number(directive, "rate", 1, MAX_RATE, &cfg->rate) < 0) {
            return -1;
        }
        return r.done(directive);
    }
    if (same(directive, "wire-time")) {
        cfg->wire_time = true;
        return r.done(directive);
    }
    if (same(directive, "initial-mode")) {
        std::uint64_t mode = 0;
        if (r.number(directive, "mode", 0, 3, &mode) < 0) {
            return -1;
        }
        cfg->initial_mode = static_cast<std::uint32_t>(mode);
        return r.done(directive);
    }
    return r.fail("unknown directive '%.*s'", quoted(directive), directive.p);
}

} // namespace

void config_defaults(config* cfg)
{
    std::memset(cfg, 0, sizeof *cfg);
    cfg->node = node_kind::spidev;
    cm_default_faults(&cfg->client);
    cfg->play = play_mode::realtime;
    cfg->rate = DEFAULT_RATE;
}

int parse_script(const char* text, std::size_t len, config* cfg, char* err, std::size_t err_size)
{
    if (err != nullptr && err_size > 0) {
        err[0] = '\0';
    }
    bool setup_seen[SETUP_REQUESTS] = {};
    const char* at = text;
    const char* end = text == nullptr ? nullptr : text + len;
    for (std::uint32_t line = 1; at < end; ++line) {
        const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* stop = eol == nullptr ? end : eol;
        // A comment runs from '#' to the end of the line.
        const char* hash = static_cast<const char*>(std::memchr(at, '#', static_cast<std::size_t>(stop - at)));
        line_reader r{at, hash == nullptr ? stop : hash, line, err, err_size};
        if (std::memchr(at, '\0', static_cast<std::size_t>(stop - at)) != nullptr) {
            return r.fail("NUL byte in the script");
        }
        if (parse_line(r, cfg, setup_seen) < 0) {
            return -1;
        }
        at = eol == nullptr ? end : eol + 1;
    }
    return 0;
}

bool play_mode_from_name(const char* name, std::size_t len, play_mode* out)
{
    const word w{name, len};
    if (same(w, "realtime")) {
        *out = play_mode::realtime;
    } else if (same(w, "instant")) {
        *out = play_mode::instant;
    } else if (same(w, "per-poll")) {
        *out = play_mode::per_poll;
    } else if (same(w, "sink")) {
        *out = play_mode::sink;
    } else {
        return false;
    }
    return true;
}

const char* play_mode_name(play_mode mode)
{
    switch (mode) {
    case play_mode::realtime:
        return "realtime";
    case play_mode::instant:
        return "instant";
    case play_mode::per_poll:
        return "per-poll";
    case play_mode::sink:
        return "sink";
    }
    return "?";
}

bool parse_number(const char* text, std::size_t len, std::uint64_t max, std::uint64_t* out)
{
    int base = 10;
    if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        len -= 2;
    }
    // from_chars takes no sign and no prefix of its own here, and says when the value wraps.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text, text + len, value, base);
    if (len == 0 || error != std::errc{} || end != text + len || value > max) {
        return false;
    }
    *out = value;
    return true;
}

std::int32_t errno_from_text(const char* text, std::size_t len)
{
    std::uint64_t number = 0;
    if (parse_number(text, len, MAX_ERRNO, &number)) {
        return static_cast<std::int32_t>(number);
    }
    const word w{text, len};
    for (std::int32_t error = 1; error <= static_cast<std::int32_t>(MAX_ERRNO); ++error) {
        const char* name = strerrorname_np(error);
        if (name != nullptr && same(w, name)) {
            return error;
        }
    }
    for (const errno_alias& a : ERRNO_ALIASES) {
        if (same(w, a.name)) {
            return a.value;
        }
    }
    return 0;
}

const char* errno_name(std::int32_t error)
{
    return strerrorname_np(error);
}

const char* setup_request_name(setup_request request)
{
    return request < SETUP_REQUESTS ? SETUP_NAMES[request] : "?";
}

} // namespace spisim
