// Chip select as the driver drives it, and the client framing by it: one exchange from each
// assertion to the release, however the host cut it into transfers and messages.
#include "bench_host.hpp"

namespace {

using ChipSelect = Bench;

struct Piece {
    bytes tx;
    bool cs_change;
    bool ends_message; // the last transfer of its message
};

struct FramingCase {
    const char* name;
    std::vector<Piece> pieces;
    std::uint64_t frames;
    std::uint64_t syncs;
    std::uint64_t data_bytes;
    const char* first_error; // "" when the client saw only what the protocol allows
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Framing : public Bench, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, TheClientSeesOneExchangePerAssertion)
{
    const FramingCase& c = GetParam();
    begin("play instant");
    std::vector<spi_ioc_transfer> message;
    std::vector<bytes> answers;
    answers.reserve(c.pieces.size());
    for (const Piece& p : c.pieces) {
        answers.emplace_back(p.tx.size());
        spi_ioc_transfer t = descriptor(p.tx.data(), answers.back().data(), static_cast<std::uint32_t>(p.tx.size()));
        t.cs_change = p.cs_change ? 1 : 0;
        message.push_back(t);
        if (p.ends_message) {
            ASSERT_GE(outcome(ioctl(fd, SPI_IOC_MESSAGE(message.size()), message.data())), 0);
            message.clear();
        }
    }
    // The last close releases chip select if a message left it asserted.
    close(fd);
    fd = -1;
    const spisim_counters k = counters();
    EXPECT_EQ(k.frames, c.frames);
    EXPECT_EQ(k.sync_exchanges, c.syncs);
    EXPECT_EQ(k.data_bytes, c.data_bytes);
    EXPECT_EQ(k.protocol_errors, *c.first_error == '\0' ? 0U : 1U);
}

const bytes SYNC = {0x00};
const bytes STATUS = {0x80, 0, 0};
const bytes DATA3 = {0x81, 0, 3};
const bytes THREE = {1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"OneMessageEach", {{SYNC, false, true}, {STATUS, false, true}}, 1, 1, 0, ""},
        // Inside a message chip select stays asserted unless a transfer asks to release it.
        FramingCase{"TwoTransfersOneExchange", {{SYNC, false, false}, {STATUS, false, true}}, 0, 0, 0, "unexpected-length"},
        FramingCase{"ReleasedBetweenTransfers", {{SYNC, true, false}, {STATUS, false, true}}, 1, 1, 0, ""},
        FramingCase{"FrameInTwoTransfers", {{{0x80}, false, false}, {{0, 0}, false, true}}, 1, 0, 0, ""},
        // cs_change on a message's last transfer keeps chip select into the next message: the
        // command frame runs on into its data phase.
        FramingCase{"FrameRunsOnIntoTheData", {{DATA3, true, true}, {THREE, false, true}}, 0, 0, 0, "frame-runs-on"},
        FramingCase{"FrameThenDataReleased", {{DATA3, false, true}, {THREE, false, true}}, 1, 0, 3, ""},
        FramingCase{"DataInOneMessageWithARelease", {{DATA3, true, false}, {THREE, false, true}}, 1, 0, 3, ""},
        // Held to the close: the exchange ends there.
        FramingCase{"HeldToTheClose", {{SYNC, true, true}}, 0, 1, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipSelect, TheAnswerFollowsTheBytesAcrossTransfers)
{
    begin("");
    // A status frame cut after its code: the count goes out while the id arrives, the echo
    // while the parameter does, whichever transfer carries them.
    const std::uint8_t code = 0x80;
    const std::uint8_t rest[2] = {0x2A, 0};
    std::uint8_t rx[3] = {};
    spi_ioc_transfer two[2] = {descriptor(&code, rx, 1), descriptor(rest, rx + 1, 2)};
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), two)), 3);
    EXPECT_EQ(bytes(rx, rx + 3), (bytes{0xBB, 10, 0x2A}));
    const auto all = records();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].kind, SPISIM_FRAME);
    EXPECT_EQ(all[1].kind, SPISIM_FRAME);
    EXPECT_EQ(all[0].cs_change, 0);
}

TEST_F(ChipSelect, AHeldExchangeEndsWhenAMessageFails)
{
    begin("transfer-error 2 EIO");
    const std::uint8_t sync = 0;
    std::uint8_t rx = 0;
    spi_ioc_transfer t = descriptor(&sync, &rx, 1);
    t.cs_change = 1;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &t)), 1);
    EXPECT_EQ(counters().sync_exchanges, 0U);
    // The controller releases chip select when a message fails: the held byte was a sync.
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &t)), -EIO);
    EXPECT_EQ(counters().sync_exchanges, 1U);
    EXPECT_EQ(counters().protocol_errors, 0U);
}

} // namespace
