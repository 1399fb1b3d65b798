// The bench for programs other than the tool: the sink client, wire time, and the mode the
// node starts in.
#include "bench_host.hpp"

#include <chrono>

namespace {

using Modes = Bench;

TEST_F(Modes, SinkTakesEveryTransferAsDataAndAnswersZeros)
{
    // Whatever the protocol would make of them: a synchronisation byte, frames of each code, a
    // reset code in data, a block of the peer's own size, an empty transfer.
    begin("play sink");
    const std::vector<bytes> sent = {{0x00}, {0x81, 0x00, 0x00}, {0x90, 0x00, 0x00}, {0x80, 0x01, 0x00},
                                     bytes(441, 0x90), bytes(1000, 0x5A), {}};
    bytes all;
    for (const bytes& tx : sent) {
        bytes rx(tx.size(), 0xEE);
        EXPECT_EQ(transfer(tx.data(), rx.data(), static_cast<std::uint32_t>(tx.size())), static_cast<int>(tx.size()));
        EXPECT_EQ(rx, bytes(tx.size(), 0x00));
        all.insert(all.end(), tx.begin(), tx.end());
    }
    const spisim_counters c = counters();
    EXPECT_EQ(c.transfers, sent.size());
    EXPECT_EQ(c.data_bytes, all.size());
    EXPECT_EQ(c.blocks, sent.size());
    EXPECT_EQ(c.protocol_errors, 0U);
    EXPECT_EQ(c.sync_exchanges + c.frames + c.resets, 0U);
    EXPECT_EQ(c.played_bytes, all.size());
    EXPECT_EQ(received(), all);
    for (const spisim_record& r : records()) {
        EXPECT_EQ(r.kind, SPISIM_DATA) << r.seq;
    }
    // Nothing queues: a sink plays what it gets at once.
    spisim_device d{};
    spisim_get_device(&d);
    EXPECT_EQ(d.queued_bytes, 0U);
}

TEST_F(Modes, InitialModeIsWhatTheNodeReadsBeforeAnyWrite)
{
    for (const std::uint8_t mode : {0, 1, 2, 3}) {
        begin("initial-mode " + std::to_string(mode));
        std::uint8_t read = 0xFF;
        ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MODE, &read)), 0);
        EXPECT_EQ(read, mode);
        const std::uint8_t three = SPI_MODE_3;
        ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MODE, &three)), 0);
        ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MODE, &read)), 0);
        EXPECT_EQ(read, SPI_MODE_3);
    }
}

// How long one message of len bytes at speed_hz keeps the caller.
std::chrono::nanoseconds time_of_message(Bench& b, std::uint32_t len, std::uint32_t speed_hz)
{
    const bytes tx(len, 0x11);
    spi_ioc_transfer t = descriptor(tx.data(), nullptr, len);
    t.speed_hz = speed_hz;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(ioctl(b.fd, SPI_IOC_MESSAGE(1), &t)), static_cast<int>(len));
    return std::chrono::steady_clock::now() - start;
}

TEST_F(Modes, WireTimeHoldsEachMessageForItsBits)
{
    // Lower bounds only: a slow machine takes longer, never shorter. A descriptor without a
    // speed runs at the device's (500 kHz until the host sets one).
    begin("wire-time\nplay sink");
    EXPECT_GE(time_of_message(*this, 441, 1000000), std::chrono::microseconds(3528));
    EXPECT_GE(time_of_message(*this, 100, 0), std::chrono::microseconds(1600));
    const std::uint32_t two_mhz = 2000000;
    ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &two_mhz)), 0);
    EXPECT_GE(time_of_message(*this, 1000, 0), std::chrono::microseconds(4000));
}

} // namespace
