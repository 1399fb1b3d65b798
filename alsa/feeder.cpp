#include "feeder.hpp"

#include "stream_sender.hpp"

#include <csignal>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint64_t NS_PER_S = 1000000000U;
constexpr std::uint64_t POLL_INTERVAL_NS = std::uint64_t{POLL_INTERVAL_US} * 1000U;
// Once the last byte is sent, the status is polled this often until the client is empty: often
// enough that a drain returns within a few milliseconds of the last byte played.
constexpr std::uint64_t DRAIN_POLL_NS = 4000000U;
// With less than a block written, the worker waits for more until the client is down to this:
// then it sends what it has, so the client never runs dry while the player still writes.
constexpr std::int64_t LOW_MARK = BLOCK_SIZE;

template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

std::int64_t bytes_in(std::uint64_t ns)
{
    return static_cast<std::int64_t>(ns / NS_PER_S * CLIENT_RATE + ns % NS_PER_S * CLIENT_RATE / NS_PER_S);
}

std::uint64_t time_of(std::int64_t bytes)
{
    const auto b = static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
    return b / CLIENT_RATE * NS_PER_S + b % CLIENT_RATE * NS_PER_S / CLIENT_RATE;
}

// The client answered count (free buffers before this exchange) and then took added bytes. The
// count pins its queue to a range one buffer wide; within that range the running estimate
// stands, so the figure stays smooth and follows the client's own clock.
void note_count(feeder* f, std::int32_t count, std::int64_t added, std::uint64_t now)
{
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    if (count >= 2) {
        hi = static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) - std::int64_t{count} * BLOCK_SIZE;
        // A count of 10 means an empty queue: the range stops at 0.
        lo = std::max<std::int64_t>(hi - (BLOCK_SIZE - 1), 0);
    } else if (count == 1) {
        // "Send, then wait": one whole buffer free, or less.
        lo = static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) - std::int64_t{2} * BLOCK_SIZE + 1;
        hi = CLIENT_QUEUE_BYTES;
    }
    // A count of 0 comes only while the client starts up after its reset: its queue is empty.
    std::int64_t q = client_queued(f, now);
    q = q < lo ? lo : q > hi ? hi : q;
    q += added;
    f->queued = q > static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) ? CLIENT_QUEUE_BYTES : q;
    f->queued_at_ns = now;
}

void to_timespec(std::uint64_t ns, timespec* ts)
{
    ts->tv_sec = static_cast<time_t>(ns / NS_PER_S);
    ts->tv_nsec = static_cast<long>(ns % NS_PER_S);
}

// Waits on wake until woken or, with a deadline, until then. The lock is held around it.
void sleep_until(feeder* f, std::uint64_t deadline_ns)
{
    if (deadline_ns == 0) {
        (void)pthread_cond_wait(&f->wake, &f->lock);
        return;
    }
    timespec ts{};
    to_timespec(deadline_ns, &ts);
    // ETIMEDOUT is the usual way out; the loop looks at the state again either way.
    (void)pthread_cond_timedwait(&f->wake, &f->lock, &ts);
}

// An exchange: the lock is released while the bus is busy and taken again after it.
void begin_exchange(feeder* f)
{
    f->busy = true;
    (void)pthread_mutex_unlock(&f->lock);
}

void end_exchange(feeder* f)
{
    (void)pthread_mutex_lock(&f->lock);
    f->busy = false;
    (void)pthread_cond_broadcast(&f->settled);
}

void fail(feeder* f)
{
    f->error = -EIO;
    feeder_signal(f);
    (void)pthread_cond_broadcast(&f->settled);
}

// One chunk from the ring: a whole block when there is one, else what there is, in pieces of
// MAX_PIECE at most, as the tool sends a short last block.
void send_next(feeder* f, std::uint32_t pending)
{
    std::uint8_t block[BLOCK_SIZE];
    const std::uint32_t n = pending >= static_cast<std::uint32_t>(BLOCK_SIZE) ? static_cast<std::uint32_t>(BLOCK_SIZE)
                            : pending > static_cast<std::uint32_t>(MAX_PIECE) ? static_cast<std::uint32_t>(MAX_PIECE)
                                                                              : pending;
    // The ring wraps at the buffer size, so a block may come in two parts.
    const auto at = static_cast<std::uint32_t>(f->sent % f->buffer_frames);
    const std::uint32_t first = f->buffer_frames - at < n ? f->buffer_frames - at : n;
    std::memcpy(block, f->ring + at, first);
    std::memcpy(block + first, f->ring, n - first);
    begin_exchange(f);
    mask_reset_code(block, static_cast<std::int32_t>(n));
    const std::uint8_t code = n == static_cast<std::uint32_t>(BLOCK_SIZE) ? 0 : static_cast<std::uint8_t>(n);
    const std::int32_t count = send_chunk(f->device, block, code);
    const std::uint64_t now = monotonic_ns();
    end_exchange(f);
    if (count < 0) {
        fail(f);
        return;
    }
    // A drop or prepare during the exchange started a new stream: this block was the old one's.
    if (f->state == phase::running || f->state == phase::draining || f->state == phase::paused) {
        f->sent += n;
    }
    note_count(f, count, n, now);
    if (count == 1) {
        f->waiting_space = true;
        f->poll_due_ns = now + POLL_INTERVAL_NS;
    }
    feeder_signal(f);
}

// One status poll. Returns the count, or -1 after the tool's message for a failed poll.
std::int32_t poll_status(feeder* f)
{
    begin_exchange(f);
    const std::int32_t count = send_cmd(f->device, CMD_STATUS, 0);
    const std::uint64_t now = monotonic_ns();
    end_exchange(f);
    if (count < 0) {
        report("Unable to read client status\n");
        return -1;
    }
    note_count(f, count, 0, now);
    return count;
}

// The client said it had no room: poll its status every POLL_INTERVAL_US, as the tool does,
// until the count changes. A failed poll ends the wait, as in the tool: the next chunk finds
// out whether the client is still there.
void wait_for_space(feeder* f, std::uint64_t now)
{
    if (now < f->poll_due_ns) {
        sleep_until(f, f->poll_due_ns);
        return;
    }
    const std::int32_t count = poll_status(f);
    if (count != 1) {
        f->waiting_space = false;
        return;
    }
    f->poll_due_ns += POLL_INTERVAL_NS;
    if (f->poll_due_ns < now) {
        f->poll_due_ns = now + POLL_INTERVAL_NS;
    }
}

// Everything is sent: wait until the client should be empty, then poll until it says so.
void finish_drain(feeder* f, std::uint64_t now)
{
    const std::int64_t left = client_queued(f, now);
    if (left > 0) {
        sleep_until(f, f->queued_at_ns + time_of(f->queued));
        return;
    }
    const std::int32_t count = poll_status(f);
    if (count < 0) {
        fail(f);
        return;
    }
    if (f->state != phase::draining) {
        return;
    }
    if (count == MAX_CLIENT_BUFFERS) {
        f->state = phase::drained;
        feeder_signal(f);
        (void)pthread_cond_broadcast(&f->settled);
        return;
    }
    sleep_until(f, monotonic_ns() + DRAIN_POLL_NS);
}

// Running with less than a block written: wait for the player, and send what there is before
// the client runs dry. With nothing at all written by then, the player has underrun.
void feed_short(feeder* f, std::uint32_t pending, std::uint64_t now)
{
    const std::int64_t left = client_queued(f, now);
    if (left > LOW_MARK) {
        f->wants_data = true;
        sleep_until(f, f->queued_at_ns + time_of(f->queued - LOW_MARK));
        f->wants_data = false;
        return;
    }
    if (pending > 0) {
        send_next(f, pending);
        return;
    }
    if (f->stops_on_xrun && !f->xrun) {
        f->xrun = true;
        feeder_signal(f);
    }
    f->wants_data = true;
    sleep_until(f, 0);
    f->wants_data = false;
}

void* run(void* arg)
{
    auto* f = static_cast<feeder*>(arg);
    (void)pthread_mutex_lock(&f->lock);
    while (f->state != phase::quit) {
        const bool sending = f->state == phase::running || f->state == phase::draining;
        if (!sending || f->error != 0 || f->xrun) {
            sleep_until(f, 0);
            continue;
        }
        const std::uint64_t now = monotonic_ns();
        if (f->waiting_space) {
            wait_for_space(f, now);
            continue;
        }
        const auto pending = static_cast<std::uint32_t>(f->written - f->sent);
        if (pending >= static_cast<std::uint32_t>(BLOCK_SIZE) || (pending > 0 && f->state == phase::draining)) {
            send_next(f, pending);
        } else if (f->state == phase::draining) {
            finish_drain(f, now);
        } else {
            feed_short(f, pending, now);
        }
    }
    (void)pthread_mutex_unlock(&f->lock);
    return nullptr;
}

} // namespace

std::uint64_t monotonic_ns()
{
    timespec ts{};
    // CLOCK_MONOTONIC always exists on Linux; with a valid pointer this cannot fail.
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t client_queued(const feeder* f, std::uint64_t now_ns)
{
    const std::uint64_t since = now_ns > f->queued_at_ns ? now_ns - f->queued_at_ns : 0;
    const std::int64_t left = f->queued - bytes_in(since);
    return left < 0 ? 0 : left;
}

std::uint32_t frames_free(const feeder* f)
{
    return f->buffer_frames - static_cast<std::uint32_t>(f->written - f->sent);
}

void feeder_signal(feeder* f)
{
    const bool room = frames_free(f) >= f->avail_min;
    if (f->event_armed || !(room || f->error != 0 || f->xrun || f->state == phase::drained)) {
        return;
    }
    const std::uint64_t one = 1;
    if (write(f->event, &one, sizeof one) < 0) {
        perror("spifeed: eventfd write");
        return;
    }
    f->event_armed = true;
}

void feeder_unsignal(feeder* f)
{
    if (!f->event_armed) {
        return;
    }
    std::uint64_t count = 0;
    // Non-blocking: EAGAIN means it was empty already.
    if (read(f->event, &count, sizeof count) < 0 && errno != EAGAIN) {
        perror("spifeed: eventfd read");
    }
    f->event_armed = false;
}

void feeder_wait_idle(feeder* f)
{
    while (f->busy) {
        (void)pthread_cond_wait(&f->settled, &f->lock);
    }
}

std::int32_t feeder_init(feeder* f, std::int32_t device)
{
    f->device = device;
    f->state = phase::idle;
    f->buffer_frames = MAX_BUFFER_FRAMES;
    f->avail_min = 1;
    f->stops_on_xrun = true;
    f->boundary = MAX_BUFFER_FRAMES;
    f->queued_at_ns = monotonic_ns();

    f->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (f->event < 0) {
        const std::int32_t error = errno;
        perror("spifeed: eventfd");
        return -error;
    }
    // The worker's timed waits run on the same clock as the client's estimate.
    pthread_condattr_t attr;
    std::int32_t error = pthread_condattr_init(&attr);
    if (error == 0) {
        error = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    }
    if (error == 0) {
        error = pthread_cond_init(&f->wake, &attr);
    }
    (void)pthread_condattr_destroy(&attr);
    if (error != 0) {
        (void)close(f->event);
        errno = error;
        perror("spifeed: pthread_cond_init");
        return -error;
    }
    (void)pthread_mutex_init(&f->lock, nullptr);
    (void)pthread_cond_init(&f->settled, nullptr);

    // The worker takes no signals: the player's handlers run on the player's own threads.
    sigset_t all;
    sigset_t old;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &old);
    error = pthread_create(&f->worker, nullptr, run, f);
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) {
        errno = error;
        perror("spifeed: pthread_create");
        (void)pthread_cond_destroy(&f->wake);
        (void)pthread_cond_destroy(&f->settled);
        (void)pthread_mutex_destroy(&f->lock);
        (void)close(f->event);
        return -error;
    }
    return 0;
}

void feeder_destroy(feeder* f)
{
    (void)pthread_mutex_lock(&f->lock);
    f->state = phase::quit;
    (void)pthread_cond_signal(&f->wake);
    (void)pthread_mutex_unlock(&f->lock);
    (void)pthread_join(f->worker, nullptr);
    (void)pthread_cond_destroy(&f->wake);
    (void)pthread_cond_destroy(&f->settled);
    (void)pthread_mutex_destroy(&f->lock);
    if (close(f->event) < 0) {
        perror("spifeed: eventfd close");
    }
}
