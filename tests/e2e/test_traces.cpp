// The bench's views of a real run of the tool: the bus trace as a logic analyser's SPI decoder
// reads it, and the timeline picture.
#include "../support/child.hpp"
#include "run_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file name of the current test's own, in the working directory.
std::string output(const std::string& suffix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("traces-") + info->test_suite_name() + "-" + info->name() + suffix;
    for (auto& ch : name) {
        ch = ch == '/' ? '_' : ch;
    }
    return name;
}

// The first directory on PATH that holds the program, or "" when none does.
std::string on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Runs argv with its standard output into out; false when it fails or outlasts the timeout.
bool run_to_file(const std::vector<std::string>& argv, const std::string& out, int timeout_s)
{
    const pid_t child = start_child(argv, [&] {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return fd >= 0 && dup2(fd, 1) >= 0;
    });
    const int status = wait_child(child, timeout_s, argv[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed: " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bytes hex_bytes(const std::string& text)
{
    bytes out;
    std::istringstream in(text);
    for (unsigned v = 0; in >> std::hex >> v;) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// One transfer on the bus, each way.
struct Transfer {
    std::uint64_t seq = 0;
    double time = 0; // the bench's clock, from the log
    bytes mosi;
    bytes miso;
};

std::ostream& operator<<(std::ostream& os, const Transfer& t)
{
    os << "#" << t.seq << " mosi=";
    for (const auto b : t.mosi) {
        os << std::hex << static_cast<unsigned>(b) << ' ';
    }
    os << "miso=";
    for (const auto b : t.miso) {
        os << std::hex << static_cast<unsigned>(b) << ' ';
    }
    return os << std::dec;
}

// The transfers that reached the bus, read back from a --log-data transaction log: the bytes of
// synchronisation exchanges and frames from their tx= and rx=, a data phase's bytes from its
// byte lines (the client answers it with zeros).
std::vector<Transfer> logged_transfers(const std::vector<std::string>& log)
{
    const std::regex event(R"( *(\d+\.\d+) #(\d+) (sync|frame|data|bytes) (.*))");
    const std::regex pair(R"(tx=([0-9a-f ]+?) rx=([0-9a-f ]+?)( [a-z]|$))");
    const std::regex length(R"(len=(\d+))");
    const std::regex byte_line(R"(\+\d+ ([0-9a-f ]+))");
    std::vector<Transfer> out;
    for (const auto& line : log) {
        std::smatch m;
        if (!std::regex_match(line, m, event)) {
            continue;
        }
        const std::string kind = m[3];
        const std::string rest = m[4];
        std::smatch f;
        if (kind == "bytes") {
            EXPECT_TRUE(std::regex_search(rest, f, byte_line)) << line;
            const bytes more = hex_bytes(f[1]);
            out.back().mosi.insert(out.back().mosi.end(), more.begin(), more.end());
            continue;
        }
        Transfer t;
        t.seq = std::stoull(m[2]);
        t.time = std::stod(m[1]);
        if (kind == "data") {
            EXPECT_TRUE(std::regex_search(rest, f, length)) << line;
            t.miso.assign(std::stoul(f[1]), 0);
        } else {
            EXPECT_TRUE(std::regex_search(rest, f, pair)) << line;
            t.mosi = hex_bytes(f[1]);
            t.miso = hex_bytes(f[2]);
        }
        out.push_back(t);
    }
    return out;
}

// Each transfer, one way, as the decoder's transfer annotations give it ("spi-1: 81 02 00").
std::vector<bytes> decoded(const std::string& sigrok, const std::string& vcd, const char* direction)
{
    const std::string out = vcd + "." + direction;
    std::vector<bytes> transfers;
    // Idle stretches longer than 100 us (the tool's pauses) are cut short: they hold no bit,
    // and the decoder's time grows with every nanosecond of the trace.
    if (!run_to_file({sigrok, "-I", "vcd:compress=100000", "-i", vcd, "-P", "spi:clk=SCLK:mosi=MOSI:miso=MISO:cs=CS:cpol=1:cpha=1",
                      "-A", std::string("spi=") + direction + "-transfer"},
                     out, 40)) {
        return transfers;
    }
    std::istringstream lines(slurp(out));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon != std::string::npos) {
            transfers.push_back(hex_bytes(line.substr(colon + 2)));
        }
    }
    return transfers;
}

// Compares the decoder's view with the log, transfer by transfer.
void expect_bus_matches(const std::string& sigrok, const std::string& vcd, const std::vector<Transfer>& expected)
{
    const std::vector<bytes> mosi = decoded(sigrok, vcd, "mosi");
    const std::vector<bytes> miso = decoded(sigrok, vcd, "miso");
    ASSERT_EQ(mosi.size(), expected.size());
    ASSERT_EQ(miso.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(mosi[i], expected[i].mosi) << "MOSI of " << expected[i];
        EXPECT_EQ(miso[i], expected[i].miso) << "MISO of " << expected[i];
    }
}

// An input that gives every kind of transfer: a full block, then a short one in a 255-byte
// piece and a rest, with reset codes in both that must arrive replaced.
bytes sample_input()
{
    bytes input = make_input(441 + 300, 11);
    for (std::size_t i = 0; i < input.size(); i += 37) {
        input[i] = 0x90;
    }
    return input;
}

struct TraceCase {
    const char* name;
    std::vector<std::string> limits;                          // extra launcher options
    std::function<bool(const Transfer&)> drawn;               // which logged transfers the trace holds
};

void PrintTo(const TraceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Trace : public ::testing::TestWithParam<TraceCase> {};

// A client that is not ready at once, so that the synchronisation shows both answers; one
// buffer per poll, so that the run is quick. After the reset the client answers 1 to thirty
// polls, each after the tool's 20 ms pause: the window's edge at 0.3 s leaves the first
// transfers 300 ms to happen on a slow machine before it, and the fifteenth poll comes no
// sooner than 15 pauses after the reset, past it. A poll is drawn at its own time, the wire
// being idle after a pause, so the log's times say which side of the edge each falls on.
TEST_P(Trace, DecodedBusEqualsTheTransactionLog)
{
    const std::string sigrok = on_path("sigrok-cli");
    if (sigrok.empty()) {
        GTEST_SKIP() << "sigrok-cli is not installed (apt-get install sigrok-cli)";
    }
    const TraceCase& c = GetParam();
    const std::string vcd = output(".vcd");
    Invocation run;
    run.script = "ready-from 3\nstatus 1x30 10\n";
    run.input = sample_input();
    run.launcher_args = {"--per-poll", "--log-data", "--vcd", vcd};
    run.launcher_args.insert(run.launcher_args.end(), c.limits.begin(), c.limits.end());
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.capture, masked(run.input));

    const std::vector<Transfer> all = logged_transfers(o.log);
    // Three synchronisation exchanges, the reset, 31 polls, and three chunks of two transfers
    // each; the last data phase is the tail of the input, with its reset codes replaced.
    ASSERT_EQ(all.size(), 41U);
    EXPECT_EQ(all.back().mosi, masked(bytes(run.input.end() - 45, run.input.end())));
    std::vector<Transfer> expected;
    for (const Transfer& t : all) {
        if (c.drawn(t)) {
            expected.push_back(t);
        }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(o.stat("vcd_transfers"), expected.size());
    EXPECT_NE(o.summary.find("  vcd        " + vcd + " (" + std::to_string(expected.size()) + " transfer"),
              std::string::npos)
        << o.summary;
    expect_bus_matches(sigrok, vcd, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Trace,
    ::testing::Values(TraceCase{"WholeRun", {}, [](const Transfer&) { return true; }},
                      TraceCase{"FirstTransfers", {"--vcd-transfers", "5"}, [](const Transfer& t) { return t.seq <= 5; }},
                      TraceCase{"WindowUpToThePause", {"--vcd-window", "0:0.3"},
                                [](const Transfer& t) { return t.time < 0.3; }},
                      TraceCase{"WindowFromThePause", {"--vcd-window", "0.3:"},
                                [](const Transfer& t) { return t.time >= 0.3; }},
                      // Transfer 20 is the 16th poll, past the edge.
                      TraceCase{"BothLimits", {"--vcd-window=0.3:", "--vcd-transfers=20"},
                                [](const Transfer& t) { return t.time >= 0.3 && t.seq <= 20; }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the timeline ----------------------------------------------------------------------------------

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

TEST(Timeline, ShowsChunksPollsWaitsAndUnderruns)
{
    // After the first poll, twelve that answer 1 make the host wait while the client plays its
    // ten buffers and runs dry; a short tail gives the 255-byte piece and a rest.
    const std::string svg = output(".svg");
    Invocation run;
    run.script = "status 10 1x12\n";
    run.input = make_input(441 * 12 + 300, 12);
    run.launcher_args = {"--per-poll", "--timeline", svg};
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.summary.find("  timeline   " + svg + "\n"), std::string::npos) << o.summary;
    ASSERT_EQ(o.stat("underruns"), 1U);

    const std::string picture = slurp(svg);
    ASSERT_EQ(picture.rfind("<?xml", 0), 0U);
    ASSERT_GE(picture.size(), 7U);
    EXPECT_EQ(picture.substr(picture.size() - 7), "</svg>\n");
    EXPECT_EQ(count(picture, "<svg "), 1U);
    // The heading gives the run's counts.
    EXPECT_NE(picture.find("one buffer played per status poll"), std::string::npos);
    EXPECT_NE(picture.find("5592 bytes in 14 chunks"), std::string::npos);
    EXPECT_NE(picture.find(std::to_string(o.stat("status_polls")) + " status polls in " + std::to_string(o.stat("waits")) +
                           " waits"),
              std::string::npos);
    EXPECT_NE(picture.find("1 underrun</text>"), std::string::npos);
    // One red mark (a line and its marker) for the underrun; ticks of the three chunk kinds
    // besides their legend swatches; the waits shaded; the level line drawn.
    EXPECT_EQ(count(picture, "stroke=\"#d62728\" stroke-width=\"1.5\""), 1U);
    EXPECT_GE(count(picture, "fill=\"#3182bd\""), 2U);
    EXPECT_GE(count(picture, "fill=\"#e6550d\""), 2U);
    EXPECT_GE(count(picture, "fill=\"#31a354\""), 2U);
    EXPECT_EQ(count(picture, "sink transfer"), 0U);
    EXPECT_GE(count(picture, "fill=\"#6baed6\" fill-opacity="), 2U);
    EXPECT_EQ(count(picture, "<path fill=\"none\" stroke=\"#08306b\""), 1U);
}

TEST(Timeline, LongRunStaysTheSameSizeAndTheTraceKeepsToItsLimit)
{
    // Ten thousand blocks: the picture is one column per pixel whatever the length, and the
    // trace holds only the transfers asked for.
    const std::string svg = output(".svg");
    const std::string vcd = output(".vcd");
    Invocation run;
    run.input = make_input(441 * 10000, 13);
    run.launcher_args = {"--instant", "--timeline", svg, "--vcd", vcd, "--vcd-transfers", "4"};
    run.timeout_seconds = 60;
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.stat("chunks_code_0"), 10000U);
    const std::string picture = slurp(svg);
    EXPECT_LT(picture.size(), 256U * 1024U);
    // At most a tick of each kind and a poll tick per column, the shading, the legend.
    EXPECT_LT(count(picture, "<rect"), 1000U * 3U);
    EXPECT_NE(picture.find("4410000 bytes in 10000 chunks"), std::string::npos);
    EXPECT_EQ(o.stat("vcd_transfers"), 4U);
    // Synchronisation, reset, poll and one command frame: 8 bytes, some 150 lines.
    EXPECT_LT(slurp(vcd).size(), 8U * 1024U);
}

} // namespace
