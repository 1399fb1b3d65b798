// Random sequences of PCM calls on the plugin, through alsa-lib, in real time
// under the bench: writes of random sizes, drains, drops, pauses, prepares,
// starts, queries, sleeps, forks and reopenings, from one thread or with a
// second thread that drops, drains or closes while the first writes or drains,
// against clients that fail, stay full or play slowly.
//
// Each sequence runs in a process of its own (the bench and the plugin start
// fresh, and a hang or a crash ends only that sequence). A watchdog thread
// there gives every call a deadline and ends the sequence, naming the seed and
// the step, when one is passed. After a blocking drain that returns 0, the
// client must have received everything written since the stream was prepared,
// exactly and in order; at every other end of a stream, a beginning of it.
//
// The seeds of each case are fixed; SPIFEED_STRESS_SEEDS=N (seeds 1..N) or A-B
// runs others, SPIFEED_STRESS_STEPS=N sets the calls of a sequence, for a long
// run by hand, and SPIFEED_STRESS_LOG=1 prints the log of every sequence.
#include "spisim.h"

#include "../support/alsa_config.hpp"
#include "../support/inputs.hpp"
#include "../support/sanitizers.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {


constexpr unsigned RATE = 44100;
constexpr unsigned LATENCY_US = 100000;
// What the client holds besides the ALSA buffer: ten blocks of 441 bytes.
constexpr std::int64_t CLIENT_QUEUE = 4410;
constexpr std::int64_t MS = 1000000;
// A call that must not wait for the client (a query, a drop, a non-blocking
// write or drain).
constexpr std::int64_t AT_ONCE_NS = 500 * MS;
// An opening, a prepare or a close: a few exchanges with the client.
constexpr std::int64_t SETUP_NS = 2000 * MS;
// Added to the time the client takes to play what a blocking call waits for.
constexpr std::int64_t SLACK_NS = 1000 * MS;
// A sequence process that outlives this has hung past its own watchdog.
constexpr int SEQUENCE_LIMIT_S = 120;

// Exit codes of a sequence process.
constexpr int FAILED = 1;
constexpr int HUNG = 2;

struct Case {
    const char* name;
    // The bench's script, and whether a transfer drawn from the seed fails with
    // EIO besides.
    const char* script;
    bool failing_transfer;
    unsigned client_rate;
    bool busy;        // the client never frees a buffer: no call may wait for it
    bool opens_work;  // every opening must succeed
    bool two_threads; // a second thread drops, drains or closes while the first
                      // writes or drains
    unsigned seeds;   // seeds 1..seeds in CI
    unsigned steps;   // calls of the first thread in one sequence
};

std::int64_t now_ns()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The sequence's report: its standard error, read by the test through a pipe.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) {
        (void)!write(STDERR_FILENO, line, std::strlen(line));
    }
}

// One call under way per thread, with its deadline; 0 when none.
struct Watch {
    std::atomic<std::int64_t> deadline{0};
    std::atomic<unsigned> step{0};
    std::atomic<const char*> call{""};
};

class Sequence {
public:
    // The draws come from the seed and the case's name: each case runs sequences
    // of its own.
    Sequence(const Case& c, unsigned seed) : case_(c), seed_(seed)
    {
        std::vector<unsigned> key{seed};
        for (const char* n = c.name; *n != '\0'; ++n) {
            key.push_back(static_cast<unsigned char>(*n));
        }
        std::seed_seq sequence(key.begin(), key.end());
        random_.seed(sequence);
    }
    int run();

private:
    // --- deadlines ---
    void watch(int thread, const char* call, std::int64_t limit_ns)
    {
        watches_[thread].call = call;
        watches_[thread].step = step_;
        watches_[thread].deadline = now_ns() + limit_ns;
    }
    void unwatch(int thread) { watches_[thread].deadline = 0; }
    void watchdog();
    // Time for the client to play the buffer, its queue and extra frames, plus
    // the slack.
    std::int64_t playing_ns(std::int64_t extra_frames) const
    {
        return (buffer_ + CLIENT_QUEUE + extra_frames) * 1000000000 / case_.client_rate + SLACK_NS;
    }

    // --- the device ---
    bool open_device();
    void close_device();
    void new_stream();
    bool check_stream(bool whole, const char* after);
    int set_nonblock(bool nonblock);
    snd_pcm_state_t state() const { return snd_pcm_state(pcm_); }

    // --- the first thread's steps ---
    void step();
    void write_step(bool nonblock, bool with_helper);
    void drain_step(bool nonblock, bool with_helper);
    void wait_descriptor();
    void wait_drained();
    void fork_step();
    void recover(int error);
    void helper_start(bool may_close);
    void helper_join();

    unsigned draw(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    void log_call(char thread, const char* call, long result, std::int64_t began)
    {
        say("step %u %c: %s -> %ld%s%s (%lld ms) state %s\n", step_, thread, call, result, result < 0 ? " " : "",
            result < 0 ? snd_strerror(static_cast<int>(result)) : "", static_cast<long long>((now_ns() - began) / MS),
            pcm_ != nullptr ? snd_pcm_state_name(state()) : "closed");
    }
    [[noreturn]] void fail(const char* what)
    {
        // The watchdog ends the process itself once it has found a call past its
        // deadline.
        while (hung_) {
            pause();
        }
        say("FAIL seed %u step %u: %s\n", seed_, step_, what);
        std::fflush(nullptr);
        _exit(FAILED);
    }

    const Case& case_;
    unsigned seed_;
    std::mt19937 random_;
    snd_config_t* config_ = nullptr;
    snd_pcm_t* pcm_ = nullptr;
    bool nonblock_ = false;
    std::int64_t buffer_ = 0;
    unsigned step_ = 0;

    // The stream since the last prepare: what was written, where it starts in
    // what the client received, and whether it must arrive whole after a drain
    // (no fault, no second thread).
    bytes written_;
    std::size_t mark_ = 0;
    std::uint64_t faults_ = 0;
    bool disturbed_ = false;

    Watch watches_[2];
    std::atomic<bool> done_{false};
    std::atomic<bool> hung_{false};
    std::atomic<pid_t> forked_{0};

    // The second thread's one action, at a random moment during the first
    // thread's call.
    enum class act { drop, drain, close };
    std::thread helper_;
    act action_ = act::drop;
};

void Sequence::watchdog()
{
    while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int t = 0; t < 2; ++t) {
            const std::int64_t deadline = watches_[t].deadline;
            if (deadline != 0 && now_ns() > deadline) {
                hung_ = true;
                say("HANG seed %u step %u, thread %c: %s did not return within its "
                    "deadline\n",
                    seed_, watches_[t].step.load(), t == 0 ? 'A' : 'B', watches_[t].call.load());
                const pid_t child = forked_;
                if (child > 0) {
                    (void)kill(child, SIGKILL);
                }
                std::fflush(nullptr);
                _exit(HUNG);
            }
        }
    }
}

bytes received()
{
    const std::uint8_t* data = nullptr;
    const std::size_t n = spisim_received(&data);
    return {data, data + n};
}

std::uint64_t faults_injected()
{
    spisim_counters counters{};
    spisim_get_counters(&counters);
    return counters.faults_injected;
}

bool Sequence::open_device()
{
    const bool nonblock = draw(2) == 1;
    std::int64_t began = now_ns();
    watch(0, nonblock ? "snd_pcm_open(SND_PCM_NONBLOCK)" : "snd_pcm_open", SETUP_NS);
    int result =
        snd_pcm_open_lconf(&pcm_, "spifeed", SND_PCM_STREAM_PLAYBACK, nonblock ? SND_PCM_NONBLOCK : 0, config_);
    unwatch(0);
    log_call('A', nonblock ? "open nonblock" : "open", result, began);
    if (result < 0) {
        pcm_ = nullptr;
        return false;
    }
    nonblock_ = nonblock;
    began = now_ns();
    watch(0, "snd_pcm_set_params", SETUP_NS);
    result = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, LATENCY_US);
    unwatch(0);
    log_call('A', "set_params", result, began);
    if (result < 0) {
        fail("snd_pcm_set_params failed on an open device");
    }
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    (void)snd_pcm_get_params(pcm_, &buffer, &period);
    buffer_ = static_cast<std::int64_t>(buffer);
    new_stream();
    return true;
}

void Sequence::close_device()
{
    const std::int64_t began = now_ns();
    watch(0, "snd_pcm_close", SETUP_NS);
    const int result = snd_pcm_close(pcm_);
    unwatch(0);
    pcm_ = nullptr;
    log_call('A', "close", result, began);
    (void)check_stream(false, "close");
}

// A stream begins: what the client has received so far belongs to the streams
// before.
void Sequence::new_stream()
{
    written_.clear();
    mark_ = received().size();
    faults_ = faults_injected();
    disturbed_ = false;
}

// What the client received of the stream: all of it (whole) or a beginning of
// it.
bool Sequence::check_stream(bool whole, const char* after)
{
    const bytes got = received();
    if (got.size() >= SPISIM_MAX_RECEIVED) {
        return true;
    }
    const bytes sent(got.begin() + static_cast<std::ptrdiff_t>(mark_), got.end());
    const bytes expected = masked(written_);
    std::size_t same = 0;
    while (same < sent.size() && same < expected.size() && sent[same] == expected[same]) {
        ++same;
    }
    char what[256];
    if (same < sent.size()) {
        std::snprintf(what, sizeof what,
                      "after %s the client received %zu bytes of a stream of %zu "
                      "written: byte %zu differs",
                      after, sent.size(), expected.size(), same);
        fail(what);
    }
    if (whole && sent.size() != expected.size()) {
        std::snprintf(what, sizeof what, "after %s the client received %zu bytes of a stream of %zu written", after,
                      sent.size(), expected.size());
        fail(what);
    }
    return true;
}

int Sequence::set_nonblock(bool nonblock)
{
    if (nonblock == nonblock_) {
        return 0;
    }
    const std::int64_t began = now_ns();
    watch(0, "snd_pcm_nonblock", AT_ONCE_NS);
    const int result = snd_pcm_nonblock(pcm_, nonblock ? 1 : 0);
    unwatch(0);
    log_call('A', nonblock ? "nonblock 1" : "nonblock 0", result, began);
    if (result == 0) {
        nonblock_ = nonblock;
    }
    return result;
}

// What a player does when a call fails: prepare the stream again, and if that
// fails too, open the device again.
void Sequence::recover(int error)
{
    if (error != -EPIPE && error != -EBADFD && error != -EIO && error != -ESTRPIPE) {
        return;
    }
    const std::int64_t began = now_ns();
    watch(0, "snd_pcm_prepare", SETUP_NS);
    const int result = snd_pcm_prepare(pcm_);
    unwatch(0);
    log_call('A', "prepare (recover)", result, began);
    // A prepare that worked waited for the exchange under way: what was received stays.
    if (result == 0) {
        (void)check_stream(false, "an error");
        new_stream();
        return;
    }
    close_device();
    if (!open_device() && case_.opens_work) {
        fail("the device did not open again");
    }
}

void Sequence::write_step(bool nonblock, bool with_helper)
{
    if (set_nonblock(nonblock) < 0) {
        return;
    }
    auto frames = static_cast<std::int64_t>(1 + draw(4410));
    // A blocking write that needs more room than is free waits for the client:
    // not on a paused stream (it waits for ever, as on any sound card) nor on a
    // client that never frees any.
    const snd_pcm_state_t now = state();
    if (!nonblock && (now == SND_PCM_STATE_PAUSED || case_.busy)) {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
        if (avail >= 0 && frames > avail) {
            frames = avail;
        }
        if (frames == 0) {
            say("write skipped: no room on a %s stream (step %u)\n", snd_pcm_state_name(now), step_);
            return;
        }
    }
    const bytes data = make_input(static_cast<std::size_t>(frames), seed_ * 1000U + step_, 97);
    if (with_helper) {
        helper_start(false);
    }
    const std::int64_t began = now_ns();
    watch(0, nonblock ? "snd_pcm_writei (non-blocking)" : "snd_pcm_writei", nonblock ? AT_ONCE_NS : playing_ns(frames));
    const snd_pcm_sframes_t result = snd_pcm_writei(pcm_, data.data(), static_cast<snd_pcm_uframes_t>(frames));
    unwatch(0);
    char call[64];
    std::snprintf(call, sizeof call, "write %lld%s", static_cast<long long>(frames), nonblock ? " nonblock" : "");
    log_call('A', call, result, began);
    if (result > 0) {
        written_.insert(written_.end(), data.begin(), data.begin() + result);
    }
    if (with_helper) {
        helper_join();
    }
    if (pcm_ != nullptr && result < 0) {
        recover(static_cast<int>(result));
    }
}

void Sequence::drain_step(bool nonblock, bool with_helper)
{
    if (set_nonblock(nonblock) < 0) {
        return;
    }
    // A stream stopped (dropped, or drained before) has nothing left to play. A
    // paused one is stopped too: alsa-lib's I/O-plugin layer (1.2.8) never hands
    // the drain of a PAUSED stream to the plugin, it stops the stream itself and
    // what was still in the buffer is lost (a kernel card resumes and plays it).
    const snd_pcm_state_t before = state();
    const bool holds_stream = before != SND_PCM_STATE_SETUP && before != SND_PCM_STATE_PAUSED;
    // A close comes only under a drain that waits: a blocking one, with frames to play.
    if (with_helper) {
        helper_start(!nonblock && holds_stream && !written_.empty());
    }
    const std::int64_t began = now_ns();
    watch(0, nonblock ? "snd_pcm_drain (non-blocking)" : "snd_pcm_drain", nonblock ? AT_ONCE_NS : playing_ns(0));
    const int result = snd_pcm_drain(pcm_);
    unwatch(0);
    if (with_helper && action_ == act::close) {
        say("step %u A: drain, closed under it -> %d (%lld ms)\n", step_, result,
            static_cast<long long>((now_ns() - began) / MS));
        helper_join();
        return;
    }
    log_call('A', nonblock ? "drain nonblock" : "drain", result, began);
    if (with_helper) {
        helper_join();
    }
    // After a drop from the second thread the worker may still end an exchange: the stream's
    // bytes are read at the next prepare or close, which wait for it.
    if (result == 0 && !disturbed_) {
        (void)check_stream(holds_stream && faults_injected() == faults_, "a drain that returned 0");
    } else if (result == -EAGAIN && !case_.busy && draw(2) == 1) {
        wait_drained();
    }
}

// A non-blocking drain under way: the program waits on the descriptor until the
// stream has left DRAINING, as it does when the client has played the last
// frame.
void Sequence::wait_drained()
{
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm_)));
    (void)snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(fds.size()));
    const std::int64_t began = now_ns();
    watch(0, "poll while DRAINING", playing_ns(0));
    unsigned polls = 0;
    while (state() == SND_PCM_STATE_DRAINING) {
        (void)poll(fds.data(), fds.size(), -1);
        unsigned short revents = 0;
        (void)snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(fds.size()), &revents);
        ++polls;
    }
    unwatch(0);
    log_call('A', "poll until drained", polls, began);
    if (state() == SND_PCM_STATE_SETUP && !disturbed_) {
        (void)check_stream(faults_injected() == faults_, "a non-blocking drain");
    }
}

// The program waits on the descriptor for room, or to learn that the stream
// stopped: a stopped stream's descriptor is ready at once.
void Sequence::wait_descriptor()
{
    const snd_pcm_state_t now = state();
    std::int64_t limit = AT_ONCE_NS;
    if (now == SND_PCM_STATE_RUNNING && !case_.busy) {
        limit = playing_ns(0);
    } else if (now != SND_PCM_STATE_SETUP && now != SND_PCM_STATE_XRUN) {
        // Prepared, paused, draining, or a client that never frees room: nothing
        // may move.
        say("poll skipped: %s stream (step %u)\n", snd_pcm_state_name(now), step_);
        return;
    }
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm_)));
    (void)snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(fds.size()));
    const std::int64_t began = now_ns();
    watch(0, "poll for the descriptor", limit);
    unsigned short revents = 0;
    while (revents == 0) {
        (void)poll(fds.data(), fds.size(), -1);
        (void)snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(fds.size()), &revents);
    }
    unwatch(0);
    log_call('A', "poll", revents, began);
}

// The program forks and the child closes its copy of the device: the child's
// close must return, and the parent's stream plays on.
void Sequence::fork_step()
{
    std::fflush(nullptr);
    const std::int64_t began = now_ns();
    watch(0, "fork, and snd_pcm_close in the child", SETUP_NS);
    const pid_t child = fork();
    if (child == 0) {
        _exit(snd_pcm_close(pcm_) == 0 ? 0 : 1);
    }
    forked_ = child;
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    forked_ = 0;
    unwatch(0);
    log_call('A', "fork, child closes", child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, began);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the forked child's close failed");
    }
}

// The second thread: after a random wait, one drop, drain or (during a blocking
// drain) close. A client that never frees a buffer is only dropped: a drain
// would wait for it.
void Sequence::helper_start(bool may_close)
{
    const unsigned which = case_.busy ? 0 : draw(may_close ? 3 : 2);
    action_ = which == 0 ? act::drop : which == 1 ? act::drain : act::close;
    // snd_pcm_close destroys alsa-lib's own lock of the handle while the drainer's
    // snd_pcm_drain still takes it when the plugin's drain returns: a race inside alsa-lib,
    // whatever the plugin does, that ThreadSanitizer reports as such. There the second thread
    // drains instead of closing.
    if (action_ == act::close && THREAD_SANITIZER) {
        action_ = act::drain;
    }
    // A close comes once the first thread is inside its drain, and while a
    // drain of a short stream still waits.
    const unsigned delay_ms = action_ == act::close ? 20 + draw(80) : draw(200);
    disturbed_ = true;
    helper_ = std::thread([this, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const std::int64_t began = now_ns();
        long result = 0;
        switch (action_) {
        case act::drop:
            watch(1, "snd_pcm_drop", AT_ONCE_NS);
            result = snd_pcm_drop(pcm_);
            unwatch(1);
            log_call('B', "drop", result, began);
            break;
        case act::drain:
            // The first thread may still be writing a block's worth into the stream.
            watch(1, "snd_pcm_drain", playing_ns(4410));
            result = snd_pcm_drain(pcm_);
            unwatch(1);
            log_call('B', "drain", result, began);
            break;
        case act::close:
            watch(1, "snd_pcm_close", SETUP_NS);
            result = snd_pcm_close(pcm_);
            unwatch(1);
            say("step %u B: close -> %ld (%lld ms)\n", step_, result, static_cast<long long>((now_ns() - began) / MS));
            break;
        }
    });
}

void Sequence::helper_join()
{
    helper_.join();
    if (action_ == act::close) {
        pcm_ = nullptr;
        (void)check_stream(false, "a close by the second thread");
        if (!open_device() && case_.opens_work) {
            fail("the device did not open again");
        }
    }
}

void Sequence::step()
{
    // With two threads, one step in four is a write or a drain with the second
    // thread acting.
    if (case_.two_threads && draw(4) == 0) {
        if (draw(2) == 0) {
            write_step(draw(3) == 0, true);
        } else {
            drain_step(case_.busy || draw(3) == 0, !case_.busy);
        }
        return;
    }
    const unsigned kind = draw(100);
    const std::int64_t began = now_ns();
    long result = 0;
    if (kind < 36) {
        write_step(draw(3) == 0, false);
    } else if (kind < 44) {
        // A client that never frees a buffer is never drained: only non-blocking
        // drains.
        drain_step(case_.busy || draw(3) == 0, false);
    } else if (kind < 50) {
        watch(0, "snd_pcm_drop", AT_ONCE_NS);
        result = snd_pcm_drop(pcm_);
        unwatch(0);
        log_call('A', "drop", result, began);
        // The stream ends here, whatever the client got of it.
        disturbed_ = true;
    } else if (kind < 58) {
        const int enable = state() == SND_PCM_STATE_PAUSED ? 0 : 1;
        watch(0, "snd_pcm_pause", AT_ONCE_NS);
        result = snd_pcm_pause(pcm_, enable);
        unwatch(0);
        log_call('A', enable != 0 ? "pause 1" : "pause 0", result, began);
    } else if (kind < 63) {
        watch(0, "snd_pcm_prepare", SETUP_NS);
        result = snd_pcm_prepare(pcm_);
        unwatch(0);
        log_call('A', "prepare", result, began);
        if (result == 0) {
            (void)check_stream(false, "prepare");
            new_stream();
        }
    } else if (kind < 67) {
        watch(0, "snd_pcm_start", AT_ONCE_NS);
        result = snd_pcm_start(pcm_);
        unwatch(0);
        log_call('A', "start", result, began);
    } else if (kind < 77) {
        snd_pcm_sframes_t delay = 0;
        watch(0, "snd_pcm_delay, snd_pcm_avail", AT_ONCE_NS);
        result = snd_pcm_delay(pcm_, &delay);
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
        unwatch(0);
        char call[64];
        std::snprintf(call, sizeof call, "delay %ld, avail %ld:", static_cast<long>(delay), static_cast<long>(avail));
        log_call('A', call, result, began);
        if (result < 0) {
            recover(static_cast<int>(result));
        }
    } else if (kind < 85) {
        const unsigned ms = (draw(4) * draw(4) + 1) * 40;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        say("sleep %u ms (step %u)\n", ms, step_);
    } else if (kind < 89) {
        close_device();
        if (!open_device()) {
            if (case_.opens_work) {
                fail("the device did not open again");
            }
        }
    } else if (kind < 92 && !THREAD_SANITIZER) {
        fork_step();
    } else {
        wait_descriptor();
    }
}

int Sequence::run()
{
    std::thread dog([this] { watchdog(); });
    if (load_device_config(SPIFEED_ALSA_PLUGIN, SPIFEED_ALSA_CONF, &config_) < 0) {
        fail("the device's configuration did not load");
    }
    char script[128];
    std::snprintf(script, sizeof script, "%s", case_.script);
    if (case_.failing_transfer) {
        std::snprintf(script, sizeof script, "transfer-error %u EIO", 20 + draw(400));
    }
    char why[256];
    if (spisim_begin(script, why, sizeof why) != 0) {
        fail(why);
    }
    say("seed %u, script \"%s\"\n", seed_, script);
    for (step_ = 1; step_ <= case_.steps; ++step_) {
        if (pcm_ == nullptr && !open_device()) {
            if (case_.opens_work) {
                fail("the device did not open");
            }
            continue;
        }
        step();
    }
    if (pcm_ != nullptr) {
        close_device();
    }
    snd_config_delete(config_);
    (void)snd_config_update_free_global();
    done_ = true;
    dog.join();
    return 0;
}

// --- the test's side: one process per sequence ---

struct Outcome {
    int status = 0;
    std::string report;
    unsigned calls = 0;
    unsigned second_thread = 0;      // of them from the second thread
    unsigned closed_under_drain = 0; // blocking drains the second thread closed the device under
};

Outcome run_sequence(const Case& c, unsigned seed)
{
    Outcome out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.report = "pipe failed";
        out.status = -1;
        return out;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        (void)setpgid(0, 0);
        (void)dup2(fds[1], STDERR_FILENO);
        (void)dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        Sequence sequence(c, seed);
        std::exit(sequence.run());
    }
    close(fds[1]);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(SEQUENCE_LIMIT_S);
    char buffer[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            out.report += "KILLED: the sequence outlived its limit\n";
            (void)kill(-child, SIGKILL);
            (void)kill(child, SIGKILL);
            break;
        }
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.report.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    (void)kill(-child, SIGKILL); // a forked grandchild left behind
    out.status = status;
    for (std::size_t at = 0; (at = out.report.find("\nstep ", at)) != std::string::npos; ++at) {
        ++out.calls;
    }
    for (std::size_t at = 0; (at = out.report.find(" B: ", at)) != std::string::npos; ++at) {
        ++out.second_thread;
    }
    for (std::size_t at = 0; (at = out.report.find("closed under it", at)) != std::string::npos; ++at) {
        ++out.closed_under_drain;
    }
    return out;
}

// The seeds: SPIFEED_STRESS_SEEDS=N for 1..N, or A-B.
void seeds(const Case& c, unsigned* first, unsigned* last)
{
    *first = 1;
    *last = c.seeds;
    const char* env = std::getenv("SPIFEED_STRESS_SEEDS");
    if (env != nullptr && *env != '\0') {
        char* end = nullptr;
        const unsigned long a = std::strtoul(env, &end, 10);
        if (*end == '-') {
            *first = static_cast<unsigned>(a);
            *last = static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10));
        } else {
            *last = static_cast<unsigned>(a);
        }
    }
}

// gtest names a case by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Stress : public ::testing::TestWithParam<Case> {};

TEST_P(Stress, NoCallPassesItsDeadlineAndEveryDrainedStreamArrivesWhole)
{
    Case c = GetParam();
    if (const char* steps = std::getenv("SPIFEED_STRESS_STEPS"); steps != nullptr && *steps != '\0') {
        c.steps = static_cast<unsigned>(std::strtoul(steps, nullptr, 10));
    }
    unsigned first = 0;
    unsigned last = 0;
    seeds(c, &first, &last);
    // SPIFEED_STRESS_LOG=1 prints every sequence's log, not only a failing one's.
    const char* log = std::getenv("SPIFEED_STRESS_LOG");
    const bool verbose = log != nullptr && *log != '\0' && *log != '0';
    unsigned sequences = 0;
    Outcome all;
    for (unsigned seed = first; seed <= last; ++seed) {
        const Outcome out = run_sequence(c, seed);
        ++sequences;
        all.calls += out.calls;
        all.second_thread += out.second_thread;
        all.closed_under_drain += out.closed_under_drain;
        if (!WIFEXITED(out.status) || WEXITSTATUS(out.status) != 0) {
            std::string how = WIFSIGNALED(out.status)
                                  ? std::string("killed by signal ") + strsignal(WTERMSIG(out.status))
                                  : "exit status " + std::to_string(WEXITSTATUS(out.status));
            ADD_FAILURE() << c.name << ", seed " << seed << " (" << how << "):\n" << out.report;
        } else if (verbose) {
            std::printf("%s, seed %u:\n%s\n", c.name, seed, out.report.c_str());
        }
    }
    std::printf("%s: %u sequences, %u calls (%u from the second thread), %u closes under a drain\n", c.name, sequences,
                all.calls, all.second_thread, all.closed_under_drain);
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, Stress,
    ::testing::Values(Case{"HealthyClient", "", false, RATE, false, true, false, 3, 30},
                      Case{"HealthyClientTwoThreads", "", false, RATE, false, true, true, 3, 30},
                      Case{"FailingTransfer", "", true, RATE, false, false, false, 2, 30},
                      Case{"FailingTransferTwoThreads", "", true, RATE, false, false, true, 2, 30},
                      Case{"SlowClient", "rate 11025", false, 11025, false, true, false, 2, 25},
                      Case{"SlowClientTwoThreads", "rate 11025", false, 11025, false, true, true, 2, 25},
                      Case{"ClientStaysFull", "busy", false, RATE, true, false, false, 2, 30},
                      Case{"ClientStaysFullTwoThreads", "busy", false, RATE, true, false, true, 2, 30}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
