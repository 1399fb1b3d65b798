// How the wiring check reads what came back on MISO: the readings that tell the faults apart,
// from tallies a bus could give.
#include "report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

// A tally of (value, times) pairs in the order they came back; ready_at is where 0xBB came.
miso_tally tally_of(std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> values)
{
    miso_tally t{};
    for (const auto& [value, times] : values) {
        t.times[value] = static_cast<std::uint16_t>(t.times[value] + times);
        t.exchanges = static_cast<std::uint16_t>(t.exchanges + times);
        if (value == 0xBB && t.ready_at == 0) {
            t.ready_at = t.exchanges;
        }
    }
    return t;
}

struct MisoCase {
    const char* name;
    miso_tally tally;
    miso_reading reading;
};

TEST(CheckReading, MisoBytesTellTheFaultsApart)
{
    miso_tally failed{};
    failed.failure = -1;
    for (const MisoCase& c : {
             MisoCase{"ready at once", tally_of({{0xBB, 1}}), miso_reading::ready},
             MisoCase{"ready after start-up", tally_of({{0x00, 40}, {0xBB, 1}}), miso_reading::ready},
             MisoCase{"ready after noise", tally_of({{0x13, 2}, {0xBB, 1}}), miso_reading::ready},
             MisoCase{"held low", tally_of({{0x00, 513}}), miso_reading::held_low},
             MisoCase{"not driven", tally_of({{0xFF, 513}}), miso_reading::not_driven},
             MisoCase{"a bit late", tally_of({{0x5D, 513}}), miso_reading::shifted},
             MisoCase{"a bit late, line high", tally_of({{0xDD, 513}}), miso_reading::shifted},
             MisoCase{"a bit late, the line's level changing", tally_of({{0x5D, 1}, {0xDD, 512}}),
                      miso_reading::shifted},
             MisoCase{"a bit early", tally_of({{0x76, 300}, {0x77, 213}}), miso_reading::shifted},
             MisoCase{"another device", tally_of({{0x42, 513}}), miso_reading::steady},
             MisoCase{"noise", tally_of({{0x00, 500}, {0x80, 13}}), miso_reading::changing},
             MisoCase{"shifted among noise", tally_of({{0x5D, 500}, {0x13, 13}}), miso_reading::changing},
             MisoCase{"low and high", tally_of({{0x00, 200}, {0xFF, 313}}), miso_reading::changing},
             MisoCase{"failed transfer", failed, miso_reading::failed},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_miso(c.tally), c.reading);
    }
}

TEST(CheckReading, LoopbackBytesTellTheFaultsApart)
{
    loopback_result r{};
    for (std::uint32_t i = 0; i < LOOPBACK_BYTES; ++i) {
        r.sent[i] = static_cast<std::uint8_t>(i);
        r.back[i] = r.sent[i];
    }
    EXPECT_EQ(read_loopback(r), loopback_reading::intact);

    loopback_result one_bit = r;
    one_bit.back[0x80] = 0x00;
    EXPECT_EQ(read_loopback(one_bit), loopback_reading::changed);

    loopback_result low = r;
    loopback_result high = r;
    for (std::uint32_t i = 0; i < LOOPBACK_BYTES; ++i) {
        low.back[i] = 0x00;
        high.back[i] = 0xFF;
    }
    EXPECT_EQ(read_loopback(low), loopback_reading::low);
    EXPECT_EQ(read_loopback(high), loopback_reading::high);

    loopback_result failed = r;
    failed.failure = -1;
    EXPECT_EQ(read_loopback(failed), loopback_reading::failed);
}

// A marker after other values than 0x00 is a line that changes, not a client starting up: the
// check goes on, and says so.
TEST(CheckReading, TheReportNotesNoiseBeforeTheMarker)
{
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(report_miso(tally_of({{0x00, 2}, {0x13, 3}, {0xBB, 1}}), 1000000));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "MISO     ready marker 0xbb at exchange 6, after 0x13 3 times, 0x00 2 times\n"
              "note     MISO changed before the ready marker: noise, a loose wire, or too fast a clock (try "
              "--speed 100000)\n");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(report_miso(tally_of({{0x00, 2}, {0xBB, 1}}), 1000000));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "MISO     ready marker 0xbb at exchange 3, after 0x00 2 times\n");
}

} // namespace
