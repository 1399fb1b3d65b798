// The emulated spidev device: opening it, the setting requests, and the checks every
// transfer descriptor goes through before anything reaches the client.
#include "bench_host.hpp"

#include <sys/stat.h>
#include <termios.h>

namespace {

using Device = Bench;

// --- open and close -----------------------------------------------------------------------------

TEST_F(Device, OpenGivesARealDescriptorThatCloseFrees)
{
    begin("");
    // The descriptor is the process's own: the C library's calls work on it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const int with_cloexec = open("/dev/spidev1.0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(with_cloexec, 0);
    EXPECT_EQ(fcntl(with_cloexec, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    spisim_device d{};
    spisim_get_device(&d);
    EXPECT_EQ(d.open_fds, 2U);

    EXPECT_EQ(close(with_cloexec), 0);
    EXPECT_EQ(outcome(fcntl(with_cloexec, F_GETFD)), -EBADF);
    // Once closed, the number is nobody's device any more.
    std::uint8_t mode = 0;
    EXPECT_EQ(outcome(ioctl(with_cloexec, SPI_IOC_RD_MODE, &mode)), system_refusal(EBADF));
}

TEST_F(Device, OtherPathsGoToTheSystem)
{
    begin("");
    EXPECT_EQ(outcome(open("/dev/spidev1.1", O_RDWR)), -ENOENT);
    EXPECT_EQ(outcome(open("/dev/spidev1.0/", O_RDWR)), -ENOENT);
    const int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    std::uint8_t mode = 0;
    EXPECT_EQ(outcome(ioctl(null, SPI_IOC_RD_MODE, &mode)), system_refusal(ENOTTY));
    EXPECT_EQ(close(null), 0);
}

TEST_F(Device, OpenFailures)
{
    struct Case {
        const char* script;
        int flags;
        int error;
    };
    const Case cases[] = {
        {"device absent", O_RDWR, ENOENT},
        {"open-error EBUSY", O_RDWR, EBUSY},
        {"open-error 13", O_RDONLY, EACCES},
        // An existing node refuses an exclusive create, and is no directory.
        {"", O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"", O_RDONLY | O_DIRECTORY, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        char err[256];
        ASSERT_EQ(spisim_begin(c.script, err, sizeof err), 0) << err;
        EXPECT_EQ(outcome(open("/dev/spidev1.0", c.flags, 0600)), -c.error);
    }
}

// --- setting requests -----------------------------------------------------------------------------

struct Step {
    unsigned long request;
    std::uint32_t value; // written, or expected back from a read
    int result;          // 0 or minus the errno
};

TEST_F(Device, SettingsReadBackWhatWasStored)
{
    begin("");
    const Step steps[] = {
        // Before the host sets anything: mode 0, 8 bits, 500 kHz.
        {SPI_IOC_RD_MODE, 0, 0},
        {SPI_IOC_RD_BITS_PER_WORD, 8, 0},
        {SPI_IOC_RD_MAX_SPEED_HZ, 500000, 0},
        {SPI_IOC_WR_MODE, SPI_MODE_3, 0},
        {SPI_IOC_RD_MODE, SPI_MODE_3, 0},
        {SPI_IOC_RD_MODE32, SPI_MODE_3, 0},
        {SPI_IOC_WR_LSB_FIRST, 1, 0},
        {SPI_IOC_RD_LSB_FIRST, 1, 0},
        {SPI_IOC_RD_MODE, SPI_MODE_3 | SPI_LSB_FIRST, 0},
        {SPI_IOC_WR_LSB_FIRST, 0, 0},
        {SPI_IOC_RD_LSB_FIRST, 0, 0},
        // Mode bits the controller lacks are refused, and the mode stays.
        {SPI_IOC_WR_MODE32, SPI_3WIRE, -EINVAL},
        {SPI_IOC_WR_MODE, SPI_READY, -EINVAL},
        {SPI_IOC_WR_MODE32, SPI_TX_DUAL, -EINVAL},
        {SPI_IOC_RD_MODE32, SPI_MODE_3, 0},
        {SPI_IOC_WR_MODE32, SPI_MODE_1 | SPI_CS_HIGH, 0},
        {SPI_IOC_RD_MODE, SPI_MODE_1 | SPI_CS_HIGH, 0},
        // 8-bit words only; 0 means the default, which is 8.
        {SPI_IOC_WR_BITS_PER_WORD, 9, -EINVAL},
        {SPI_IOC_WR_BITS_PER_WORD, 16, -EINVAL},
        {SPI_IOC_WR_BITS_PER_WORD, 0, 0},
        {SPI_IOC_RD_BITS_PER_WORD, 8, 0},
        {SPI_IOC_WR_MAX_SPEED_HZ, 0, -EINVAL},
        {SPI_IOC_RD_MAX_SPEED_HZ, 500000, 0},
        {SPI_IOC_WR_MAX_SPEED_HZ, 1000000, 0},
        {SPI_IOC_RD_MAX_SPEED_HZ, 1000000, 0},
    };
    const std::uint64_t refused_before = counters().refused;
    std::uint64_t refusals = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << s.request << " value 0x" << s.value);
        const bool write = _IOC_DIR(s.request) == _IOC_WRITE;
        const bool wide = _IOC_SIZE(s.request) == 4;
        std::uint8_t narrow = write ? static_cast<std::uint8_t>(s.value) : 0xEE;
        std::uint32_t broad = write ? s.value : 0xEEEEEEEE;
        void* arg = wide ? static_cast<void*>(&broad) : static_cast<void*>(&narrow);
        EXPECT_EQ(outcome(ioctl(fd, s.request, arg)), s.result);
        if (!write) {
            EXPECT_EQ(wide ? broad : narrow, s.value);
        }
        refusals += s.result < 0 ? 1 : 0;
    }
    EXPECT_EQ(counters().refused - refused_before, refusals);
}

TEST_F(Device, ScriptedSetupErrorsFailTheirRequestOnly)
{
    struct Case {
        const char* script;
        unsigned long failing[2];
        int error;
    };
    const Case cases[] = {
        {"setup-error wr-mode EIO", {SPI_IOC_WR_MODE, SPI_IOC_WR_MODE32}, EIO},
        {"setup-error rd-mode ENODEV", {SPI_IOC_RD_MODE, SPI_IOC_RD_MODE32}, ENODEV},
        {"setup-error wr-bits EINVAL", {SPI_IOC_WR_BITS_PER_WORD, 0}, EINVAL},
        {"setup-error rd-bits ETIMEDOUT", {SPI_IOC_RD_BITS_PER_WORD, 0}, ETIMEDOUT},
        {"setup-error wr-speed 22", {SPI_IOC_WR_MAX_SPEED_HZ, 0}, EINVAL},
        {"setup-error rd-speed EPERM", {SPI_IOC_RD_MAX_SPEED_HZ, 0}, EPERM},
    };
    const unsigned long all[] = {SPI_IOC_WR_MODE,          SPI_IOC_RD_MODE,          SPI_IOC_WR_MODE32,
                                 SPI_IOC_RD_MODE32,        SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                                 SPI_IOC_WR_MAX_SPEED_HZ,  SPI_IOC_RD_MAX_SPEED_HZ,  SPI_IOC_WR_LSB_FIRST};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        begin(c.script);
        std::uint64_t failed = 0;
        for (const unsigned long request : all) {
            std::uint32_t value = request == SPI_IOC_WR_MAX_SPEED_HZ ? 1000000 : request == SPI_IOC_WR_BITS_PER_WORD ? 8 : 0;
            const bool fails = request == c.failing[0] || request == c.failing[1];
            EXPECT_EQ(outcome(ioctl(fd, request, &value)), fails ? -c.error : 0) << std::hex << request;
            failed += fails ? 1 : 0;
        }
        EXPECT_EQ(counters().faults_injected, failed);
        EXPECT_EQ(counters().refused, 0U);
    }
}

TEST_F(Device, ANodeThatIsNoSpidevRefusesEveryRequest)
{
    begin("device not-spi");
    std::uint32_t value = 3;
    for (const unsigned long request : {SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_BITS_PER_WORD}) {
        EXPECT_EQ(outcome(ioctl(fd, request, &value)), -ENOTTY) << std::hex << request;
    }
    const std::uint8_t tx = 0;
    std::uint8_t rx = 0;
    EXPECT_EQ(transfer(&tx, &rx, 1), -ENOTTY);
    EXPECT_EQ(counters().transfers, 0U);
}

TEST_F(Device, OtherRequestsAreNotForThisDevice)
{
    begin("");
    termios t{};
    EXPECT_EQ(outcome(ioctl(fd, TCGETS, &t)), -ENOTTY);
    std::uint8_t v = 0;
    EXPECT_EQ(outcome(ioctl(fd, _IOR(SPI_IOC_MAGIC, 9, __u8), &v)), -ENOTTY);
    // Message requests go one way only.
    EXPECT_EQ(outcome(ioctl(fd, _IOR(SPI_IOC_MAGIC, 0, char[32]), &v)), -ENOTTY);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MODE, nullptr)), -EFAULT);
}

// --- transfer descriptors -------------------------------------------------------------------------

struct DescriptorCase {
    const char* name;
    void (*change)(spi_ioc_transfer&);
    int result; // the byte count, or minus the errno
};

void PrintTo(const DescriptorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Descriptors : public Bench, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(Descriptors, AreCheckedBeforeTheClientSeesThem)
{
    const DescriptorCase& c = GetParam();
    begin("");
    static std::uint8_t big[8192];
    big[0] = 0x80;
    std::uint8_t rx[3] = {};
    spi_ioc_transfer t = descriptor(big, rx, 3);
    c.change(t);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &t)), c.result);

    const auto all = records();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(counters().transfers, 1U);
    if (c.result < 0) {
        EXPECT_EQ(all[0].kind, SPISIM_REFUSED);
        EXPECT_EQ(all[0].error, -c.result);
        EXPECT_EQ(counters().refused, 1U);
        // Nothing reached the client.
        EXPECT_EQ(counters().frames + counters().sync_exchanges + counters().protocol_errors, 0U);
        EXPECT_EQ(rx[0], 0);
    } else {
        EXPECT_NE(all[0].kind, SPISIM_REFUSED);
        EXPECT_EQ(counters().refused, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Descriptors,
    ::testing::Values(
        DescriptorCase{"AsTheHostFillsIt", [](spi_ioc_transfer&) {}, 3},
        DescriptorCase{"DeviceWordSize", [](spi_ioc_transfer& t) { t.bits_per_word = 0; }, 3},
        DescriptorCase{"SingleLanesNamed", [](spi_ioc_transfer& t) { t.tx_nbits = t.rx_nbits = 1; }, 3},
        // The driver takes these as they come, and so does the bench.
        DescriptorCase{"DriverFields", [](spi_ioc_transfer& t) { t.speed_hz = 0; t.delay_usecs = 10; t.cs_change = 1; }, 3},
        DescriptorCase{"LongestMessage", [](spi_ioc_transfer& t) { t.len = 4096; t.rx_buf = 0; }, 4096},
        DescriptorCase{"DualTx", [](spi_ioc_transfer& t) { t.tx_nbits = 2; }, -EINVAL},
        DescriptorCase{"QuadRx", [](spi_ioc_transfer& t) { t.rx_nbits = 4; }, -EINVAL},
        DescriptorCase{"NineBits", [](spi_ioc_transfer& t) { t.bits_per_word = 9; }, -EINVAL},
        DescriptorCase{"SixteenBits", [](spi_ioc_transfer& t) { t.bits_per_word = 16; }, -EINVAL},
        DescriptorCase{"WordDelay", [](spi_ioc_transfer& t) { t.word_delay_usecs = 1; }, -EINVAL},
        DescriptorCase{"Pad", [](spi_ioc_transfer& t) { t.pad = 0x5A; }, -EINVAL},
        DescriptorCase{"OverTheBuffer", [](spi_ioc_transfer& t) { t.len = 4097; t.rx_buf = 0; }, -EMSGSIZE},
        DescriptorCase{"OverTheBufferWithoutBuffers", [](spi_ioc_transfer& t) { t.len = 100000; t.tx_buf = t.rx_buf = 0; }, -EMSGSIZE},
        // Only a 32-bit process can tell a pointer that does not fit it.
        DescriptorCase{"PointerWiderThanTheProcess", [](spi_ioc_transfer& t) {
                           if (sizeof(void*) == 4) {
                               t.rx_buf |= 1ULL << 40;
                           }
                       },
                       sizeof(void*) == 4 ? -EFAULT : 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Device, MessagesOfSeveralDescriptors)
{
    begin("");
    const std::uint8_t sync = 0;
    const std::uint8_t status[3] = {0x80, 0, 0};
    std::uint8_t rx[4] = {};
    spi_ioc_transfer two[2] = {descriptor(&sync, rx, 1), descriptor(status, rx + 1, 3)};
    // cs_change on the first descriptor releases chip select between the two: two exchanges.
    // The result counts all their bytes.
    two[0].cs_change = 1;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), two)), 4);
    EXPECT_EQ(rx[0], 0xBB);
    EXPECT_EQ(rx[1], 0xBB);
    EXPECT_EQ(counters().sync_exchanges, 1U);
    EXPECT_EQ(counters().frames, 1U);
    EXPECT_EQ(counters().protocol_errors, 0U);

    // One bad descriptor refuses the whole message: the good one before it does not run.
    two[1].pad = 1;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), two)), -EINVAL);
    EXPECT_EQ(counters().sync_exchanges, 1U);
    EXPECT_EQ(counters().refused, 1U);

    // The buffer limit holds for the message as a whole.
    static std::uint8_t big[3000];
    spi_ioc_transfer halves[2] = {descriptor(big, nullptr, 3000), descriptor(big, nullptr, 3000)};
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), halves)), -EMSGSIZE);

    // A size that is not a whole number of descriptors, and an empty message.
    EXPECT_EQ(outcome(ioctl(fd, _IOW(SPI_IOC_MAGIC, 0, char[33]), two)), -EINVAL);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(0), two)), 0);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), nullptr)), -EFAULT);
    EXPECT_EQ(counters().sync_exchanges, 1U);
}

TEST_F(Device, OneBufferCanBothSendAndReceive)
{
    begin("");
    // As with the driver, the answer replaces the frame only after the frame went out.
    std::uint8_t frame[3] = {0x80, 0x05, 0x00};
    EXPECT_EQ(transfer(frame, frame, 3), 3);
    EXPECT_EQ(bytes(frame, frame + 3), (bytes{0xBB, 10, 0x05}));
    EXPECT_EQ(counters().status_polls, 1U);
}

TEST_F(Device, InjectedTransferErrorsReachNoClient)
{
    begin("transfer-error 2 EIO\ntransfer-error 3 ETIMEDOUT");
    EXPECT_EQ(frame(0x81, 0)[1], 10);
    const bytes data(441, 0x42);
    EXPECT_EQ(transfer(data.data(), nullptr, 441), -EIO);
    const auto all = records();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[1].kind, SPISIM_FAILED);
    EXPECT_EQ(all[1].error, EIO);
    EXPECT_TRUE(received().empty());
    // The client still waits for its data phase: transfer 3 fails too, transfer 4 delivers.
    EXPECT_EQ(transfer(data.data(), nullptr, 441), -ETIMEDOUT);
    EXPECT_EQ(transfer(data.data(), nullptr, 441), 441);
    EXPECT_EQ(received(), data);
    EXPECT_EQ(counters().faults_injected, 2U);
    EXPECT_EQ(counters().protocol_errors, 0U);
}

} // namespace
