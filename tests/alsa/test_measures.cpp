// What a player feels of the device beyond the bytes: how the plugin cuts what it sends, every
// buffer size it offers, the CPU and wake-ups a second of sound costs, and what an opening leaves
// behind. Through alsa-lib in this process (plugin_fixture.hpp).
#include "plugin_fixture.hpp"

#include "../support/playback.hpp"
#include "realtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;

// The pieces the tool cuts a stream of n bytes into: whole blocks, then a rest of at most 255
// bytes in one piece, or of more in a 255-byte piece and what is left.
std::vector<std::uint32_t> pieces_of(std::size_t n)
{
    std::vector<std::uint32_t> want(n / 441, 441);
    const auto rest = static_cast<std::uint32_t>(n % 441);
    if (rest > 255) {
        want.push_back(255);
        want.push_back(rest - 255);
    } else if (rest > 0) {
        want.push_back(rest);
    }
    return want;
}

// Each remainder of a block, drained: the stream is cut as the tool cuts it, and every byte
// arrives. One opening, a prepare between the streams.
TEST_F(Plugin, EveryRestOfABlockIsCutAsTheToolCutsIt)
{
    ASSERT_EQ(open("play instant"), 0) << err_;
    set_params();
    std::size_t received_before = 0;
    for (std::size_t rest = 1; rest < 441; ++rest) {
        SCOPED_TRACE("rest " + std::to_string(rest));
        const std::size_t n = 441 + rest;
        const bytes data = sound(n);
        const std::size_t from = records_now();
        write_all(data);
        ASSERT_EQ(snd_pcm_drain(pcm_), 0);
        ASSERT_EQ(data_phases(from), pieces_of(n));
        const bytes got = received();
        ASSERT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(received_before), got.end()), masked(data));
        received_before = got.size();
        ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    }
}

struct BufferCase {
    unsigned buffer_blocks;
    unsigned period_blocks;
};

void PrintTo(const BufferCase& c, std::ostream* os)
{
    *os << c.buffer_blocks << " blocks of buffer, " << c.period_blocks << " a period";
}

class BufferSize : public Plugin, public ::testing::WithParamInterface<BufferCase> {
protected:
    // Sets the buffer and period in blocks; returns the sizes alsa-lib settled on.
    void set_sizes(snd_pcm_uframes_t* buffer, snd_pcm_uframes_t* period)
    {
        snd_pcm_hw_params_t* hw = nullptr;
        ASSERT_EQ(snd_pcm_hw_params_malloc(&hw), 0);
        ASSERT_EQ(snd_pcm_hw_params_any(pcm_, hw), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_U8), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm_, hw, 1), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm_, hw, RATE, 0), 0);
        *period = GetParam().period_blocks * 441U;
        *buffer = GetParam().buffer_blocks * 441U;
        ASSERT_EQ(snd_pcm_hw_params_set_period_size(pcm_, hw, *period, 0), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm_, hw, *buffer), 0);
        ASSERT_EQ(snd_pcm_hw_params(pcm_, hw), 0);
        snd_pcm_hw_params_free(hw);
    }
};

// Every buffer and period the plugin offers: the ring wraps at the buffer's own size (a ring
// wrapped at another size corrupts the sound from its first wrap), and a writer that waits on
// the descriptor is woken about once a period, never spun. Never stopped, as a sound server sets
// it: a writer that a loaded machine makes late leaves a gap, not an xrun, in a buffer of 20 ms.
TEST_P(BufferSize, PlaysEveryByteAndWakesTheWriterOnceAPeriod)
{
    ASSERT_EQ(open(nullptr, SND_PCM_NONBLOCK), 0) << err_;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    set_sizes(&buffer, &period);
    never_stop();
    const bytes data = sound(RATE / 2 + 77);
    pollfd fds[4];
    const int count = snd_pcm_poll_descriptors(pcm_, fds, 4);
    ASSERT_GT(count, 0);
    std::size_t at = 0;
    std::size_t wakes = 0;
    while (at < data.size()) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data.data() + at, data.size() - at);
        if (n == -EAGAIN) {
            ASSERT_GT(poll(fds, static_cast<nfds_t>(count), 2000), 0) << "the descriptor never woke the writer";
            ++wakes;
            continue;
        }
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        at += static_cast<std::size_t>(n);
    }
    while (snd_pcm_drain(pcm_) == -EAGAIN && snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) {
        (void)poll(fds, static_cast<nfds_t>(count), 2000);
    }
    EXPECT_EQ(received(), masked(data));
    // A wake-up for each period played, give or take the start and the client's own blocks.
    const std::size_t periods = data.size() / period + 1;
    EXPECT_LE(wakes, 3 * periods + 10) << "the writer was woken " << wakes << " times for " << periods << " periods";
}

INSTANTIATE_TEST_SUITE_P(Blocks, BufferSize,
                         ::testing::Values(BufferCase{2, 1}, BufferCase{3, 1}, BufferCase{4, 2}, BufferCase{5, 1},
                                           BufferCase{6, 3}, BufferCase{7, 1}, BufferCase{8, 4}, BufferCase{9, 3},
                                           BufferCase{10, 5}, BufferCase{10, 1}),
                         [](const auto& info) {
                             return "Buffer" + std::to_string(info.param.buffer_blocks) + "Period" +
                                    std::to_string(info.param.period_blocks);
                         });

// CPU time of the whole process so far, in nanoseconds.
std::uint64_t cpu_ns()
{
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_usec) * 1000U;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// A data phase since a record: its length, and what the client still held when it arrived (the
// bench's records replayed at the client's rate).
struct Arrival {
    std::uint32_t len;
    double queued_before;
};

std::vector<Arrival> arrivals(std::size_t from)
{
    const spisim_record* records = nullptr;
    const std::size_t n = spisim_records(&records);
    const Playback truth = Playback::from_records(RATE);
    std::vector<Arrival> out;
    // The replay has a step for each data phase that went through, in order.
    std::size_t step = 0;
    for (std::size_t i = 0; i < n && step < truth.steps.size(); ++i) {
        if (records[i].kind != SPISIM_DATA || records[i].error != 0) {
            continue;
        }
        if (i >= from) {
            out.push_back({records[i].len, truth.steps[step].fill - records[i].len});
        }
        ++step;
    }
    return out;
}

// A steady writer of one second: whole blocks only, but for the last, and for a piece that a
// writer late on a loaded machine leaves (the plugin then sends what it has once the client is
// down to its last block, never while the client holds more); the client's own pace sets the
// status polls (a block freed every 10 ms, the queue kept full); and the worker sleeps between
// its deadlines: the process spends a few milliseconds of CPU on the second, not the second
// itself. Never stopped, as a sound server sets it: a late writer is a gap, not the end.
TEST_F(Plugin, ASteadyWriterGetsWholeBlocksFewPollsAndLittleCpu)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    never_stop();
    const bytes data = sound(RATE + 100);
    const std::size_t from = records_now();
    const std::uint64_t cpu_before = cpu_ns();
    write_all(data);
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    const std::uint64_t cpu = cpu_ns() - cpu_before;
    EXPECT_EQ(received(), masked(data));
    const std::vector<Arrival> got = arrivals(from);
    ASSERT_FALSE(got.empty());
    std::size_t short_ones = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        if (got[i].len != 441) {
            ++short_ones;
            // Half the client's queue: far above its last block (and the estimate's error of one),
            // far below the nine blocks it holds while the writer keeps up.
            EXPECT_LT(got[i].queued_before, 2205.0) << "a piece of " << got[i].len << " bytes went while the client held "
                                                    << got[i].queued_before << " bytes";
        }
    }
    EXPECT_LT(got.back().len, 441U);
    spisim_counters counters{};
    spisim_get_counters(&counters);
    std::printf("%zu data phases, %zu short ones before the last; %llu polls, %llu ms of CPU\n", got.size(), short_ones,
                static_cast<unsigned long long>(counters.status_polls),
                static_cast<unsigned long long>(cpu / 1000000U));
    // The drain polls every 4 ms for the last 10 ms or so; a wait for room, every 20 ms.
    EXPECT_LE(counters.status_polls, 60U) << "a second of sound took " << counters.status_polls << " polls";
    EXPECT_LT(cpu, 300000000U) << "a second of sound took " << cpu / 1000000U << " ms of CPU";
}

// The descriptors this process has open, by number.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != own) {
            fds.push_back(fd);
        }
    }
    closedir(dir);
    return fds;
}

// The opening's own descriptors are close-on-exec: a player that starts other programs does not
// hand them the client or its lock.
TEST_F(Plugin, TheOpeningsDescriptorsAreCloseOnExec)
{
    const std::vector<int> before = open_descriptors();
    ASSERT_EQ(open(nullptr), 0) << err_;
    std::size_t new_ones = 0;
    for (const int fd : open_descriptors()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            ++new_ones;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " is inherited";
        }
    }
    EXPECT_GE(new_ones, 2U) << "the node and the poll descriptor";
}

// A refused opening (the lock held) leaves nothing open and no thread running.
TEST_F(Plugin, ARefusedOpeningLeavesNothingBehind)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    const std::vector<int> before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        snd_pcm_t* second = nullptr;
        ASSERT_EQ(open_again(&second), -EBUSY);
    }
    EXPECT_EQ(open_descriptors(), before);
}

struct RefusedCase {
    const char* name;
    const char* definition; // the PCM "refused" of this configuration
    snd_pcm_stream_t stream;
    const char* says;       // what alsa-lib's error channel carries
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refused : public Plugin, public ::testing::WithParamInterface<RefusedCase> {};

// What the PCM type does not do is refused at once, with a line that says why, and the node is
// never opened.
TEST_P(Refused, OpeningsTheDeviceCannotServe)
{
    char why[256];
    ASSERT_EQ(spisim_begin(nullptr, why, sizeof why), 0) << why;
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, GetParam().definition, -1), 0);
    ASSERT_EQ(snd_config_load(config_, input), 0);
    snd_input_close(input);
    snd_pcm_t* pcm = nullptr;
    StderrCatcher catcher;
    EXPECT_EQ(snd_pcm_open_lconf(&pcm, "refused", GetParam().stream, 0, config_), -EINVAL);
    const std::string err = catcher.release();
    EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.open_fds, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, Refused,
    ::testing::Values(RefusedCase{"Capture", "pcm.refused { type spifeed }", SND_PCM_STREAM_CAPTURE,
                                  "spifeed plays only: it has no capture"},
                      RefusedCase{"UnknownOption", "pcm.refused { type spifeed loudness 11 }",
                                  SND_PCM_STREAM_PLAYBACK, "spifeed takes no option loudness"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;

// A live source that stays less than a block ahead (it writes 5 ms as each 5 ms passes): the
// plugin sends each piece as it comes, once the client is down to its last block, so the client
// plays on and every byte arrives in order. A plugin that waited for whole blocks would poll the
// client dry while the writer fills one, and would hold the last piece, shorter than a block,
// until the drain. A loaded machine makes the writer late now and then (a gap that is the
// writer's) and the worker too (it finds two pieces waiting and sends them as one block): the
// verdicts rest on what no lateness changes.
TEST_F(Plugin, ALiveSourceLessThanABlockAheadPlaysWithoutGaps)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    // Never stopped, as a sound server sets it: a late piece is a gap, not the end.
    never_stop(1);
    // 8 ms ahead of the client: a first piece of 350 frames, then 5 ms as each 5 ms passes. The
    // whole is 100 blocks and 250 frames: the last piece leaves less than a block waiting.
    constexpr std::size_t LEAD = 350;
    constexpr std::size_t PIECE = RATE / 200;
    constexpr std::size_t PIECES = 200;
    const bytes data = sound(LEAD + PIECE * PIECES);
    const std::size_t from = records_now();
    ASSERT_EQ(snd_pcm_writei(pcm_, data.data(), LEAD), static_cast<snd_pcm_sframes_t>(LEAD));
    const auto start = std::chrono::steady_clock::now();
    // Pieces written so late that the client may have run dry waiting for them.
    std::size_t late = 0;
    for (std::size_t i = 0; i < PIECES; ++i) {
        const auto due = start + std::chrono::microseconds(5000 * i);
        std::this_thread::sleep_until(due);
        if (std::chrono::steady_clock::now() > due + milliseconds(5)) {
            ++late;
        }
        ASSERT_EQ(snd_pcm_writei(pcm_, data.data() + LEAD + i * PIECE, PIECE), static_cast<snd_pcm_sframes_t>(PIECE));
    }
    // Nothing more comes: the last piece goes to the client while the stream runs, however late
    // the worker; a plugin that sends only whole blocks holds it for ever (here, until the drain).
    const std::uint8_t* got = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spisim_received(&got) < data.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(spisim_received(&got), data.size()) << "the last piece, shorter than a block, waited for the drain";
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    EXPECT_EQ(received(), masked(data));
    spisim_counters counters{};
    spisim_get_counters(&counters);
    const std::vector<std::uint32_t> phases = data_phases(from);
    const auto short_ones = std::count_if(phases.begin(), phases.end(), [](std::uint32_t len) { return len < 441; });
    std::printf("%zu pieces in %zu data phases, %ld shorter than a block; %zu pieces late, %llu underruns, %llu polls\n",
                PIECES + 1, phases.size(), static_cast<long>(short_ones), late,
                static_cast<unsigned long long>(counters.underruns),
                static_cast<unsigned long long>(counters.status_polls));
    // The worker waits for the writer, not for the client: at most a poll each time the client ran
    // dry waiting for a piece, and the drain's few; a plugin that polls the client dry makes a
    // stream of them, thousands a second.
    EXPECT_LE(counters.status_polls, PIECES + 10) << "a second of a live source took " << counters.status_polls
                                                  << " polls";
    // The client's gaps are the writer's: a few besides the late pieces at most.
    EXPECT_LE(counters.underruns, late + 5) << "the client ran dry " << counters.underruns << " times in a second, "
                                            << late << " pieces came late";
}

} // namespace

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;

double seconds_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct DelayCase {
    const char* name;
    const char* script;
    double rate;         // the client's true rate
    double tolerance_ms; // how far the reported delay may stray from the truth
};

void PrintTo(const DelayCase& c, std::ostream* os)
{
    *os << c.name;
}

class Delay : public Plugin, public ::testing::WithParamInterface<DelayCase> {
protected:
    struct Sample {
        double before;  // just before the call, seconds since the run began
        double after;   // just after it
        double written; // frames written by then
        snd_pcm_sframes_t reported;
        int state;
    };
    void sample(double origin, double written)
    {
        Sample s{seconds_now() - origin, 0.0, written, 0, 0};
        ASSERT_EQ(snd_pcm_delay(pcm_, &s.reported), 0);
        s.after = seconds_now() - origin;
        s.state = snd_pcm_state(pcm_);
        samples_.push_back(s);
    }
    std::vector<Sample> samples_;
};

// snd_pcm_delay against what the client truly still has to play, replayed from the bench's
// records at the client's own rate: after every write of a steady writer, through a pause (the
// client plays out its queue meanwhile), and after the client ran dry (a stop threshold at the
// boundary keeps the stream running). The truth falls as the client plays, so a sample taken
// between two instants is held against the truth at both.
TEST_P(Delay, FollowsTheClientsTrueQueue)
{
    // The records count from the run's start, which the opening makes first.
    const double origin = seconds_now();
    ASSERT_EQ(open(GetParam().script), 0) << err_;
    set_params();
    never_stop();

    const bytes data = sound(RATE);
    double written = 0;
    for (std::size_t at = 0; at < data.size(); at += 441) {
        ASSERT_EQ(snd_pcm_writei(pcm_, data.data() + at, 441), 441);
        written += 441;
        sample(origin, written);
    }
    ASSERT_EQ(snd_pcm_pause(pcm_, 1), 0);
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        sample(origin, written);
    }
    ASSERT_EQ(snd_pcm_pause(pcm_, 0), 0);
    // The rest plays out and the client runs dry.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        sample(origin, written);
    }
    const Playback truth = Playback::from_records(GetParam().rate);
    const double tolerance = GetParam().tolerance_ms * RATE / 1000.0;
    double worst = 0;
    for (const Sample& s : samples_) {
        const double most = s.written - truth.played_at(s.before);
        const double least = s.written - truth.played_at(s.after);
        const double off = static_cast<double>(s.reported) > most    ? static_cast<double>(s.reported) - most
                           : static_cast<double>(s.reported) < least ? least - static_cast<double>(s.reported)
                                                                     : 0.0;
        worst = std::max(worst, off);
        EXPECT_GE(s.reported, 0);
        EXPECT_LE(off, tolerance) << "at " << s.before << " s: reported " << s.reported << ", truth " << least
                                  << " to " << most << " state " << s.state;
    }
    std::printf("%zu samples, worst %.2f ms off the truth\n", samples_.size(), worst / RATE * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Client, Delay,
                         ::testing::Values(DelayCase{"OnTime", nullptr, 44100.0, 5.0},
                                           DelayCase{"OnePercentFast", "rate 44541", 44541.0, 15.0},
                                           DelayCase{"OnePercentSlow", "rate 43659", 43659.0, 15.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

using namespace plugin_test;

struct RealtimeCase {
    const char* name;
    rlim_t limit;     // the player's RLIMIT_RTPRIO
    bool privileged;  // keeps root's CAP_SYS_NICE, else runs as nobody
    int priority;     // the worker's SCHED_FIFO priority, 0 for none
};

class Realtime : public Plugin, public ::testing::WithParamInterface<RealtimeCase> {};

// The highest SCHED_FIFO priority among this process's threads but the calling one: the worker's,
// as no other thread asks for one.
int worker_priority()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int highest = 0;
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        sched_param param{};
        // The policy comes back with the reset-on-fork flag the worker asks for.
        const int policy = tid > 0 && tid != gettid() ? sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK : -1;
        if (policy == SCHED_FIFO && sched_getparam(tid, &param) == 0) {
            highest = std::max(highest, param.sched_priority);
        }
    }
    (void)closedir(tasks);
    return highest;
}

// In a child with the case's limit and privilege: opens the device, plays a tenth of a second and
// answers the worker's priority, or 100 and more for the step that failed.
int play_as(const RealtimeCase& c, snd_config_t* config, const char* state_home)
{
    const rlimit limit{c.limit, c.limit};
    if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) {
        return 100;
    }
    // Nobody has no CAP_SYS_NICE; the mixer's state goes to a folder of nobody's own.
    if (!c.privileged && (chown(state_home, 65534, 65534) != 0 || setenv("XDG_STATE_HOME", state_home, 1) != 0 ||
                          setgid(65534) != 0 || setuid(65534) != 0)) {
        return 101;
    }
    char why[256];
    snd_pcm_t* pcm = nullptr;
    if (spisim_begin(nullptr, why, sizeof why) != 0 ||
        snd_pcm_open_lconf(&pcm, "spifeed", SND_PCM_STREAM_PLAYBACK, 0, config) != 0) {
        return 102;
    }
    const bytes data = sound(RATE / 10);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, LATENCY_US) != 0 ||
        snd_pcm_writei(pcm, data.data(), data.size()) != static_cast<snd_pcm_sframes_t>(data.size()) ||
        snd_pcm_drain(pcm) != 0) {
        return 103;
    }
    const int priority = worker_priority();
    if (snd_pcm_close(pcm) != 0) {
        return 104;
    }
    const std::uint8_t* got = nullptr;
    const std::size_t n = spisim_received(&got);
    if (bytes(got, got + n) != masked(data)) {
        return 105;
    }
    return priority;
}

// The worker runs at a real-time priority where the system grants one, capped by the user's
// limit, and plays as well at default priority where it is refused.
TEST_P(Realtime, TheWorkerTakesWhatTheSystemGrantsAndPlaysWithout)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "the cases set a player's privilege and limit: run as root";
    }
    if (THREAD_SANITIZER) {
        GTEST_SKIP() << "a threaded program's fork is not carried through by ThreadSanitizer";
    }
    const RealtimeCase& c = GetParam();
    char state_home[] = "spifeed-rt-XXXXXX";
    ASSERT_NE(mkdtemp(state_home), nullptr) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        _exit(play_as(c, config_, state_home));
    }
    int status = 0;
    // The child's alarm ends it within 10 s, whatever it waits on.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "this system does not let root raise RLIMIT_RTPRIO to " << c.limit;
    }
    EXPECT_EQ(WEXITSTATUS(status), c.priority) << "100 and more: the step of the player that failed";
    (void)std::system((std::string("rm -rf ./") + state_home).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, Realtime,
    ::testing::Values(RealtimeCase{"GrantedToAPrivilegedPlayer", 0, true, WORKER_RT_PRIORITY},
                      RealtimeCase{"CappedByTheUsersLimit", 5, false, 5},
                      RealtimeCase{"AboveTheFullPriorityTakesTheFull", 95, false, WORKER_RT_PRIORITY},
                      RealtimeCase{"RefusedWithoutEither", 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
