// The second node, /dev/spidev0.0, in a run that asks for it: a client, records, counters and a
// lock of its own beside the first node's, while the script's faults stay on the first.
#include "bench_host.hpp"

#include <sys/file.h>

#include <utility>

namespace {

constexpr const char* SECOND = "/dev/spidev0.0";
constexpr unsigned FIRST_NODE = 0;
constexpr unsigned SECOND_NODE = 1;

// The result of an open, as an outcome; the descriptor is closed.
int open_outcome(const char* path)
{
    const int fd = open(path, O_RDWR);
    const int result = outcome(fd);
    if (fd >= 0) {
        close(fd);
    }
    return result < 0 ? result : 0;
}

struct NodeCase {
    const char* name;
    const char* script;
    int first;  // the outcome of opening /dev/spidev1.0
    int second; // and of /dev/spidev0.0
};

void PrintTo(const NodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecondNodePath : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SecondNodePath, IsTheBenchsOnlyWhenTheRunAsksForIt)
{
    const NodeCase& c = GetParam();
    char err[256] = {};
    ASSERT_EQ(spisim_begin(c.script, err, sizeof err), 0) << err;
    EXPECT_EQ(open_outcome("/dev/spidev1.0"), c.first);
    EXPECT_EQ(open_outcome(SECOND), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SecondNodePath,
    ::testing::Values(NodeCase{"Off", "", 0, -ENOENT}, NodeCase{"On", "second-node", 0, 0},
                      NodeCase{"OpenErrorStaysOnTheFirst", "second-node\nopen-error EACCES", -EACCES, 0},
                      NodeCase{"AbsentStaysOnTheFirst", "second-node\ndevice absent", -ENOENT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both nodes open: fd drives the first, second the other (swap them to drive it with the
// fixture's helpers).
class SecondNode : public Bench {
public:
    void SetUp() override
    {
        begin("second-node\nplay per-poll");
        second = open(SECOND, O_RDWR);
        ASSERT_GE(second, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (second >= 0) {
            close(second);
        }
        Bench::TearDown();
    }

    // Runs steps on the second node: its descriptor and its own ids.
    template <typename Steps>
    void on_second(Steps steps)
    {
        std::swap(fd, second);
        std::swap(id, second_id);
        steps();
        std::swap(fd, second);
        std::swap(id, second_id);
    }

    int second = -1;
    std::uint8_t second_id = 0;
};

TEST_F(SecondNode, EachClientHasItsOwnIdsCountersAndBytes)
{
    // Interleaved, each host with ids of its own from 0: neither client sees the other's.
    chunk(0, 0x11);
    on_second([&] { chunk(100, 0x22); });
    chunk(0, 0x11);
    on_second([&] { chunk(0, 0x22); });
    chunk(50, 0x11);

    EXPECT_EQ(frame_ids(FIRST_NODE), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(frame_ids(SECOND_NODE), (std::vector<int>{0, 1}));
    bytes first_bytes(441 * 2 + 50, 0x11);
    EXPECT_EQ(received_on(FIRST_NODE), first_bytes);
    EXPECT_EQ(received_on(SECOND_NODE), bytes(100 + 441, 0x22));

    const spisim_counters a = counters_of(FIRST_NODE);
    const spisim_counters b = counters_of(SECOND_NODE);
    EXPECT_EQ(a.transfers, 6U);
    EXPECT_EQ(b.transfers, 4U);
    EXPECT_EQ(a.blocks, 3U);
    EXPECT_EQ(b.blocks, 2U);
    EXPECT_EQ(a.protocol_errors + b.protocol_errors, 0U);
    // The in-process calls without a node read the first.
    EXPECT_EQ(counters().transfers, a.transfers);

    spisim_device first_device{};
    spisim_device second_device{};
    spisim_node_device(FIRST_NODE, &first_device);
    spisim_node_device(SECOND_NODE, &second_device);
    EXPECT_EQ(first_device.queued_bytes, 441U * 2 + 50);
    EXPECT_EQ(second_device.queued_bytes, 100U + 441);
    EXPECT_EQ(first_device.open_fds, 1U);
    EXPECT_EQ(second_device.open_fds, 1U);
}

TEST_F(SecondNode, ANewRunStartsBothAfresh)
{
    on_second([&] { chunk(0); });
    char err[256] = {};
    ASSERT_EQ(spisim_begin("second-node", err, sizeof err), 0) << err;
    EXPECT_EQ(counters_of(SECOND_NODE).transfers, 0U);
    EXPECT_EQ(received_on(SECOND_NODE), bytes{});
    EXPECT_EQ(frame_ids(SECOND_NODE), std::vector<int>{});
}

// Each node has its own lock: a holder of one leaves the other free, and a second opening of a
// held node is refused.
struct NodeLockCase {
    const char* name;
    bool held_on_second;  // the node whose first opening holds the lock
    bool asked_on_second; // the node another opening asks on
    int expected;
};

void PrintTo(const NodeLockCase& c, std::ostream* os)
{
    *os << c.name;
}

class NodeLock : public SecondNode, public ::testing::WithParamInterface<NodeLockCase> {};

TEST_P(NodeLock, IsEachNodesOwn)
{
    const NodeLockCase& c = GetParam();
    ASSERT_EQ(flock(c.held_on_second ? second : fd, LOCK_EX | LOCK_NB), 0);
    const int other = open(c.asked_on_second ? SECOND : "/dev/spidev1.0", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(outcome(flock(other, LOCK_EX | LOCK_NB)), c.expected);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, NodeLock,
    ::testing::Values(NodeLockCase{"FirstHeldLeavesTheSecond", false, true, 0},
                      NodeLockCase{"SecondHeldLeavesTheFirst", true, false, 0},
                      NodeLockCase{"SecondHeldRefusesItsOwn", true, true, -EWOULDBLOCK}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
