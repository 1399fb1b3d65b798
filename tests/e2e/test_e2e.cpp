// The real spifeed, run under the bench as a user runs it: messages, exit status, traffic.
#include "run_tool.hpp"

#include <gtest/gtest.h>

namespace {

// --- setup ------------------------------------------------------------------------------------

struct SetupCase {
    const char* name;
    const char* script;
    const char* message;
    std::vector<std::string> requests; // the setup requests made, in order
    bool closed;
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

class Setup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(Setup, FailureEndsTheRunWithStatus255BeforeAnyInputIsRead)
{
    const SetupCase& c = GetParam();
    Invocation run;
    run.script = c.script;
    run.input = make_input(1000, 1);
    run.stdin_kind = Stdin::pipe;
    const Outcome o = run_tool(run);

    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.input_left, run.input.size()) << "the tool read its input";
    std::vector<std::string> requests;
    for (const auto& line : o.lines_with({"ioctl"})) {
        for (const char* name : {"WR_MODE", "RD_MODE", "WR_BITS_PER_WORD", "RD_BITS_PER_WORD", "WR_MAX_SPEED_HZ",
                                 "RD_MAX_SPEED_HZ"}) {
            if (line.find(std::string(" ") + name + " ") != std::string::npos) {
                requests.emplace_back(name);
            }
        }
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(o.lines_with({"close"}).size(), c.closed ? 1U : 0U);
    EXPECT_EQ(o.stat("transfers"), 0U);
}

const std::vector<std::string> ALL_SETUP = {"WR_MODE", "RD_MODE", "WR_BITS_PER_WORD", "RD_BITS_PER_WORD",
                                            "WR_MAX_SPEED_HZ", "RD_MAX_SPEED_HZ"};

std::vector<std::string> first(std::size_t n)
{
    return {ALL_SETUP.begin(), ALL_SETUP.begin() + static_cast<std::ptrdiff_t>(n)};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Setup,
    ::testing::Values(
        SetupCase{"Absent", "device absent", "can't open device: No such file or directory\n", {}, false},
        SetupCase{"NotPermitted", "open-error EACCES", "can't open device: Permission denied\n", {}, false},
        SetupCase{"Busy", "open-error EBUSY", "can't open device: Device or resource busy\n", {}, false},
        SetupCase{"WriteMode", "setup-error wr-mode EINVAL", "can't set spi mode: Invalid argument\n", first(1), true},
        SetupCase{"ReadMode", "setup-error rd-mode EIO", "can't get spi mode: Input/output error\n", first(2), true},
        SetupCase{"WriteBits", "setup-error wr-bits EINVAL", "can't set bits per word: Invalid argument\n", first(3),
                  true},
        SetupCase{"ReadBits", "setup-error rd-bits EIO", "can't get bits per word: Input/output error\n", first(4),
                  true},
        SetupCase{"WriteSpeed", "setup-error wr-speed EINVAL", "can't set max speed hz: Invalid argument\n",
                  first(5), true},
        SetupCase{"ReadSpeed", "setup-error rd-speed ENODEV", "can't get max speed hz: No such device\n", first(6),
                  true},
        SetupCase{"NotSpidev", "device not-spi", "can't set spi mode: Inappropriate ioctl for device\n", first(1),
                  true},
        // Two faults at once: the close after the failed request fails too, and the message
        // still carries the request's error.
        SetupCase{"ReadBitsThenCloseFails", "setup-error rd-bits EIO\nclose-error EBADF",
                  "can't get bits per word: Input/output error\n", first(4), true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the stream -------------------------------------------------------------------------------

TEST(Stream, DeliversTheInputWithTheResetCodeReplaced)
{
    Invocation run;
    run.script = "play per-poll";
    run.input = make_input(441 * 40 + 123, 2);
    const Outcome o = run_tool(run);

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.capture, masked(run.input));
    EXPECT_EQ(o.stat("data_bytes"), run.input.size());
    EXPECT_EQ(o.stat("chunks_code_0"), 40U);
    EXPECT_EQ(o.stat("chunks_code_123"), 1U);
    EXPECT_EQ(o.stat("protocol_errors"), 0U);
    EXPECT_EQ(o.stat("overruns"), 0U);
    EXPECT_EQ(o.stat("sync_exchanges"), 1U);
    EXPECT_EQ(o.stat("resets"), 1U);
    // The queue of ten buffers fills, after which every block waits for room.
    EXPECT_GT(o.stat("waits"), 0U);
}

TEST(Stream, SetupWritesEachSettingAndReadsItBack)
{
    Invocation run;
    run.script = "play instant";
    const Outcome o = run_tool(run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.lines_with({"WR_MODE", "3"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"RD_MODE", "3"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"WR_BITS_PER_WORD", "8"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"RD_BITS_PER_WORD", "8"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"WR_MAX_SPEED_HZ", "1000000"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"RD_MAX_SPEED_HZ", "1000000"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"close"}).size(), 1U);
}

TEST(Stream, EmptyInputStillSynchronisesAndResets)
{
    Invocation run;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.stat("sync_exchanges"), 1U);
    EXPECT_EQ(o.stat("resets"), 1U);
    // The client answers the reset with 0: one wait with one poll.
    EXPECT_EQ(o.stat("status_polls"), 1U);
    EXPECT_EQ(o.stat("data_bytes"), 0U);
    EXPECT_TRUE(o.lines_with({"DATA"}).empty());
}

TEST(Stream, ArgumentsChangeNothing)
{
    Invocation run;
    run.script = "play instant";
    run.input = make_input(1000, 3);
    run.tool_args = {"--help", "-v", "/dev/spidev0.0", ""};
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.capture, masked(run.input));
}

TEST(Stream, PipedInputInSmallPiecesArrivesWhole)
{
    Invocation run;
    run.script = "play instant";
    run.input = make_input(441 * 20 + 7, 4);
    run.stdin_kind = Stdin::pipe;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.capture, masked(run.input));
    EXPECT_EQ(o.stat("chunks_code_0"), 20U);
    EXPECT_EQ(o.stat("chunks_code_7"), 1U);
}

TEST(Stream, NonBlockingInputIsWaitedOnUntilItsEnd)
{
    // A parent sharing the pipe left it O_NONBLOCK, and the writer is slower than the tool:
    // every read between two pieces finds it empty, and the tool must wait, not fail.
    Invocation run;
    run.script = "play instant";
    run.input = make_input(441 * 3 + 100, 14);
    run.stdin_kind = Stdin::trickle;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.capture, masked(run.input));
    EXPECT_EQ(o.stat("chunks_code_0"), 3U);
    EXPECT_EQ(o.stat("chunks_code_100"), 1U);
}

TEST(Stream, NonBlockingInputIsSentWhileTheWriterStillHoldsIt)
{
    // The writer keeps the pipe open after its last piece until the client has played all of
    // it: every block must go out as its bytes come, not when the writer's close wakes the tool.
    Invocation run;
    run.script = "play instant";
    run.input = make_input(441 * 6, 15);
    run.stdin_kind = Stdin::trickle;
    run.trickle_hold_ms = 10000;
    run.trickle_hold_until = run.input.size();
    run.timeout_seconds = 30;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.writer_gave_up) << "the input reached the client only once the writer closed the pipe";
    EXPECT_EQ(o.capture, masked(run.input));
}

// Before its marker a client may answer anything but the marker (a line that floats high, a
// client still booting): every such answer is one more miss, never the marker, never an end.
TEST(Stream, SynchronisesPastAnyAnswerBeforeTheMarker)
{
    for (const char* before : {"0xff", "0x01", "0xba", "0x3b", "0xbf", "0xdd"}) {
        SCOPED_TRACE(before);
        Invocation run;
        run.script = std::string("play instant\nready-from 6 ") + before;
        run.input = make_input(500, 16);
        const Outcome o = run_tool(run);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.stat("sync_exchanges"), 6U);
        EXPECT_EQ(o.stat("ready_at"), 6U);
        EXPECT_EQ(o.capture, masked(run.input));
    }
}

TEST(Stream, RealTimePlaybackNeverRunsDryOrOverflows)
{
    // A slow rate, so that the margins do not depend on the machine: the queue's ten buffers
    // last a second, the tool fills them within milliseconds and then keeps at least eight
    // queued (800 ms of sound) while it waits 20 ms between polls. The client sets the pace.
    Invocation run;
    run.script = "rate 4410";
    run.input = make_input(441 * 14 + 100, 5);
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.capture, masked(run.input));
    EXPECT_EQ(o.stat("underruns"), 0U);
    EXPECT_EQ(o.stat("overruns"), 0U);
    EXPECT_GT(o.stat("waits"), 0U);
}

// --- failures of the stream ---------------------------------------------------------------------

struct StreamFailure {
    const char* name;
    const char* script;
    std::size_t input;
    const char* message;
    int status;
};

void PrintTo(const StreamFailure& c, std::ostream* os)
{
    *os << c.name;
}

class StreamFails : public ::testing::TestWithParam<StreamFailure> {};

TEST_P(StreamFails, ReportsAndExits)
{
    const StreamFailure& c = GetParam();
    Invocation run;
    run.script = c.script;
    run.input = make_input(c.input, 6);
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    // A run that lives through its failure still delivers the whole input.
    if (c.status == 0) {
        EXPECT_EQ(o.capture, masked(run.input));
    }
}

// Transfers of a run: 1 sync, 2 reset, 3 the reset's status poll, then DATA and data pairs.
// Frames: 1 reset, 2 the reset's status poll, then one DATA frame per chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFails,
    ::testing::Values(
        StreamFailure{"NeverReady", "ready never", 441, "Unable to get SPI client into command mode\n", 1},
        StreamFailure{"ResetRejected", "frame 1 marker 0", 441,
                      "SPI client wasn't expecting a command\nUnable to reset the SPI client\n", 1},
        StreamFailure{"ResetTransferFails", "transfer-error 2 EIO", 441,
                      "SPI transfer error: Input/output error\nUnable to reset the SPI client\n", 1},
        StreamFailure{"DataCommandRejected", "frame 3 marker 0x11", 441,
                      "SPI client wasn't expecting a command\nError sending data command\n", 1},
        StreamFailure{"DataCountTooHigh", "frame 4 count 11", 882,
                      "SPI client returned unexpected number of buffers\nError sending data command\n", 1},
        StreamFailure{"DataEchoWrong", "frame 3 echo 0x42", 441,
                      "SPI client returned unexpected transaction id\nError sending data command\n", 1},
        StreamFailure{"DataCommandTransferFails", "transfer-error 4 ETIMEDOUT", 441,
                      "SPI transfer error: Connection timed out\nError sending data command\n", 1},
        StreamFailure{"DataPhaseFails", "transfer-error 5 EIO", 441,
                      "SPI transfer error: Input/output error\nError sending data\n", 1},
        // The stream survives a failed status wait: the run still ends well.
        StreamFailure{"StatusPollRejected", "play instant\nframe 3 count 1\nframe 4 marker 0", 882,
                      "SPI client wasn't expecting a command\nUnable to read client status\n", 0},
        StreamFailure{"StatusPollTransferFails", "frame 1 count 10\nframe 2 count 1\ntransfer-error 5 EIO", 441,
                      "SPI transfer error: Input/output error\nUnable to read client status\n", 0},
        // The first poll, the one after the reset, likewise.
        StreamFailure{"FirstStatusPollTransferFails", "transfer-error 3 EIO", 441,
                      "SPI transfer error: Input/output error\nUnable to read client status\n", 0},
        StreamFailure{"FirstStatusPollRejected", "frame 2 echo 9", 441,
                      "SPI client returned unexpected transaction id\nUnable to read client status\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamFailsOnInput, UnreadableInputFailsTheRun)
{
    Invocation run;
    run.script = "play instant";
    run.launcher_args = {"--stdin", "/"};
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "input read(): Is a directory\n");
    EXPECT_EQ(o.status, 1);
}

TEST(StreamFailsOnInput, ClosedInputFailsTheRunAndNeverReadsTheDevice)
{
    // The device would take descriptor 0; the tool keeps it off, so the read fails as such.
    Invocation run;
    run.script = "play instant";
    run.stdin_kind = Stdin::closed;
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.err, "input read(): Bad file descriptor\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.stat("resets"), 1U);
    EXPECT_EQ(o.stat("data_bytes"), 0U);
}

TEST(StreamFailsLate, NothingIsSentAfterAFailedChunk)
{
    Invocation run;
    run.script = "play instant\nframe 1 count 10\nframe 4 marker 0";
    run.input = make_input(441 * 10, 7);
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 1);
    // Frames 2 and 3 went out with their data; frame 4 was refused and nothing followed it.
    EXPECT_EQ(o.stat("frames"), 4U);
    EXPECT_EQ(o.capture, masked(bytes(run.input.begin(), run.input.begin() + 882)));
}

TEST(StreamFailsLate, NeverReadySynchronisesExactly513Times)
{
    Invocation run;
    run.script = "ready never";
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.stat("sync_exchanges"), 513U);
    EXPECT_EQ(o.stat("frames"), 0U);
}

} // namespace
