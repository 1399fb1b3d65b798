// The spisim launcher, run as a user runs it, with the real tool and with small programs of
// our own: options, the summary, the exit status, the capture, the log and the statistics.
#include "emulator.hpp"
#include "wav.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#include "child.hpp"
#include "inputs.hpp"

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for one test, under the working directory.
std::string scratch()
{
    char name[] = "launcher-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return name;
}

bool emulated()
{
    return !emulator().empty();
}

// The launcher, the tool and the test programs are built for the target; anything else here
// (the shell) is the host's.
bool built_here(const std::string& program)
{
    for (const char* p : {SPISIM_BIN, SPIFEED_BIN, OPEN_FORTIFIED_BIN, OPEN_PLAIN_BIN}) {
        if (program == p) {
            return true;
        }
    }
    return false;
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv in dir with the input (a path from dir) on standard input and the extra variables
// set; gives up
// (and fails the test) after the timeout.
Result run(const std::string& dir, const std::vector<std::string>& argv, const std::string& input = "/dev/null",
           const std::vector<std::pair<std::string, std::string>>& env = {}, int timeout_s = 30)
{
    const std::string out = dir + "/.stdout";
    const std::string err = dir + "/.stderr";
    // A program built here starts through the emulator, if any. A preload is for that program,
    // so it goes on the emulator's command line: in the environment it would reach the emulator.
    std::vector<std::string> command;
    const bool through_emulator = emulated() && built_here(argv[0]);
    if (through_emulator) {
        command = emulator();
        for (const auto& [name, value] : env) {
            if (name == "LD_PRELOAD") {
                command.insert(command.end(), {"-E", name + "=" + value});
            }
        }
    }
    command.insert(command.end(), argv.begin(), argv.end());
    const pid_t child = start_child(command, [&] {
        if (chdir(dir.c_str()) != 0) {
            return false;
        }
        const int in = open(input.c_str(), O_RDONLY);
        const int o = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            return false;
        }
        for (const auto& [name, value] : env) {
            if (!through_emulator || name != "LD_PRELOAD") {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        return true;
    });
    Result r;
    r.status = exit_code(wait_child(child, timeout_s, argv[0]));
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::map<std::string, std::string> stats_of(const std::string& path)
{
    std::map<std::string, std::string> stats;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            stats[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return stats;
}


// --- a whole run ----------------------------------------------------------------------------------

TEST(Launcher, StreamsTheInputAndSaysWhatHappened)
{
    const std::string dir = scratch();
    const bytes input = make_input(441 * 12 + 100, 12345, 7);
    spit(dir + "/input", std::string(input.begin(), input.end()));
    // Relative paths, and a command that changes directory: the files still land here. Under an
    // emulator the tool is the command itself: the bench reaches only a program that the
    // launcher starts through the emulator, not one that a host shell starts.
    std::vector<std::string> argv = {SPISIM_BIN, "--per-poll", "--log", "run.log", "--log-data", "--capture",
                                     "capture.wav", "--wav", "--stats", "run.stats", "--stdin", "input", "--"};
    if (emulated()) {
        argv.push_back(SPIFEED_BIN);
    } else {
        argv.insert(argv.end(), {"/bin/sh", "-c", "cd / && exec \"$0\"", SPIFEED_BIN});
    }
    const Result r = run(dir, argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              std::string("spisim: ") + (emulated() ? SPIFEED_BIN : "/bin/sh") + " exited with status 0\n");
    EXPECT_NE(r.out.find("\n  received   5392 bytes in 13 blocks: 12 full, 1 short of 100 bytes\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  problems   0 protocol errors, 0 refused requests, 0 faults injected\n"), std::string::npos)
        << r.out;
    // Per poll, the queue plays only as the tool polls: what it held after the tool's end
    // plays out at the run's end.
    EXPECT_NE(r.out.find("\n  playback   per-poll: 5392 bytes played, 0 underruns, 0 overruns; the last 3628 queued "
                         "bytes played out at the end\n"),
              std::string::npos)
        << r.out;

    // The capture: a WAV header for what played, then the input as the client must get it.
    const std::string wav = slurp(dir + "/capture.wav");
    ASSERT_EQ(wav.size(), spisim::WAV_HEADER_BYTES + input.size());
    std::uint8_t header[spisim::WAV_HEADER_BYTES];
    spisim::wav_header(header, 44100, input.size());
    EXPECT_EQ(wav.substr(0, sizeof header), std::string(header, header + sizeof header));
    EXPECT_EQ(bytes(wav.begin() + spisim::WAV_HEADER_BYTES, wav.end()), masked(input));

    auto stats = stats_of(dir + "/run.stats");
    EXPECT_EQ(stats["data_bytes"], "5392");
    // Written at the tool's close: what had played, and what the client still held.
    EXPECT_EQ(std::stoull(stats["played_bytes"]) + std::stoull(stats["queued_bytes"]), 5392U);
    EXPECT_EQ(stats["chunks_code_0"], "12");
    EXPECT_EQ(stats["chunks_code_100"], "1");
    EXPECT_EQ(stats["chunks_code_1"], "0");
    EXPECT_EQ(stats["overruns"], "0");
    EXPECT_EQ(stats["capture_format"], "wav");
    EXPECT_EQ(stats["play"], "per-poll");

    // Every log line keeps to the documented grammar, and the data lines give the data back.
    const std::regex grammar(R"( {0,5}\d{1,6}\.\d{6} (open|ioctl|flock|close|exit|underrun|begin|#\d+ (sync|frame|data|bytes|failed|refused|other)) .*)");
    const std::regex data_line(R"( *\S+ #\d+ bytes \+(\d+) ([0-9a-f ]+))");
    std::istringstream log(slurp(dir + "/run.log"));
    bytes logged;
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_TRUE(std::regex_match(line, grammar)) << line;
        std::smatch m;
        if (std::regex_match(line, m, data_line)) {
            std::istringstream hex(m[2].str());
            for (unsigned v = 0; hex >> std::hex >> v;) {
                logged.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    EXPECT_GT(lines, 26U);
    EXPECT_EQ(logged, masked(input));
}

TEST(Launcher, OneOfAnythingIsSingular)
{
    // One byte of input: one block, one chunk, one byte played and captured; after the reset
    // the tool waits once, for one poll.
    const std::string dir = scratch();
    spit(dir + "/input", "x");
    const Result r = run(dir, {SPISIM_BIN, "--instant", "--capture", "one.raw", "--stdin", "input", "--", SPIFEED_BIN});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"\n  device     /dev/spidev1.0 opened 1 time; mode 3, 8 bits per word, 1000000 Hz\n",
                             "\n  received   1 byte in 1 block: 1 short of 1 byte\n",
                             "\n  polls      1 status poll in 1 wait\n", "\n  sync       1 exchange, ready at exchange 1\n",
                             "\n  playback   instant: 1 byte played, 0 underruns, 0 overruns\n",
                             "\n  capture    one.raw (raw, 1 byte)\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    }
}

TEST(Launcher, ReceivedLineSaysFullBlocksAndTheSplitShortOne)
{
    // A stream of full blocks; one whose short last block goes in a 255-byte piece and the rest.
    const struct {
        std::size_t bytes;
        const char* line;
    } cases[] = {
        {441 * 3, "\n  received   1323 bytes in 3 blocks, all full\n"},
        {441 * 2 + 421, "\n  received   1303 bytes in 3 blocks: 2 full, 1 short of 421 bytes in 2 pieces (1 of 255, 1 of 166 bytes)\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = scratch();
        const bytes input = make_input(c.bytes, 12345, 7);
        spit(dir + "/input", std::string(input.begin(), input.end()));
        const Result r = run(dir, {SPISIM_BIN, "--instant", "--stdin", "input", "--", SPIFEED_BIN});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "in:\n" << r.out;
    }
}

TEST(Launcher, ScriptMistakesStopTheRunBeforeTheCommand)
{
    const std::string dir = scratch();
    spit(dir + "/faults", "ready-from 2\nframe 1 count\n");
    const Result r = run(dir, {SPISIM_BIN, "--script", "faults", "--", "/bin/sh", "-c", "touch ran"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "spisim: faults: script:2: 'count' is missing its value\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the command ran";
}

TEST(Launcher, UsageMistakes)
{
    const std::string dir = scratch();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--frobnicate", "--", "true"}, "spisim: unknown option '--frobnicate' (see spisim --help)\n"},
        {{"--log"}, "spisim: --log needs a value (see spisim --help)\n"},
        {{"--rate", "0", "--", "true"}, "spisim: --rate needs a rate of 1 to 1000000000 bytes per second, not '0'\n"},
        {{"--instant", "--per-poll", "--", "true"}, "spisim: --instant and --per-poll exclude each other\n"},
        {{"--wav", "--", "true"}, "spisim: --wav needs --capture FILE\n"},
        {{"--script", "missing", "--", "true"}, "spisim: cannot read the script missing: No such file or directory\n"},
        {{"--stdin", "missing", "--", "true"}, "spisim: cannot open missing for the command's input: No such file or directory\n"},
        {{"--lib", "/nowhere/libspisim.so", "--", "true"},
         "spisim: cannot use the bench library /nowhere/libspisim.so: No such file or directory (use --lib PATH)\n"},
        {{"--"}, "spisim: no command given (spisim [options] -- COMMAND [ARGS...])\n"},
        // The end of the options is no file name.
        {{"--cap", "--", "true"}, "spisim: --capture needs a value (see spisim --help)\n"},
        {{"--log=--", "--", "true"}, "spisim: --log needs a value (see spisim --help)\n"},
        // The loader would skip these with a warning, and the command would reach the real node.
        {{"--lib", "/etc/passwd", "--", "true"},
         "spisim: cannot use the bench library /etc/passwd: not a shared library (use --lib PATH)\n"},
        {{"--lib", "/", "--", "true"}, "spisim: cannot use the bench library /: not a shared library (use --lib PATH)\n"},
        {{"--sink", "--per-poll", "--", "true"}, "spisim: --sink and --per-poll exclude each other\n"},
        {{"--vcd-transfers", "3", "--", "true"}, "spisim: --vcd-transfers needs --vcd FILE\n"},
        {{"--vcd", "t.vcd", "--vcd-transfers", "0", "--", "true"},
         "spisim: --vcd-transfers needs a number of transfers, 1 or more, not '0'\n"},
        {{"--vcd", "t.vcd", "--vcd-window", "2:1", "--", "true"},
         "spisim: --vcd-window needs START:END in seconds, START before END (END may be left out), not '2:1'\n"},
        {{"--vcd", "t.vcd", "--vcd-window=1.0000000001:", "--", "true"},
         "spisim: --vcd-window needs START:END in seconds, START before END (END may be left out), not "
         "'1.0000000001:'\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{SPISIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = run(dir, argv);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
    const Result help = run(dir, {SPISIM_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--script", "--log", "--log-data", "--capture", "--wav", "--rate", "--instant", "--per-poll",
                               "--sink", "--wire-time", "--vcd", "--vcd-transfers", "--vcd-window", "--timeline",
                               "--stdin", "--stats", "--summary", "-q", "--lib", "--emulator", "--help", "--version"}) {
        EXPECT_TRUE(help.out.find(std::string("  ") + option + " ") != std::string::npos ||
                    help.out.find(std::string("  ") + option + ", ") != std::string::npos)
            << option;
    }
}

TEST(Launcher, ExitStatusIsTheCommands)
{
    const std::string dir = scratch();
    struct Case {
        std::vector<std::string> command;
        int status;
        const char* first_line;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0, "spisim: /bin/sh exited with status 0\n"},
        {{"/bin/sh", "-c", "exit 7"}, 7, "spisim: /bin/sh exited with status 7\n"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "spisim: /bin/sh was killed by signal 15 (SIGTERM)\n"},
        {{"./no-such-command"}, 127, "spisim: ./no-such-command could not be run: No such file or directory\n"},
        // The tool's own setup failure, with the device missing.
        {{SPIFEED_BIN}, 255, nullptr},
    };
    spit(dir + "/absent", "device absent\n");
    for (const Case& c : cases) {
        std::vector<std::string> argv{SPISIM_BIN, "--script", "absent", "--"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const Result r = run(dir, argv);
        EXPECT_EQ(r.status, c.status) << c.command[0];
        if (c.first_line != nullptr) {
            EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.first_line);
        }
    }
}

TEST(Launcher, SummaryGoesWhereAsked)
{
    const std::string dir = scratch();
    Result r = run(dir, {SPISIM_BIN, "--summary", "summary.txt", "--", "/bin/sh", "-c", "echo out; echo err >&2"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(slurp(dir + "/summary.txt"),
              "spisim: /bin/sh exited with status 0\n  device     /dev/spidev1.0 was never opened\n");
    r = run(dir, {SPISIM_BIN, "-q", "--", "/bin/sh", "-c", "echo out"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
    // Quiet is no reason to keep a command that never ran to oneself.
    r = run(dir, {SPISIM_BIN, "-q", "--", "./no-such-command"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "spisim: ./no-such-command could not be run: No such file or directory\n");
}

// --- the bench's own files ----------------------------------------------------------------------

struct SameFileCase {
    const char* name;
    std::vector<std::string> args; // "f" is a file holding the input, "s" a script
    bool f_on_stdin;                // f is also the launcher's standard input
    const char* message;
};

void PrintTo(const SameFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, AnOutputOnAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten)
{
    const SameFileCase& c = GetParam();
    const std::string dir = scratch();
    spit(dir + "/f", "the input");
    spit(dir + "/s", "play instant\n");
    std::vector<std::string> argv{SPISIM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "touch ran"});
    const Result r = run(dir, argv, c.f_on_stdin ? "f" : "/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("spisim: ") + c.message + "\n");
    EXPECT_EQ(slurp(dir + "/f"), "the input");
    EXPECT_EQ(slurp(dir + "/s"), "play instant\n");
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SameFile,
    ::testing::Values(
        SameFileCase{"CaptureIsStdin", {"--stdin", "f", "--capture", "f"}, false, "the capture f is the command's input"},
        SameFileCase{"CaptureIsInherited", {"--capture", "./f"}, true, "the capture ./f is the command's input"},
        SameFileCase{"LogIsInput", {"--log", "f"}, true, "the log f is the command's input"},
        SameFileCase{"StatsIsInput", {"--stdin", "f", "--stats", "f"}, false,
                     "the statistics file f is the command's input"},
        SameFileCase{"SummaryIsInput", {"--stdin", "f", "--summary", "f"}, false, "the summary f is the command's input"},
        SameFileCase{"LogIsScript", {"--script", "s", "--log", "s"}, false, "the log s is the script"},
        SameFileCase{"TraceIsScript", {"--script", "s", "--vcd", "./s"}, false, "the trace ./s is the script"},
        SameFileCase{"TwoOutputsOnAFile", {"--capture", "f", "--timeline", "f"}, false,
                     "the capture f and the timeline f are the same file"},
        SameFileCase{"TwoOutputsOnANewName", {"--log", "new", "--stats", "./new"}, false,
                     "the log new and the statistics file ./new are the same file"},
        SameFileCase{"SecondCaptureIsAnotherOutput",
                     {"--second-node", "--capture", "c.raw", "--log", "c.spidev0.0.raw"}, false,
                     "the log c.spidev0.0.raw and the second node's capture c.spidev0.0.raw are the same file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherFiles, OutputsNeverFollowAPlantedLink)
{
    // A link planted at an output's name, as in a shared folder: the file it points to stays.
    for (const char* option : {"--capture", "--log", "--stats", "--vcd", "--timeline", "--summary"}) {
        SCOPED_TRACE(option);
        const std::string dir = scratch();
        spit(dir + "/precious", "keep me");
        ASSERT_EQ(symlink("precious", (dir + "/out").c_str()), 0);
        const Result r = run(dir, {SPISIM_BIN, option, "out", "--", "/bin/sh", "-c", "true"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir + "/precious"), "keep me");
    }
    {
        // The second node's capture, named after the first's, as well.
        const std::string dir = scratch();
        spit(dir + "/precious", "keep me");
        ASSERT_EQ(symlink("precious", (dir + "/out.spidev0.0.raw").c_str()), 0);
        const Result r = run(dir, {SPISIM_BIN, "--second-node", "--capture", "out.raw", "--", "/bin/sh", "-c", "true"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir + "/precious"), "keep me");
    }
    // The library, by hand, refuses one as well.
    const std::string dir = scratch();
    spit(dir + "/precious", "keep me");
    ASSERT_EQ(symlink("precious", (dir + "/out").c_str()), 0);
    spit(dir + "/input", std::string(441, 'x'));
    const std::string here = std::filesystem::absolute(dir).string();
    const Result r = run(dir, {SPIFEED_BIN}, "input",
                         {{"LD_PRELOAD", SPISIM_LIB}, {"SPISIM_PLAY", "instant"}, {"SPISIM_CAPTURE", here + "/out"},
                          {"SPISIM_STATS", here + "/run.stats"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stats_of(dir + "/run.stats")["capture_error"], "ELOOP");
    EXPECT_EQ(slurp(dir + "/precious"), "keep me");
}

// The second node in the summary: reported once something opened it, and the first node's
// lines as they are without it.
struct SecondNodeCase {
    const char* name;
    std::vector<std::string> options; // "s" is a script with a 'second-node' line
    const char* shell;                // what /bin/sh runs under the bench
    std::vector<std::string> shows;   // in the summary
    bool mentions_second;             // the summary names /dev/spidev0.0
};

void PrintTo(const SecondNodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecondNodeSummary : public ::testing::TestWithParam<SecondNodeCase> {};

TEST_P(SecondNodeSummary, ReportsTheNodeOnceItIsOpened)
{
    if (emulated()) {
        GTEST_SKIP() << "a host shell under the emulator runs without the bench";
    }
    const SecondNodeCase& c = GetParam();
    const std::string dir = scratch();
    spit(dir + "/s", "second-node\n");
    std::vector<std::string> argv{SPISIM_BIN};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", c.shell});
    const Result r = run(dir, argv);
    for (const std::string& line : c.shows) {
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("/dev/spidev0.0") != std::string::npos, c.mentions_second) << r.out;
}

// Read only: an open for writing would make the file where no node is.
const char* const OPENS_SECOND = "true 3</dev/spidev0.0";
const char* const SECOND_OPENED = "\n  device     /dev/spidev1.0 was never opened\n"
                                  "  device     /dev/spidev0.0 opened 1 time; mode 0, 8 bits per word, 500000 Hz\n"
                                  "  opened by  sh (pid ";

INSTANTIATE_TEST_SUITE_P(
    Runs, SecondNodeSummary,
    ::testing::Values(
        SecondNodeCase{"OffLeavesThePathToTheSystem", {}, OPENS_SECOND,
                       {"\n  device     /dev/spidev1.0 was never opened\n"}, false},
        SecondNodeCase{"OnButUnusedSaysWhatItSaysWithout", {"--second-node"}, "true",
                       {"spisim: /bin/sh exited with status 0\n  device     /dev/spidev1.0 was never opened\n"}, false},
        SecondNodeCase{"Opened", {"--second-node"}, OPENS_SECOND, {SECOND_OPENED, "\n  transfers  none\n"}, true},
        SecondNodeCase{"OpenedOnTheScriptsWord", {"--script", "s"}, OPENS_SECOND, {SECOND_OPENED}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherFiles, TheScriptIsARegularFileAndTheLibraryGetsTheTextThatWasChecked)
{
    const std::string dir = scratch();
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // No hang on a FIFO nobody writes to: refused at once.
    Result r = run(dir, {SPISIM_BIN, "--script", "fifo", "--", "/bin/sh", "-c", "true"}, "/dev/null", {}, 10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "spisim: the script fifo is not a regular file\n");
    spit(dir + "/nul", std::string("play instant\0\n", 14));
    r = run(dir, {SPISIM_BIN, "--script", "nul", "--", "/bin/sh", "-c", "true"});
    EXPECT_EQ(r.err, "spisim: the script nul holds a NUL byte\n");
    // A mistake's bytes reach the terminal escaped, an escape sequence's among them.
    spit(dir + "/bad", "fr\x1b[31mob\n");
    r = run(dir, {SPISIM_BIN, "--script", "bad", "--", "/bin/sh", "-c", "true"});
    EXPECT_EQ(r.err, "spisim: bad: script:1: unknown directive 'fr\\x1b[31mob'\n");
    // So do the library's, with the script named by hand.
    const std::string bad = std::filesystem::absolute(dir + "/bad").string();
    r = run(dir, {SPIFEED_BIN}, "/dev/null", {{"LD_PRELOAD", SPISIM_LIB}, {"SPISIM_SCRIPT", bad}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "spisim: " + bad + ": script:1: unknown directive 'fr\\x1b[31mob'\n");

    // The command empties the script before the tool starts: the library still applies what
    // the launcher checked (the reset is rejected), not what the path now holds.
    if (emulated()) {
        GTEST_SKIP() << "a host shell between the launcher and the tool leaves it without the bench";
    }
    spit(dir + "/faults", "play instant\nframe 1 marker 0\n");
    r = run(dir, {SPISIM_BIN, "-q", "--script", "faults", "--", "/bin/sh", "-c", ": > faults; exec \"$0\"", SPIFEED_BIN});
    EXPECT_EQ(slurp(dir + "/faults"), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SPI client wasn't expecting a command\nUnable to reset the SPI client\n");
}

TEST(LauncherFiles, AnOutputThatFailsShowsInTheExitStatus)
{
    // /dev/full takes nothing: every write fails with ENOSPC, as on a full disk.
    const std::string dir = scratch();
    spit(dir + "/input", std::string(3000, 'x'));
    struct Case {
        const char* option;
        const char* what;
    };
    for (const Case c : {Case{"--capture", "capture"}, Case{"--log", "log"}, Case{"--stats", "statistics file"},
                         Case{"--vcd", "trace"}, Case{"--timeline", "timeline"}, Case{"--summary", "summary"}}) {
        SCOPED_TRACE(c.option);
        const Result r = run(dir, {SPISIM_BIN, "-q", "--instant", c.option, "/dev/full", "--", SPIFEED_BIN}, "input");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, std::string("spisim: the ") + c.what +
                             " /dev/full was not written whole: ENOSPC (No space left on device)\n");
    }
    // The command's own failure keeps its status.
    spit(dir + "/faults", "frame 1 marker 0\n");
    const Result r = run(dir, {SPISIM_BIN, "-q", "--script", "faults", "--log", "/dev/full", "--", SPIFEED_BIN}, "input");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("spisim: the log /dev/full was not written whole"), std::string::npos) << r.err;
}

TEST(LauncherFiles, ALibraryThatIsNotTheBenchIsNamedWhenItClaimsNothing)
{
    // A shared library, but not the bench: the loader takes it, the device goes unclaimed, and
    // the tool meets the machine's own (here missing) node.
    if (emulated()) {
        GTEST_SKIP() << "the test's library is the host's";
    }
    const std::string dir = scratch();
    const Result r = run(dir, {SPISIM_BIN, "--lib", COUNT_ALLOCATIONS_LIB, "--", SPIFEED_BIN});
    EXPECT_NE(r.out.find(std::string("\n  device     /dev/spidev1.0 was never opened through the bench: --lib ") +
                         COUNT_ALLOCATIONS_LIB + " did not claim the run\n"),
              std::string::npos)
        << r.out;
}

TEST(LauncherFiles, AFullTemporaryFolderStopsTheRunWithAMessage)
{
    // A tmpfs of one page, filled, as TMPDIR: the results file's room cannot be had. Sized
    // sparse, the file would have let the command start and die by SIGBUS at its first count.
    const std::string dir = scratch();
    const std::string tmp = std::filesystem::absolute(dir + "/tmp").string();
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A mount of its own, seen by this process and what it starts alone.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=4k") != 0) {
            _exit(77);
        }
        spit(tmp + "/fill", std::string(4096, 'x'));
        const Result r = run(dir, {SPISIM_BIN, "--", "/bin/sh", "-c", "touch ran"}, "/dev/null", {{"TMPDIR", tmp}});
        spit(dir + "/err", r.err);
        _exit(r.status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace of our own here (needs root)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = slurp(dir + "/err");
    EXPECT_EQ(err.rfind("spisim: cannot make room for the results file " + tmp + "/spisim-live-", 0), 0U) << err;
    EXPECT_NE(err.find(": No space left on device\n"), std::string::npos) << err;
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the command ran";
}

TEST(LauncherFiles, TheCommandAndTheResultsFileEndWithTheLauncher)
{
    // A harness's timeout kills the launcher alone: the command must not run on, orphaned, and
    // the results file must not stay behind.
    const std::string dir = scratch();
    const std::string tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::vector<std::string> argv = emulator();
    argv.insert(argv.end(), {SPISIM_BIN, "-q", "--", "/bin/sleep", "60"});
    const std::string tmpdir = std::filesystem::absolute(tmp);
    const pid_t launcher = start_child(
        argv, [&] { return setenv("TMPDIR", tmpdir.c_str(), 1) == 0; }, {.own_group = false});
    // The command is the launcher's one child once it has started (sleep, not the launcher).
    pid_t command = -1;
    for (int i = 0; i < 5000 && command < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::istringstream children(slurp("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) +
                                          "/children"));
        pid_t child = -1;
        if (children >> child && slurp("/proc/" + std::to_string(child) + "/comm") == "sleep\n") {
            command = child;
        }
    }
    ASSERT_GT(command, 0) << "the command never started";
    EXPECT_EQ(kill(launcher, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
    // Gone, or dead and waiting for its new parent to reap it.
    bool ended = false;
    for (int i = 0; i < 2500 && !ended; ++i) {
        const std::string stat = slurp("/proc/" + std::to_string(command) + "/stat");
        const auto state = stat.rfind(") ");
        ended = stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ended) << "the command outlived the launcher";
    if (!ended) {
        kill(command, SIGKILL);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the results file outlived the run";
}


// --- the C library entry points --------------------------------------------------------------------

TEST(Launcher, EveryOpenVariantReachesTheDevice)
{
    const std::string dir = scratch();
    // O_RDWR, then O_RDWR | O_CLOEXEC.
    for (const char* flags : {"02", "02000002"}) {
        for (const char* program : {OPEN_FORTIFIED_BIN, OPEN_PLAIN_BIN}) {
            SCOPED_TRACE(std::string(program) + " " + flags);
            const Result r = run(dir, {SPISIM_BIN, "-q", "--", program, flags, "open", "open-mode", "openat", "open64",
                                       "openat64", "creat", "creat64"});
            EXPECT_EQ(r.status, 0);
            const std::string cloexec = std::string(" cloexec=") + (flags[1] == '2' && flags[2] != '\0' ? "1" : "0");
            std::string expected;
            for (const char* how : {"open", "open-mode", "openat", "open64", "openat64"}) {
                expected += std::string(how) + " ok mode=0" + cloexec + "\n";
            }
            // creat takes no flags of ours.
            expected += "creat ok mode=0 cloexec=0\ncreat64 ok mode=0 cloexec=0\n";
            EXPECT_EQ(r.out, expected);
        }
    }
    // Without the bench, the same program finds no device.
    const Result bare = run(dir, {OPEN_FORTIFIED_BIN, "02", "open"});
    EXPECT_EQ(bare.out, "open No such file or directory\n");
}

TEST(Launcher, TheToolsProcessMakesNoHeapAllocation)
{
    const std::string dir = scratch();
    const bytes input = make_input(441 * 30 + 7, 12345, 7);
    spit(dir + "/input", std::string(input.begin(), input.end()));
    spit(dir + "/faults", "frame 7 count 1\ntransfer-error 40 EIO\n");
    // The counter goes first; the launcher puts the bench after it.
    const std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", COUNT_ALLOCATIONS_LIB},
                                                                   {"SPISIM_TEST_ALLOCATIONS", "allocations"}};
    const Result r = run(dir,
                         {SPISIM_BIN, "-q", "--per-poll", "--script", "faults", "--log", "run.log", "--log-data",
                          "--capture", "capture.wav", "--wav", "--stats", "run.stats", "--", SPIFEED_BIN},
                         "input", env);
    // Transfer 40 is a status poll: the stream goes on after it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "SPI transfer error: Input/output error\nUnable to read client status\n");
    // The launcher allocates as it likes; the tool's process not once.
    const std::string counts = slurp(dir + "/allocations");
    EXPECT_NE(counts.find("spifeed 0\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find("spisim "), std::string::npos) << counts;
    EXPECT_EQ(stats_of(dir + "/run.stats")["faults_injected"], "2");

    const Result order = run(dir, {SPISIM_BIN, "-q", "--", "/bin/sh", "-c", "printf %s \"$LD_PRELOAD\""}, "/dev/null", env);
    // Under an emulator the shell is a host program, which cannot load the bench: it runs as it is.
    EXPECT_EQ(order.out, emulated() ? std::string(COUNT_ALLOCATIONS_LIB)
                                    : std::string(COUNT_ALLOCATIONS_LIB) + ":" + SPISIM_LIB);
}

} // namespace
