#include "run.hpp"

#include "libc.hpp"
#include "node_scope.hpp"
#include "text.hpp"
#include "trace_options.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spisim {

namespace {

// The clock and the owner of one node in this process.
struct node_run {
    bool origin_set;
    std::uint64_t origin_ns;
    bool touched;
    pid_t owner;
};

struct run_state {
    bool configured;
    run_env env;
    config cfg[NODES];
    node_run node[NODES];
};

run_state g_run;

void copy_env(const char* name, char (&to)[PATH_BYTES])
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

const char* env_value(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void load_script(const char* path, config* cfg)
{
    const int fd = libc_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        fatal("cannot read the script %s: %s", path, strerror(errno));
    }
    char err[512];
    const int result = apply_script_file(fd, path, cfg, err, sizeof err);
    (void)libc_close(fd);
    if (result < 0) {
        fatal("%s", err);
    }
}

// The launcher's options, which win over the script.
void apply_options(config* cfg)
{
    const char* play = env_value("SPISIM_PLAY");
    const int mode = play == nullptr ? -1 : cm_play_from_name(play, std::strlen(play));
    if (play != nullptr && mode < 0) {
        fatal("SPISIM_PLAY must be realtime, instant, per-poll or sink, not '%s'", play);
    }
    if (mode >= 0) {
        cfg->settings.play = static_cast<std::uint8_t>(mode);
    }
    const char* rate = env_value("SPISIM_RATE");
    if (rate != nullptr && (cm_parse_number(rate, std::strlen(rate), CM_MAX_RATE, &cfg->settings.rate) == 0 || cfg->settings.rate == 0)) {
        fatal("SPISIM_RATE must be a rate of 1 to %llu bytes per second, not '%s'", static_cast<unsigned long long>(CM_MAX_RATE), rate);
    }
    if (env_flag("SPISIM_WIRE_TIME")) {
        cfg->settings.wire_time = 1;
    }
    if (env_flag("SPISIM_SECOND_NODE")) {
        cfg->second_node = true;
    }
}


void read_trace_limits(vcd_limits* limits)
{
    *limits = vcd_limits{};
    const char* transfers = env_value("SPISIM_VCD_TRANSFERS");
    if (transfers != nullptr &&
        (cm_parse_number(transfers, std::strlen(transfers), UINT64_MAX, &limits->transfers) == 0 || limits->transfers == 0)) {
        fatal("SPISIM_VCD_TRANSFERS must be a number of transfers, 1 or more, not '%s'", transfers);
    }
    const char* window = env_value("SPISIM_VCD_WINDOW");
    if (window != nullptr) {
        if (!parse_window(window, std::strlen(window), &limits->start_ns, &limits->end_ns)) {
            fatal("SPISIM_VCD_WINDOW must be START:END in seconds, START before END, not '%s'", window);
        }
        limits->window = true;
    }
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

void set_config(const config& first)
{
    g_run.cfg[0] = first;
    g_run.cfg[1] = second_node_config(first);
    if (first.settings.wire_time != 0) {
        tighten_timer_slack();
    }
}

} // namespace

bool run_configure()
{
    if (g_run.configured) {
        return false;
    }
    g_run.configured = true;
    run_env& e = g_run.env;
    copy_env("SPISIM_LOG", e.log_path);
    copy_env("SPISIM_CAPTURE", e.capture_path);
    copy_env("SPISIM_SECOND_CAPTURE", e.second_capture_path);
    copy_env("SPISIM_STATS", e.stats_path);
    copy_env("SPISIM_LIVE", e.live_path);
    copy_env("SPISIM_NODE_FILE", e.node_file);
    copy_env("SPISIM_SECOND_NODE_FILE", e.second_node_file);
    copy_env("SPISIM_VCD", e.vcd_path);
    copy_env("SPISIM_TIMELINE", e.timeline_path);
    e.log_data = env_flag("SPISIM_LOG_DATA");
    e.wav = env_flag("SPISIM_WAV");
    read_trace_limits(&e.vcd);
    static config first;
    config_defaults(&first);
    // The launcher hands over the text it checked, so that what runs is what was checked,
    // whatever becomes of the file; by hand, the script is read from its path.
    const char* script = env_value("SPISIM_SCRIPT");
    const char* script_text = getenv("SPISIM_SCRIPT_TEXT");
    if (script_text != nullptr) {
        char reason[256];
        if (parse_script(script_text, std::strlen(script_text), &first, reason, sizeof reason) < 0) {
            fatal("%s: %s", script != nullptr ? script : "SPISIM_SCRIPT_TEXT", reason);
        }
    } else if (script != nullptr) {
        load_script(script, &first);
    }
    apply_options(&first);
    set_config(first);
    return true;
}

const run_env& run_settings()
{
    return g_run.env;
}

const config& run_config()
{
    return g_run.cfg[current_node()];
}

bool run_has_second_node()
{
    return g_run.cfg[0].second_node;
}

const char* run_capture_path()
{
    return on_first_node() ? g_run.env.capture_path : g_run.env.second_capture_path;
}

const char* run_node_file()
{
    return on_first_node() ? g_run.env.node_file : g_run.env.second_node_file;
}

void run_reconfigure(const config& cfg)
{
    set_config(cfg);
}

std::uint64_t now_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * CM_NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t since_origin(std::uint64_t t)
{
    const node_run& n = g_run.node[current_node()];
    return t > n.origin_ns ? t - n.origin_ns : 0;
}

void run_set_origin(std::uint64_t t)
{
    node_run& n = g_run.node[current_node()];
    n.origin_set = true;
    n.origin_ns = t;
}

void run_claim(std::uint64_t now)
{
    node_run& n = g_run.node[current_node()];
    if (!n.origin_set) {
        run_set_origin(now);
    }
    if (!n.touched) {
        n.touched = true;
        n.owner = getpid();
    }
}

bool run_owned_here()
{
    const node_run& n = g_run.node[current_node()];
    return n.touched && n.owner == getpid();
}

void fatal(const char* format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    const int made = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::size_t n = made < 0 ? 0 : static_cast<std::size_t>(made) < sizeof message ? static_cast<std::size_t>(made) : sizeof message - 1;
    // A script's or a variable's bytes may be anything: they reach the terminal escaped.
    char line[4 * sizeof message + 16] = "spisim: ";
    std::size_t len = std::strlen(line);
    len += escape_text(message, n, line + len, sizeof line - len - 1);
    line[len++] = '\n';
    (void)write_all(STDERR_FILENO, line, len);
    _exit(2);
}

} // namespace spisim
