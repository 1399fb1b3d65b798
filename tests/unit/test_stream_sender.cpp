// send_file and read_n: start-up, blocks, chunks, the reserved byte and pacing.
#include "bench_fixture.hpp"
#include "input_fault.hpp"
#include "stream_sender.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// The client answers the reset with a full queue count, so no start-up wait slows the test.
constexpr const char* NO_RESET_WAIT = "play instant\nframe 1 count 10\n";

class Sender : public BenchTest {
protected:
    void TearDown() override
    {
        g_input_fault = input_fault{};
        if (input >= 0) {
            close(input);
        }
        BenchTest::TearDown();
    }

    // Streams data through send_file and keeps its result and standard error.
    void stream(const bytes& data, const std::string& script = NO_RESET_WAIT)
    {
        begin(script);
        input = input_file(data);
        err = stderr_of([&] { result = send_file(device, input); });
    }

    int input = -1;
    std::int32_t result = 0;
    std::string err;
};

struct SplitCase {
    std::size_t size;
    std::vector<int> codes;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class Split : public Sender, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Split, BlocksBecomeChunksByLengthCode)
{
    const SplitCase& c = GetParam();
    const bytes data = make_input(c.size, 1, 5);
    stream(data);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(data_codes(), c.codes);
    EXPECT_EQ(received(), masked(data));
    EXPECT_EQ(counters().protocol_errors, 0U);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Split,
                         ::testing::Values(SplitCase{0, {}}, SplitCase{1, {1}}, SplitCase{255, {255}},
                                           SplitCase{256, {255, 1}}, SplitCase{440, {255, 185}},
                                           SplitCase{441, {0}}, SplitCase{882, {0, 0}},
                                           SplitCase{441 + 300, {0, 255, 45}},
                                           SplitCase{3 * 441 + 1, {0, 0, 0, 1}}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(Sender, EveryBlockLengthIsMaskedExactlyWithinItsBytes)
{
    // Every length from 1 to a full block, with the reset code at every lane position.
    for (std::size_t n = 1; n <= BLOCK_SIZE; ++n) {
        SCOPED_TRACE(n);
        const bytes data = make_input(n, static_cast<std::uint32_t>(n), 5);
        stream(data);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(received(), masked(data));
        close(input);
        input = -1;
        close(device);
        device = -1;
    }
}

TEST_F(Sender, OnlyTheResetCodeChanges)
{
    bytes data(512);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    stream(data);
    const bytes got = received();
    ASSERT_EQ(got.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // 0x90 arrives as 0x91, and a real 0x91 is sent unchanged.
        EXPECT_EQ(got[i], data[i] == CMD_RESET ? 0x91 : data[i]) << i;
    }
}

TEST_F(Sender, ShortBlockAfterAFullOneSendsOnlyItsOwnBytes)
{
    bytes data(441 + 10, 0x11);
    std::fill(data.begin() + 441, data.end(), 0x22);
    stream(data);
    EXPECT_EQ(data_codes(), (std::vector<int>{0, 10}));
    EXPECT_EQ(received(), data);
}

TEST_F(Sender, StartUpSynchronisesResetsAndWaitsOnlyWhenTheResetSaysZero)
{
    struct Case {
        const char* script;
        std::size_t polls;
    };
    for (const Case c : {Case{"play instant", 1}, Case{NO_RESET_WAIT, 0}}) {
        SCOPED_TRACE(c.script);
        stream({}, c.script);
        EXPECT_EQ(result, 0);
        const auto all = records();
        ASSERT_EQ(all.size(), 2 + c.polls);
        EXPECT_EQ(all[0].kind, SPISIM_SYNC);
        EXPECT_EQ(all[1].kind, SPISIM_FRAME);
        EXPECT_EQ(all[1].tx[0], CMD_RESET);
        EXPECT_EQ(all[1].tx[1], 0);
        EXPECT_EQ(counters().status_polls, c.polls);
        EXPECT_TRUE(data_codes().empty());
        close(input);
        input = -1;
        close(device);
        device = -1;
    }
}

TEST_F(Sender, IdsRunOnByOneAcrossTheStream)
{
    stream(make_input(441 * 300, 1, 5));
    EXPECT_EQ(result, 0);
    const auto frames = records_of(SPISIM_FRAME);
    ASSERT_EQ(frames.size(), 301U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].tx[1], static_cast<std::uint8_t>(i)) << i;
    }
}

TEST_F(Sender, WaitsAfterEachChunkThatReportsOne)
{
    // Frames: 1 reset, 2 the first chunk (255 bytes), then the wait's poll, then the second chunk.
    stream(make_input(300, 1, 5), std::string(NO_RESET_WAIT) + "frame 2 count 1\nstatus 4\n");
    EXPECT_EQ(result, 0);
    std::vector<std::uint8_t> order;
    for (const auto& r : records()) {
        order.push_back(r.kind == SPISIM_FRAME ? r.tx[0] : static_cast<std::uint8_t>(r.kind));
    }
    const std::vector<std::uint8_t> expected = {SPISIM_SYNC, CMD_RESET, CMD_DATA, SPISIM_DATA,
                                                CMD_STATUS,  CMD_DATA,  SPISIM_DATA};
    ASSERT_EQ(order, expected);
    // The client said it is full: it gets a whole poll interval to play before the poll.
    const auto all = records();
    EXPECT_GE(all[4].time_ns - all[3].time_ns, std::uint64_t{POLL_INTERVAL_US} * 1000U);
}

TEST_F(Sender, FailedFirstChunkOfAPairStopsTheStream)
{
    stream(make_input(300 + 441, 1, 5), std::string(NO_RESET_WAIT) + "frame 2 marker 0\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "SPI client wasn't expecting a command\nError sending data command\n");
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(data_codes(), std::vector<int>{0});
}

TEST_F(Sender, FailedDataPhaseStopsTheStream)
{
    // Transfers: 1 sync, 2 reset, 3 first DATA, 4 its data phase.
    stream(make_input(441 * 3, 1, 5), std::string(NO_RESET_WAIT) + "transfer-error 4 EIO\n");
    EXPECT_LT(result, 0);
    EXPECT_EQ(err, "SPI transfer error: Input/output error\nError sending data\n");
    EXPECT_EQ(data_codes(), std::vector<int>{0});
    EXPECT_TRUE(received().empty());
}

TEST_F(Sender, FailedStatusWaitDoesNotStopTheStream)
{
    // Frame 2 (the first chunk) asks for a wait; the wait's poll, frame 3, is rejected.
    const bytes data = make_input(441 * 2, 1, 5);
    stream(data, std::string(NO_RESET_WAIT) + "frame 2 count 1\nframe 3 marker 0\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "SPI client wasn't expecting a command\nUnable to read client status\n");
    EXPECT_EQ(received(), masked(data));
}

TEST_F(Sender, StartUpFailuresEndBeforeAnyInputIsRead)
{
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"ready never", "Unable to get SPI client into command mode\n"},
        {"frame 1 marker 0", "SPI client wasn't expecting a command\nUnable to reset the SPI client\n"},
        {"transfer-error 2 EIO", "SPI transfer error: Input/output error\nUnable to reset the SPI client\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        input = input_file(make_input(100, 1, 5));
        g_input_fault.fd = input;
        err = stderr_of([&] { result = send_file(device, input); });
        EXPECT_LT(result, 0);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(g_input_fault.reads, 0U);
        g_input_fault = input_fault{};
        close(input);
        input = -1;
        close(device);
        device = -1;
    }
}

TEST_F(Sender, ShortReadsAreJoinedIntoFullBlocks)
{
    const bytes data = make_input(441 * 3 + 7, 1, 5);
    begin(NO_RESET_WAIT);
    input = input_file(data);
    g_input_fault.fd = input;
    g_input_fault.max_read = 100;
    result = send_file(device, input);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(data_codes(), (std::vector<int>{0, 0, 0, 7}));
    EXPECT_EQ(received(), masked(data));
}

TEST_F(Sender, ReadFailureDropsTheIncompleteBlockAndFailsTheStream)
{
    const bytes data = make_input(441 * 3, 1, 5);
    begin(NO_RESET_WAIT);
    input = input_file(data);
    g_input_fault = input_fault{input, 200, 441 + 200, EIO};
    err = stderr_of([&] { result = send_file(device, input); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "input read(): Input/output error\n");
    // The first block went out; the 200 bytes gathered of the second did not.
    EXPECT_EQ(data_codes(), std::vector<int>{0});
    EXPECT_EQ(received(), masked(bytes(data.begin(), data.begin() + 441)));
}

TEST_F(Sender, InterruptedReadIsAFailureAndIsNotRepeated)
{
    const bytes data = make_input(441 * 3, 1, 5);
    begin(NO_RESET_WAIT);
    input = input_file(data);
    // One read fails, the second block's: a read made again would find the rest.
    g_input_fault = input_fault{input, 0, 441, EINTR, 1};
    err = stderr_of([&] { result = send_file(device, input); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "input read(): Interrupted system call\n");
    // The first block's read, then the one that was interrupted: no third.
    EXPECT_EQ(g_input_fault.reads, 2U);
    EXPECT_EQ(data_codes(), std::vector<int>{0});
}

TEST(ReadN, NonBlockingInputSleepsUntilItHasData)
{
    // A writer slower than the reader, on a pipe whose reading end is non-blocking: each empty
    // read is followed by a wait, so the reads stay about two a piece, where a loop that
    // retried at once would make thousands in the pauses.
    constexpr std::size_t PIECES = 10;
    constexpr std::size_t PIECE = 50;
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const bytes data = make_input(PIECES * PIECE, 1, 5);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (std::size_t i = 0; i < PIECES; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (write(fds[1], data.data() + i * PIECE, PIECE) != static_cast<ssize_t>(PIECE)) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    g_input_fault = input_fault{};
    g_input_fault.fd = fds[0];
    bytes got(data.size() + 1);
    const std::int32_t n = read_n(fds[0], got.data(), static_cast<std::int32_t>(got.size()));
    int status = -1;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
    const std::size_t reads = g_input_fault.reads;
    g_input_fault = input_fault{};
    close(fds[0]);
    ASSERT_EQ(n, static_cast<std::int32_t>(data.size()));
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_LE(reads, 2 * PIECES + 2);
}

TEST(ReadN, ZeroSizeReadsNothing)
{
    g_input_fault = input_fault{};
    const int fd = input_file(make_input(10, 1, 5));
    g_input_fault.fd = fd;
    std::uint8_t buffer[1] = {};
    EXPECT_EQ(read_n(fd, buffer, 0), 0);
    EXPECT_EQ(g_input_fault.reads, 0U);
    g_input_fault = input_fault{};
    close(fd);
}

} // namespace
