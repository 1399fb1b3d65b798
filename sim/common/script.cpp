// The fault script: the directives the bench shares with the kernel module are read by the
// one grammar (directives.c); the lines only the bench has are read here, with its helpers.
#include "script.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

constexpr const char* SETUP_NAMES[SETUP_REQUESTS] = {"wr-mode", "rd-mode", "wr-bits", "rd-bits", "wr-speed", "rd-speed"};

bool same(cm_word w, const char* text)
{
    const std::size_t n = std::strlen(text);
    return w.n == n && std::memcmp(w.p, text, n) == 0;
}

int quoted(cm_word w)
{
    return w.n > static_cast<std::size_t>(CM_QUOTE_MAX) ? CM_QUOTE_MAX : static_cast<int>(w.n);
}

__attribute__((format(printf, 2, 3))) int fail(cm_line& l, const char* format, ...)
{
    if (l.err != nullptr && l.err_size > 0) {
        va_list args;
        va_start(args, format);
        (void)std::vsnprintf(l.err, l.err_size, format, args);
        va_end(args);
    }
    return CM_BAD;
}

int parse_device(cm_line& l, cm_word directive, config* cfg)
{
    cm_word w{};
    if (cm_next_word(&l, &w) == 0) {
        return fail(l, "'device' needs absent, not-spi or node PATH");
    }
    if (same(w, "absent")) {
        cfg->node = node_kind::absent;
    } else if (same(w, "not-spi")) {
        cfg->node = node_kind::not_spi;
    } else if (same(w, "node")) {
        // The device path opens this real node instead: its permissions and its driver answer.
        cm_word path{};
        if (cm_next_word(&l, &path) == 0 || path.n >= MAX_NODE_PATH) {
            return fail(l, "'device node' needs a path (shorter than %zu bytes)", MAX_NODE_PATH);
        }
        std::memcpy(cfg->node_path, path.p, path.n);
        cfg->node_path[path.n] = '\0';
        cfg->node = node_kind::real;
    } else {
        return fail(l, "'device' needs absent, not-spi or node PATH, not '%.*s'", quoted(w), w.p);
    }
    return cm_line_done(&l, directive);
}

int parse_setup_error(cm_line& l, cm_word directive, config* cfg, bool* seen)
{
    cm_word w{};
    if (cm_next_word(&l, &w) == 0) {
        return fail(l, "'setup-error' needs a request: wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed");
    }
    std::size_t request = 0;
    while (request < SETUP_REQUESTS && !same(w, SETUP_NAMES[request])) {
        ++request;
    }
    if (request == SETUP_REQUESTS) {
        return fail(l, "unknown setup request '%.*s' (wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed)", quoted(w), w.p);
    }
    if (seen[request]) {
        return fail(l, "setup-error %s given twice", SETUP_NAMES[request]);
    }
    seen[request] = true;
    const int read = cm_read_errno(&l, directive, &cfg->setup_error[request]);
    return read != CM_APPLIED ? read : cm_line_done(&l, directive);
}

// "keep-setting mode|bits|speed VALUE": a node whose driver accepts the write and keeps VALUE.
int parse_keep_setting(cm_line& l, cm_word directive, config* cfg)
{
    static constexpr struct {
        const char* name;
        std::uint64_t min;
        std::uint64_t max;
    } KEEPABLE[KEPT_SETTINGS] = {{"mode", 0, 3}, {"bits", 0, 255}, {"speed", 1, 4294967295U}};
    cm_word w{};
    if (cm_next_word(&l, &w) == 0) {
        return fail(l, "'keep-setting' needs mode, bits or speed, and a value");
    }
    std::size_t setting = 0;
    while (setting < KEPT_SETTINGS && !same(w, KEEPABLE[setting].name)) {
        ++setting;
    }
    if (setting == KEPT_SETTINGS) {
        return fail(l, "'keep-setting': unknown setting '%.*s' (mode, bits or speed)", quoted(w), w.p);
    }
    std::uint64_t value = 0;
    const int read = cm_read_number(&l, w, "value", KEEPABLE[setting].min, KEEPABLE[setting].max, &value);
    if (read != CM_APPLIED) {
        return read;
    }
    cfg->keeps[setting] = true;
    cfg->kept[setting] = static_cast<std::uint32_t>(value);
    return cm_line_done(&l, directive);
}

// The lines only the bench has; CM_NOT_MINE (with "unknown directive" already in err) for
// any other.
int parse_host_line(cm_line& l, cm_word directive, config* cfg, bool* setup_seen)
{
    if (same(directive, "device")) {
        return parse_device(l, directive, cfg);
    }
    if (same(directive, "open-error") || same(directive, "close-error")) {
        const int read = cm_read_errno(&l, directive, same(directive, "open-error") ? &cfg->open_error : &cfg->close_error);
        return read != CM_APPLIED ? read : cm_line_done(&l, directive);
    }
    if (same(directive, "setup-error")) {
        return parse_setup_error(l, directive, cfg, setup_seen);
    }
    if (same(directive, "initial-mode")) {
        std::uint64_t mode = 0;
        const int read = cm_read_number(&l, directive, "mode", 0, 3, &mode);
        if (read != CM_APPLIED) {
            return read;
        }
        cfg->initial_mode = static_cast<std::uint32_t>(mode);
        return cm_line_done(&l, directive);
    }
    if (same(directive, "keep-setting")) {
        return parse_keep_setting(l, directive, cfg);
    }
    if (same(directive, "second-node")) {
        cfg->second_node = true;
        return cm_line_done(&l, directive);
    }
    return CM_NOT_MINE;
}

} // namespace

void config_defaults(config* cfg)
{
    std::memset(cfg, 0, sizeof *cfg);
    cfg->node = node_kind::spidev;
    cm_default_settings(&cfg->settings);
}

config second_node_config(const config& first)
{
    config cfg;
    config_defaults(&cfg);
    cfg.settings.play = first.settings.play;
    cfg.settings.rate = first.settings.rate;
    cfg.settings.wire_time = first.settings.wire_time;
    return cfg;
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
        char reason[200];
        cm_line l{};
        cm_word directive{};
        int verdict = cm_line_start(&l, at, static_cast<std::size_t>(stop - at), reason, sizeof reason);
        if (verdict == CM_APPLIED && cm_next_word(&l, &directive) != 0) {
            verdict = cm_apply_directive(&cfg->settings, &l, directive);
            if (verdict == CM_NOT_MINE) {
                verdict = parse_host_line(l, directive, cfg, setup_seen);
            }
        }
        if (verdict != CM_APPLIED) {
            if (err != nullptr && err_size > 0) {
                (void)std::snprintf(err, err_size, "script:%u: %s", line, reason);
            }
            return -1;
        }
        at = eol == nullptr ? end : eol + 1;
    }
    return 0;
}

} // namespace spisim
