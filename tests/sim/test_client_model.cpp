// The client model on its own, as a kernel module or the bench drives it: full duplex, byte by
// byte, each answer byte a function of what arrived before it.
#include "client_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct Model {
    Model()
    {
        cm_init(m.get(), CM_PLAY_INSTANT, 44100, nullptr);
    }

    explicit Model(std::uint8_t play, std::uint64_t rate = 44100)
    {
        cm_init(m.get(), play, rate, nullptr);
    }

    // One exchange, clocked in pieces of at most step bytes; the client's answer.
    bytes exchange(const bytes& tx, std::size_t step = SIZE_MAX, std::uint64_t now_ns = 0)
    {
        bytes rx(tx.size(), 0xEE);
        cm_cs_assert(m.get(), now_ns);
        for (std::size_t at = 0; at < tx.size(); at += step) {
            const std::size_t n = tx.size() - at < step ? tx.size() - at : step;
            cm_clock(m.get(), tx.data() + at, rx.data() + at, static_cast<std::uint32_t>(n), now_ns);
        }
        last = *cm_cs_release(m.get(), now_ns);
        const std::uint8_t* run = nullptr;
        while (cm_take(m.get(), &run) > 0) {
        }
        return rx;
    }

    std::unique_ptr<client_model> m = std::make_unique<client_model>();
    cm_result last{};
};

// A run a host makes: synchronisation, reset, status poll, a chunk and its data.
const std::vector<bytes> RUN = {{0x00}, {0x90, 0, 0}, {0x80, 1, 0}, {0x81, 2, 3}, {7, 8, 9}, {0x80, 3, 0}};

TEST(ClientModel, AnswersTheSameHoweverTheBytesAreCut)
{
    Model whole;
    Model by_byte;
    for (const bytes& tx : RUN) {
        EXPECT_EQ(whole.exchange(tx), by_byte.exchange(tx, 1));
        EXPECT_EQ(whole.last.kind, by_byte.last.kind);
    }
    EXPECT_EQ(std::memcmp(&whole.m->counters, &by_byte.m->counters, sizeof(cm_counters)), 0);
    EXPECT_EQ(whole.m->counters.data_bytes, 3U);
    EXPECT_EQ(whole.m->counters.protocol_errors, 0U);
}

TEST(ClientModel, NoAnswerByteDependsOnTheByteBesideItOrLater)
{
    // Every exchange of the run, with each byte from position k on replaced: the answer up to
    // and including position k stays what it was.
    for (std::size_t e = 0; e < RUN.size(); ++e) {
        for (std::size_t k = 0; k < RUN[e].size(); ++k) {
            for (const std::uint8_t other : {0x00, 0x55, 0x81, 0xFF}) {
                Model a;
                Model b;
                for (std::size_t i = 0; i < e; ++i) {
                    a.exchange(RUN[i]);
                    b.exchange(RUN[i]);
                }
                bytes changed = RUN[e];
                for (std::size_t i = k; i < changed.size(); ++i) {
                    changed[i] = other;
                }
                const bytes ra = a.exchange(RUN[e]);
                const bytes rb = b.exchange(changed);
                EXPECT_EQ(bytes(ra.begin(), ra.begin() + static_cast<long>(k) + 1),
                          bytes(rb.begin(), rb.begin() + static_cast<long>(k) + 1))
                    << "exchange " << e << ", position " << k << ", byte " << int{other};
            }
        }
    }
}

TEST(ClientModel, TheReleaseSaysWhatTheExchangeWas)
{
    Model c;
    EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
    EXPECT_EQ(c.last.kind, CM_SYNC);
    EXPECT_EQ(c.exchange({0x81, 5, 0}), (bytes{0xBB, 10, 5}));
    EXPECT_EQ(c.last.kind, CM_FRAME);
    EXPECT_EQ(c.last.expect, 441U);
    EXPECT_EQ(c.exchange(bytes(441, 1)), bytes(441, 0));
    EXPECT_EQ(c.last.kind, CM_DATA);
    EXPECT_EQ(c.last.data_len, 441U);
    // A frame that runs on past its three bytes announces nothing.
    bytes long_frame = {0x81, 6, 3, 1, 2, 3};
    c.exchange(long_frame);
    EXPECT_EQ(c.last.kind, CM_OTHER);
    EXPECT_STREQ(c.last.error, "frame-runs-on");
    EXPECT_EQ(c.m->expect, 0U);
    EXPECT_EQ(c.m->counters.protocol_errors, 1U);
}

TEST(ClientModel, FaultRulesArePlainDataTheCallerSets)
{
    Model c;
    c.m->faults.ready_from = 3;
    c.m->faults.busy = 1;
    c.m->faults.frame_rules = 1;
    c.m->faults.frame[0] = cm_frame_rule{2, CM_SET_ECHO, 0, 0, 0x77};
    EXPECT_EQ(c.exchange({0x00}), (bytes{0x00}));
    EXPECT_EQ(c.exchange({0x00}), (bytes{0x00}));
    EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
    EXPECT_EQ(c.m->counters.ready_at, 3U);
    EXPECT_EQ(c.exchange({0x80, 0, 0}), (bytes{0xBB, 1, 0}));
    EXPECT_EQ(c.exchange({0x80, 1, 0}), (bytes{0xBB, 1, 0x77}));
    EXPECT_FALSE(c.last.accepted);
    // Two not-ready exchanges, and two frames whose answers the rules shaped.
    EXPECT_EQ(c.m->counters.faults_injected, 4U);
}

// A faulty wire between the client and the host: the host reads what the line gives, and
// refuses or accepts the answers by that, not by what the client meant to send.
TEST(ClientModel, WiringFaultsChangeWhatTheHostReads)
{
    {
        SCOPED_TRACE("MISO held low");
        Model c;
        c.m->faults.miso = CM_MISO_FIXED;
        c.m->faults.miso_value = 0x00;
        EXPECT_EQ(c.exchange({0x00}), (bytes{0x00}));
        EXPECT_FALSE(c.last.accepted);
        EXPECT_EQ(c.m->counters.ready_at, 0U);
        EXPECT_EQ(c.exchange({0x90, 0, 0}), (bytes{0x00, 0x00, 0x00}));
        EXPECT_FALSE(c.last.accepted);
        EXPECT_EQ(c.m->counters.faults_injected, 2U);
    }
    {
        SCOPED_TRACE("the other clock edge");
        Model c;
        c.m->faults.miso = CM_MISO_SHIFTED;
        // The marker a bit late behind a line that idles high, every time.
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xDD}));
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xDD}));
        EXPECT_EQ(c.m->counters.ready_at, 0U);
        // It hears the frame a bit late too: no command code, so no frame.
        c.exchange({0x90, 0, 0});
        EXPECT_EQ(c.last.kind, CM_OTHER);
    }
    {
        SCOPED_TRACE("loopback");
        Model c;
        c.m->faults.miso = CM_MISO_LOOPBACK;
        bytes pattern(256);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<std::uint8_t>(i);
        }
        EXPECT_EQ(c.exchange(pattern, 7), pattern);
        EXPECT_EQ(c.exchange({0x00}), (bytes{0x00}));
        EXPECT_EQ(c.last.kind, CM_OTHER);
        EXPECT_EQ(c.last.error, nullptr);
        // Nobody listens: no exchange of the protocol, no protocol error.
        EXPECT_EQ(c.m->counters.sync_exchanges, 0U);
        EXPECT_EQ(c.m->counters.protocol_errors, 0U);
        EXPECT_EQ(c.m->counters.faults_injected, 2U);
    }
    {
        SCOPED_TRACE("noise");
        Model a;
        Model b;
        a.m->faults.miso = b.m->faults.miso = CM_MISO_NOISE;
        a.m->faults.noise_seed = b.m->faults.noise_seed = 7;
        bytes seen;
        for (int i = 0; i < 64; ++i) {
            const bytes rx = a.exchange({0x00});
            EXPECT_NE(rx[0], 0xBB);
            EXPECT_EQ(b.exchange({0x00}), rx);
            seen.push_back(rx[0]);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 8);
    }
}

// A client that plays in real time at 1000 bytes a second and was given data, 100 bytes in one
// data phase, at time 0.
std::unique_ptr<client_model> playing_at_1000(const bytes& data)
{
    auto m = std::make_unique<client_model>();
    cm_init(m.get(), CM_PLAY_REALTIME, 1000, nullptr);
    const bytes frame = {0x81, 0, 100};
    bytes rx(data.size());
    cm_cs_assert(m.get(), 0);
    cm_clock(m.get(), frame.data(), rx.data(), 3, 0);
    cm_cs_release(m.get(), 0);
    cm_cs_assert(m.get(), 0);
    cm_clock(m.get(), data.data(), rx.data(), static_cast<std::uint32_t>(data.size()), 0);
    cm_cs_release(m.get(), 0);
    return m;
}

TEST(ClientModel, PlaysAtItsRateAgainstTheCallersClock)
{
    const auto m = playing_at_1000(bytes(100, 0x42));
    // 1000 bytes a second: 50 bytes after 50 ms, then dry at 100 ms.
    EXPECT_EQ(cm_advance(m.get(), 50000000).played, 50U);
    const cm_progress p = cm_advance(m.get(), 200000000);
    EXPECT_EQ(p.played, 50U);
    EXPECT_EQ(p.dry, 1);
    EXPECT_EQ(p.dry_at_ns, 100000000U);
    std::size_t taken = 0;
    const std::uint8_t* run = nullptr;
    for (std::uint32_t n = 0; (n = cm_take(m.get(), &run)) > 0;) {
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(run[i], 0x42);
        }
        taken += n;
    }
    EXPECT_EQ(taken, 100U);
    // Dry, and no data after: the stream's end so far, no gap in it.
    EXPECT_EQ(m->counters.underruns, 0U);
}

// Played bytes are let go of only as the taker says it has written them: a taker that dies with a
// piece in hand (a process killed while it writes the capture) leaves the same bytes, in the same
// order, to the next one, and the bytes that follow come after them.
TEST(ClientModel, APlayedPieceStaysUntilItIsHandedOn)
{
    bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    const auto m = playing_at_1000(data);
    ASSERT_EQ(cm_advance(m.get(), 50000000).played, 50U);
    const std::uint8_t* run = nullptr;
    ASSERT_EQ(cm_peek(m.get(), &run), 50U);
    // The taker died: nothing was handed on, and the next taker finds the same piece.
    const std::uint8_t* again = nullptr;
    ASSERT_EQ(cm_peek(m.get(), &again), 50U);
    EXPECT_EQ(again, run);
    cm_handed_on(m.get(), 20);
    ASSERT_EQ(cm_peek(m.get(), &run), 30U);
    EXPECT_EQ(run[0], 20);
    cm_handed_on(m.get(), 30);
    ASSERT_EQ(cm_advance(m.get(), 100000000).played, 50U);
    ASSERT_EQ(cm_take(m.get(), &run), 50U);
    EXPECT_EQ(run[0], 50);
    EXPECT_EQ(cm_peek(m.get(), &run), 0U);
}

// The reset code in a data phase, wherever it sits: the model scans a word at a time and then
// byte by byte, so each length and place goes through a different part of the scan. The other
// bytes are 0x91, one bit away from the code.
struct ResetCodeCase {
    std::uint8_t code;      // the length code the data phase was announced with
    std::uint32_t at;       // where the one reset code sits; CM_NO_OFFSET for none
};

void PrintTo(const ResetCodeCase& c, std::ostream* os)
{
    *os << "code " << int{c.code} << ", at " << c.at;
}

class ResetCode : public ::testing::TestWithParam<ResetCodeCase> {};

TEST_P(ResetCode, IsFoundWhereverItSitsInAPhaseOfAnyLength)
{
    const ResetCodeCase& c = GetParam();
    Model client;
    client.exchange({0x00});
    client.exchange({0x81, 0, c.code});
    bytes data(c.code == 0 ? 441 : c.code, 0x91);
    if (c.at != CM_NO_OFFSET) {
        data[c.at] = 0x90;
    }
    client.exchange(data);
    EXPECT_EQ(client.last.kind, CM_DATA);
    EXPECT_EQ(client.last.reset_at, c.at);
    EXPECT_EQ(client.m->counters.protocol_errors, c.at == CM_NO_OFFSET ? 0U : 1U);
    // Received and queued all the same.
    EXPECT_EQ(client.m->counters.data_bytes, data.size());
}

INSTANTIATE_TEST_SUITE_P(Places, ResetCode,
                         ::testing::Values(ResetCodeCase{8, 0}, ResetCodeCase{8, 4}, ResetCodeCase{8, 7},
                                           ResetCodeCase{8, CM_NO_OFFSET}, ResetCodeCase{0, 0},
                                           ResetCodeCase{0, 220}, ResetCodeCase{0, 439}, ResetCodeCase{0, 440},
                                           ResetCodeCase{0, CM_NO_OFFSET}));

TEST(ClientModel, ADataPhaseLongerThanAnnouncedIsNoData)
{
    for (const auto& [code, len] : {std::pair<std::uint8_t, std::size_t>{0, 442}, {8, 9}, {255, 256}}) {
        SCOPED_TRACE(len);
        Model client;
        client.exchange({0x00});
        client.exchange({0x81, 0, code});
        EXPECT_EQ(client.exchange(bytes(len, 0x42)), bytes(len, 0));
        EXPECT_EQ(client.last.kind, CM_OTHER);
        EXPECT_STREQ(client.last.error, "wrong-data-length");
        EXPECT_EQ(client.last.expect, code == 0 ? 441U : code);
        EXPECT_EQ(client.m->counters.data_bytes, 0U);
        EXPECT_EQ(client.m->counters.protocol_errors, 1U);
        // The phase is forgotten: the next exchange is a frame again.
        EXPECT_EQ(client.exchange({0x80, 1, 0}), (bytes{0xBB, 10, 1}));
    }
}

// A buffer at 44100 bytes a second lasts 10 ms; byte 442 would be due at 10,022,675.7 ns. Data
// that comes when the queue has just played its last byte, or before the next byte is due, keeps
// the stream going; data that comes when a byte found the queue empty is late.
struct DrainCase {
    std::uint64_t next_at_ns;
    std::uint64_t underruns;
};

void PrintTo(const DrainCase& c, std::ostream* os)
{
    *os << "next data at " << c.next_at_ns << " ns";
}

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, TheQueueRunsDryOnlyWhenAByteIsDueAndNoneIsLeft)
{
    Model client(CM_PLAY_REALTIME);
    constexpr std::uint64_t T0 = 1000000;
    client.exchange({0x00}, SIZE_MAX, T0);
    client.exchange({0x81, 0, 0}, SIZE_MAX, T0);
    client.exchange(bytes(441, 1), SIZE_MAX, T0);
    const std::uint64_t next = T0 + GetParam().next_at_ns;
    const cm_progress p = cm_advance(client.m.get(), next);
    EXPECT_EQ(p.played, 441U);
    EXPECT_EQ(p.dry, GetParam().underruns);
    client.exchange({0x81, 1, 0}, SIZE_MAX, next);
    client.exchange(bytes(441, 2), SIZE_MAX, next);
    // Then it plays on at the rate: the second buffer is gone 10 ms later.
    EXPECT_EQ(cm_advance(client.m.get(), next + 10000000).played, 441U);
    EXPECT_EQ(client.m->counters.underruns, GetParam().underruns);
    EXPECT_EQ(client.m->counters.played_bytes, 882U);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Drain,
                         ::testing::Values(DrainCase{10000000, 0}, DrainCase{10022675, 0}, DrainCase{10022676, 1}),
                         [](const auto& info) { return "At" + std::to_string(info.param.next_at_ns) + "ns"; });

// Blocks as the host cut them: a 255-byte piece and a rest that fits with it are one block,
// anything else stands alone. A step is a chunk's length code, or -1 for a reset.
struct BlockCase {
    const char* name;
    std::vector<int> steps;
    std::uint64_t blocks;
};

void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.name;
}

class Blocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Blocks, ArePiecesJoinedOnlyToTheirOwnRest)
{
    Model client;
    client.exchange({0x00});
    std::uint8_t id = 0;
    for (const int step : GetParam().steps) {
        if (step < 0) {
            client.exchange({0x90, id++, 0});
            continue;
        }
        const auto code = static_cast<std::uint8_t>(step);
        client.exchange({0x81, id++, code});
        client.exchange(bytes(code == 0 ? 441 : code, 0x42));
        ASSERT_EQ(client.last.kind, CM_DATA);
    }
    EXPECT_EQ(client.m->counters.blocks, GetParam().blocks);
    EXPECT_EQ(client.m->counters.protocol_errors, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Blocks,
    ::testing::Values(BlockCase{"PieceAndRest", {255, 100}, 1}, BlockCase{"PieceAndLongestRest", {255, 185}, 1},
                      BlockCase{"PieceAndTooLongARest", {255, 186}, 2}, BlockCase{"TwoPieces", {255, 255}, 2},
                      BlockCase{"PieceThenFullBlock", {255, 0}, 2},
                      BlockCase{"ResetBetweenPieceAndRest", {255, -1, 100}, 2},
                      BlockCase{"LoneShortChunkAfterAFullBlock", {0, 100}, 2},
                      BlockCase{"TwoShortChunks", {100, 100}, 2},
                      BlockCase{"PieceRestPieceRest", {255, 1, 255, 185}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The first exchange answered ready is the one recorded; a later synchronisation (a host that
// starts over) is ready too and changes nothing of that.
TEST(ClientModel, ASecondSynchronisationKeepsTheFirstReadyExchange)
{
    for (const std::uint64_t ready_from : {1U, 3U}) {
        SCOPED_TRACE(ready_from);
        Model c;
        c.m->faults.ready_from = ready_from;
        for (std::uint64_t i = 1; i < ready_from; ++i) {
            EXPECT_EQ(c.exchange({0x00}), (bytes{0x00}));
        }
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
        c.exchange({0x90, 0, 0});
        c.exchange({0x80, 1, 0});
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
        EXPECT_TRUE(c.last.accepted);
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
        EXPECT_EQ(c.m->counters.ready_at, ready_from);
        EXPECT_EQ(c.m->counters.sync_exchanges, ready_from + 2);
    }
}

// Before its marker the client answers the byte it is given (a line that floats high, a client
// still booting), and none of them counts as ready.
TEST(ClientModel, AnswersItsNotReadyByteBeforeTheMarker)
{
    for (const std::uint8_t before : {0x00, 0x01, 0x3B, 0xBA, 0xBF, 0xFF}) {
        SCOPED_TRACE(int{before});
        Model c;
        c.m->faults.ready_from = 4;
        c.m->faults.not_ready = before;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.exchange({0x00}), (bytes{before}));
            EXPECT_FALSE(c.last.accepted);
        }
        EXPECT_EQ(c.m->counters.ready_at, 0U);
        EXPECT_EQ(c.exchange({0x00}), (bytes{0xBB}));
        EXPECT_EQ(c.m->counters.ready_at, 4U);
        // Ready from then on: the next frame is answered with the marker.
        EXPECT_EQ(c.exchange({0x90, 0, 0}), (bytes{0xBB, 0, 0}));
    }
}

// Random waits: one data answer in ONE_IN says 1, and each poll of the wait says 1 again one
// time in two, so a wait takes two polls on average and ends with the model's own count.
TEST(ClientModel, JitterWaitsGoOnIntoThePollsForTwoPollsOnAverage)
{
    for (const std::uint32_t one_in : {1U, 4U}) {
        SCOPED_TRACE(one_in);
        Model c;
        c.m->faults.jitter_seed = 11;
        c.m->faults.jitter_one_in = one_in;
        c.exchange({0x00});
        constexpr int CHUNKS = 4000;
        int waits = 0;
        int polls = 0;
        int one_poll_waits = 0;
        std::uint8_t id = 0;
        for (int chunk = 0; chunk < CHUNKS; ++chunk) {
            const bytes answer = c.exchange({0x81, id, 1});
            ASSERT_EQ(answer[0], 0xBB);
            ASSERT_EQ(answer[2], id++);
            c.exchange({0x42});
            if (answer[1] != 1) {
                ASSERT_EQ(answer[1], 10);
                continue;
            }
            ++waits;
            int n = 0;
            for (bytes poll; n < 64; id++) {
                poll = c.exchange({0x80, id, 0});
                ++n;
                if (poll[1] != 1) {
                    EXPECT_EQ(poll[1], 10);
                    break;
                }
            }
            ASSERT_LT(n, 64) << "a wait that never ends";
            polls += n;
            one_poll_waits += n == 1 ? 1 : 0;
        }
        const double share = static_cast<double>(waits) / CHUNKS;
        EXPECT_NEAR(share, 1.0 / one_in, 0.1 / one_in);
        const double mean = static_cast<double>(polls) / waits;
        EXPECT_NEAR(mean, 2.0, 0.15);
        EXPECT_NEAR(static_cast<double>(one_poll_waits) / waits, 0.5, 0.05);
    }
}

// A noisy line changes every byte the client sends, so nothing comes through whole: not its
// marker, not its counts, not the zeros after a frame, however long the exchange.
TEST(ClientModel, NoiseChangesEveryByte)
{
    Model c;
    c.m->faults.miso = CM_MISO_NOISE;
    c.m->faults.noise_seed = 3;
    const bytes rx = c.exchange(bytes(200000, 0x00), 977);
    EXPECT_NE(rx[0], 0xBB);
    EXPECT_NE(rx[1], CM_UNKNOWN_CODE_COUNT);
    EXPECT_EQ(std::count(rx.begin() + 2, rx.end(), 0x00), 0);
}

// The last entry of each rule table takes effect.
TEST(ClientModel, TheLastEntryOfEachRuleTableIsUsed)
{
    Model c;
    c.m->faults.frame_rules = CM_MAX_FRAME_RULES;
    for (std::uint32_t i = 0; i < CM_MAX_FRAME_RULES; ++i) {
        c.m->faults.frame[i] = cm_frame_rule{i + 1, CM_SET_ECHO, 0, 0, 0x55};
    }
    c.m->faults.status_steps = CM_MAX_STATUS_STEPS;
    for (std::uint32_t i = 0; i < CM_MAX_STATUS_STEPS; ++i) {
        c.m->faults.status[i] = cm_status_step{static_cast<std::uint8_t>(2 + i % 8), 1};
    }
    c.exchange({0x00});
    for (std::uint32_t i = 0; i < CM_MAX_STATUS_STEPS; ++i) {
        EXPECT_EQ(c.exchange({0x80, 0, 0}), (bytes{0xBB, static_cast<std::uint8_t>(2 + i % 8), 0x55})) << i;
    }
    // Both tables used up: the model's own answer.
    EXPECT_EQ(c.exchange({0x80, 7, 0}), (bytes{0xBB, 10, 7}));
}

// The stream ends at close: what was queued plays, and no later moment finds it dry, until
// new data starts a new stream, timed from its own arrival.
TEST(ClientModel, StopsStreamingAtClose)
{
    for (const std::uint8_t play : {CM_PLAY_REALTIME, CM_PLAY_PER_POLL}) {
        SCOPED_TRACE(int{play});
        Model c(play, 1000);
        c.exchange({0x00}, SIZE_MAX, 0);
        c.exchange({0x81, 0, 100}, SIZE_MAX, 0);
        c.exchange(bytes(100, 1), SIZE_MAX, 0);
        EXPECT_EQ(cm_play_out(c.m.get(), 10000000), 100U);
        EXPECT_EQ(cm_advance(c.m.get(), 1000000000).dry, 0);
        c.exchange({0x80, 1, 0}, SIZE_MAX, 1000000000);
        EXPECT_EQ(c.last.underrun, 0);
        EXPECT_EQ(c.m->counters.underruns, 0U);
        // A new stream two seconds in: 50 bytes play in its first 50 ms.
        c.exchange({0x81, 2, 100}, SIZE_MAX, 2000000000);
        c.exchange(bytes(100, 2), SIZE_MAX, 2000000000);
        if (play == CM_PLAY_REALTIME) {
            EXPECT_EQ(cm_advance(c.m.get(), 2050000000).played, 50U);
        }
        EXPECT_EQ(c.m->counters.underruns, 0U);
    }
}

} // namespace
