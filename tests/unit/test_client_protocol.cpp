// The host's side of the client protocol: synchronisation, checked frames, chunks, status wait.
#include "bench_fixture.hpp"

namespace {

// --- cmd_flush -------------------------------------------------------------------------------

struct FlushCase {
    const char* script;
    std::int32_t result;       // exact result when it succeeds, -1 when it gives up
    std::size_t exchanges;
    std::size_t error_lines;   // "SPI transfer error" lines printed on the way
};

void PrintTo(const FlushCase& c, std::ostream* os)
{
    // One line, for the test's name.
    std::string line = *c.script != '\0' ? c.script : "defaults";
    for (auto& ch : line) {
        ch = ch == '\n' ? ';' : ch;
    }
    *os << line;
}

class Flush : public BenchTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Flush, ExchangesUntilReadyOrGivesUp)
{
    const FlushCase& c = GetParam();
    begin(c.script);
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = cmd_flush(device); });

    if (c.result < 0) {
        EXPECT_LT(result, 0);
    } else {
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(records().size(), c.exchanges);
    EXPECT_EQ(counters().frames, 0U);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = err.find("SPI transfer error: ", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, c.error_lines) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Flush,
    ::testing::Values(FlushCase{"", FLUSH_RETRIES, 1, 0},
                      FlushCase{"ready-from 2", FLUSH_RETRIES - 1, 2, 0},
                      // The 513th exchange is the last one made, and it still counts.
                      FlushCase{"ready-from 513", 0, 513, 0},
                      FlushCase{"ready-from 514", -1, 513, 0},
                      FlushCase{"ready never", -1, 513, 0},
                      // A failed transfer is one more miss, not the end.
                      FlushCase{"transfer-error 1 EIO", FLUSH_RETRIES - 1, 2, 1},
                      FlushCase{"ready never\ntransfer-error 7 EIO", -1, 513, 1}));

// --- send_cmd --------------------------------------------------------------------------------

struct ResponseCase {
    const char* name;
    const char* override_;   // what the first frame answers instead
    std::int32_t result;
    const char* message;
};

void PrintTo(const ResponseCase& c, std::ostream* os)
{
    *os << c.name;
}

class Response : public BenchTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(Response, IsCheckedInOrder)
{
    const ResponseCase& c = GetParam();
    begin(std::string("frame 1 ") + c.override_);
    // A client shows a frame's marker from the exchange after it first showed ready.
    ASSERT_GE(cmd_flush(device), 0);
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = send_cmd(device, CMD_STATUS, 0); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.message);

    // Accepted or not, the frame used up its id: the next one carries 1.
    EXPECT_EQ(transaction_id, 1);
    send_cmd(device, CMD_STATUS, 0);
    const auto frames = records_of(SPISIM_FRAME);
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[1].tx[1], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Response,
    ::testing::Values(
        ResponseCase{"CountZero", "count 0", 0, ""},
        ResponseCase{"CountTen", "count 10", 10, ""},
        ResponseCase{"CountEleven", "count 11", -1, "SPI client returned unexpected number of buffers\n"},
        ResponseCase{"CountHuge", "count 0xff", -1, "SPI client returned unexpected number of buffers\n"},
        ResponseCase{"NoMarker", "marker 0x00", -1, "SPI client wasn't expecting a command\n"},
        ResponseCase{"NoMarkerBadCount", "marker 0xff count 11 echo 9", -1,
                     "SPI client wasn't expecting a command\n"},
        ResponseCase{"BadCountBadEcho", "count 12 echo 9", -1, "SPI client returned unexpected number of buffers\n"},
        ResponseCase{"BadEcho", "echo 1", -1, "SPI client returned unexpected transaction id\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class Frames : public BenchTest {};

TEST_F(Frames, CarryCodeIdAndParameter)
{
    begin("play instant");
    EXPECT_EQ(send_cmd(device, CMD_RESET, 0), 0);
    EXPECT_EQ(send_cmd(device, CMD_STATUS, 0), 10);
    const auto frames = records_of(SPISIM_FRAME);
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0].tx[0], CMD_RESET);
    EXPECT_EQ(frames[0].tx[1], 0);
    EXPECT_EQ(frames[0].tx[2], 0);
    EXPECT_EQ(frames[1].tx[0], CMD_STATUS);
    EXPECT_EQ(frames[1].tx[1], 1);
}

TEST_F(Frames, IdWrapsAfter255AndTheEchoIsAcceptedAcrossTheWrap)
{
    begin("play instant");
    for (int i = 0; i < 258; ++i) {
        ASSERT_GE(send_cmd(device, CMD_STATUS, 0), 0) << "frame " << i + 1;
    }
    const auto frames = records_of(SPISIM_FRAME);
    ASSERT_EQ(frames.size(), 258U);
    EXPECT_EQ(frames[255].tx[1], 255);
    EXPECT_EQ(frames[256].tx[1], 0);
    EXPECT_EQ(frames[257].tx[1], 1);
}

TEST_F(Frames, FailedTransferPrintsOnlyItsOwnLineAndUsesUpTheId)
{
    begin("transfer-error 1 EIO");
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = send_cmd(device, CMD_STATUS, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "SPI transfer error: Input/output error\n");
    EXPECT_EQ(transaction_id, 1);
}

// --- send_chunk ------------------------------------------------------------------------------

class Chunk : public BenchTest {};

TEST_F(Chunk, LengthCodeGivesTheDataPhase)
{
    struct Case {
        std::uint8_t code;
        std::uint32_t len;
    };
    for (const Case c : {Case{0, 441}, Case{1, 1}, Case{185, 185}, Case{255, 255}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        begin("play instant");
        const bytes data = masked(make_input(441, 1, 5));
        EXPECT_EQ(send_chunk(device, data.data(), c.code), 10);
        const auto all = records();
        ASSERT_EQ(all.size(), 2U);
        EXPECT_EQ(all[0].tx[0], CMD_DATA);
        EXPECT_EQ(all[0].tx[2], c.code);
        EXPECT_EQ(all[1].kind, SPISIM_DATA);
        EXPECT_EQ(all[1].len, c.len);
        EXPECT_EQ(received(), bytes(data.begin(), data.begin() + c.len));
        close(device);
        device = -1;
    }
}

TEST_F(Chunk, DataFollowsWhateverCountTheClientAnnounced)
{
    begin("frame 1 count 1");
    const bytes data = masked(make_input(441, 1, 5));
    EXPECT_EQ(send_chunk(device, data.data(), 0), 1);
    EXPECT_EQ(received(), data);
}

TEST_F(Chunk, Failures)
{
    struct Case {
        const char* script;
        const char* message;
        std::size_t transfers;
    };
    // After one synchronisation, from which on the client shows a frame's marker.
    const Case cases[] = {
        {"frame 1 marker 0", "SPI client wasn't expecting a command\nError sending data command\n", 2},
        {"frame 1 count 11", "SPI client returned unexpected number of buffers\nError sending data command\n", 2},
        {"frame 1 echo 3", "SPI client returned unexpected transaction id\nError sending data command\n", 2},
        {"transfer-error 2 EIO", "SPI transfer error: Input/output error\nError sending data command\n", 2},
        {"transfer-error 3 EIO", "SPI transfer error: Input/output error\nError sending data\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        ASSERT_GE(cmd_flush(device), 0);
        const bytes data = masked(make_input(441, 1, 5));
        std::int32_t result = 0;
        const std::string err = stderr_of([&] { result = send_chunk(device, data.data(), 0); });
        EXPECT_LT(result, 0);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(records().size(), c.transfers);
        EXPECT_TRUE(received().empty());
        close(device);
        device = -1;
    }
}

// --- wait4buffers ----------------------------------------------------------------------------

class Wait : public BenchTest {};

TEST_F(Wait, PausesBeforeEveryPollAndReturnsTheFirstCountOtherThanOne)
{
    struct Case {
        const char* script;
        std::int32_t result;
        std::size_t polls;
    };
    for (const Case c : {Case{"status 0", 0, 1}, Case{"status 1 1 3", 3, 3}, Case{"status 1x4 10", 10, 5}}) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        EXPECT_EQ(wait4buffers(device), c.result);
        const auto polls = records_of(SPISIM_FRAME);
        EXPECT_EQ(polls.size(), c.polls);
        EXPECT_EQ(counters().status_polls, c.polls);
        // Each poll follows its own 20 ms pause, the first one too: the wait began with the run
        // (lower bounds only: a slow machine only adds).
        std::uint64_t before = 0;
        for (const auto& poll : polls) {
            EXPECT_GE(poll.time_ns - before, std::uint64_t{POLL_INTERVAL_US} * 1000U) << "poll #" << poll.seq;
            before = poll.time_ns;
        }
        close(device);
        device = -1;
    }
}

TEST_F(Wait, FailedPollEndsTheWait)
{
    struct Case {
        const char* script;
        const char* message;
    };
    for (const Case c : {Case{"status 1\nframe 2 marker 0", "SPI client wasn't expecting a command\nUnable to read client status\n"},
                         Case{"transfer-error 1 EIO", "SPI transfer error: Input/output error\nUnable to read client status\n"}}) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        std::int32_t result = 0;
        const std::string err = stderr_of([&] { result = wait4buffers(device); });
        EXPECT_LT(result, 0);
        EXPECT_EQ(err, c.message);
        close(device);
        device = -1;
    }
}

} // namespace
