// The command's start and end: where execvp finds it, whether an emulator runs it, the fork
// and exec, and the wait that outlasts the command whatever ends it.
#include "command.hpp"

#include "env.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spisim {

namespace {

constexpr std::size_t MAX_EMULATOR_WORDS = 32;
constexpr std::size_t MAX_COMMAND_WORDS = 4096;
// The exit statuses a shell gives a command it cannot find or cannot start.
constexpr int NOT_FOUND = 127;
constexpr int NOT_STARTED = 126;

// The class and machine of an ELF file (0 for anything else): what says which programs an
// emulator is for, and which ones can load the library. The identification and e_machine sit
// at the same offsets in both classes, so the 32-bit header reads either.
std::uint32_t elf_kind(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    Elf32_Ehdr h{};
    const ssize_t got = read(fd, &h, sizeof h);
    (void)close(fd);
    if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        return 0;
    }
    const unsigned char cls = h.e_ident[EI_CLASS];
    const unsigned char data = h.e_ident[EI_DATA];
    if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
        return 0;
    }
    // e_machine is in the file's own byte order.
    const bool same_order = (data == ELFDATA2LSB) == (std::endian::native == std::endian::little);
    const std::uint16_t machine = same_order ? h.e_machine : __builtin_bswap16(h.e_machine);
    return static_cast<std::uint32_t>(cls) << 16U | machine;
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

pid_t g_child = -1;

// A request to stop the launcher goes to the command, which then ends the run as it likes.
void pass_on(int signal)
{
    if (g_child > 0) {
        (void)kill(g_child, signal);
    }
}

// Like a shell waiting for a job: an interrupt from the terminal reaches the command, and the
// launcher stays to report how it ended.
void stay_for_the_command()
{
    (void)signal(SIGINT, SIG_IGN);
    (void)signal(SIGQUIT, SIG_IGN);
    struct sigaction forward{};
    forward.sa_handler = pass_on;
    (void)sigemptyset(&forward.sa_mask);
    (void)sigaction(SIGTERM, &forward, nullptr);
    (void)sigaction(SIGHUP, &forward, nullptr);
}

} // namespace

char** command_line(const options& o, const char* lib)
{
    // Through an emulator, a program of the library's architecture gets the preload on the
    // emulator's command line; any other program (a host shell, say) cannot load the library
    // and runs as it is. Without one, the preload goes into the environment the command inherits.
    if (o.emulator == nullptr || o.emulator[std::strspn(o.emulator, " \t")] == '\0') {
        add_preload(lib);
        return o.command;
    }
    if (const std::uint32_t kind = elf_kind(command_path(o.command[0])); kind != 0 && kind == elf_kind(lib)) {
        return emulated_command(o.emulator, lib, o.command);
    }
    return o.command;
}

ending run_command(char** run, int input, void (*each)(void*), void* arg, std::uint64_t period_ns)
{
    // The child tells the parent through this pipe when exec fails; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        usage_error("cannot make a pipe: %s", std::strerror(errno));
    }
    (void)std::fflush(nullptr);
    const pid_t launcher = getpid();
    g_child = fork();
    if (g_child < 0) {
        usage_error("cannot start %s: %s", run[0], std::strerror(errno));
    }
    if (g_child == 0) {
        (void)close(report[0]);
        // The command ends with the launcher: killed (a harness's timeout, say), the launcher
        // could not report on it, and it would run on with no one to wait for it. The check
        // after the request covers a launcher that died before it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) {
            _exit(NOT_STARTED);
        }
        if (input >= 0 && dup2(input, STDIN_FILENO) < 0) {
            const int error = errno;
            (void)write(report[1], &error, sizeof error);
            _exit(NOT_FOUND);
        }
        execvp(run[0], run);
        const int error = errno;
        (void)write(report[1], &error, sizeof error);
        _exit(error == ENOENT ? NOT_FOUND : NOT_STARTED);
    }
    (void)close(report[1]);
    if (input >= 0) {
        (void)close(input);
    }
    stay_for_the_command();

    ending e{0, 0};
    for (;;) {
        const ssize_t got = read(report[0], &e.exec_error, sizeof e.exec_error);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof e.exec_error)) {
            e.exec_error = 0;
        }
        break;
    }
    (void)close(report[0]);
    // The wait, with a step of the caller's every period_ns until the command has ended.
    for (;;) {
        const pid_t ended = waitpid(g_child, &e.status, WNOHANG);
        if (ended == g_child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            usage_error("lost the command: %s", std::strerror(errno));
        }
        each(arg);
        timespec pause{static_cast<time_t>(period_ns / 1000000000U), static_cast<long>(period_ns % 1000000000U)};
        (void)nanosleep(&pause, nullptr);
    }
    return e;
}

int exit_status(const ending& e)
{
    if (e.exec_error != 0) {
        return e.exec_error == ENOENT ? NOT_FOUND : NOT_STARTED;
    }
    return WIFSIGNALED(e.status) ? 128 + WTERMSIG(e.status) : WEXITSTATUS(e.status);
}

} // namespace spisim
