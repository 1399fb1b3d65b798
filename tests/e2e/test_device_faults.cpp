// The tool against device faults and device checks that only the bench can make: a close
// that fails, the fields each transfer names, and every byte it clocks out.
#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace {

struct CloseCase {
    const char* error;
    const char* text;
};

TEST(DeviceClose, AFailedCloseIsReportedAndEndsTheRunWithOne)
{
    for (const CloseCase c : {CloseCase{"EIO", "Input/output error"}, CloseCase{"EINTR", "Interrupted system call"},
                              CloseCase{"ENOSPC", "No space left on device"}}) {
        SCOPED_TRACE(c.error);
        Invocation run;
        run.script = std::string("play instant\nclose-error ") + c.error;
        run.input = make_input(441 * 2 + 17, 11);
        const Outcome o = run_tool(run);
        EXPECT_EQ(o.err, std::string("can't close device: ") + c.text + "\n");
        EXPECT_EQ(o.status, 1);
        // The stream itself went through before the close.
        EXPECT_EQ(o.capture, masked(run.input));
        EXPECT_EQ(o.stat("closes"), 1U);
    }
}

TEST(TransferFields, EveryTransferOfARunNamesOneMegahertzAndEightBits)
{
    Invocation run;
    run.script = "play instant";
    run.input = make_input(441 * 4 + 100, 12);
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0);
    const std::regex exchange(R"( *\d+\.\d+ #\d+ (sync|frame|data|other|part) .*)");
    const std::regex named(R"(.* speed=1000000 bits=8( |$).*)");
    std::size_t seen = 0;
    for (const std::string& line : o.log) {
        if (std::regex_match(line, exchange)) {
            ++seen;
            EXPECT_TRUE(std::regex_match(line, named)) << line;
        }
        // Each call of the tool is one exchange: chip select never stays asserted past it.
        EXPECT_EQ(line.find(" part "), std::string::npos) << line;
    }
    EXPECT_EQ(seen, o.stat("transfers"));
    EXPECT_EQ(o.stat("protocol_errors"), 0U);
}

} // namespace

namespace {

TEST(Outputs, EveryOutputOnTheBenchLeavesTheToolOnlyItsStandardDescriptors)
{
    char dir_template[] = "/tmp/spifeed-outputs-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string base(dir);
    Invocation run;
    run.script = "play per-poll";
    run.input = make_input(441 * 3, 13);
    run.launcher_args = {"--log-data", "--wav", "--vcd", base + "/bus.vcd", "--timeline", base + "/run.svg"};
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0);
    ASSERT_GT(o.stat("vcd_transfers"), 0U);
    // Counted at the last close, after the views are written: the bench's own files are shut.
    EXPECT_EQ(o.stats.count("process_fd_list") != 0 ? o.stats.at("process_fd_list") : "?", "0 1 2");
    for (const char* name : {"/bus.vcd", "/run.svg"}) {
        (void)std::remove((base + name).c_str());
    }
    (void)rmdir(dir);
}

// Every transfer of a run as the host sent it, from a log made with --log-data: the bytes of
// each synchronisation and frame line, and of each data phase its bytes lines.
std::vector<bytes> sent_on_the_wire(const Outcome& o)
{
    const std::regex exchange(R"( *\d+\.\d+ #(\d+) (sync|frame|data)\b.*? tx=([0-9a-f ]+?)( rx=| \.\.\.| speed=).*)");
    const std::regex data_bytes(R"( *\d+\.\d+ #(\d+) bytes \+\d+ ([0-9a-f ]+))");
    std::vector<bytes> wire;
    auto hex = [](const std::string& text, bytes& out) {
        std::istringstream in(text);
        for (std::string pair; in >> pair;) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
        }
    };
    for (const std::string& line : o.log) {
        std::smatch m;
        if (std::regex_match(line, m, data_bytes)) {
            hex(m[2], wire.back());
        } else if (std::regex_match(line, m, exchange)) {
            wire.emplace_back();
            // A data phase's line shows only its first bytes: its bytes lines have them all.
            if (m[2] != "data") {
                hex(m[3], wire.back());
            }
        }
    }
    return wire;
}

TEST(Wire, EveryByteTheToolClocksOutIsTheProtocols)
{
    // A full block that makes the client ask for a wait, then a short one in two pieces:
    // synchronisation, reset, the reset's status poll, a chunk, a poll, two chunks.
    Invocation run;
    run.script = "play instant\nframe 3 count 1";
    run.input = make_input(441 + 300, 15);
    run.input[0] = 0x90;
    run.input[440] = 0x90;
    run.launcher_args = {"--log-data"};
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0);
    ASSERT_EQ(o.err, "");
    const bytes data = masked(run.input);
    const auto piece = [&](std::size_t from, std::size_t n) {
        return bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
    };
    const std::vector<bytes> expected = {
        {0x00},             // synchronisation: a zero byte clocked
        {0x90, 0x00, 0x00}, // reset, id 0 (the process's first frame), parameter 0
        {0x80, 0x01, 0x00}, // status after the reset's count of 0, parameter 0
        {0x81, 0x02, 0x00}, // a full block: length code 0
        piece(0, 441),
        {0x80, 0x03, 0x00}, // the wait its count of 1 asked for
        {0x81, 0x04, 0xFF}, // the short block: 255 bytes, then the rest of 45
        piece(441, 255),
        {0x81, 0x05, 0x2D},
        piece(441 + 255, 45),
    };
    EXPECT_EQ(sent_on_the_wire(o), expected);
    // Opened for reading and writing, nothing else (no O_NONBLOCK, no O_CREAT, no O_CLOEXEC).
    const auto opens = o.lines_with({"open", "/dev/spidev1.0"});
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_NE(opens[0].find(" /dev/spidev1.0 O_RDWR -> "), std::string::npos) << opens[0];
    // The wire's time is exact: 8 bits a byte at 1 MHz, 8 us each (441 bytes: 3,528,000 ns).
    std::uint64_t wire_bytes = 0;
    for (const bytes& t : expected) {
        wire_bytes += t.size();
    }
    EXPECT_EQ(o.stat("wire_bytes"), wire_bytes);
    EXPECT_EQ(o.stat("wire_ns"), wire_bytes * 8000U);
}

// A short block of 256 to 440 bytes goes in two pieces: when the first fails, the second is
// never sent, and the run fails.
struct ShortBlockCase {
    const char* name;
    const char* script;
    const char* message;
    std::uint64_t transfers;
};

void PrintTo(const ShortBlockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShortBlock : public ::testing::TestWithParam<ShortBlockCase> {};

TEST_P(ShortBlock, AFailedFirstPieceEndsTheRunWithoutTheRest)
{
    const ShortBlockCase& c = GetParam();
    for (const std::size_t size : {256U, 300U, 440U}) {
        SCOPED_TRACE(size);
        Invocation run;
        // The reset answers a full count, so no wait: transfer 3 is the first DATA frame,
        // transfer 4 its data phase; frame 2 is that DATA frame.
        run.script = std::string("play instant\nframe 1 count 10\n") + c.script;
        run.input = make_input(size, 16);
        const Outcome o = run_tool(run);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.stat("transfers"), c.transfers);
        EXPECT_EQ(o.stat("frames"), 2U);
        EXPECT_EQ(o.stat("data_bytes"), 0U);
        EXPECT_TRUE(o.capture.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ShortBlock,
    ::testing::Values(ShortBlockCase{"FrameRejected", "frame 2 marker 0",
                                     "SPI client wasn't expecting a command\nError sending data command\n", 3},
                      ShortBlockCase{"DataPhaseFails", "transfer-error 4 EIO",
                                     "SPI transfer error: Input/output error\nError sending data\n", 4}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
