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

TEST(ClientModel, PlaysAtItsRateAgainstTheCallersClock)
{
    auto m = std::make_unique<client_model>();
    cm_init(m.get(), CM_PLAY_REALTIME, 1000, nullptr);
    const bytes frame = {0x81, 0, 100};
    const bytes data(100, 0x42);
    bytes rx(100);
    cm_cs_assert(m.get(), 0);
    cm_clock(m.get(), frame.data(), rx.data(), 3, 0);
    cm_cs_release(m.get(), 0);
    cm_cs_assert(m.get(), 0);
    cm_clock(m.get(), data.data(), rx.data(), 100, 0);
    cm_cs_release(m.get(), 0);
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

} // namespace
