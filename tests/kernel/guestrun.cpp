// guestrun: the small tools the kernel-stack guest needs beside busybox.
//
//   guestrun run IN OUT ERR LIMIT -- COMMAND [ARGS...]
//       runs COMMAND with standard input from IN and standard output and error into OUT and
//       ERR, waits for it (after LIMIT seconds, unless 0, ends it with SIGTERM) and prints one
//       line:
//       status=S user_us=U sys_us=K wall_us=W
//       S is the exit status, or 128+N when signal N ended it. U and K are the child's user
//       and system time from its rusage, W the wall time from start to exit.
//   guestrun pattern N
//       writes N bytes of the test pattern: the first 256 are every byte value once, starting
//       with 0x90 (the reset code), then a pseudo-random sequence from a fixed seed.
//   guestrun expect
//       copies standard input to standard output with every 0x90 replaced by 0x91, as the
//       client must receive it.
//   guestrun probe DEVICE DEBUGFS
//       what the kernel's spidev and SPI core do with requests the tool never makes (several
//       transfers in a message, cs_change, empty and bufferless transfers, fields out of
//       range), seen through spisim's counters in DEBUGFS, reported in KTAP: the version
//       line, the plan, and per probe "ok N stack-NAME" after a "# " line of what it saw, or
//       "not ok N stack-NAME # what it saw (want ...)". Then the control file itself
//       (stack-control-*): lines split across writes, a write with a bad line (nothing of it
//       applies), numbers out of range, a line ended by the close.
//
// Built statically so that it runs before anything else is in place.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t RESET_CODE = 0x90;
constexpr std::uint8_t RESET_STAND_IN = 0x91;

bool write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int pattern(unsigned long long n)
{
    std::uint8_t buf[65536];
    std::uint32_t state = 0x2545F491U;
    unsigned long long i = 0;
    while (i < n) {
        std::size_t k = 0;
        for (; k < sizeof buf && i < n; ++k, ++i) {
            if (i < 256) {
                // 167 is odd, so i*167 runs through every value once; i = 0 gives 0x90.
                buf[k] = static_cast<std::uint8_t>(RESET_CODE + i * 167U);
            } else {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                buf[k] = static_cast<std::uint8_t>(state >> 24);
            }
        }
        if (!write_all(STDOUT_FILENO, buf, k)) {
            return 1;
        }
    }
    return 0;
}

int expect()
{
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return 1;
        }
        if (r == 0) {
            return 0;
        }
        for (ssize_t k = 0; k < r; ++k) {
            if (buf[k] == RESET_CODE) {
                buf[k] = RESET_STAND_IN;
            }
        }
        if (!write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(r))) {
            return 1;
        }
    }
}

long long micros(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

long long now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Opens path onto fd in the child; exits the child when it cannot.
void redirect(const char* path, int flags, int fd)
{
    const int opened = open(path, flags, 0644);
    if (opened < 0 || dup2(opened, fd) < 0) {
        perror(path);
        _exit(127);
    }
    if (opened != fd) {
        close(opened);
    }
}

void on_alarm(int /*signal*/) {}

int run(char** argv)
{
    const char* in = argv[0];
    const char* out = argv[1];
    const char* err = argv[2];
    const unsigned limit = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    char** command = argv + 5;

    const long long start = now_us();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        redirect(in, O_RDONLY, STDIN_FILENO);
        redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        execv(command[0], command);
        perror(command[0]);
        _exit(127);
    }
    // The alarm interrupts wait4 (no SA_RESTART); the child is then told to end.
    struct sigaction alarm_action {};
    alarm_action.sa_handler = on_alarm;
    sigaction(SIGALRM, &alarm_action, nullptr);
    alarm(limit);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 1;
        }
        kill(child, SIGTERM);
    }
    alarm(0);
    const long long wall = now_us() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("status=%d user_us=%lld sys_us=%lld wall_us=%lld\n", code, micros(usage.ru_utime),
                micros(usage.ru_stime), wall);
    return 0;
}

// --- probe ------------------------------------------------------------------------------------

struct Counters {
    long long exchanges = 0, transfers = 0, clocked = 0, max_hz = 0;
};

bool read_counters(const std::string& stats, Counters* c)
{
    FILE* f = std::fopen(stats.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    const struct {
        const char* key;
        long long* value;
    } wanted[] = {{"exchanges=", &c->exchanges},
                  {"transfers=", &c->transfers},
                  {"clocked_bytes=", &c->clocked},
                  {"max_speed_hz=", &c->max_hz}};
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        for (const auto& w : wanted) {
            const std::size_t n = std::strlen(w.key);
            if (std::strncmp(line, w.key, n) == 0) {
                *w.value = std::strtoll(line + n, nullptr, 10);
            }
        }
    }
    (void)std::fclose(f);
    return true;
}

bool control(const std::string& path, const char* text)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

// One probe: what it sends, and what the real stack is expected to make of it.
struct Probe {
    const char* name;
    std::vector<spi_ioc_transfer> messages[2]; // one or two SPI_IOC_MESSAGE requests
    int result;                                // of the last request: a byte count, or -errno
    long long exchanges;                       // chip-select frames the client saw
    long long transfers;                       // transfers that reached the controller
    long long clocked;                         // bytes clocked
    long long max_hz;                          // fastest transfer, 0: none
};

spi_ioc_transfer xfer(std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len, std::uint8_t cs_change = 0)
{
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    t.len = len;
    t.speed_hz = 1000000;
    t.bits_per_word = 8;
    t.cs_change = cs_change;
    return t;
}

// The KTAP line of probe number, what it saw as a diagnostic line before a pass or as the
// reason of a failure.
void report(int number, bool ok, const char* name, const char* saw)
{
    if (ok) {
        std::printf("# stack-%s %s\nok %d stack-%s\n", name, saw, number, name);
    } else {
        std::printf("not ok %d stack-%s # %s\n", number, name, saw);
    }
}

// A value from spisim's stats, as text ("" when missing).
std::string stat_text(const std::string& stats, const char* key)
{
    FILE* f = std::fopen(stats.c_str(), "r");
    if (f == nullptr) {
        return "";
    }
    const std::size_t n = std::strlen(key);
    char line[128];
    std::string value;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == '=') {
            value.assign(line + n + 1);
            value.erase(value.find_last_not_of('\n') + 1);
        }
    }
    (void)std::fclose(f);
    return value;
}

// A control-file probe: writes on one descriptor, each with its result (0 or -errno), the
// close's result, and the play mode and rate the next "start" then shows.
struct ControlWrite {
    std::string text;
    int result;
};
struct ControlProbe {
    const char* name;
    std::vector<ControlWrite> writes;
    int closed;
    const char* play;
    const char* rate;
};

// Runs one control probe from a known staged state; 1 when the file did as expected, 0 when
// not, -1 when it could not be used at all.
int run_control_probe(const std::string& debugfs, const ControlProbe& p, int number)
{
    const std::string path = debugfs + "/control";
    if (!control(path, "clear\nplay sink\nrate 1000\nstart\n")) {
        perror("control");
        return -1;
    }
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        perror(path.c_str());
        return -1;
    }
    std::string saw;
    std::string want;
    for (const ControlWrite& w : p.writes) {
        const ssize_t r = write(fd, w.text.data(), w.text.size());
        const int result = r < 0 ? -errno : (static_cast<std::size_t>(r) == w.text.size() ? 0 : 1);
        saw += "write=" + std::to_string(result) + " ";
        want += "write=" + std::to_string(w.result) + " ";
    }
    const int closed = close(fd) < 0 ? -errno : 0;
    if (!control(path, "start\n")) {
        perror("control");
        return -1;
    }
    saw += "close=" + std::to_string(closed) + " play=" + stat_text(debugfs + "/stats", "play") +
           " rate=" + stat_text(debugfs + "/stats", "rate");
    want += "close=" + std::to_string(p.closed) + " play=" + p.play + " rate=" + p.rate;
    const bool ok = saw == want;
    if (!ok) {
        saw += " (want " + want + ")";
    }
    report(number, ok, (std::string("control-") + p.name).c_str(), saw.c_str());
    return ok ? 1 : 0;
}

// Runs one probe on a fresh client that takes every exchange as data; 1 when the stack did as
// expected, 0 when not, -1 when the client could not be read.
int run_probe(int fd, const std::string& debugfs, const Probe& p, int number)
{
    Counters c;
    int result = 0;
    if (!control(debugfs + "/control", "clear\nplay sink\nstart\n")) {
        perror("control");
        return -1;
    }
    for (const auto& message : p.messages) {
        if (message.empty()) {
            continue;
        }
        // SPI_IOC_MESSAGE(N) with N known only here.
        const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, SPI_MSGSIZE(message.size()));
        const int r = ioctl(fd, request, message.data());
        result = r < 0 ? -errno : r;
    }
    if (!read_counters(debugfs + "/stats", &c)) {
        perror("stats");
        return -1;
    }
    const bool ok = result == p.result && c.exchanges == p.exchanges && c.transfers == p.transfers &&
                    c.clocked == p.clocked && c.max_hz == p.max_hz;
    char saw[256];
    int n = std::snprintf(saw, sizeof saw, "result=%d exchanges=%lld transfers=%lld clocked=%lld max_hz=%lld", result,
                          c.exchanges, c.transfers, c.clocked, c.max_hz);
    if (!ok && n > 0 && static_cast<std::size_t>(n) < sizeof saw) {
        n += std::snprintf(saw + n, sizeof saw - static_cast<std::size_t>(n),
                           " (want result=%d exchanges=%lld transfers=%lld clocked=%lld max_hz=%lld)", p.result,
                           p.exchanges, p.transfers, p.clocked, p.max_hz);
    }
    report(number, ok, p.name, saw);
    return ok ? 1 : 0;
}

int probe(const char* device, const std::string& debugfs)
{
    static std::uint8_t tx[8192];
    static std::uint8_t rx[8192];
    const int fd = open(device, O_RDWR);
    if (fd < 0) {
        perror(device);
        return 1;
    }
    std::uint8_t mode = SPI_MODE_3;
    std::uint32_t speed = 1000000;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        perror("setup");
        return 1;
    }

    std::vector<Probe> probes;
    auto add = [&probes](Probe p) { probes.push_back(std::move(p)); };
    add({"two-transfers", {{xfer(tx, rx, 3), xfer(tx, rx, 3)}, {}}, 6, 1, 2, 6, 1000000});
    add({"cs-change-between", {{xfer(tx, rx, 3, 1), xfer(tx, rx, 3)}, {}}, 6, 2, 2, 6, 1000000});
    add({"cs-change-last", {{xfer(tx, rx, 3, 1)}, {xfer(tx, rx, 3)}}, 3, 1, 2, 6, 1000000});
    add({"zero-length", {{xfer(tx, rx, 0)}, {}}, 0, 1, 0, 0, 0});
    add({"no-buffers", {{xfer(nullptr, nullptr, 3)}, {}}, 3, 1, 0, 0, 0});
    add({"no-tx-buffer", {{xfer(nullptr, rx, 3)}, {}}, 3, 1, 1, 3, 1000000});
    add({"len-4096", {{xfer(tx, rx, 4096)}, {}}, 4096, 1, 1, 4096, 1000000});
    add({"len-4097", {{xfer(tx, rx, 4097)}, {}}, -EMSGSIZE, 0, 0, 0, 0});
    add({"total-4097", {{xfer(tx, rx, 4000), xfer(tx, rx, 97)}, {}}, -EMSGSIZE, 0, 0, 0, 0});
    // The driver's buffer holds each transfer at an aligned offset: 4088 + 8 fits, 4090 + 6 not.
    add({"total-4096-aligned", {{xfer(tx, rx, 4088), xfer(tx, rx, 8)}, {}}, 4096, 1, 2, 4096, 1000000});
    add({"total-4096-unaligned", {{xfer(tx, rx, 4090), xfer(tx, rx, 6)}, {}}, -EMSGSIZE, 0, 0, 0, 0});
    // Without buffers nothing is copied, so no buffer limits it.
    add({"no-buffers-5000", {{xfer(nullptr, nullptr, 5000)}, {}}, 5000, 1, 0, 0, 0});
    add({"rx-only-4096", {{xfer(nullptr, rx, 4096)}, {}}, 4096, 1, 1, 4096, 1000000});
    add({"tx-4096-rx-4096", {{xfer(tx, nullptr, 4096), xfer(nullptr, rx, 4096)}, {}}, 8192, 1, 2, 8192, 1000000});
    // One three-byte transfer with one field changed.
    auto changed = [&](const char* name, int result, bool reaches, long long max_hz, auto change) {
        Probe p{name, {{xfer(tx, rx, 3)}, {}}, result, reaches ? 1 : 0, reaches ? 1 : 0, reaches ? 3 : 0, max_hz};
        change(p.messages[0][0]);
        add(p);
    };
    changed("bits-9", -EINVAL, false, 0, [](spi_ioc_transfer& t) { t.bits_per_word = 9; });
    changed("bits-0", 3, true, 1000000, [](spi_ioc_transfer& t) { t.bits_per_word = 0; });
    changed("speed-0", 3, true, 1000000, [](spi_ioc_transfer& t) { t.speed_hz = 0; });
    changed("speed-above-max", 3, true, 4000000, [](spi_ioc_transfer& t) { t.speed_hz = 10000000; });
    changed("tx-nbits-2", -EINVAL, false, 0, [](spi_ioc_transfer& t) { t.tx_nbits = 2; });
    changed("word-delay", 3, true, 1000000, [](spi_ioc_transfer& t) { t.word_delay_usecs = 1; });
    changed("pad", 3, true, 1000000, [](spi_ioc_transfer& t) { t.pad = 1; });
    changed("delay-usecs", 3, true, 1000000, [](spi_ioc_transfer& t) { t.delay_usecs = 100; });

    // Settings the controller refuses or takes.
    struct Setting {
        const char* name;
        unsigned long request;
        std::uint32_t value;
        int result;
    };
    const Setting settings[] = {
        {"mode-0", SPI_IOC_WR_MODE, SPI_MODE_0, 0},
        {"mode-cs-high", SPI_IOC_WR_MODE, SPI_MODE_3 | SPI_CS_HIGH, -EINVAL},
        {"mode-lsb-first", SPI_IOC_WR_MODE, SPI_MODE_3 | SPI_LSB_FIRST, -EINVAL},
        {"bits-16", SPI_IOC_WR_BITS_PER_WORD, 16, -EINVAL},
        {"speed-write-0", SPI_IOC_WR_MAX_SPEED_HZ, 0, -EINVAL},
        {"speed-write-10MHz", SPI_IOC_WR_MAX_SPEED_HZ, 10000000, 0},
    };

    // The control file: every line of a write is checked before any takes effect, and a line
    // may be split across writes.
    const ControlProbe controls[] = {
        {"rate-2^32", {{"rate 4294967296\n", -EINVAL}}, 0, "sink", "1000"},
        {"frame-no-field", {{"frame 11\n", -EINVAL}}, 0, "sink", "1000"},
        {"frame-field-twice", {{"frame 6 marker 1 marker 2\n", -EINVAL}}, 0, "sink", "1000"},
        {"leading-nul", {{std::string("\0rate 5\n", 8), -EINVAL}}, 0, "sink", "1000"},
        {"bad-line-applies-none",
         {{"rate 2000\nframe 3 marker 0\nplay instant\nstart\nbogus\n", -EINVAL}, {"rate 2000\nframe 3 marker 0\n", 0}},
         0, "sink", "2000"},
        {"rule-twice", {{"frame 3 marker 0\n", 0}, {"frame 3 marker 0\n", -EEXIST}}, 0, "sink", "1000"},
        {"split-lines", {{"play inst", 0}, {"ant\nra", 0}, {"te 7", 0}, {"000\n", 0}}, 0, "instant", "7000"},
        {"line-ended-by-close", {{"rate 9000", 0}}, 0, "sink", "9000"},
        {"bad-line-at-close", {{"rate 0", 0}}, -EINVAL, "sink", "1000"},
    };

    std::printf("KTAP version 1\n1..%zu\n", probes.size() + std::size(settings) + std::size(controls));
    int number = 0;
    for (const Probe& p : probes) {
        if (run_probe(fd, debugfs, p, ++number) < 0) {
            return 1;
        }
    }
    for (const Setting& s : settings) {
        std::uint8_t byte = static_cast<std::uint8_t>(s.value);
        std::uint32_t word = s.value;
        const bool wide = s.request == SPI_IOC_WR_MAX_SPEED_HZ;
        const int r = ioctl(fd, s.request, wide ? static_cast<void*>(&word) : static_cast<void*>(&byte));
        const int result = r < 0 ? -errno : r;
        const bool ok = result == s.result;
        const std::string saw =
            "result=" + std::to_string(result) + (ok ? "" : " (want " + std::to_string(s.result) + ")");
        report(++number, ok, s.name, saw.c_str());
        mode = SPI_MODE_3;
        speed = 1000000;
        (void)ioctl(fd, SPI_IOC_WR_MODE, &mode);
        (void)ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    }
    close(fd);
    for (const ControlProbe& p : controls) {
        if (run_control_probe(debugfs, p, ++number) < 0) {
            return 1;
        }
    }
    return 0;
}

int usage()
{
    (void)std::fputs("usage: guestrun run IN OUT ERR LIMIT -- COMMAND [ARGS...] | pattern N | expect\n"
                     "       guestrun probe DEVICE DEBUGFS\n",
                     stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 8 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[6], "--") == 0) {
        return run(argv + 2);
    }
    if (argc == 3 && std::strcmp(argv[1], "pattern") == 0) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0') {
            return usage();
        }
        return pattern(n);
    }
    if (argc == 2 && std::strcmp(argv[1], "expect") == 0) {
        return expect();
    }
    if (argc == 4 && std::strcmp(argv[1], "probe") == 0) {
        return probe(argv[2], argv[3]);
    }
    return usage();
}
