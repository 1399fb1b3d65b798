// The emulated spidev device: opening it, the setting requests, and the checks every
// transfer descriptor goes through before anything reaches the client.
#include "bench_host.hpp"
#include "driver.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

// --- the node's lock -----------------------------------------------------------------------------

// flock between two openings of the node, as the kernel has it on a real node: a request that
// would wait fails with EWOULDBLOCK under LOCK_NB, shared locks go together, a copy of the
// holder's descriptor is the holder.
struct LockCase {
    const char* name;
    int held;     // the first opening's lock
    int asked;    // what the other asks for, LOCK_NB always
    bool on_dup;  // the other is a dup of the first, not an opening of its own
    int expected; // its outcome
};

void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

class Lock : public Bench, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Lock, BetweenOpeningsIsTheKernelsAdvisoryLock)
{
    const LockCase& c = GetParam();
    begin("");
    ASSERT_EQ(flock(fd, c.held), 0);
    const int other = c.on_dup ? dup(fd) : open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(outcome(flock(other, c.asked | LOCK_NB)), c.expected);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Lock,
    ::testing::Values(LockCase{"ExclusiveRefusesExclusive", LOCK_EX, LOCK_EX, false, -EWOULDBLOCK},
                      LockCase{"ExclusiveRefusesShared", LOCK_EX, LOCK_SH, false, -EWOULDBLOCK},
                      LockCase{"SharedRefusesExclusive", LOCK_SH, LOCK_EX, false, -EWOULDBLOCK},
                      LockCase{"SharedTakesShared", LOCK_SH, LOCK_SH, false, 0},
                      LockCase{"ACopyIsTheHolder", LOCK_EX, LOCK_EX, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Device, ABlockingLockWaitsForTheHolderToLetGo)
{
    begin("");
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const int other = open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(other, 0);
    std::atomic<bool> returned{false};
    auto waiter = std::async(std::launch::async, [&] {
        const int result = outcome(flock(other, LOCK_EX));
        returned = true;
        return result;
    });
    // Without LOCK_NB it waits for as long as the lock is held: here, a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    // The holder's close lets it go, and the waiter has it.
    close(fd);
    fd = -1;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    close(other);
}

TEST_F(Device, TheLockHoldsAgainstAnotherProcessAndGoesWithItsDeath)
{
    begin("");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // A child of its own opening takes the lock, says so, and waits to be killed.
        const int mine = open("/dev/spidev1.0", O_RDWR);
        const char ok = mine >= 0 && flock(mine, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(outcome(flock(fd, LOCK_EX | LOCK_NB)), -EWOULDBLOCK);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
}

// A process that links the bench has a board of its own, and a child it forks gets a copy of it,
// lock included, as it was at the fork: held, if another thread was in the middle of a transfer.
// That thread is not in the child, which must use the node all the same, not wait for ever.
TEST_F(Device, AChildForkedDuringAnotherThreadsTransferUsesTheNode)
{
    begin("");
    std::atomic<bool> stop{false};
    std::thread busy([this, &stop] {
        const std::uint8_t tx[1] = {0};
        std::uint8_t rx[1] = {};
        while (!stop) {
            (void)transfer(tx, rx, 1);
        }
    });
    int stuck = 0;
    for (int i = 1; i <= 200 && stuck == 0; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // A child that hangs is ended, and the test says which fork it was.
            alarm(5);
            _exit(close(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            stuck = i;
        }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(stuck, 0) << "the child of fork " << stuck << " could not close its copy of the node";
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
        // The controller sends MSB first only: clearing the bit is all the host can do.
        {SPI_IOC_WR_LSB_FIRST, 1, -EINVAL},
        {SPI_IOC_RD_LSB_FIRST, 0, 0},
        {SPI_IOC_WR_LSB_FIRST, 0, 0},
        {SPI_IOC_RD_MODE, SPI_MODE_3, 0},
        {SPI_IOC_WR_MODE32, SPI_MODE_1, 0},
        {SPI_IOC_RD_MODE, SPI_MODE_1, 0},
        // 8-bit words only; 0 means the default, which is 8.
        {SPI_IOC_WR_BITS_PER_WORD, 9, -EINVAL},
        {SPI_IOC_WR_BITS_PER_WORD, 16, -EINVAL},
        {SPI_IOC_WR_BITS_PER_WORD, 7, -EINVAL},
        {SPI_IOC_WR_BITS_PER_WORD, 1, -EINVAL},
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

// The controller has clock polarity and phase and no other mode bit: a mode with any other is
// refused, and the mode stays.
struct ModeCase {
    const char* name;
    unsigned long request;
    std::uint32_t value;
    int result;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModeBits : public Bench, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeBits, OnlyTheControllersAreTaken)
{
    const ModeCase& c = GetParam();
    begin("");
    const std::uint8_t three = SPI_MODE_3;
    ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MODE, &three)), 0);
    std::uint32_t wide = c.value;
    auto narrow = static_cast<std::uint8_t>(c.value);
    void* arg = _IOC_SIZE(c.request) == 4 ? static_cast<void*>(&wide) : static_cast<void*>(&narrow);
    EXPECT_EQ(outcome(ioctl(fd, c.request, arg)), c.result);
    std::uint32_t mode = 0xEEEEEEEE;
    ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MODE32, &mode)), 0);
    const std::uint32_t written = c.request == SPI_IOC_WR_LSB_FIRST ? SPI_MODE_3 : c.value;
    EXPECT_EQ(mode, c.result == 0 ? written : static_cast<std::uint32_t>(SPI_MODE_3));
    std::uint8_t lsb_first = 0xEE;
    ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb_first)), 0);
    EXPECT_EQ(lsb_first, 0);
    EXPECT_EQ(counters().refused, c.result == 0 ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ModeBits,
    ::testing::Values(ModeCase{"Mode0", SPI_IOC_WR_MODE, SPI_MODE_0, 0}, ModeCase{"Mode1", SPI_IOC_WR_MODE32, SPI_MODE_1, 0},
                      ModeCase{"Mode2", SPI_IOC_WR_MODE, SPI_MODE_2, 0},
                      ModeCase{"ClearLsbFirst", SPI_IOC_WR_LSB_FIRST, 0, 0},
                      ModeCase{"CsHigh", SPI_IOC_WR_MODE, SPI_MODE_3 | SPI_CS_HIGH, -EINVAL},
                      ModeCase{"CsHigh32", SPI_IOC_WR_MODE32, SPI_MODE_1 | SPI_CS_HIGH, -EINVAL},
                      ModeCase{"LsbFirstBit", SPI_IOC_WR_MODE32, SPI_MODE_3 | SPI_LSB_FIRST, -EINVAL},
                      ModeCase{"SetLsbFirst", SPI_IOC_WR_LSB_FIRST, 1, -EINVAL},
                      ModeCase{"ThreeWire", SPI_IOC_WR_MODE32, SPI_3WIRE, -EINVAL},
                      ModeCase{"Ready", SPI_IOC_WR_MODE, SPI_READY, -EINVAL},
                      ModeCase{"DualTx", SPI_IOC_WR_MODE32, SPI_TX_DUAL, -EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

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
        DescriptorCase{"WordDelay", [](spi_ioc_transfer& t) { t.word_delay_usecs = 1; }, 3},
        DescriptorCase{"Pad", [](spi_ioc_transfer& t) { t.pad = 0x5A; }, 3},
        DescriptorCase{"AboveTheControllersSpeed", [](spi_ioc_transfer& t) { t.speed_hz = 50000000; }, 3},
        DescriptorCase{"LongestMessage", [](spi_ioc_transfer& t) { t.len = 4096; t.rx_buf = 0; }, 4096},
        DescriptorCase{"DualTx", [](spi_ioc_transfer& t) { t.tx_nbits = 2; }, -EINVAL},
        DescriptorCase{"QuadRx", [](spi_ioc_transfer& t) { t.rx_nbits = 4; }, -EINVAL},
        DescriptorCase{"NineBits", [](spi_ioc_transfer& t) { t.bits_per_word = 9; }, -EINVAL},
        DescriptorCase{"SevenBits", [](spi_ioc_transfer& t) { t.bits_per_word = 7; }, -EINVAL},
        DescriptorCase{"OneBit", [](spi_ioc_transfer& t) { t.bits_per_word = 1; }, -EINVAL},
        DescriptorCase{"SixteenBits", [](spi_ioc_transfer& t) { t.bits_per_word = 16; }, -EINVAL},
        DescriptorCase{"OverTheBuffer", [](spi_ioc_transfer& t) { t.len = 4097; t.rx_buf = 0; }, -EMSGSIZE},
        // Nothing of a transfer without buffers goes through the driver's buffer.
        DescriptorCase{"NoBuffersAnyLength", [](spi_ioc_transfer& t) { t.len = 100000; t.tx_buf = t.rx_buf = 0; }, 100000},
        // Only a 32-bit process can tell a pointer that does not fit it.
        DescriptorCase{"PointerWiderThanTheProcess", [](spi_ioc_transfer& t) {
                           if (sizeof(void*) == 4) {
                               t.rx_buf |= 1ULL << 40;
                           }
                       },
                       sizeof(void*) == 4 ? -EFAULT : 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the driver puts each transfer: at an aligned offset of the buffer of its direction. The
// alignment is the target's, so the lengths are worked out from it (on x86-64, 8: 4088 + 8
// bytes fit, 4090 + 6 do not).
struct Leg {
    std::uint32_t len;
    bool tx;
    bool rx;
};

struct LayoutCase {
    const char* name;
    std::vector<Leg> legs;
    bool fits;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufferLayout : public Bench, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BufferLayout, EachTransferAtAnAlignedOffsetOfItsDirection)
{
    const LayoutCase& c = GetParam();
    begin("play sink");
    static std::uint8_t out[spisim::DRIVER_BUFSIZ];
    static std::uint8_t in[spisim::DRIVER_BUFSIZ];
    std::vector<spi_ioc_transfer> message;
    int total = 0;
    for (const Leg& l : c.legs) {
        message.push_back(descriptor(l.tx ? out : nullptr, l.rx ? in : nullptr, l.len));
        total += static_cast<int>(l.len);
    }
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(message.size()), message.data())), c.fits ? total : -EMSGSIZE);
    EXPECT_EQ(counters().refused, c.fits ? 0U : 1U);
    for (const spisim_record& r : records()) {
        EXPECT_EQ(r.kind, c.fits ? SPISIM_DATA : SPISIM_REFUSED) << r.seq;
    }
}

constexpr std::uint32_t ALIGN = spisim::DRIVER_ALIGN;
constexpr std::uint32_t BUF_BYTES = spisim::DRIVER_BUFSIZ;

INSTANTIATE_TEST_SUITE_P(
    Messages, BufferLayout,
    ::testing::Values(LayoutCase{"AlignedPairFits", {{BUF_BYTES - ALIGN, true, false}, {ALIGN, true, false}}, true},
                      LayoutCase{"PairPastAnAlignedOffset", {{BUF_BYTES - ALIGN + 2, true, false}, {ALIGN - 2, true, false}}, false},
                      LayoutCase{"ShortTransferTakesAWholeSlot", {{1, true, false}, {BUF_BYTES - ALIGN, true, false}}, true},
                      LayoutCase{"ShortTransferThenTooMuch", {{1, true, false}, {BUF_BYTES - ALIGN + 1, true, false}}, false},
                      LayoutCase{"ReceivedPastAnAlignedOffset", {{BUF_BYTES - ALIGN + 2, false, true}, {ALIGN - 2, false, true}}, false},
                      LayoutCase{"ReceivedAlignedPairFits", {{BUF_BYTES - ALIGN, false, true}, {ALIGN, false, true}}, true},
                      LayoutCase{"SentThenReceived", {{BUF_BYTES, true, false}, {BUF_BYTES, false, true}}, true},
                      LayoutCase{"BothWaysAtOnce", {{BUF_BYTES, true, true}}, true},
                      LayoutCase{"SentTwiceOver", {{BUF_BYTES, true, false}, {1, true, false}}, false},
                      // Neither buffer: no room taken, whatever the length.
                      LayoutCase{"NoBuffersBesideAFullOne", {{BUF_BYTES, true, false}, {5000, false, false}}, true},
                      LayoutCase{"NoBuffersAlone", {{5000, false, false}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The speed a transfer is clocked at: its own, or the device's when it names none, never above
// the controller's maximum of 4 MHz. The record keeps the speed the host named as well.
struct SpeedCase {
    const char* name;
    std::uint32_t device_hz; // written with SPI_IOC_WR_MAX_SPEED_HZ; 0: left at 500 kHz
    std::uint32_t transfer_hz;
    std::uint32_t clock_hz;
};

void PrintTo(const SpeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClockSpeed : public Bench, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(ClockSpeed, IsTheTransfersAtMostTheControllers)
{
    const SpeedCase& c = GetParam();
    begin("");
    if (c.device_hz != 0) {
        std::uint32_t hz = c.device_hz;
        ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz)), 0);
        hz = 0;
        // The device keeps what it was given, above the controller's maximum too.
        ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &hz)), 0);
        EXPECT_EQ(hz, c.device_hz);
    }
    const std::uint8_t sync = 0;
    std::uint8_t rx = 0;
    spi_ioc_transfer t = descriptor(&sync, &rx, 1);
    t.speed_hz = c.transfer_hz;
    ASSERT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &t)), 1);
    EXPECT_EQ(rx, 0xBB);
    const auto all = records();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].speed_hz, c.transfer_hz);
    EXPECT_EQ(all[0].clock_hz, c.clock_hz);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, ClockSpeed,
    ::testing::Values(SpeedCase{"AsNamed", 0, 1000000, 1000000}, SpeedCase{"DevicesWhenNone", 0, 0, 500000},
                      SpeedCase{"DevicesAsSetWhenNone", 2000000, 0, 2000000},
                      SpeedCase{"TheMaximum", 0, 4000000, 4000000},
                      SpeedCase{"JustAboveTheMaximum", 0, 4000001, 4000000},
                      SpeedCase{"FarAboveTheMaximum", 0, 50000000, 4000000},
                      SpeedCase{"DevicesAboveTheMaximum", 10000000, 0, 4000000},
                      SpeedCase{"NamedBelowAFastDevice", 10000000, 1000000, 1000000}),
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
    two[1].bits_per_word = 9;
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

TEST_F(Device, SendAndReceiveBuffersMayOverlap)
{
    // As with the driver, which copies out what is sent before it copies in the answer: the
    // client sees the frame as it was, whether the answer lands on it, a byte after or a byte
    // before it.
    for (const int shift : {0, 1, 2, -1}) {
        SCOPED_TRACE(shift);
        begin("");
        std::uint8_t buffer[7] = {};
        std::uint8_t* frame = buffer + 2;
        frame[0] = 0x80;
        frame[1] = 0x05;
        frame[2] = 0x00;
        EXPECT_EQ(transfer(frame, frame + shift, 3), 3);
        EXPECT_EQ(bytes(frame + shift, frame + shift + 3), (bytes{0xBB, 10, 0x05}));
        EXPECT_EQ(counters().status_polls, 1U);
        EXPECT_EQ(counters().protocol_errors, 0U);
    }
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
