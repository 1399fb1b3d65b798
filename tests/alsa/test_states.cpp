// The device in the states a player walks, as a kernel PCM handles them: short sounds, drains after
// an underrun, drops and closes while a drain waits, non-blocking drains, the descriptor of a
// stopped stream, a client that stays full or keeps failing, a stopped process, a fork. Every call
// has a deadline: one that does not return in time fails the case and ends the run.
#include "plugin_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The resets a client that keeps failing gets: the opening's, and one for each of the failures a
// player may recover from before the stream ends.
constexpr std::uint64_t FAILURE_RESETS = 3;

// Runs call on a thread of its own and returns its result, or ends the whole run if it has not
// returned within limit: a hung call cannot be taken back.
template <typename F>
auto within(milliseconds limit, const char* what, F call)
{
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
        std::_Exit(EXIT_FAILURE);
    }
    return result.get();
}

// What poll says of the PCM's descriptors right now.
unsigned short revents_now(snd_pcm_t* pcm)
{
    pollfd fds[4];
    const int n = snd_pcm_poll_descriptors(pcm, fds, 4);
    EXPECT_GT(n, 0);
    (void)poll(fds, static_cast<nfds_t>(n), 0);
    unsigned short revents = 0;
    EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(n), &revents), 0);
    return revents;
}

// Waits on the PCM's descriptors until they report something, up to limit. Returns the revents.
unsigned short wait_revents(snd_pcm_t* pcm, milliseconds limit)
{
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        pollfd fds[4];
        const int n = snd_pcm_poll_descriptors(pcm, fds, 4);
        if (poll(fds, static_cast<nfds_t>(n), 50) > 0) {
            unsigned short revents = 0;
            EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(n), &revents), 0);
            if (revents != 0) {
                return revents;
            }
        }
    }
    return 0;
}

class ShortSound : public Plugin, public ::testing::WithParamInterface<std::size_t> { };

// alsa-lib drains a stream that never reached its start threshold without starting it: the drain
// starts it, and every frame is played before it returns.
TEST_P(ShortSound, IsPlayedWholeByTheDrain)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    bytes data = sound(GetParam());
    data[0] = 0x90;
    write_all(data);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(within(milliseconds(3000), "drain", [this] { return snd_pcm_drain(pcm_); }), 0);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_SETUP);
    EXPECT_EQ(received(), masked(data));
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.queued_bytes, 0U) << "the drain returned before the client played the last frame";
}

INSTANTIATE_TEST_SUITE_P(Frames, ShortSound, ::testing::Values(1, 100, 441, 1000, 4409));

class EmptyStream : public Plugin, public ::testing::WithParamInterface<int> {};

// Nothing written: a drain has nothing to play and stops the stream at once; a non-blocking one
// says -EAGAIN all the same, as a kernel PCM does, and the state tells the end.
TEST_P(EmptyStream, DrainsAtOnce)
{
    ASSERT_EQ(open(nullptr, GetParam()), 0) << err_;
    set_params();
    EXPECT_EQ(within(milliseconds(500), "drain", [this] { return snd_pcm_drain(pcm_); }),
              GetParam() == SND_PCM_NONBLOCK ? -EAGAIN : 0);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_SETUP);
    EXPECT_TRUE(received().empty());
}

// A start with nothing to play would be an xrun at once: refused, the stream stays prepared.
TEST_P(EmptyStream, RefusesToStart)
{
    ASSERT_EQ(open(nullptr, GetParam()), 0) << err_;
    set_params();
    EXPECT_EQ(snd_pcm_start(pcm_), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_PREPARED);
}

INSTANTIATE_TEST_SUITE_P(Mode, EmptyStream, ::testing::Values(0, SND_PCM_NONBLOCK),
                         [](const auto& info) { return std::string(info.param == 0 ? "Blocking" : "NonBlocking"); });

// The client ran dry long ago: an xrun, and a drain then has nothing to wait for.
TEST_F(Plugin, ADrainAfterTheClientRanDryReturnsAtOnce)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    const bytes data = sound(8820);
    write_all(data);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(reaches(SND_PCM_STATE_XRUN)) << "the client ran dry 300 ms ago";
    EXPECT_EQ(within(milliseconds(500), "drain", [this] { return snd_pcm_drain(pcm_); }), 0);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_SETUP);
    EXPECT_EQ(received(), masked(data));
}

// Another thread stops the stream while a drain waits: the drain returns, and what the client had
// already taken is all it gets. The client plays at a tenth of the rate: the ring takes a second to
// go, so the drop comes with most of it still here however late this thread gets to it.
TEST_F(Plugin, ADropFromAnotherThreadEndsAWaitingDrain)
{
    ASSERT_EQ(open("rate 4410"), 0) << err_;
    set_params();
    const bytes data = sound(RATE / 5);
    write_all(data);
    auto drained = std::async(std::launch::async, [this] { return snd_pcm_drain(pcm_); });
    // The drop comes as soon as the drain waits, with most of the ring still to go.
    const auto end = steady_clock::now() + milliseconds(1000);
    while (snd_pcm_state(pcm_) != SND_PCM_STATE_DRAINING && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(snd_pcm_drop(pcm_), 0);
    ASSERT_EQ(drained.wait_for(milliseconds(1000)), std::future_status::ready) << "the drain still waits";
    EXPECT_EQ(drained.get(), 0);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_SETUP);
    const bytes got = received();
    ASSERT_LT(got.size(), data.size());
    EXPECT_EQ(got, masked(bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got.size()))));
}

// A non-blocking drain returns at once; the stream then moves to SETUP by itself when the client
// has played the last frame, and the descriptor wakes the player for it. While it drains, the
// descriptor stays quiet, as a kernel PCM's does. The client plays at a tenth of the rate: the
// sound lasts 0.7 s, so a drain that returned only once it was played is told from one that
// returned at once by the stream's state, however slow the machine.
TEST_F(Plugin, ANonBlockingDrainReturnsAtOnceAndTheStreamStopsByItself)
{
    ASSERT_EQ(open("rate 4410", SND_PCM_NONBLOCK), 0) << err_;
    set_params();
    const bytes data = sound(3000);
    ASSERT_EQ(snd_pcm_writei(pcm_, data.data(), data.size()), static_cast<snd_pcm_sframes_t>(data.size()));
    EXPECT_EQ(snd_pcm_drain(pcm_), -EAGAIN);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_DRAINING) << "the non-blocking drain waited for the client";
    EXPECT_EQ(revents_now(pcm_), 0);
    const unsigned short revents = wait_revents(pcm_, milliseconds(10000));
    EXPECT_NE(revents & POLLERR, 0);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_SETUP);
    EXPECT_EQ(received(), masked(data));
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.queued_bytes, 0U);
}

// After a drop the descriptor is ready, with POLLERR, so that a program waiting on it goes on to
// prepare the stream (a seek in a player).
TEST_F(Plugin, AStoppedStreamsDescriptorIsReady)
{
    ASSERT_EQ(open(nullptr, SND_PCM_NONBLOCK), 0) << err_;
    set_params();
    const bytes data = sound(4410);
    ASSERT_EQ(snd_pcm_writei(pcm_, data.data(), data.size()), static_cast<snd_pcm_sframes_t>(data.size()));
    ASSERT_EQ(snd_pcm_drop(pcm_), 0);
    EXPECT_EQ(revents_now(pcm_), POLLOUT | POLLERR);
    ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    EXPECT_EQ(revents_now(pcm_), POLLOUT);
}

// A client that never frees a buffer: the opening returns without waiting for room (one that
// waited would wait for ever: the deadline is only for a hang), and the write that waits for room
// fails with -EIO once the pointer has not moved for ten seconds.
TEST_F(Plugin, AClientThatStaysFullNeitherHoldsTheOpeningNorTheWriterForEver)
{
    ASSERT_EQ(within(milliseconds(5000), "open", [this] { return open("busy"); }), 0) << err_;
    set_params();
    const bytes data = sound(RATE * 2);
    StderrCatcher catcher;
    const snd_pcm_sframes_t last = within(milliseconds(20000), "write", [this, &data] {
        snd_pcm_sframes_t n = 0;
        std::size_t at = 0;
        while (at < data.size() && (n = snd_pcm_writei(pcm_, data.data() + at, data.size() - at)) > 0) {
            at += static_cast<std::size_t>(n);
        }
        return n;
    });
    EXPECT_EQ(last, -EIO) << snd_strerror(static_cast<int>(last));
    EXPECT_EQ(catcher.release(), "SPI client stopped taking data\n");
}

// A player answers each xrun with prepare, as aplay does. A client that fails again and again ends
// the stream with -EIO instead of a stream of resets.
TEST_F(Plugin, AClientThatKeepsFailingEndsTheStreamWithAnError)
{
    std::string script;
    for (int k = 30; k < 600; k += 3) {
        script += "transfer-error " + std::to_string(k) + " EIO\n";
    }
    ASSERT_EQ(open(script.c_str()), 0) << err_;
    set_params();
    const bytes data = sound(RATE * 3);
    StderrCatcher catcher;
    const snd_pcm_sframes_t last = within(milliseconds(5000), "the player", [this, &data] {
        snd_pcm_sframes_t n = 0;
        std::size_t at = 0;
        while (at < data.size()) {
            n = snd_pcm_writei(pcm_, data.data() + at, 441);
            if (n == -EPIPE) {
                n = snd_pcm_prepare(pcm_);
            }
            if (n < 0) {
                return n;
            }
            at += static_cast<std::size_t>(n);
        }
        return snd_pcm_sframes_t{0};
    });
    (void)catcher.release();
    EXPECT_EQ(last, -EIO) << snd_strerror(static_cast<int>(last));
    spisim_counters counters{};
    spisim_get_counters(&counters);
    EXPECT_LE(counters.resets, FAILURE_RESETS) << "the plugin went on resetting a failing client";
}

// The whole process stopped (SIGSTOP, a debugger) while the client played: the client ran dry, and
// the player learns of it as an xrun.
TEST_F(Plugin, AStoppedProcessFindsAnXrunWhenItGoesOn)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    write_all(sound(RATE / 2));
    const pid_t self = getpid();
    const pid_t waker = fork();
    ASSERT_GE(waker, 0);
    if (waker == 0) {
        // The child wakes the parent once the client has long run dry.
        (void)usleep(400000);
        (void)kill(self, SIGCONT);
        _exit(0);
    }
    ASSERT_EQ(raise(SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(waker, &status, 0), waker);
    const bytes more = sound(RATE / 2);
    const snd_pcm_sframes_t last = within(milliseconds(2000), "write", [this, &more] {
        snd_pcm_sframes_t n = 0;
        std::size_t at = 0;
        while (at < more.size() && (n = snd_pcm_writei(pcm_, more.data() + at, more.size() - at)) > 0) {
            at += static_cast<std::size_t>(n);
        }
        return n;
    });
    EXPECT_EQ(last, -EPIPE) << snd_strerror(static_cast<int>(last));
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);
}

// A stop threshold at the boundary asks never to be stopped: the same stop leaves the stream
// running, and it plays on after the gap.
TEST_F(Plugin, AStopThresholdAtTheBoundaryPlaysOnAfterAGap)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    never_stop();
    const bytes first = sound(RATE / 5);
    write_all(first);
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_RUNNING);
    const bytes second = sound(RATE / 5);
    write_all(second);
    EXPECT_EQ(within(milliseconds(2000), "drain", [this] { return snd_pcm_drain(pcm_); }), 0);
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(received(), masked(both));
}

// A child forked after the opening closes its copy: its close returns, and the parent, which still
// holds the client and its lock, plays on.
TEST_F(Plugin, AForkedChildsCloseLeavesTheParentPlaying)
{
    if (THREAD_SANITIZER) {
        GTEST_SKIP() << "a threaded program's fork is not carried through by ThreadSanitizer";
    }
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    const bytes data = sound(RATE / 2);
    write_all(bytes(data.begin(), data.begin() + RATE / 4));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        _exit(snd_pcm_close(pcm_) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(within(milliseconds(3000), "the child", [child, &status] { return waitpid(child, &status, 0); }), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    write_all(bytes(data.begin() + RATE / 4, data.end()));
    EXPECT_EQ(within(milliseconds(2000), "drain", [this] { return snd_pcm_drain(pcm_); }), 0);
    EXPECT_EQ(received(), masked(data));
    snd_pcm_t* second = nullptr;
    EXPECT_EQ(open_again(&second), -EBUSY) << "the child's close released the parent's lock";
}

} // namespace

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;

struct ExchangeCase {
    const char* name;
    const char* script;
    bool drain;          // the stream is drained (else written until a write fails)
    int result;          // of the write or the drain that meets the failure
    const char* err;     // the lines the failure writes
};

void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedExchange : public Plugin, public ::testing::WithParamInterface<ExchangeCase> {};

// A failure at each kind of exchange, aimed at it by the script whatever the timing: what the
// player's call answers, what the plugin says, and that prepare then brings the client back with
// a synchronisation and a reset before any data of the new stream.
TEST_P(FailedExchange, EndsTheStreamAndPrepareStartsTheClientAgain)
{
    const ExchangeCase& c = GetParam();
    ASSERT_EQ(open(c.script), 0) << err_;
    set_params();
    const bytes data = sound(RATE / 2);
    StderrCatcher catcher;
    int result = 0;
    if (c.drain) {
        ASSERT_EQ(snd_pcm_writei(pcm_, data.data(), 441), 441);
        result = snd_pcm_drain(pcm_);
    } else {
        std::size_t at = 0;
        snd_pcm_sframes_t n = 0;
        while (at < data.size() && (n = snd_pcm_writei(pcm_, data.data() + at, 441)) > 0) {
            at += static_cast<std::size_t>(n);
        }
        result = static_cast<int>(n);
    }
    EXPECT_EQ(result, c.result) << snd_strerror(result);
    EXPECT_EQ(catcher.release(), c.err);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);

    // The recovery: the client synchronised and reset, then only the new stream's bytes.
    const spisim_record* records = nullptr;
    const std::size_t before = spisim_records(&records);
    const std::size_t received_before = received().size();
    ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    const bytes again = sound(2205);
    ASSERT_EQ(snd_pcm_writei(pcm_, again.data(), again.size()), static_cast<snd_pcm_sframes_t>(again.size()));
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    const std::size_t after = spisim_records(&records);
    ASSERT_GT(after, before + 1);
    EXPECT_EQ(records[before].kind, SPISIM_SYNC);
    std::size_t reset = before;
    while (reset < after && !(records[reset].kind == SPISIM_FRAME && records[reset].tx[0] == 0x90)) {
        EXPECT_EQ(records[reset].kind, SPISIM_SYNC) << "record " << reset << " before the reset";
        ++reset;
    }
    ASSERT_LT(reset, after) << "no reset after the failure";
    const bytes got = received();
    EXPECT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(received_before), got.end()), masked(again));
}

const char* const EIO_LINE = "SPI transfer error: Input/output error\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailedExchange,
    ::testing::Values(
        // The opening's reset answers 0: status poll 1 is the start-up's; the client then says it
        // is full twice, and the third poll of that wait fails.
        ExchangeCase{"StatusPollWhileWaitingForRoom", "status 1 1 1\ntransfer-error status 3 EIO", false, -EPIPE,
                     "SPI transfer error: Input/output error\nUnable to read client status\n"},
        // Poll 2 is the drain's, once the last block should have played.
        ExchangeCase{"StatusPollDuringDrain", "transfer-error status 2 EIO", true, -EIO,
                     "SPI transfer error: Input/output error\nUnable to read client status\n"},
        ExchangeCase{"DataCommand", "transfer-error data 3 EIO", false, -EPIPE,
                     "SPI transfer error: Input/output error\nError sending data command\n"},
        ExchangeCase{"DataRejected", "frame 4 marker 0", false, -EPIPE,
                     "SPI client wasn't expecting a command\nError sending data command\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reset that prepare makes after a failure fails too: prepare says so, and the stream stays
// in its xrun for the player to give up on.
TEST_F(Plugin, AFailedResetAtPrepareFailsThePrepare)
{
    ASSERT_EQ(open("transfer-error data 2 EIO\ntransfer-error reset 2 EIO"), 0) << err_;
    set_params();
    const bytes data = sound(RATE / 4);
    StderrCatcher catcher;
    std::size_t at = 0;
    snd_pcm_sframes_t n = 0;
    while (at < data.size() && (n = snd_pcm_writei(pcm_, data.data() + at, 441)) > 0) {
        at += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(n, -EPIPE);
    EXPECT_EQ(snd_pcm_prepare(pcm_), -EIO);
    EXPECT_EQ(catcher.release(), "SPI transfer error: Input/output error\nError sending data command\n"
                                 "SPI transfer error: Input/output error\nUnable to reset the SPI client\n");
}

// A close that fails is reported with the tool's message, and nothing is left open. (alsa-lib's
// I/O-plugin layer drops what the plugin's close returns: snd_pcm_close answers 0.)
TEST_F(Plugin, AFailedCloseIsReported)
{
    ASSERT_EQ(open("close-error EIO"), 0) << err_;
    set_params();
    StderrCatcher catcher;
    EXPECT_EQ(snd_pcm_close(pcm_), 0);
    pcm_ = nullptr;
    EXPECT_EQ(catcher.release(), "can't close device: Input/output error\n");
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.open_fds, 0U);
}

} // namespace
