// The protocol on a handle of its own: results that tell a failed transfer from a rejected
// answer, and ids that each handle counts for itself.
#include "bench_fixture.hpp"
#include "protocol_link.hpp"
#include "spi_transfer.hpp"

#include <cerrno>

namespace {

struct FailureCase {
    const char* name;
    const char* script;
    std::int32_t result; // what the handle's status exchange returns
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinkFailure : public BenchTest, public ::testing::WithParamInterface<FailureCase> {};

// The tool's send_cmd gives -1 for every one of these; the handle keeps them apart, and the
// lines stay the tool's.
TEST_P(LinkFailure, SaysWhatFailed)
{
    const FailureCase& c = GetParam();
    begin(c.script);
    spi_link link = link_on(device, SPI_SPEED_HZ, 0);
    // A client shows a frame's marker from the exchange after it first showed ready.
    ASSERT_GE(link_flush(&link), 0);
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = link_cmd(&link, CMD_STATUS, 0); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(link.next_id, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFailure,
    ::testing::Values(
        FailureCase{"TransferEIO", "transfer-error 2 EIO", -EIO, "SPI transfer error: Input/output error\n"},
        FailureCase{"TransferENODEV", "transfer-error 2 ENODEV", -ENODEV, "SPI transfer error: No such device\n"},
        FailureCase{"NoMarker", "frame 1 marker 0x00", LINK_REJECTED, "SPI client wasn't expecting a command\n"},
        FailureCase{"CountEleven", "frame 1 count 11", LINK_REJECTED,
                    "SPI client returned unexpected number of buffers\n"},
        FailureCase{"BadEcho", "frame 1 echo 7", LINK_REJECTED, "SPI client returned unexpected transaction id\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class Link : public BenchTest {};

TEST_F(Link, SynchronisationThatGivesUpIsNoErrno)
{
    begin("ready never");
    const spi_link link = link_on(device, SPI_SPEED_HZ, 0);
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = link_flush(&link); });
    EXPECT_EQ(result, LINK_NO_CLIENT);
    EXPECT_EQ(err, "");
}

// Two clients of one process (two ALSA devices, or PipeWire probing one), taken in turns on one
// node: each handle's frames carry its own ids from 0, and the tool's process-wide id stays put.
TEST_F(Link, EachHandleCountsItsOwnIdsFromZero)
{
    begin("play instant");
    transaction_id = 77;
    spi_link first = link_on(device, SPI_SPEED_HZ, 0);
    spi_link second = link_on(device, SPI_SPEED_HZ, 0);
    ASSERT_EQ(link_start(&first), 0);
    ASSERT_GE(link_status(&first), 0);
    ASSERT_EQ(link_start(&second), 0);
    ASSERT_GE(link_status(&second), 0);
    ASSERT_GE(link_status(&first), 0);

    std::vector<int> ids;
    for (const auto& r : records_of(SPISIM_FRAME)) {
        ids.push_back(r.tx[1]);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 0, 1, 2}));
    EXPECT_EQ(first.next_id, 3);
    EXPECT_EQ(second.next_id, 2);
    EXPECT_EQ(transaction_id, 77);
}

} // namespace
