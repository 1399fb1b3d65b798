// spi_n: one full-duplex message per call, failures reported and passed up.
#include "bench_fixture.hpp"
#include "spi_transfer.hpp"
#include "stream_sender.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using SpiTransfer = BenchTest;

TEST_F(SpiTransfer, SendsAndReceivesInOneMessage)
{
    begin("");
    const std::uint8_t tx = 0x00;
    std::uint8_t rx = 0;
    EXPECT_EQ(spi_n(device, &tx, &rx, 1), 0);
    EXPECT_EQ(rx, CLIENT_READY);

    const auto all = records();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].kind, SPISIM_SYNC);
    EXPECT_EQ(all[0].len, 1U);
}

TEST_F(SpiTransfer, NullReceiveAreaStillClocksBothWays)
{
    begin("");
    const std::uint8_t frame[3] = {CMD_STATUS, 0, 0};
    EXPECT_EQ(spi_n(device, frame, nullptr, 3), 0);

    // The client answered the frame in full; the host just did not keep the answer.
    const auto all = records();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].kind, SPISIM_FRAME);
    EXPECT_EQ(all[0].rx[0], CLIENT_READY);
    EXPECT_EQ(all[0].rx[2], 0);
}

TEST_F(SpiTransfer, LongTransferIsOneMessage)
{
    begin("");
    const bytes data = make_input(441, 1, 5);
    std::uint8_t frame[3] = {CMD_DATA, 0, 0};
    std::uint8_t response[3] = {};
    ASSERT_EQ(spi_n(device, frame, response, 3), 0);
    ASSERT_EQ(spi_n(device, data.data(), nullptr, 441), 0);

    const auto all = records();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[1].kind, SPISIM_DATA);
    EXPECT_EQ(all[1].len, 441U);
    EXPECT_EQ(received(), data);
}

TEST_F(SpiTransfer, FailedRequestIsReportedAndPassedUp)
{
    struct Case {
        const char* error;
        const char* text;
    };
    for (const Case c : {Case{"EIO", "Input/output error"}, Case{"ETIMEDOUT", "Connection timed out"},
                         Case{"ESHUTDOWN", "Cannot send after transport endpoint shutdown"}}) {
        SCOPED_TRACE(c.error);
        begin(std::string("transfer-error 1 ") + c.error);
        const std::uint8_t tx = 0;
        std::uint8_t rx = 0;
        std::int32_t result = 0;
        const std::string err = stderr_of([&] { result = spi_n(device, &tx, &rx, 1); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, std::string("SPI transfer error: ") + c.text + "\n");
        close(device);
        device = -1;
    }
}

TEST(SpiTransferOnOtherFiles, DescriptorThatIsNotSpidevFails)
{
    // The real kernel's answer for a character device that knows no spidev requests. Under a
    // user-mode emulator (a cross build's tests) the emulator answers in its place, and it
    // refuses a request it cannot translate with ENOSYS before any device sees it.
    const char* emulator = std::getenv("SPIFEED_TEST_EMULATOR");
    const bool emulated = emulator != nullptr && *emulator != '\0';
    const int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::uint8_t tx = 0;
    std::int32_t result = 0;
    const std::string err = stderr_of([&] { result = spi_n(fd, &tx, nullptr, 1); });
    close(fd);
    EXPECT_LT(result, 0);
    EXPECT_EQ(err, emulated ? "SPI transfer error: Function not implemented\n"
                            : "SPI transfer error: Inappropriate ioctl for device\n");
}

} // namespace

// --- what each transfer of a stream names ------------------------------------------------------

namespace {

using StreamTransfers = BenchTest;

TEST_F(StreamTransfers, NameOneMegahertzAndEightBitsAndEndTheirExchange)
{
    begin("play instant");
    const int input = input_file(make_input(441 * 3 + 300, 1, 5));
    EXPECT_EQ(send_file(device, input), 0);
    close(input);
    const auto all = records();
    ASSERT_GT(all.size(), 8U);
    for (const spisim_record& r : all) {
        EXPECT_EQ(r.speed_hz, 1000000U) << "transfer " << r.seq;
        EXPECT_EQ(r.bits_per_word, 8) << "transfer " << r.seq;
        EXPECT_EQ(r.cs_change, 0) << "transfer " << r.seq;
    }
    EXPECT_EQ(counters().protocol_errors, 0U);
}

// spi_n as a host would write it that set cs_change on every transfer: chip select then stays
// asserted from one call into the next.
std::int32_t spi_n_holding(std::int32_t device, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t n)
{
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    t.len = n;
    t.speed_hz = SPI_SPEED_HZ;
    t.bits_per_word = SPI_BITS_PER_WORD;
    t.cs_change = 1;
    return ioctl(device, SPI_IOC_MESSAGE(1), &t) < 0 ? -1 : 0;
}

TEST_F(StreamTransfers, ChipSelectHeldAcrossCallsBreaksTheProtocol)
{
    // The tool's own start of a stream: a synchronisation, then the reset frame.
    using transfer_fn = std::int32_t (*)(std::int32_t, const std::uint8_t*, std::uint8_t*, std::uint32_t);
    struct Case {
        const char* name;
        transfer_fn transfer;
        bool accepted;
    };
    for (const Case c : {Case{"spi_n", spi_n, true}, Case{"cs_change on every transfer", spi_n_holding, false}}) {
        SCOPED_TRACE(c.name);
        begin("");
        const std::uint8_t probe = 0;
        std::uint8_t answer = 0;
        ASSERT_EQ(c.transfer(device, &probe, &answer, 1), 0);
        EXPECT_EQ(answer, CLIENT_READY);
        const std::uint8_t reset[3] = {CMD_RESET, 0, 0};
        std::uint8_t response[3] = {};
        ASSERT_EQ(c.transfer(device, reset, response, 3), 0);
        // Held, the reset's bytes are the rest of the synchronisation's exchange to the client.
        EXPECT_EQ(response[0] == CLIENT_READY && response[2] == 0, c.accepted);
        close(device);
        device = -1;
        EXPECT_EQ(counters().protocol_errors, c.accepted ? 0U : 1U);
        EXPECT_EQ(counters().resets, c.accepted ? 1U : 0U);
    }
}

} // namespace
