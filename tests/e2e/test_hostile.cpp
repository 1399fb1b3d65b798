// The real spifeed in hostile surroundings: odd standard inputs, a device node that is not
// what it should be or not the user's, clients that never get ready or keep the host waiting,
// and the process stopped and continued while it runs. Each case checks the exact message,
// the exit status, and that nothing went to the client that should not have.
#include "run_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// --- standard input ---------------------------------------------------------------------------

struct InputCase {
    const char* name;
    Stdin kind;
    std::string input;
    const char* message;
    int status;
    std::vector<int> codes; // length codes of the data chunks, in order
};

void PrintTo(const InputCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileInput : public ::testing::TestWithParam<InputCase> {};

std::vector<int> data_codes(const Outcome& o)
{
    std::vector<int> codes;
    for (const auto& line : o.lines_with({"DATA"})) {
        const auto at = line.find(" code=");
        if (at != std::string::npos) {
            codes.push_back(std::atoi(line.c_str() + at + 6));
        }
    }
    return codes;
}

TEST_P(HostileInput, EndsAsDocumentedAndSendsOnlyWhatWasRead)
{
    const InputCase& c = GetParam();
    Invocation run;
    run.script = "play instant";
    run.stdin_kind = c.kind;
    run.input.assign(c.input.begin(), c.input.end());
    const Outcome o = run_tool(run);

    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(data_codes(o), c.codes);
    // What was played is exactly the bytes that could be read, 0x04 (end of input) left out.
    std::string typed;
    for (const char ch : c.input) {
        if (ch != '\x04') {
            typed += ch;
        }
    }
    EXPECT_EQ(o.capture, masked(c.status == 0 ? bytes(typed.begin(), typed.end()) : bytes{}));
    // The client was brought up before the input was read, and nothing went wrong on the wire.
    EXPECT_EQ(o.stat("sync_exchanges"), 1U);
    EXPECT_EQ(o.stat("resets"), 1U);
    EXPECT_EQ(o.stat("protocol_errors"), 0U);
    EXPECT_EQ(o.stat("refused"), 0U);
}

const std::string LONG_LINE = std::string(500, 'a') + "\n"; // a full block and 60 bytes more

INSTANTIATE_TEST_SUITE_P(
    Stdin, HostileInput,
    ::testing::Values(
        InputCase{"ConnectedSocket", Stdin::socket, std::string(700, 'x'), "", 0, {0, 255, 4}},
        // Linux answers a read on a stream socket that was never connected with EINVAL.
        InputCase{"UnconnectedSocket", Stdin::unconnected_socket, "", "input read(): Invalid argument\n", 1, {}},
        // A terminal reports the end of input at each ^D, and more may be typed after it: the
        // tool sends the short block and reads on, until a ^D comes at the start of a block.
        InputCase{"TerminalEndThenMore", Stdin::terminal, LONG_LINE + "\x04" + "more\n\x04\x04", "", 0, {0, 60, 5}},
        InputCase{"TerminalEndAtOnce", Stdin::terminal, "\x04", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Started with a standard descriptor closed, the device opens with its number; the tool moves
// it above the three before anything else. Reading the input or writing a message then fails
// on the closed descriptor (StreamFailsOnInput checks the message) instead of reaching the
// device.
class ClosedStandard : public ::testing::TestWithParam<int> {};

TEST_P(ClosedStandard, DeviceNeverKeepsAStandardDescriptor)
{
    const int closed = GetParam();
    Invocation run;
    run.script = "play instant";
    run.input = make_input(1000, 10);
    close_standard(&run, closed);
    const Outcome o = run_tool(run);
    // Without standard input nothing can be read; without an output the stream goes out whole.
    if (closed == STDIN_FILENO) {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.capture.empty());
    } else {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.capture, masked(run.input));
    }
    // Moved before the first request.
    expect_moved_off_standard(o, closed);
    EXPECT_EQ(o.lines_with({"ioctl"}).size(), 6U);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, ClosedStandard, ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         [](const auto& info) {
                             return std::string(info.param == STDIN_FILENO    ? "Input"
                                                : info.param == STDOUT_FILENO ? "Output"
                                                                              : "Error");
                         });

// --- the device node --------------------------------------------------------------------------

// A root-only node, as /dev/spidev1.0 is on a board whose udev rules give the user no access.
std::string root_only_node()
{
    const std::string path = std::string(::testing::TempDir()) + "spifeed-root-only-" + std::to_string(getpid());
    std::ofstream(path).put('\0');
    chmod(path.c_str(), 0600);
    return path;
}

TEST(HostileDevice, RealNodeThatIsNoSpidevFailsSetup)
{
    // Under qemu-user the emulator answers requests it does not know itself (ENOSYS).
    const char* emulator = std::getenv("SPIFEED_TEST_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the kernel's answer is only seen natively";
    }
    // The kernel's own /dev/null answers the first request: no such ioctl for it.
    Invocation run;
    run.script = "device node /dev/null";
    run.input = make_input(500, 11);
    run.stdin_kind = Stdin::pipe;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "can't set spi mode: Inappropriate ioctl for device\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.input_left, run.input.size()) << "the tool read its input";
    EXPECT_EQ(o.stat("transfers"), 0U);
}

struct HeldCase {
    const char* program;
    bool held;         // another open file of the node holds its lock
    const char* err;   // what the program says first (the start of its first line)
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.program << (c.held ? " held" : " free");
}

class HeldNode : public ::testing::TestWithParam<HeldCase> {};

// A player (or a second spifeed) holds the node's lock: the program refuses it before anything
// goes to the client, as the ALSA device does, so that nobody resets the client under a player.
// A real file stands for the node, so the kernel's own flock answers; with the lock free, the
// file fails the first setting instead, past the lock.
TEST_P(HeldNode, IsRefusedAsBusyBeforeAnythingIsSent)
{
    const std::string node = std::string(::testing::TempDir()) + "spifeed-held-" + std::to_string(getpid());
    std::ofstream(node).put('\0');
    const int holder = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (GetParam().held) {
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    Invocation run;
    run.program = GetParam().program;
    run.script = "device node " + node;
    run.input = make_input(500, 14);
    run.stdin_kind = Stdin::pipe;
    const Outcome o = run_tool(run);
    // The first line; past the lock, the file's own answer to the first setting (ENOTTY from the
    // kernel, ENOSYS under qemu-user) is not what is checked.
    EXPECT_EQ(o.err.substr(0, std::min(o.err.find('\n') + 1, std::strlen(GetParam().err))), GetParam().err);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.input_left, run.input.size()) << "the program read its input";
    EXPECT_EQ(o.stat("transfers"), 0U);
    (void)close(holder);
    unlink(node.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Lock, HeldNode,
    ::testing::Values(HeldCase{"spifeed", true, "can't open device: Device or resource busy\n"},
                      HeldCase{"spifeed", false, "can't set spi mode: "},
                      HeldCase{"spifeed-check", true, "can't open device: Device or resource busy\n"},
                      HeldCase{"spifeed-check", false, "can't set spi mode: "}),
    [](const auto& info) {
        return std::string(info.param.program[7] == '-' ? "Check" : "Tool") + (info.param.held ? "Held" : "Free");
    });

struct PermissionCase {
    const char* name;
    bool real_node;        // a real root-only node, else the bench's injected EACCES
};

void PrintTo(const PermissionCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileUser : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(HostileUser, UnprivilegedUserIsRefusedTheDevice)
{
    if (!can_switch_user()) {
        GTEST_SKIP() << "needs root, and a build tree that the user nobody can reach";
    }
    const std::string node = root_only_node();
    Invocation run;
    run.script = GetParam().real_node ? "device node " + node : "open-error EACCES";
    run.input = make_input(500, 12);
    run.stdin_kind = Stdin::pipe;
    run.as_nobody = true;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "can't open device: Permission denied\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.input_left, run.input.size()) << "the tool read its input";
    EXPECT_EQ(o.stat("transfers"), 0U);
    unlink(node.c_str());
}

INSTANTIATE_TEST_SUITE_P(Open, HostileUser,
                         ::testing::Values(PermissionCase{"RealNode", true}, PermissionCase{"Injected", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileUserControl, UnprivilegedUserWithAccessStreamsAsUsual)
{
    if (!can_switch_user()) {
        GTEST_SKIP() << "needs root, and a build tree that the user nobody can reach";
    }
    Invocation run;
    run.script = "play instant";
    run.input = make_input(1000, 13);
    run.as_nobody = true;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.capture, masked(run.input));
}

// --- clients that keep the host waiting --------------------------------------------------------

TEST(HostileClient, NeverReadyFailsWithoutTouchingTheInput)
{
    Invocation run;
    run.script = "ready never";
    run.input = make_input(2000, 14);
    run.stdin_kind = Stdin::pipe;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "Unable to get SPI client into command mode\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.input_left, run.input.size()) << "the tool read its input";
    EXPECT_EQ(o.stat("sync_exchanges"), 513U);
    EXPECT_EQ(o.stat("frames"), 0U);
}

// Seconds since the run began, from a log line's first field.
double log_time(const std::string& line)
{
    return std::strtod(line.c_str(), nullptr);
}

TEST(HostileClient, LongBusySpellThenRecoveryLosesNothing)
{
    // The reset's wait: 200 polls answered 1, then 10. The host polls every 20 ms throughout,
    // says nothing, and then streams as usual.
    Invocation run;
    run.script = "play instant\nstatus 1x200 10";
    run.input = make_input(441 * 5 + 17, 15);
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.capture, masked(run.input));
    EXPECT_EQ(o.stat("status_polls"), 201U);
    EXPECT_EQ(o.stat("waits"), 1U);
    const auto polls = o.lines_with({"STATUS"});
    ASSERT_EQ(polls.size(), 201U);
    // Never faster than the poll interval (a lower bound only: a slow machine only adds to it).
    EXPECT_GE(log_time(polls.back()) - log_time(polls.front()), 200 * 0.020);
}

// --- stopped and continued ---------------------------------------------------------------------

// The exchanges of a run, without their times: what went over the wire, in order.
std::vector<std::string> exchanges(const Outcome& o)
{
    std::vector<std::string> out;
    for (const auto& line : o.log) {
        std::istringstream in(line);
        std::string time;
        std::string rest;
        in >> time;
        std::getline(in, rest);
        out.push_back(rest);
    }
    return out;
}

struct StopCase {
    const char* name;
    const char* script;
    std::size_t input;
    int stop_ms;
    int continue_ms;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stopped : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopped, SigstopAndSigcontChangeNoExchange)
{
    // Per-poll playback has no clock: the same input gives the same exchanges, however long
    // the process was stopped.
    const StopCase& c = GetParam();
    Invocation run;
    run.script = c.script;
    run.input = make_input(c.input, 16);
    const Outcome plain = run_tool(run);
    run.signals = {{c.stop_ms, SIGSTOP}, {c.continue_ms, SIGCONT}};
    const Outcome stopped = run_tool(run);

    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.err, "");
    EXPECT_EQ(stopped.capture, masked(run.input));
    EXPECT_EQ(exchanges(stopped), exchanges(plain));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Stopped,
    ::testing::Values(
        // The reset's wait lasts about two seconds; the stop comes in the middle of it.
        StopCase{"DuringStatusWait", "play per-poll\nstatus 1x100 10", 441 * 4, 700, 1200},
        // A full queue makes every block wait for one poll: the stop lands amid blocks and polls.
        StopCase{"DuringStream", "play per-poll", 441 * 80, 400, 900}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
