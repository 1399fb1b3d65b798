// One board per run: every process that one spisim starts meets the same node, its lock and the
// same client, which plays by its own clock. Real players (aplay, sox) play raw sound in the
// client's own format through the ALSA device; a second player, a restart after SIGKILL, and a
// process killed while it holds the bus meet what they would meet on a board.
#include "child.hpp"
#include "inputs.hpp"
#include "summary_figure.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::size_t BLOCK = 441;
constexpr std::uint8_t SILENCE = 0x80;

// The players, on raw unsigned 8-bit mono at 44100 Hz: the client's own format, which the
// device passes on unchanged.
const std::string APLAY = "aplay -q -D spifeed -t raw -f U8 -r 44100 -c 1 ";
const std::string SOX = "sox -q -t raw -r 44100 -e unsigned -b 8 -c 1 ";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

struct Board {
    int status = -1;
    std::string summary;
    std::string err;
    bytes capture;
    std::string dir;
};

// Runs `spisim --capture cap.raw --summary summary ARGS -- env HOME=... sh -c SCRIPT` in a fresh
// folder that holds the files given, with the tool and the helper on PATH. during(dir) runs
// every few milliseconds while it goes.
template <typename During>
Board run_board(const std::string& name, const std::vector<std::string>& args, const std::string& script,
                const std::vector<std::pair<std::string, bytes>>& files, During during)
{
    Board b;
    b.dir = std::filesystem::absolute("board-" + name).string();
    std::filesystem::remove_all(b.dir);
    std::filesystem::create_directory(b.dir);
    for (const auto& [file, data] : files) {
        spit(b.dir + "/" + file, data);
    }
    std::vector<std::string> argv = {SPISIM_BIN, "--capture", "cap.raw", "--summary", "summary"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--", "env", std::string("HOME=") + ALSA_HOME, "sh", "-c", script});
    const std::string path = std::filesystem::path(SPIFEED_BIN).parent_path().string() + ":" +
                             std::filesystem::path(HOLD_BUS_BIN).parent_path().string() + ":" + getenv("PATH");
    const pid_t child = start_child(argv, [&] {
        if (chdir(b.dir.c_str()) != 0 || setenv("PATH", path.c_str(), 1) != 0 || unsetenv("XDG_CONFIG_HOME") != 0 ||
            unsetenv("ALSA_CONFIG_PATH") != 0) {
            return false;
        }
        const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return err >= 0 && dup2(err, STDERR_FILENO) >= 0;
    });
    const Waited w = wait_child_while(child, 60, "the board's run", [&](std::chrono::milliseconds) { during(b.dir); }, 5);
    b.status = exit_code(w.status);
    b.summary = slurp(b.dir + "/summary");
    b.err = slurp(b.dir + "/stderr");
    const std::string cap = slurp(b.dir + "/cap.raw");
    b.capture.assign(cap.begin(), cap.end());
    return b;
}

Board run_board(const std::string& name, const std::vector<std::string>& args, const std::string& script,
                const std::vector<std::pair<std::string, bytes>>& files)
{
    return run_board(name, args, script, files, [](const std::string&) {});
}

// The sound a player played, as the client must play it: then only the silence that pads its
// last period, less than the device's buffer of ten blocks.
::testing::AssertionResult played_exactly(const bytes& capture, std::size_t from, const bytes& sound)
{
    const bytes want = masked(sound);
    if (capture.size() < from + want.size() || !std::equal(want.begin(), want.end(), capture.begin() + static_cast<std::ptrdiff_t>(from))) {
        return ::testing::AssertionFailure() << "the capture (" << capture.size() << " bytes) does not hold the "
                                             << want.size() << " bytes of the sound from byte " << from;
    }
    const std::size_t after = capture.size() - from - want.size();
    for (std::size_t i = from + want.size(); i < capture.size(); ++i) {
        if (capture[i] != SILENCE || after >= 10 * BLOCK) {
            return ::testing::AssertionFailure() << after << " bytes after the sound, not all silence";
        }
    }
    return ::testing::AssertionSuccess();
}

// The shell waits until the capture holds n bytes: the player before it is playing.
std::string until_captured(std::size_t n)
{
    return "until [ \"$(stat -c %s cap.raw 2>/dev/null || echo 0)\" -ge " + std::to_string(n) +
           " ]; do sleep 0.01; done; ";
}

// --- draining players ------------------------------------------------------------------------

struct PlayerCase {
    const char* name;
    std::string script;
    std::uint64_t underruns;
};

void PrintTo(const PlayerCase& c, std::ostream* os)
{
    *os << c.name;
}

class Player : public ::testing::TestWithParam<PlayerCase> {};

// A clean file played to its end and drained: the client runs dry once, after the last block,
// which is the stream's end and no underrun. A pause in the middle is a gap with data after it:
// one underrun, and the summary says when and how long. At a quarter of the rate the client's
// queue lasts 400 ms, so a loaded machine never makes a player late by itself.
TEST_P(Player, DrainsACleanFileWithAnUnderrunOnlyForAPause)
{
    const bytes sound = make_input(BLOCK * 50, 7);
    const Board b =
        run_board(std::string("player-") + GetParam().name, {"--rate", "11025"}, GetParam().script, {{"in.raw", sound}});
    EXPECT_EQ(b.status, 0) << b.err;
    // Past a pause, the player's recovery from its xrun drops what its buffer held.
    if (GetParam().underruns == 0) {
        EXPECT_TRUE(played_exactly(b.capture, 0, sound)) << b.summary;
    }
    EXPECT_EQ(figure(b.summary, R"(bytes played, (\d+) underruns?)"), GetParam().underruns) << b.summary;
    EXPECT_NE(b.summary.find("; ran dry at the end after the last block\n"), std::string::npos) << b.summary;
    if (GetParam().underruns == 1) {
        EXPECT_TRUE(std::regex_search(b.summary, std::regex(R"(1 underrun, 0 overruns \(it at \d+\.\d{3} s, dry for [1-9]\.\d{3} s\))")))
            << b.summary;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Players, Player,
    ::testing::Values(PlayerCase{"aplay", APLAY + "in.raw", 0}, PlayerCase{"sox", SOX + "in.raw -t alsa spifeed", 0},
                      PlayerCase{"aplay_paused",
                                 APLAY + "in.raw & p=$!; " + until_captured(BLOCK * 10) +
                                     "kill -STOP $p; sleep 1.5; kill -CONT $p; wait $p",
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- one node for every process --------------------------------------------------------------

struct SecondCase {
    const char* name;
    std::string command; // started while aplay plays, its input second.raw
    const char* program; // its name in the summary
    std::string status;  // its exit status
    const char* error;   // what it says on standard error
};

void PrintTo(const SecondCase& c, std::ostream* os)
{
    *os << c.name;
}

class Second : public ::testing::TestWithParam<SecondCase> {};

TEST_P(Second, IsRefusedWhileAPlayerPlaysOnExactly)
{
    const SecondCase& c = GetParam();
    const bytes first = make_input(BLOCK * 200, 1);
    const bytes second = make_input(BLOCK * 20, 2);
    const Board b = run_board(std::string("second-") + c.name, {},
                              APLAY + "first.raw & " + until_captured(1) + c.command +
                                  " 2>second.err; echo $? >second.status; wait",
                              {{"first.raw", first}, {"second.raw", second}});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(slurp(b.dir + "/second.status"), c.status + "\n");
    EXPECT_NE(slurp(b.dir + "/second.err").find(c.error), std::string::npos) << slurp(b.dir + "/second.err");
    EXPECT_TRUE(played_exactly(b.capture, 0, first)) << b.summary;
    EXPECT_TRUE(std::regex_search(b.summary, std::regex(R"(\n  device     /dev/spidev1\.0 opened 2 times; )"))) << b.summary;
    EXPECT_TRUE(std::regex_search(b.summary, std::regex(std::string(R"(\n  opened by  aplay \(pid \d+\) 1 time\n  opened by  )") +
                                                        c.program + R"( \(pid \d+\) 1 time, its lock refused 1 time\n)")))
        << b.summary;
    EXPECT_NE(b.summary.find(" 0 underruns, 0 overruns; ran dry at the end after the last block\n"), std::string::npos)
        << b.summary;
}

INSTANTIATE_TEST_SUITE_P(
    Openers, Second,
    ::testing::Values(SecondCase{"aplay", APLAY + "second.raw", "aplay", "1", "Device or resource busy"},
                      SecondCase{"spifeed", "spifeed <second.raw", "spifeed", "255",
                                 "can't open device: Device or resource busy\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Board, APlayerStartedAfterOneKilledMidSongFindsTheClientMidStream)
{
    // The second starts the moment the first is dead (its descriptors closed, its lock gone). At
    // a tenth of the rate the first's queue lasts a second: the second player, however long a
    // loaded machine makes its start, resets the client while it still holds the first's sound.
    const bytes first = make_input(BLOCK * 400, 3);
    const bytes second = make_input(BLOCK * 10, 4);
    const Board b = run_board("restart", {"--rate", "4410"},
                              APLAY + "first.raw & p=$!; " + until_captured(BLOCK * 5) + "kill -KILL $p; wait $p; " + APLAY +
                                  "second.raw",
                              {{"first.raw", first}, {"second.raw", second}});
    EXPECT_EQ(b.status, 0) << b.err;
    // The first song up to where its queue was dropped, then the second whole.
    const bytes want = masked(first);
    std::size_t kept = 0;
    while (kept < b.capture.size() && kept < want.size() && b.capture[kept] == want[kept]) {
        ++kept;
    }
    EXPECT_GE(kept, BLOCK * 5);
    EXPECT_LT(kept, first.size());
    EXPECT_TRUE(played_exactly(b.capture, kept, second)) << b.summary;
    // The second found the first's client: synchronised again, and its reset dropped the queue.
    EXPECT_TRUE(std::regex_search(
        b.summary,
        std::regex(R"(\n  opened by  aplay \(pid \d+\) 1 time, gone with the device open\n  opened by  aplay \(pid \d+\) 1 time\n)")))
        << b.summary;
    EXPECT_NE(b.summary.find("\n  sync       2 exchanges, ready at exchange 1\n"), std::string::npos) << b.summary;
    EXPECT_GT(figure(b.summary, R"(\n  resets     2 \((\d+) queued bytes? dropped\)\n)"), 0U) << b.summary;
}

TEST(Board, AStoppedPlayersQueuePlaysOutAfterItAndThenTheCaptureStops)
{
    // aplay stopped by Ctrl-C drops its stream and closes the device: what the client holds
    // plays on by its clock after aplay is gone, at most a full queue, and then nothing more.
    const bytes sound = make_input(BLOCK * 300, 6);
    const Board b = run_board("stopped",
                              {}, APLAY + "in.raw & p=$!; " + until_captured(BLOCK * 40) +
                                      "kill -INT $p; wait $p; stat -c %s cap.raw >at_stop; sleep 0.5; stat -c %s cap.raw >after",
                              {{"in.raw", sound}});
    EXPECT_EQ(b.status, 0) << b.err;
    const std::uint64_t at_stop = std::stoull(slurp(b.dir + "/at_stop"));
    const std::uint64_t after = std::stoull(slurp(b.dir + "/after"));
    const std::uint64_t received = figure(b.summary, R"(\n  received   (\d+) bytes? in)");
    std::printf("the tail after the stop: %llu bytes played from the queue\n",
                static_cast<unsigned long long>(after - at_stop));
    EXPECT_LE(after - at_stop, 10 * BLOCK);
    // The whole queue played, nothing after it: the capture is what the client received.
    EXPECT_EQ(after, received);
    EXPECT_EQ(b.capture.size(), after);
    EXPECT_TRUE(std::equal(b.capture.begin(), b.capture.end(), masked(sound).begin()));
    EXPECT_NE(b.summary.find(" 0 underruns, 0 overruns; ran dry at the end after the last block\n"), std::string::npos)
        << b.summary;
}

TEST(Board, AProcessKilledHoldingTheBusLeavesItToTheNext)
{
    // The helper's one message holds the bus for 32 s of wire time; it is killed inside it,
    // and the tool after it must go on at once: far within the test's deadline.
    const bytes sound = make_input(BLOCK * 20, 5);
    bool killed = false;
    const Board b = run_board(
        "killed-holder", {"--wire-time", "--log", "run.log"},
        "spisim_hold_bus & echo $! >holder.pid; wait; spifeed <in.raw", {{"in.raw", sound}},
        [&](const std::string& dir) {
            // The message's exchange is in the log before its wire time starts.
            if (!killed && slurp(dir + "/run.log").find(" #1 ") != std::string::npos) {
                const std::string pid = slurp(dir + "/holder.pid");
                killed = !pid.empty() && kill(std::stoi(pid), SIGKILL) == 0;
            }
        });
    ASSERT_TRUE(killed) << b.summary;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(played_exactly(b.capture, 0, sound)) << b.summary;
    EXPECT_TRUE(std::regex_search(
        b.summary, std::regex(R"(\n  opened by  spisim_hold_bus \(pid \d+\) 1 time, gone with the device open\n  opened by  spifeed \(pid \d+\) 1 time\n)")))
        << b.summary;
}

} // namespace
