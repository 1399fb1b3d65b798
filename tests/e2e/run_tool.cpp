#include "run_tool.hpp"

#include "../support/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// What must be preloaded before the bench in a sanitizer build.
#ifndef SPIFEED_TEST_PRELOAD
#define SPIFEED_TEST_PRELOAD ""
#endif

std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The build puts spifeed and spisim beside this test program.
std::string beside_me(const char* name)
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("./x");
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const void* data, std::size_t n)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// A fresh scratch folder for one run, under the test's working directory; what the last run
// of a test left there stays for a look after a failure.
std::string scratch_dir()
{
    static int serial = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("run-") + (info != nullptr ? info->test_suite_name() : "none") + "-" +
                       (info != nullptr ? info->name() : "") + "-" + std::to_string(++serial);
    for (auto& ch : name) {
        if (ch == '/') {
            ch = '_';
        }
    }
    std::filesystem::remove_all(name);
    std::filesystem::create_directory(name);
    return name;
}

// What a /proc file holds, or "" once its process is gone: reading the entry of a process that
// has just ended fails (ESRCH), and a test never fails for that.
std::string read_proc(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// The children of the launcher, from its own threads' lists (/proc/PID/task/TID/children),
// never from a scan of the machine's processes; none once the launcher is gone.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return found;
    }
    for (const dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::istringstream ids(read_proc(tasks + "/" + entry->d_name + "/children"));
        for (long id = 0; ids >> id;) {
            found.push_back(static_cast<pid_t>(id));
        }
    }
    closedir(dir);
    return found;
}

// Sends the tool its signal once the capture is long enough: the tool is the launcher's one
// child (natively spifeed itself, in a cross build the emulator that runs it). True once sent.
bool kill_tool_at(const Invocation& run, pid_t launcher, const std::string& capture)
{
    struct stat st{};
    if (stat(capture.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < run.kill_at_capture) {
        return false;
    }
    const std::vector<pid_t> tool = children_of(launcher);
    if (tool.size() != 1) {
        return false;
    }
    return kill(tool[0], run.kill_tool) == 0;
}

} // namespace

std::uint64_t Outcome::stat(const std::string& key) const
{
    const auto it = stats.find(key);
    EXPECT_NE(it, stats.end()) << "no counter " << key;
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

std::vector<std::string> Outcome::lines_with(const std::vector<std::string>& words) const
{
    std::vector<std::string> found;
    for (const auto& line : log) {
        const auto fields = split_words(line);
        bool all = true;
        for (const auto& w : words) {
            bool present = false;
            for (const auto& f : fields) {
                present = present || f == w;
            }
            all = all && present;
        }
        if (all) {
            found.push_back(line);
        }
    }
    return found;
}

Outcome run_tool(const Invocation& run)
{
    const std::string dir = scratch_dir();
    const std::string script = dir + "/faults.script";
    const std::string input = dir + "/input";
    const std::string log = dir + "/transactions.log";
    const std::string stats = dir + "/stats";
    const std::string summary = dir + "/summary";
    const std::string capture = dir + "/capture.raw";
    const std::string out = dir + "/stdout";
    const std::string err = dir + "/stderr";
    spit(script, run.script.data(), run.script.size());
    spit(input, run.input.data(), run.input.size());

    // The command line: [emulator] spisim options -- [emulator is the launcher's business] spifeed args
    std::vector<std::string> argv = split_words(env_or("SPIFEED_TEST_EMULATOR", ""));
    argv.push_back(env_or("SPISIM_BIN", beside_me("spisim")));
    for (const auto& a : {std::string("--script"), script, std::string("--log"), log, std::string("--stats"), stats,
                          std::string("--summary"), summary, std::string("--capture"), capture}) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), run.launcher_args.begin(), run.launcher_args.end());
    argv.push_back("--");
    argv.push_back(run.program == "spifeed" ? env_or("SPIFEED_BIN", beside_me("spifeed")) : beside_me(run.program.c_str()));
    argv.insert(argv.end(), run.tool_args.begin(), run.tool_args.end());

    const Stdin kind = run.stdin_kind;
    struct passwd* nobody = run.as_nobody ? getpwnam("nobody") : nullptr;
    if (run.as_nobody) {
        EXPECT_NE(nobody, nullptr) << "no user nobody";
        // The bench writes its files into the scratch folder as that user.
        chmod(dir.c_str(), 0777);
    }

    // A stream socket holding the input, its writing end shut down; or one never connected.
    int socket_fds[2] = {-1, -1};
    if (kind == Stdin::socket) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
        EXPECT_LE(run.input.size(), 65536U);
        EXPECT_EQ(write(socket_fds[1], run.input.data(), run.input.size()), static_cast<ssize_t>(run.input.size()));
        shutdown(socket_fds[1], SHUT_WR);
    } else if (kind == Stdin::unconnected_socket) {
        socket_fds[0] = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(socket_fds[0], 0);
    }

    // A terminal: canonical mode, no echo, the input typed in at once. The master stays open
    // to the end, so the terminal never hangs up under the tool.
    int master = -1;
    int slave = -1;
    if (kind == Stdin::terminal) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        t.c_lflag |= ICANON;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
        EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        EXPECT_LE(run.input.size(), 4000U);
        EXPECT_EQ(write(master, run.input.data(), run.input.size()), static_cast<ssize_t>(run.input.size()));
    }

    int pipe_fds[2] = {-1, -1};
    if (kind == Stdin::trickle) {
        EXPECT_EQ(pipe(pipe_fds), 0);
        // The flag is the open pipe's, so the tool's standard input shares it.
        EXPECT_EQ(fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    if (kind == Stdin::pipe) {
        EXPECT_EQ(pipe(pipe_fds), 0);
        // The whole input must fit in the pipe, so the test never blocks writing it.
        EXPECT_LE(run.input.size(), 65536U);
        EXPECT_EQ(write(pipe_fds[1], run.input.data(), run.input.size()), static_cast<ssize_t>(run.input.size()));
        close(pipe_fds[1]);
    }

    // In the child: the standard descriptors, the preload list and the user; a failure there
    // exits 126, a failed exec 127, as a shell would.
    const pid_t child = start_child(
        argv,
        [&] {
            const int in = kind == Stdin::pipe || kind == Stdin::trickle                    ? pipe_fds[0]
                           : kind == Stdin::socket || kind == Stdin::unconnected_socket ? socket_fds[0]
                           : kind == Stdin::terminal                                     ? slave
                           : kind == Stdin::closed                                       ? -1
                                                                                         : open(input.c_str(), O_RDONLY);
            const int o = open(run.stdout_path.empty() ? out.c_str() : run.stdout_path.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in >= 0) {
                dup2(in, 0);
            } else {
                close(0);
            }
            dup2(o, 1);
            dup2(e, 2);
            if (run.closed_output >= 0) {
                close(run.closed_output);
            }
            // Only the three standard descriptors go to the tool, so any other one it holds at
            // the end is its own.
            close_range(3, ~0U, 0);
            // A sanitizer runtime must come before the bench in the preload list.
            if (std::strlen(SPIFEED_TEST_PRELOAD) > 0) {
                const char* old = std::getenv("LD_PRELOAD");
                std::string preload = SPIFEED_TEST_PRELOAD;
                if (old != nullptr && *old != '\0') {
                    preload += std::string(":") + old;
                }
                setenv("LD_PRELOAD", preload.c_str(), 1);
            }
            return nobody == nullptr ||
                   (setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0);
        },
        {.prepare_failed = 126, .exec_failed = 127});

    if (slave >= 0) {
        close(slave);
    }
    // The slow writer, a process of its own: the input in pieces, then the end of it.
    pid_t trickler = -1;
    if (kind == Stdin::trickle) {
        close(pipe_fds[0]);
        trickler = fork();
        if (trickler == 0) {
            // A tool that has gone makes the write fail (EPIPE) instead of ending the writer.
            signal(SIGPIPE, SIG_IGN);
            for (std::size_t at = 0; at < run.input.size(); at += run.trickle_piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(run.trickle_pause_ms));
                const std::size_t n = std::min(run.trickle_piece, run.input.size() - at);
                if (write(pipe_fds[1], run.input.data() + at, n) != static_cast<ssize_t>(n)) {
                    _exit(1);
                }
            }
            // Held open until the tool has sent what it was given, or for the whole hold.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.trickle_hold_ms);
            struct stat st{};
            while (std::chrono::steady_clock::now() < until) {
                if (run.trickle_hold_until != 0 && stat(capture.c_str(), &st) == 0 &&
                    static_cast<std::size_t>(st.st_size) >= run.trickle_hold_until) {
                    _exit(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(run.trickle_hold_until != 0 ? 2 : run.trickle_hold_ms));
            }
            _exit(run.trickle_hold_until != 0 ? 3 : 0);
        }
        close(pipe_fds[1]);
    }
    Outcome result;
    std::size_t signalled = 0;
    const Waited waited = wait_child_while(child, run.timeout_seconds, "spifeed", [&](std::chrono::milliseconds elapsed) {
        while (signalled < run.signals.size() && elapsed >= std::chrono::milliseconds(run.signals[signalled].first)) {
            kill(-child, run.signals[signalled++].second);
        }
        if (run.kill_tool != 0 && !result.tool_killed && elapsed >= std::chrono::milliseconds(run.kill_after_ms)) {
            result.tool_killed = kill_tool_at(run, child, capture);
        }
    });
    result.timed_out = waited.timed_out;
    if (master >= 0) {
        close(master);
    }
    if (socket_fds[1] >= 0) {
        close(socket_fds[1]);
    }
    // A writer still holding the pipe open has no one left to write to.
    if (trickler > 0) {
        kill(trickler, SIGKILL);
        int writer = 0;
        waitpid(trickler, &writer, 0);
        result.writer_gave_up = WIFEXITED(writer) && WEXITSTATUS(writer) == 3;
    }
    result.status = exit_code(waited.status);

    if (kind == Stdin::pipe) {
        // What the tool left in the pipe: the writer is closed, so this ends.
        fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
            result.input_left += static_cast<std::size_t>(got);
        }
        close(pipe_fds[0]);
    }

    result.out = slurp(out);
    result.err = slurp(err);
    result.summary = slurp(summary);
    const std::string cap = slurp(capture);
    result.capture.assign(cap.begin(), cap.end());
    std::istringstream log_lines(slurp(log));
    for (std::string line; std::getline(log_lines, line);) {
        result.log.push_back(line);
    }
    std::istringstream stat_lines(slurp(stats));
    for (std::string line; std::getline(stat_lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            result.stats[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return result;
}

void close_standard(Invocation* run, int fd)
{
    if (fd == STDIN_FILENO) {
        run->stdin_kind = Stdin::closed;
    } else {
        run->closed_output = fd;
    }
}

int expect_moved_off_standard(const Outcome& o, int closed)
{
    const std::string number = std::to_string(closed);
    EXPECT_EQ(o.lines_with({"open", "/dev/spidev1.0", "->", number}).size(), 1U);
    const auto moved = o.lines_with({"dup", number, "->"});
    const auto closes = o.lines_with({"close"});
    if (o.log.size() < 3 || moved.size() != 1 || closes.size() != 2) {
        ADD_FAILURE() << "the log shows no move of the device off descriptor " << closed;
        return -1;
    }
    EXPECT_EQ(o.log[1], moved[0]);
    const int device = std::atoi(moved[0].substr(moved[0].rfind(' ') + 1).c_str());
    EXPECT_GT(device, 2);
    EXPECT_EQ(o.log[2], closes[0]);
    EXPECT_NE(closes[0].find("close " + number + " "), std::string::npos) << closes[0];
    EXPECT_NE(closes[1].find("close " + std::to_string(device) + " "), std::string::npos) << closes[1];
    return device;
}

bool can_switch_user()
{
    const struct passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody == nullptr) {
        return false;
    }
    // The build tree may sit where that user cannot reach (under /root, say): ask as that user.
    const std::string launcher = env_or("SPISIM_BIN", beside_me("spisim"));
    const std::string tool = env_or("SPIFEED_BIN", beside_me("spifeed"));
    const pid_t child = fork();
    if (child == 0) {
        const bool reach = setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 &&
                           access(launcher.c_str(), X_OK) == 0 && access(tool.c_str(), X_OK) == 0 &&
                           access(".", X_OK) == 0;
        _exit(reach ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
