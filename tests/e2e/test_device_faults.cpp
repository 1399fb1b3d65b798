// The tool against device faults and device checks that only the bench can make: a close
// that fails, and the fields each transfer names.
#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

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
        run.input = random_bytes(441 * 2 + 17, 11);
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
    run.input = random_bytes(441 * 4 + 100, 12);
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
    run.input = random_bytes(441 * 3, 13);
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

} // namespace
