// spisim: runs a command with the emulated spidev device and SPI client in place of
// /dev/spidev1.0, then says what happened on the bus.
//
//   spisim [options] -- COMMAND [ARGS...]
//
// The command runs unchanged with libspisim.so preloaded; the library takes its settings from
// SPISIM_* variables and hands its counters back in a statistics file.
#include "script.hpp"
#include "trace_options.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SPISIM_VERSION
#define SPISIM_VERSION "0"
#endif

namespace {

constexpr int USAGE_ERROR = 2;
constexpr std::size_t PATH_BYTES = 4096;
constexpr std::size_t SCRIPT_BYTES = 65536;
constexpr std::size_t STATS_BYTES = 65536;
constexpr std::size_t MAX_STATS = 512;
constexpr const char* LIBRARY_NAME = "libspisim.so";
constexpr const char* DEVICE_PATH = "/dev/spidev1.0";
// Every variable the library reads.
constexpr const char* SETTINGS[] = {"SPISIM_SCRIPT",    "SPISIM_LOG",      "SPISIM_LOG_DATA",      "SPISIM_CAPTURE",
                                    "SPISIM_WAV",       "SPISIM_RATE",     "SPISIM_PLAY",          "SPISIM_STATS",
                                    "SPISIM_WIRE_TIME", "SPISIM_VCD",      "SPISIM_VCD_TRANSFERS", "SPISIM_VCD_WINDOW",
                                    "SPISIM_TIMELINE"};

constexpr const char* HELP = R"(Usage: spisim [options] -- COMMAND [ARGS...]

Runs COMMAND with an emulated spidev device and SPI client standing in for
/dev/spidev1.0, then prints a summary of the traffic. The command's standard
input, output and error pass through untouched; spisim exits with the
command's exit status (128+N when a signal N ended it), or 2 for its own
usage and script errors.

Options:
  --script FILE   fault script: failures and answers to inject (see docs/spisim.md)
  --log FILE      transaction log: one line per open, request, transfer and close
  --log-data      put every data byte in the log, in hex
  --capture FILE  write what the client plays to FILE (raw bytes)
  --wav           write the capture as a WAV file (8-bit unsigned mono at the rate)
  --rate N        playback rate in bytes per second (default 44100)
  --instant       play everything at once: the client never makes the host wait
  --per-poll      play one 441-byte buffer per status poll, no clock
  --sink          no client protocol: every transfer is data, answered with
                  zeros and played at once (for programs that only send)
  --wire-time     each message takes its bits' time on the wire (8 bits per
                  byte at the transfer's speed) before the request returns
  --vcd FILE      write a logic-analyser trace of the bus (Value Change Dump:
                  CS, SCLK, MOSI, MISO) to FILE
  --vcd-transfers N   trace only the first N transfers
  --vcd-window START:END   trace only what starts from START to END seconds
                  (trace time; END may be left out)
  --timeline FILE write an SVG picture of the run: buffers, chunks, waits
  --stdin FILE    give FILE to the command as its standard input
  --stats FILE    write the counters to FILE as key=value lines
  --summary FILE  write the summary to FILE instead of standard output
  -q, --quiet     print no summary on standard output
  --lib PATH      the libspisim.so to preload (default: next to spisim)
  --emulator CMD  start COMMAND through CMD, a user-mode emulator and its options
                  in qemu-user's style ("qemu-arm -L /usr/arm-linux-gnueabihf"), with
                  the library preloaded in the emulated program alone; a COMMAND
                  that is no program for the library's machine runs as it is,
                  without the bench (default: $SPISIM_EMULATOR; none when empty)
  --help          show this text
  --version       show the version

--rate, --instant, --per-poll, --sink and --wire-time win over the script.
)";

struct options {
    const char* script = nullptr;
    const char* log = nullptr;
    bool log_data = false;
    const char* capture = nullptr;
    bool wav = false;
    const char* rate = nullptr;
    const char* play = nullptr;
    bool wire_time = false;
    const char* vcd = nullptr;
    const char* vcd_transfers = nullptr;
    const char* vcd_window = nullptr;
    const char* timeline = nullptr;
    const char* input = nullptr;
    const char* stats = nullptr;
    const char* summary = nullptr;
    bool quiet = false;
    const char* lib = nullptr;
    const char* emulator = nullptr;
    char** command = nullptr;
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...)
{
    std::fputs("spisim: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(USAGE_ERROR);
}

// "--name VALUE" or "--name=VALUE"; null when arg is some other option.
const char* option_value(int argc, char** argv, int* i, const char* name)
{
    const char* arg = argv[*i];
    const std::size_t n = std::strlen(name);
    // argv[i] is never null below argc, which the analyzer does not know.
    if (std::strncmp(arg, name, n) != 0) { // NOLINT(clang-analyzer-core.NonNullParamChecker)
        return nullptr;
    }
    if (arg[n] == '=') {
        return arg + n + 1;
    }
    if (arg[n] != '\0') {
        return nullptr;
    }
    if (*i + 1 >= argc) {
        usage_error("%s needs a value (see spisim --help)", name);
    }
    return argv[++*i];
}

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        if (std::strcmp(arg, "--") == 0) {
            o.command = argv + i + 1;
            break;
        }
        if (arg[0] != '-') {
            o.command = argv + i;
            break;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(HELP, stdout);
            std::exit(0);
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("spisim %s\n", SPISIM_VERSION);
            std::exit(0);
        } else if ((v = option_value(argc, argv, &i, "--script")) != nullptr) {
            o.script = v;
        } else if ((v = option_value(argc, argv, &i, "--log")) != nullptr) {
            o.log = v;
        } else if (std::strcmp(arg, "--log-data") == 0) {
            o.log_data = true;
        } else if ((v = option_value(argc, argv, &i, "--capture")) != nullptr) {
            o.capture = v;
        } else if (std::strcmp(arg, "--wav") == 0) {
            o.wav = true;
        } else if ((v = option_value(argc, argv, &i, "--rate")) != nullptr) {
            o.rate = v;
        } else if (std::strcmp(arg, "--instant") == 0 || std::strcmp(arg, "--per-poll") == 0 ||
                   std::strcmp(arg, "--sink") == 0) {
            const char* mode = arg + 2;
            if (o.play != nullptr && std::strcmp(o.play, mode) != 0) {
                usage_error("--%s and --%s exclude each other", o.play, mode);
            }
            o.play = mode;
        } else if (std::strcmp(arg, "--wire-time") == 0) {
            o.wire_time = true;
        } else if ((v = option_value(argc, argv, &i, "--vcd-transfers")) != nullptr) {
            o.vcd_transfers = v;
        } else if ((v = option_value(argc, argv, &i, "--vcd-window")) != nullptr) {
            o.vcd_window = v;
        } else if ((v = option_value(argc, argv, &i, "--vcd")) != nullptr) {
            o.vcd = v;
        } else if ((v = option_value(argc, argv, &i, "--timeline")) != nullptr) {
            o.timeline = v;
        } else if ((v = option_value(argc, argv, &i, "--stdin")) != nullptr) {
            o.input = v;
        } else if ((v = option_value(argc, argv, &i, "--stats")) != nullptr) {
            o.stats = v;
        } else if ((v = option_value(argc, argv, &i, "--summary")) != nullptr) {
            o.summary = v;
        } else if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
            o.quiet = true;
        } else if ((v = option_value(argc, argv, &i, "--lib")) != nullptr) {
            o.lib = v;
        } else if ((v = option_value(argc, argv, &i, "--emulator")) != nullptr) {
            o.emulator = v;
        } else {
            usage_error("unknown option '%s' (see spisim --help)", arg);
        }
    }
    if (o.command == nullptr || o.command[0] == nullptr) {
        usage_error("no command given (spisim [options] -- COMMAND [ARGS...])");
    }
    if (o.emulator == nullptr) {
        o.emulator = getenv("SPISIM_EMULATOR");
    }
    if (o.wav && o.capture == nullptr) {
        usage_error("--wav needs --capture FILE");
    }
    if ((o.vcd_transfers != nullptr || o.vcd_window != nullptr) && o.vcd == nullptr) {
        usage_error("%s needs --vcd FILE", o.vcd_transfers != nullptr ? "--vcd-transfers" : "--vcd-window");
    }
    std::uint64_t n = 0;
    if (o.vcd_transfers != nullptr &&
        (!spisim::parse_number(o.vcd_transfers, std::strlen(o.vcd_transfers), UINT64_MAX, &n) || n == 0)) {
        usage_error("--vcd-transfers needs a number of transfers, 1 or more, not '%s'", o.vcd_transfers);
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (o.vcd_window != nullptr && !spisim::parse_window(o.vcd_window, std::strlen(o.vcd_window), &start, &end)) {
        usage_error("--vcd-window needs START:END in seconds, START before END (END may be left out), not '%s'",
                    o.vcd_window);
    }
    return o;
}

// The path as seen from anywhere: the command may change its working directory.
void absolute(const char* path, char (&out)[PATH_BYTES])
{
    if (path[0] == '/') {
        if (std::snprintf(out, sizeof out, "%s", path) >= static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", path);
        }
        return;
    }
    char cwd[PATH_BYTES];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        usage_error("cannot find the working directory: %s", std::strerror(errno));
    }
    if (std::snprintf(out, sizeof out, "%s/%s", cwd, path) >= static_cast<int>(sizeof out)) {
        usage_error("path too long: %s", path);
    }
}

// The script is checked here, so a mistake in it stops the run before the command starts.
void check_script(const char* path)
{
    static char text[SCRIPT_BYTES];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        usage_error("cannot read the script %s: %s", path, std::strerror(errno));
    }
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = read(fd, text + have, sizeof text - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            usage_error("cannot read the script %s: %s", path, std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        if (have == sizeof text) {
            usage_error("the script %s is larger than %zu bytes", path, sizeof text - 1);
        }
    }
    (void)close(fd);
    static spisim::config cfg;
    spisim::config_defaults(&cfg);
    char err[256];
    if (spisim::parse_script(text, have, &cfg, err, sizeof err) < 0) {
        usage_error("%s: %s", path, err);
    }
}

// An output file, emptied now: a stale one from an earlier run must not pass for this one's.
void empty_file(const char* path, const char* what)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        usage_error("cannot write the %s %s: %s", what, path, std::strerror(errno));
    }
    (void)close(fd);
}

void find_library(const options& o, char (&out)[PATH_BYTES])
{
    if (o.lib != nullptr) {
        absolute(o.lib, out);
    } else {
        char self[PATH_BYTES];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n < 0) {
            usage_error("cannot find my own executable (%s); use --lib PATH", std::strerror(errno));
        }
        self[n] = '\0';
        char* slash = std::strrchr(self, '/');
        if (slash != nullptr) {
            *slash = '\0';
        }
        if (std::snprintf(out, sizeof out, "%s/%s", self, LIBRARY_NAME) >= static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", self);
        }
#ifdef SPISIM_LIBRARY_FROM_BIN
        // Installed, the library has a directory of its own, at this path from the launcher's.
        if (access(out, R_OK) != 0 &&
            std::snprintf(out, sizeof out, "%s/%s/%s", self, SPISIM_LIBRARY_FROM_BIN, LIBRARY_NAME) >=
                static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", self);
        }
#endif
    }
    if (access(out, R_OK) != 0) {
        usage_error("cannot use the bench library %s: %s (use --lib PATH)", out, std::strerror(errno));
    }
}

void set_env(const char* name, const char* value)
{
    if (setenv(name, value, 1) != 0) {
        usage_error("cannot set %s: %s", name, std::strerror(errno));
    }
}

// The library goes after whatever is preloaded already, so a sanitizer runtime stays first.
void add_preload(const char* lib)
{
    const char* before = getenv("LD_PRELOAD");
    if (before == nullptr || before[0] == '\0') {
        set_env("LD_PRELOAD", lib);
        return;
    }
    static char both[2 * PATH_BYTES];
    if (std::snprintf(both, sizeof both, "%s:%s", before, lib) >= static_cast<int>(sizeof both)) {
        usage_error("LD_PRELOAD is too long");
    }
    set_env("LD_PRELOAD", both);
}

// The class and machine of an ELF file (0 for anything else): what says which programs an
// emulator is for, and which ones can load the library.
unsigned elf_kind(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    unsigned char h[20];
    const ssize_t got = read(fd, h, sizeof h);
    (void)close(fd);
    if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "\x7f" "ELF", 4) != 0) {
        return 0;
    }
    // e_machine (bytes 18 and 19) is in the file's own byte order (EI_DATA: 2 is big-endian).
    const unsigned hi = h[5] == 2 ? h[18] : h[19];
    const unsigned lo = h[5] == 2 ? h[19] : h[18];
    const unsigned machine = hi << 8U | lo;
    return static_cast<unsigned>(h[4]) << 16U | machine;
}

// Where execvp finds the command.
const char* command_path(const char* name)
{
    static char found[PATH_BYTES];
    if (std::strchr(name, '/') != nullptr) {
        return name;
    }
    const char* dirs = getenv("PATH");
    for (const char* dir = dirs != nullptr ? dirs : "/bin:/usr/bin"; *dir != '\0';) {
        const std::size_t n = std::strcspn(dir, ":");
        if (std::snprintf(found, sizeof found, "%.*s/%s", static_cast<int>(n), n == 0 ? "." : dir, name) <
                static_cast<int>(sizeof found) &&
            access(found, X_OK) == 0) {
            return found;
        }
        dir += n + (dir[n] == ':' ? 1 : 0);
    }
    return name;
}

// The command line that starts the command through an emulator: the emulator's words, the
// preload for the emulated program alone (what the environment holds already, then the
// library), then the command. In the environment the preload would reach the emulator, a host
// program that cannot load the target's libraries, so it is taken out of there.
constexpr std::size_t MAX_EMULATOR_WORDS = 32;
constexpr std::size_t MAX_COMMAND_WORDS = 4096;

char** emulated_command(const char* emulator, const char* lib, char** command)
{
    static char words[PATH_BYTES];
    static char preload[3 * PATH_BYTES];
    static char* argv[MAX_EMULATOR_WORDS + 2 + MAX_COMMAND_WORDS + 1];
    if (std::snprintf(words, sizeof words, "%s", emulator) >= static_cast<int>(sizeof words)) {
        usage_error("the emulator command is too long");
    }
    std::size_t n = 0;
    for (char* w = std::strtok(words, " \t"); w != nullptr; w = std::strtok(nullptr, " \t")) {
        if (n == MAX_EMULATOR_WORDS) {
            usage_error("the emulator command has more than %zu words", MAX_EMULATOR_WORDS);
        }
        argv[n++] = w;
    }
    const char* before = getenv("LD_PRELOAD");
    const bool keep = before != nullptr && before[0] != '\0';
    if (std::snprintf(preload, sizeof preload, "LD_PRELOAD=%s%s%s", keep ? before : "", keep ? ":" : "", lib) >=
        static_cast<int>(sizeof preload)) {
        usage_error("LD_PRELOAD is too long");
    }
    (void)unsetenv("LD_PRELOAD");
    argv[n++] = const_cast<char*>("-E");
    argv[n++] = preload;
    for (std::size_t i = 0; command[i] != nullptr; ++i) {
        if (n == sizeof argv / sizeof argv[0] - 1) {
            usage_error("the command has more than %zu arguments", MAX_COMMAND_WORDS);
        }
        argv[n++] = command[i];
    }
    argv[n] = nullptr;
    return argv;
}

// --- the summary ----------------------------------------------------------------------------

struct stats {
    char text[STATS_BYTES];
    const char* key[MAX_STATS];
    const char* value[MAX_STATS];
    std::size_t n = 0;
};

stats g_stats;

void read_stats(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::size_t have = 0;
    for (ssize_t got = 0; have + 1 < sizeof g_stats.text; have += static_cast<std::size_t>(got)) {
        got = read(fd, g_stats.text + have, sizeof g_stats.text - 1 - have);
        if (got <= 0) {
            break;
        }
    }
    (void)close(fd);
    g_stats.text[have] = '\0';
    for (char* line = g_stats.text; *line != '\0' && g_stats.n < MAX_STATS;) {
        char* eol = std::strchr(line, '\n');
        if (eol != nullptr) {
            *eol = '\0';
        }
        char* eq = std::strchr(line, '=');
        if (eq != nullptr) {
            *eq = '\0';
            g_stats.key[g_stats.n] = line;
            g_stats.value[g_stats.n] = eq + 1;
            ++g_stats.n;
        }
        if (eol == nullptr) {
            break;
        }
        line = eol + 1;
    }
}

const char* stat_text(const char* key)
{
    for (std::size_t i = 0; i < g_stats.n; ++i) {
        if (std::strcmp(g_stats.key[i], key) == 0) {
            return g_stats.value[i];
        }
    }
    return nullptr;
}

unsigned long long stat(const char* key)
{
    const char* v = stat_text(key);
    return v == nullptr ? 0 : std::strtoull(v, nullptr, 10);
}

const char* plural(unsigned long long n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

void print_problems(FILE* out);
void print_wire(FILE* out);

void print_counts(FILE* out)
{
    const unsigned long long opens = stat("opens");
    const unsigned long long failed_opens = stat("open_failures");
    if (opens == 0) {
        std::fprintf(out, "  device     %s could not be opened (%llu failed %s)\n", DEVICE_PATH, failed_opens,
                     plural(failed_opens, "open", "opens"));
    } else if (stat_text("device") != nullptr && std::strcmp(stat_text("device"), "not-spi") == 0) {
        std::fprintf(out, "  device     %s opened %llu %s; not an spidev device (every request fails)\n", DEVICE_PATH,
                     opens, plural(opens, "time", "times"));
    } else {
        std::fprintf(out, "  device     %s opened %llu %s; mode %llu, %llu bits per word, %llu Hz", DEVICE_PATH, opens,
                     plural(opens, "time", "times"), stat("spi_mode"), stat("bits_per_word"), stat("speed_hz"));
        const unsigned long long setup_failures = stat("setup_failures");
        if (setup_failures > 0) {
            std::fprintf(out, "; %llu setup %s failed", setup_failures, plural(setup_failures, "request", "requests"));
        }
        std::fputc('\n', out);
    }

    if (stat("transfers") == 0) {
        std::fputs("  transfers  none\n", out);
        print_problems(out);
        return;
    }
    std::fprintf(out, "  transfers  %llu\n", stat("transfers"));
    const char* play = stat_text("play");
    if (play != nullptr && std::strcmp(play, "sink") == 0) {
        // No protocol to report on: what arrived, and where it went.
        std::fprintf(out, "  received   %llu bytes in %llu %s, every one taken as data (sink)\n", stat("data_bytes"),
                     stat("blocks"), plural(stat("blocks"), "transfer", "transfers"));
        std::fprintf(out, "  playback   sink: %llu bytes played\n", stat("played_bytes"));
        print_wire(out);
        print_problems(out);
        return;
    }
    const unsigned long long chunks = stat("chunks");
    std::fprintf(out, "  received   %llu bytes in %llu %s, %llu %s", stat("data_bytes"), stat("blocks"),
                 plural(stat("blocks"), "block", "blocks"), chunks, plural(chunks, "chunk", "chunks"));
    const char* sep = " (";
    unsigned shown = 0;
    unsigned more = 0;
    for (unsigned code = 0; code < 256; ++code) {
        char key[32];
        (void)std::snprintf(key, sizeof key, "chunks_code_%u", code);
        const unsigned long long n = stat(key);
        if (n == 0) {
            continue;
        }
        if (shown == 8) {
            ++more;
            continue;
        }
        std::fprintf(out, "%scode %u: %llu", sep, code, n);
        sep = ", ";
        ++shown;
    }
    if (more > 0) {
        std::fprintf(out, ", %u more %s", more, plural(more, "code", "codes"));
    }
    std::fputs(shown > 0 ? ")\n" : "\n", out);

    const unsigned long long polls = stat("status_polls");
    const unsigned long long waits = stat("waits");
    std::fprintf(out, "  polls      %llu status %s in %llu %s\n", polls, plural(polls, "poll", "polls"), waits,
                 plural(waits, "wait", "waits"));
    const unsigned long long syncs = stat("sync_exchanges");
    std::fprintf(out, "  sync       %llu %s", syncs, plural(syncs, "exchange", "exchanges"));
    if (stat("ready_at") > 0) {
        std::fprintf(out, ", ready at exchange %llu\n", stat("ready_at"));
    } else {
        std::fputs(syncs > 0 ? ", never ready\n" : "\n", out);
    }
    std::fprintf(out, "  resets     %llu", stat("resets"));
    if (stat("dropped_bytes") > 0) {
        std::fprintf(out, " (%llu queued bytes dropped)", stat("dropped_bytes"));
    }
    std::fputc('\n', out);

    const unsigned long long underruns = stat("underruns");
    const unsigned long long overruns = stat("overruns");
    std::fprintf(out, "  playback   %s", play != nullptr ? play : "?");
    if (play != nullptr && std::strcmp(play, "realtime") == 0) {
        std::fprintf(out, " at %llu bytes/s", stat("rate"));
    }
    std::fprintf(out, ": %llu bytes played, %llu %s, %llu %s", stat("played_bytes"), underruns,
                 plural(underruns, "underrun", "underruns"), overruns, plural(overruns, "overrun", "overruns"));
    if (stat("overrun_bytes") > 0) {
        std::fprintf(out, " (%llu bytes lost)", stat("overrun_bytes"));
    }
    std::fputc('\n', out);
    print_wire(out);
    print_problems(out);
}

// Bytes clocked and their time at the transfers' speeds.
void print_wire(FILE* out)
{
    const unsigned long long ns = stat("wire_ns");
    std::fprintf(out, "  wire       %llu bytes clocked, %llu.%03llu s at the transfers' speeds%s\n", stat("wire_bytes"),
                 ns / 1000000000ULL, ns / 1000000ULL % 1000ULL, stat("wire_time") != 0 ? " (each message took it)" : "");
}

void print_problems(FILE* out)
{
    const unsigned long long errors = stat("protocol_errors");
    const unsigned long long refused = stat("refused");
    const unsigned long long faults = stat("faults_injected");
    std::fprintf(out, "  problems   %llu protocol %s", errors, plural(errors, "error", "errors"));
    if (stat_text("first_protocol_error") != nullptr) {
        std::fprintf(out, " (first: %s)", stat_text("first_protocol_error"));
    }
    std::fprintf(out, ", %llu refused %s, %llu %s injected\n", refused, plural(refused, "request", "requests"), faults,
                 plural(faults, "fault", "faults"));
}

void print_summary(FILE* out, const options& o, const char* started, int status, int exec_error)
{
    if (exec_error != 0) {
        std::fprintf(out, "spisim: %s could not be run: %s\n", started, std::strerror(exec_error));
    } else if (WIFSIGNALED(status)) {
        std::fprintf(out, "spisim: %s was killed by signal %d (%s)\n", o.command[0], WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    } else {
        std::fprintf(out, "spisim: %s exited with status %d\n", o.command[0], WEXITSTATUS(status));
    }
    if (g_stats.n == 0) {
        std::fprintf(out, "  device     %s was never opened%s\n", DEVICE_PATH,
                     WIFSIGNALED(status) ? ", or the command died before it was closed" : "");
    } else {
        print_counts(out);
    }
    if (o.capture != nullptr) {
        std::fprintf(out, "  capture    %s (%s, %llu bytes", o.capture, o.wav ? "wav" : "raw", stat("capture_bytes"));
        if (stat_text("capture_error") != nullptr) {
            std::fprintf(out, "; stopped by %s", stat_text("capture_error"));
        }
        std::fputs(")\n", out);
    }
    if (o.log != nullptr) {
        std::fprintf(out, "  log        %s", o.log);
        if (stat_text("log_error") != nullptr) {
            std::fprintf(out, " (stopped by %s)", stat_text("log_error"));
        }
        std::fputc('\n', out);
    }
    if (o.vcd != nullptr) {
        const unsigned long long drawn = stat("vcd_transfers");
        std::fprintf(out, "  vcd        %s (%llu %s drawn", o.vcd, drawn, plural(drawn, "transfer", "transfers"));
        if (stat_text("vcd_error") != nullptr) {
            std::fprintf(out, "; stopped by %s", stat_text("vcd_error"));
        }
        std::fputs(")\n", out);
    }
    if (o.timeline != nullptr) {
        std::fprintf(out, "  timeline   %s", o.timeline);
        if (stat_text("timeline_error") != nullptr) {
            std::fprintf(out, " (not written: %s)", stat_text("timeline_error"));
        }
        std::fputc('\n', out);
    }
}

// --- running the command --------------------------------------------------------------------

pid_t g_child = -1;

// A request to stop the launcher goes to the command, which then ends the run as it likes.
void pass_on(int signal)
{
    if (g_child > 0) {
        (void)kill(g_child, signal);
    }
}

} // namespace

// Hands the run's settings to the preloaded library, which reads them from its environment.
// Files named by the options are made absolute (the command may change directory) and emptied
// here, so an old one is never mistaken for this run's.
void export_settings(const options& o)
{
    // An inherited setting from an outer run must not leak in.
    for (const char* name : SETTINGS) {
        (void)unsetenv(name);
    }
    static char path[PATH_BYTES];
    if (o.script != nullptr) {
        absolute(o.script, path);
        set_env("SPISIM_SCRIPT", path);
    }
    if (o.log != nullptr) {
        absolute(o.log, path);
        empty_file(path, "log");
        set_env("SPISIM_LOG", path);
    }
    if (o.log_data) {
        set_env("SPISIM_LOG_DATA", "1");
    }
    if (o.capture != nullptr) {
        absolute(o.capture, path);
        empty_file(path, "capture");
        set_env("SPISIM_CAPTURE", path);
    }
    if (o.wav) {
        set_env("SPISIM_WAV", "1");
    }
    if (o.rate != nullptr) {
        set_env("SPISIM_RATE", o.rate);
    }
    if (o.play != nullptr) {
        set_env("SPISIM_PLAY", o.play);
    }
    if (o.wire_time) {
        set_env("SPISIM_WIRE_TIME", "1");
    }
    if (o.vcd != nullptr) {
        absolute(o.vcd, path);
        empty_file(path, "trace");
        set_env("SPISIM_VCD", path);
    }
    if (o.vcd_transfers != nullptr) {
        set_env("SPISIM_VCD_TRANSFERS", o.vcd_transfers);
    }
    if (o.vcd_window != nullptr) {
        set_env("SPISIM_VCD_WINDOW", o.vcd_window);
    }
    if (o.timeline != nullptr) {
        absolute(o.timeline, path);
        empty_file(path, "timeline");
        set_env("SPISIM_TIMELINE", path);
    }
}

int main(int argc, char** argv)
{
    const options o = parse_options(argc, argv);

    static char lib[PATH_BYTES];
    find_library(o, lib);
    if (o.script != nullptr) {
        check_script(o.script);
    }
    std::uint64_t rate = 0;
    if (o.rate != nullptr && (!spisim::parse_number(o.rate, std::strlen(o.rate), spisim::MAX_RATE, &rate) || rate == 0)) {
        usage_error("--rate needs a rate of 1 to %llu bytes per second, not '%s'",
                    static_cast<unsigned long long>(spisim::MAX_RATE), o.rate);
    }
    int input = -1;
    if (o.input != nullptr) {
        input = open(o.input, O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            usage_error("cannot open %s for the command's input: %s", o.input, std::strerror(errno));
        }
    }

    export_settings(o);
    static char stats_path[PATH_BYTES];
    bool stats_temporary = false;
    if (o.stats != nullptr) {
        absolute(o.stats, stats_path);
        empty_file(stats_path, "statistics file");
    } else {
        // The counters still come back for the summary, through a file of our own.
        const char* dir = getenv("TMPDIR");
        (void)std::snprintf(stats_path, sizeof stats_path, "%s/spisim-stats-XXXXXX", dir != nullptr && dir[0] == '/' ? dir : "/tmp");
        const int fd = mkstemp(stats_path);
        if (fd < 0) {
            usage_error("cannot make a statistics file in %s: %s", dir != nullptr ? dir : "/tmp", std::strerror(errno));
        }
        (void)close(fd);
        stats_temporary = true;
    }
    set_env("SPISIM_STATS", stats_path);
    FILE* summary = nullptr;
    if (o.summary != nullptr) {
        // Close-on-exec ("e"): started with a standard descriptor closed, the summary takes its
        // number, and the command must not inherit it in that place.
        summary = std::fopen(o.summary, "we");
        if (summary == nullptr) {
            usage_error("cannot write the summary %s: %s", o.summary, std::strerror(errno));
        }
    }
    // Through an emulator, a program of the library's architecture gets the preload on the
    // emulator's command line; any other program (a host shell, say) cannot load the library
    // and runs as it is. Without one, the preload goes into the environment the command inherits.
    char** run = o.command;
    if (o.emulator == nullptr || o.emulator[std::strspn(o.emulator, " \t")] == '\0') {
        add_preload(lib);
    } else if (const unsigned kind = elf_kind(command_path(o.command[0])); kind != 0 && kind == elf_kind(lib)) {
        run = emulated_command(o.emulator, lib, o.command);
    }

    // The child tells the parent through this pipe when exec fails; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        usage_error("cannot make a pipe: %s", std::strerror(errno));
    }
    (void)std::fflush(nullptr);
    g_child = fork();
    if (g_child < 0) {
        usage_error("cannot start %s: %s", o.command[0], std::strerror(errno));
    }
    if (g_child == 0) {
        (void)close(report[0]);
        if (input >= 0 && dup2(input, STDIN_FILENO) < 0) {
            const int error = errno;
            (void)write(report[1], &error, sizeof error);
            _exit(127);
        }
        execvp(run[0], run);
        const int error = errno;
        (void)write(report[1], &error, sizeof error);
        _exit(error == ENOENT ? 127 : 126);
    }
    (void)close(report[1]);
    if (input >= 0) {
        (void)close(input);
    }

    // Like a shell waiting for a job: an interrupt from the terminal reaches the command, and
    // the launcher stays to report how it ended.
    (void)signal(SIGINT, SIG_IGN);
    (void)signal(SIGQUIT, SIG_IGN);
    struct sigaction forward{};
    forward.sa_handler = pass_on;
    (void)sigemptyset(&forward.sa_mask);
    (void)sigaction(SIGTERM, &forward, nullptr);
    (void)sigaction(SIGHUP, &forward, nullptr);

    int exec_error = 0;
    for (;;) {
        const ssize_t got = read(report[0], &exec_error, sizeof exec_error);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof exec_error)) {
            exec_error = 0;
        }
        break;
    }
    (void)close(report[0]);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0) {
        if (errno != EINTR) {
            usage_error("lost the command: %s", std::strerror(errno));
        }
    }

    read_stats(stats_path);
    if (stats_temporary) {
        (void)unlink(stats_path);
    }
    if (summary != nullptr) {
        print_summary(summary, o, run[0], status, exec_error);
        (void)std::fclose(summary);
    } else if (!o.quiet) {
        print_summary(stdout, o, run[0], status, exec_error);
    }
    if (exec_error != 0) {
        return exec_error == ENOENT ? 127 : 126;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
