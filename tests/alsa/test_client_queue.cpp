// The plugin's estimate of the client's queue against a client played exactly as the client
// plays (whole bytes at its rate from the start of a stretch, whole free buffers in its count),
// over exchanges that take the time they take on the wire. No bench, no real time.
#include "client_queue.hpp"

#include "client_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t MS = 1000000U;
constexpr std::uint64_t US = 1000U;

// The client: the bytes it has been given, and played since its stretch began at t0.
struct ExactClient {
    std::uint64_t t0;
    std::int64_t given = 0;

    std::int64_t played(std::uint64_t t) const
    {
        return static_cast<std::int64_t>((t - t0) / 1000U * CLIENT_RATE / 1000000U);
    }
    std::int64_t fill(std::uint64_t t) const { return given - played(t); }
    std::int32_t count(std::uint64_t t) const
    {
        const std::int64_t whole = (static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) - fill(t)) / BLOCK_SIZE;
        return static_cast<std::int32_t>(whole == 0 ? 1 : whole);
    }
};

struct PacingCase {
    const char* name;
    std::int64_t send_at;   // a block goes when the estimate is down to this
    std::uint64_t wire_ns;  // from the command frame to the data phase's end
    std::uint64_t late_ns;  // the worker wakes up to this late (a fixed pattern)
};

class Estimate : public ::testing::TestWithParam<PacingCase> {};

// A minute of blocks, each sent when the estimate says the queue is down to send_at: the
// estimate stays within a few bytes of the client's queue. Dropping the part of a byte under way
// at each exchange would leave it some 50 bytes a second behind (pinned only to a block by the
// counts); pinning it to the count's range after the data phase instead of at the command frame
// would put it up to the wire time too high where the queue crosses a buffer's edge meanwhile.
TEST_P(Estimate, FollowsTheClientForAMinuteOfBlocks)
{
    const PacingCase& c = GetParam();
    const std::uint64_t start = 1000 * MS;
    ExactClient client{start};
    client_queue q{};
    queue_reset(&q, start);
    client.given = 2 * BLOCK_SIZE;
    queue_note_count(&q, MAX_CLIENT_BUFFERS, 2 * BLOCK_SIZE, start, start);

    std::int64_t worst = 0;
    for (std::uint32_t i = 0; i < 6000; ++i) {
        const std::uint64_t asked = queue_down_to(&q, c.send_at) + c.late_ns * (i * 7 % 11) / 10;
        const std::int32_t count = client.count(asked);
        const std::uint64_t now = asked + c.wire_ns;
        client.given += BLOCK_SIZE;
        queue_note_count(&q, count, BLOCK_SIZE, asked, now);
        ASSERT_GT(client.fill(now), BLOCK_SIZE) << "the client ran dry at block " << i;
        worst = std::max(worst, std::abs(queue_left(&q, now) - client.fill(now)));
    }
    EXPECT_LE(worst, 3) << "bytes the estimate was off at worst";
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, Estimate,
    ::testing::Values(PacingCase{"OnABuffersEdgeFastWire", BLOCK_SIZE, 30 * US, 0},
                      PacingCase{"OnABuffersEdgeAtOneMegahertz", BLOCK_SIZE, 3600 * US, 0},
                      PacingCase{"JustAboveAnEdgeAtOneMegahertz", BLOCK_SIZE + 40, 3600 * US, 0},
                      PacingCase{"MidBufferLateWorker", BLOCK_SIZE + 220, 3600 * US, 4 * MS},
                      PacingCase{"TwoBuffersLateWorker", 2 * BLOCK_SIZE, 30 * US, 2 * MS}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
