// The emulated SPI client: the buffer count it reports, the queue and its playback, and what
// it counts as a protocol error.
#include "bench_host.hpp"
#include "wav.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace {

using Client = Bench;

constexpr std::uint8_t STATUS = 0x80;
constexpr std::uint8_t DATA = 0x81;
constexpr std::uint8_t RESET = 0x90;

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// --- the count ----------------------------------------------------------------------------------

struct CountCase {
    const char* name;
    std::vector<std::uint8_t> queued; // length codes of the chunks already sent
    int count;                        // what the next CMD_DATA frame reports
};

void PrintTo(const CountCase& c, std::ostream* os)
{
    *os << c.name;
}

class Counts : public Bench, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counts, AreTheWholeFreeBuffersButNeverLessThanOne)
{
    // Per poll, and no poll here: nothing plays, so the queue holds exactly what was sent.
    begin("play per-poll");
    for (const std::uint8_t code : GetParam().queued) {
        chunk(code);
    }
    EXPECT_EQ(frame(DATA, 1)[1], GetParam().count);
}

const std::vector<std::uint8_t> NINE(9, 0);

INSTANTIATE_TEST_SUITE_P(
    Fill, Counts,
    ::testing::Values(CountCase{"Empty", {}, 10},
                      CountCase{"ShortChunk", {100}, 9},
                      CountCase{"OneBuffer", {0}, 9},
                      CountCase{"EightBuffers", {0, 0, 0, 0, 0, 0, 0, 0}, 2},
                      // 881 bytes free: one whole buffer.
                      CountCase{"EightBuffersAndAByte", {0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
                      CountCase{"NineBuffers", NINE, 1},
                      // 440 bytes free, not one whole buffer: still 1, never 0.
                      CountCase{"NineBuffersAndAByte", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
                      CountCase{"Full", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Client, ResetAnswersZeroAndDropsTheQueue)
{
    begin("play per-poll");
    for (int i = 0; i < 5; ++i) {
        chunk(0);
    }
    EXPECT_EQ(frame(RESET)[1], 0);
    // The dropped bytes never play; an empty queue has every buffer free.
    EXPECT_EQ(frame(STATUS)[1], 10);
    close(fd);
    fd = -1;
    EXPECT_EQ(counters().played_bytes, 0U);
    EXPECT_EQ(counters().resets, 1U);
    EXPECT_EQ(counters().data_bytes, 5U * 441U);
}

TEST_F(Client, PerPollEachStatusFramePlaysOneBuffer)
{
    begin("play per-poll");
    for (int i = 0; i < 10; ++i) {
        chunk(0);
    }
    EXPECT_EQ(frame(STATUS)[1], 1);
    EXPECT_EQ(frame(STATUS)[1], 2);
    EXPECT_EQ(frame(STATUS)[1], 3);
    EXPECT_EQ(counters().played_bytes, 3U * 441U);
    EXPECT_EQ(counters().waits, 1U);
    // The close plays the rest at once.
    close(fd);
    fd = -1;
    EXPECT_EQ(counters().played_bytes, 10U * 441U);
    EXPECT_EQ(counters().underruns, 0U);
}

TEST_F(Client, InstantPlaysEverythingAtOnce)
{
    begin("play instant");
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(chunk(0), 10);
    }
    EXPECT_EQ(counters().played_bytes, 25U * 441U);
    EXPECT_EQ(counters().overruns, 0U);
}

TEST_F(Client, ScriptedStatusCountsComeFirstThenBusyThenTheModel)
{
    struct Case {
        const char* script;
        std::vector<int> polls;
    };
    const Case cases[] = {
        {"play instant\nstatus 3 1x2", {3, 1, 1, 10, 10}},
        {"play instant\nbusy", {1, 1, 1, 1}},
        {"play instant\nstatus 0\nbusy", {0, 1, 1}},
        // A frame rule outranks the status counts for its own frame.
        {"play instant\nstatus 5x3\nframe 2 count 7", {5, 7, 5, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        std::vector<int> got;
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            got.push_back(frame(STATUS)[1]);
        }
        EXPECT_EQ(got, c.polls);
    }
}

// --- a host that follows the protocol never overflows the queue --------------------------------

struct HostRun {
    std::uint64_t sent = 0;
    bytes data;
    std::uint64_t waits = 0; // the times the host waited for the count to change
};

// Streams blocks as the protocol has it: a full block as code 0, a shorter one as a 255-byte
// piece and the rest, and after a chunk whose count was 1, polls until the count is not 1.
// With obey false it ignores the counts.
HostRun stream(Bench& b, std::size_t blocks, bool obey, int max_pause_us, std::uint32_t seed)
{
    std::mt19937 random(seed);
    HostRun run;
    const auto pause = [&] {
        if (max_pause_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<unsigned>(max_pause_us)));
        }
    };
    const auto wait = [&] {
        ++run.waits;
        do {
            pause();
        } while (b.frame(STATUS)[1] == 1);
    };
    if (b.frame(RESET)[1] == 0 && obey) {
        wait();
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t n = random() % 3 == 0 ? 1 + random() % 440 : 441;
        const std::vector<std::uint32_t> pieces =
            n == 441 ? std::vector<std::uint32_t>{441}
                     : n > 255 ? std::vector<std::uint32_t>{255, n - 255} : std::vector<std::uint32_t>{n};
        for (const std::uint32_t len : pieces) {
            bytes piece(len);
            for (auto& v : piece) {
                v = static_cast<std::uint8_t>(random() % 0x90);
            }
            const std::uint8_t code = len == 441 ? 0 : static_cast<std::uint8_t>(len);
            const int count = b.frame(DATA, code)[1];
            EXPECT_EQ(b.transfer(piece.data(), nullptr, len), static_cast<int>(len));
            run.data.insert(run.data.end(), piece.begin(), piece.end());
            run.sent += len;
            if (count == 1 && obey) {
                wait();
            }
        }
    }
    return run;
}

TEST_F(Client, AHostThatFollowsTheCountNeverOverflows)
{
    struct Case {
        const char* script;
        int max_pause_us;
    };
    // Real time at ten times the usual rate, so that the queue drains within the test's pauses.
    // Whether the host ever finds the queue full then depends on the machine's speed, so only
    // per-poll, which has no clock, must make it wait for more than the reset.
    for (const Case c : {Case{"play per-poll", 0}, Case{"rate 441000", 400}}) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        const HostRun run = stream(*this, 300, true, c.max_pause_us, 7);
        EXPECT_EQ(counters().overruns, 0U);
        EXPECT_EQ(received(), run.data);
        close(fd);
        fd = -1;
        EXPECT_EQ(counters().played_bytes, run.sent);
        EXPECT_EQ(counters().protocol_errors, 0U);
        EXPECT_EQ(counters().waits, run.waits);
        if (c.max_pause_us == 0) {
            EXPECT_GT(run.waits, 1U);
        }
    }
}

TEST_F(Client, AHostThatIgnoresTheCountOverflows)
{
    begin("play per-poll");
    for (int i = 0; i < 12; ++i) {
        chunk(0);
    }
    // Every byte is received, but only what fitted plays.
    EXPECT_EQ(counters().overruns, 2U);
    EXPECT_EQ(counters().data_bytes, 12U * 441U);
    EXPECT_EQ(received().size(), 12U * 441U);
    close(fd);
    fd = -1;
    EXPECT_EQ(counters().played_bytes, 10U * 441U);
}

TEST_F(Client, PlaysByItsOwnClockBetweenTransfers)
{
    // One block at 4410 bytes/s lasts 100 ms, and no transfer comes after it: the count read at
    // any moment is what the rate has played since the block came, bracketed by the times
    // around the reading, however late the reading comes.
    begin("rate 4410");
    using clock = std::chrono::steady_clock;
    const auto sent_from = clock::now();
    chunk(0);
    const auto sent_by = clock::now();
    const auto due = [](clock::duration d) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        return std::clamp<std::int64_t>(us < 0 ? 0 : us * 4410 / 1000000, 0, 441);
    };
    std::uint64_t played = 0;
    for (int i = 0; i < 400 && played < 441; ++i) {
        const auto from = clock::now();
        played = counters().played_bytes;
        spisim_device d{};
        spisim_get_device(&d);
        const auto by = clock::now();
        EXPECT_GE(static_cast<std::int64_t>(played), due(from - sent_by));
        EXPECT_LE(static_cast<std::int64_t>(played), due(by - sent_from));
        EXPECT_LE(d.queued_bytes + played, 441U); // read after the count: no more queued than left
        pause_ms(5);
    }
    EXPECT_EQ(played, 441U);
}

// --- underruns ----------------------------------------------------------------------------------

TEST_F(Client, EachDryGapIsOneUnderrun)
{
    // 441 bytes last 1 ms at this rate; the pauses are far longer. A dry queue is a gap only
    // once data comes after it: until then it may be the stream's end.
    begin("rate 441000");
    chunk(0);
    pause_ms(5);
    frame(STATUS);
    frame(STATUS);
    EXPECT_EQ(counters().underruns, 0U);
    chunk(0);
    EXPECT_EQ(counters().underruns, 1U);
    pause_ms(5);
    frame(STATUS);
    EXPECT_EQ(counters().underruns, 1U);
    chunk(0);
    EXPECT_EQ(counters().underruns, 2U);

    begin("play per-poll");
    chunk(0);
    frame(STATUS); // plays the one buffer: empty, not yet dry
    frame(STATUS); // dry
    frame(STATUS);
    EXPECT_EQ(counters().underruns, 0U);
    chunk(0);
    EXPECT_EQ(counters().underruns, 1U);
}

TEST_F(Client, NoUnderrunBeforeTheStreamOrAfterItsEnd)
{
    // A chunk lasts a second at this rate, so the reset comes long before it could run dry
    // however slow the machine; the pauses (at least 10 ms, 4 bytes' worth) would run an
    // empty queue dry if the stream were going.
    begin("rate 441");
    // Before any data nothing plays, so nothing runs dry.
    frame(RESET);
    pause_ms(10);
    frame(STATUS);
    // A reset ends the stream.
    chunk(0);
    frame(RESET);
    pause_ms(10);
    frame(STATUS);
    EXPECT_EQ(counters().underruns, 0U);

    // The close plays out the queue at once, however slow the rate.
    begin("rate 1");
    for (int i = 0; i < 10; ++i) {
        chunk(0);
    }
    close(fd);
    fd = -1;
    EXPECT_EQ(counters().played_bytes, 4410U);
    EXPECT_EQ(counters().underruns, 0U);
}

// --- protocol errors ----------------------------------------------------------------------------

struct ProtocolCase {
    const char* name;
    const char* script;
    std::vector<bytes> transfers; // sent in turn
    spisim_kind last;             // what the last one was taken for
    std::size_t received;         // data bytes received
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProtocolErrors : public Bench, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolErrors, AreCountedAndTheClientCarriesOn)
{
    const ProtocolCase& c = GetParam();
    begin(c.script);
    std::uint8_t rx[512] = {};
    for (const bytes& tx : c.transfers) {
        EXPECT_EQ(transfer(tx.data(), rx, static_cast<std::uint32_t>(tx.size())), static_cast<int>(tx.size()));
    }
    EXPECT_EQ(counters().protocol_errors, 1U);
    EXPECT_EQ(records().back().kind, c.last);
    EXPECT_EQ(received().size(), c.received);
    // The client still answers a synchronisation and a frame as ever.
    const std::uint8_t probe = 0;
    EXPECT_EQ(transfer(&probe, rx, 1), 1);
    EXPECT_EQ(rx[0], 0xBB);
    EXPECT_EQ(frame(STATUS)[0], 0xBB);
    EXPECT_EQ(counters().protocol_errors, 1U);
}

const bytes DATA_FRAME = {DATA, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolErrors,
    ::testing::Values(
        ProtocolCase{"DataPhaseOfTheWrongLength", "", {DATA_FRAME, bytes(440, 1)}, SPISIM_OTHER, 0},
        ProtocolCase{"FrameInsteadOfData", "", {DATA_FRAME, {STATUS, 1, 0}}, SPISIM_OTHER, 0},
        ProtocolCase{"ResetCodeInData", "", {{DATA, 0, 3}, {1, RESET, 2}}, SPISIM_DATA, 3},
        ProtocolCase{"UnknownCode", "", {{0x42, 0, 0}}, SPISIM_OTHER, 0},
        ProtocolCase{"TwoBytes", "", {{0, 0}}, SPISIM_OTHER, 0},
        ProtocolCase{"DataWithoutCommand", "", {bytes(441, 1)}, SPISIM_OTHER, 0},
        // A host that checks the answer sends no data after one it must reject.
        // The client shows a frame's marker once it has shown ready: after a synchronisation.
        ProtocolCase{"DataAfterARejectedAnswer", "frame 1 marker 0", {{0}, DATA_FRAME, bytes(441, 1)}, SPISIM_OTHER, 0},
        ProtocolCase{"DataAfterACountTooHigh", "frame 1 count 11", {DATA_FRAME, bytes(441, 1)}, SPISIM_OTHER, 0},
        ProtocolCase{"EmptyTransfer", "", {{}}, SPISIM_OTHER, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Client, AnUnknownCodeGetsACountNoHostAccepts)
{
    begin("");
    const std::uint8_t tx[3] = {0x42, 7, 0};
    std::uint8_t rx[3] = {};
    EXPECT_EQ(transfer(tx, rx, 3), 3);
    // The marker went out before the code arrived; the count then refuses the frame.
    EXPECT_EQ(rx[0], 0xBB);
    EXPECT_GT(rx[1], 10);
}

// --- what the counters see ----------------------------------------------------------------------

TEST_F(Client, BlocksJoinA255PieceWithTheShortRestAfterIt)
{
    begin("play instant");
    for (const std::uint8_t code : {0, 255, 45, 0, 255, 185, 200, 255}) {
        chunk(code);
    }
    // 0 | 255+45 | 0 | 255+185 | 200 | 255
    EXPECT_EQ(counters().blocks, 6U);
    EXPECT_EQ(counters().chunks_by_code[0], 2U);
    EXPECT_EQ(counters().chunks_by_code[255], 3U);
    const auto data = records();
    std::uint64_t offset = 0;
    for (const auto& r : data) {
        if (r.kind == SPISIM_DATA) {
            EXPECT_EQ(r.data_offset, offset);
            offset += r.len;
        }
    }
    EXPECT_EQ(offset, counters().data_bytes);
}

// --- the capture's header -----------------------------------------------------------------------

TEST(Wav, HeaderDescribesEightBitMonoAtTheRate)
{
    std::uint8_t h[spisim::WAV_HEADER_BYTES];
    spisim::wav_header(h, 44100, 1000);
    const std::uint8_t expected[spisim::WAV_HEADER_BYTES] = {
        'R', 'I', 'F', 'F', 0x0c, 0x04, 0, 0,                             // RIFF, 36 + 1000
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,              // format chunk of 16 bytes
        1, 0, 1, 0,                                                       // PCM, mono
        0x44, 0xac, 0, 0, 0x44, 0xac, 0, 0,                               // 44100 samples and bytes per second
        1, 0, 8, 0,                                                       // 1 byte per frame, 8 bits
        'd', 'a', 't', 'a', 0xe8, 0x03, 0, 0};                            // 1000 bytes of data
    EXPECT_EQ(bytes(h, h + sizeof h), bytes(expected, expected + sizeof expected));

    // Beyond what 32 bits hold, the sizes stay the largest valid ones.
    spisim::wav_header(h, 8000, 5000000000ULL);
    EXPECT_EQ(bytes(h + 4, h + 8), (bytes{0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(bytes(h + 40, h + 44), (bytes{0xdb, 0xff, 0xff, 0xff}));
}

} // namespace
