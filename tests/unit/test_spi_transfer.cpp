// spi_n: one full-duplex message per call, failures reported and passed up.
#include "bench_fixture.hpp"
#include "spi_transfer.hpp"

#include <fcntl.h>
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
    const bytes data = pattern(441);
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
