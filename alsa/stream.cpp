#include "stream.hpp"

#include "client_link.hpp"
#include "realtime.hpp"
#include "reset_mask.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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
// A client starting up after its reset (count 0) is asked this often: the first sound should
// not wait the 20 ms the tool gives a client before each poll.
constexpr std::uint64_t STARTUP_POLL_NS = 2000000U;
// With less than a block written, the worker waits for more until the client is down to this: then
// it sends what it has, so the client never runs dry while the player still writes.
constexpr std::int64_t LOW_MARK = BLOCK_SIZE;
// The queue's estimate is good to a block: a client that should have run dry this long ago, with
// frames still waiting here, had a gap (the process was stopped, or starved).
constexpr std::uint64_t GAP_NS = std::uint64_t{BLOCK_SIZE} * NS_PER_S / CLIENT_RATE;

// What moves the stream from one state to another: the player's calls, and what the worker learns
// from the client.
enum class pcm_event : std::uint8_t {
    prepare,
    start,
    drop,
    pause,
    resume,
    drain,
    played_out, // draining, the client has played the last frame
    ran_dry,    // running, the client has nothing left to play, or had a gap
    failed,     // an exchange with the client failed
};
constexpr std::size_t EVENTS = 9;
constexpr std::size_t STATES = 6;

// The one state table. A row per event, a column per state: the next state, KEEP where the event
// changes nothing, NO where the call is refused (-EBADFD), as the kernel's PCM core has it.
constexpr std::int8_t KEEP = -1;
constexpr std::int8_t NO = -2;
constexpr auto S = [](pcm_state st) { return static_cast<std::int8_t>(st); };
constexpr std::int8_t SET = S(pcm_state::setup);
constexpr std::int8_t PRE = S(pcm_state::prepared);
constexpr std::int8_t RUN = S(pcm_state::running);
constexpr std::int8_t PAU = S(pcm_state::paused);
constexpr std::int8_t DRA = S(pcm_state::draining);
constexpr std::int8_t XRN = S(pcm_state::xrun);
// clang-format off
constexpr std::int8_t TABLE[EVENTS][STATES] = {
    //              setup  prepared running paused draining xrun
    /* prepare    */ {PRE,  PRE,     PRE,    PRE,   PRE,     PRE},
    /* start      */ {NO,   RUN,     NO,     NO,    NO,      NO},
    /* drop       */ {SET,  SET,     SET,    SET,   SET,     SET},
    /* pause      */ {NO,   NO,      PAU,    NO,    NO,      NO},
    /* resume     */ {NO,   NO,      NO,     RUN,   NO,      NO},
    // A prepared stream starts and plays what was written; a paused one resumes; after an xrun
    // there is nothing to play: the stream stops at once.
    /* drain      */ {KEEP, DRA,     DRA,    DRA,   KEEP,    SET},
    /* played_out */ {KEEP, KEEP,    KEEP,   KEEP,  SET,     KEEP},
    /* ran_dry    */ {KEEP, KEEP,    XRN,    KEEP,  KEEP,    KEEP},
    /* failed     */ {KEEP, KEEP,    XRN,    KEEP,  XRN,     KEEP},
};
// clang-format on

constexpr snd_pcm_state_t ALSA_STATE[STATES] = {
    SND_PCM_STATE_SETUP,  SND_PCM_STATE_PREPARED, SND_PCM_STATE_RUNNING,
    SND_PCM_STATE_PAUSED, SND_PCM_STATE_DRAINING, SND_PCM_STATE_XRUN,
};

template <std::size_t N>
void report(const char (&line)[N])
{
    (void)fwrite(line, 1, N - 1, stderr);
}

std::uint32_t pending(const stream* s)
{
    return static_cast<std::uint32_t>(s->written - s->sent);
}

// What the client's queue is kept at: the option's, else the player's buffer, from two blocks (one
// block's room for the estimate's error) to the whole queue.
std::uint32_t queue_target(const stream* s)
{
    const std::uint32_t want = s->queue_target != 0 ? s->queue_target : s->buffer_frames;
    return std::clamp(want, 2U * static_cast<std::uint32_t>(BLOCK_SIZE), CLIENT_QUEUE_BYTES);
}

std::uint32_t frames_free(const stream* s)
{
    return s->buffer_frames - pending(s);
}

// What poll reports, as a kernel PCM does: room to write in the states that take frames, nothing
// while draining, and an error once the stream stopped, ran dry or broke.
unsigned short ready_mask(const stream* s)
{
    if (s->closing || s->broken) {
        return POLLOUT | POLLERR;
    }
    switch (s->state) {
    case pcm_state::prepared:
    case pcm_state::running:
    case pcm_state::paused:
        return frames_free(s) >= s->avail_min ? POLLOUT : 0;
    case pcm_state::draining:
        return 0;
    case pcm_state::setup:
    case pcm_state::xrun:
        break;
    }
    return POLLOUT | POLLERR;
}

// Makes the poll descriptor readable if the player has something to learn.
void signal_player(stream* s)
{
    if (s->event_armed || ready_mask(s) == 0) {
        return;
    }
    const std::uint64_t one = 1;
    if (write(s->event, &one, sizeof one) < 0) {
        perror("spifeed: eventfd write");
        return;
    }
    s->event_armed = true;
}

void unsignal_player(stream* s)
{
    if (!s->event_armed) {
        return;
    }
    std::uint64_t count = 0;
    // Non-blocking: EAGAIN means it was empty already.
    if (read(s->event, &count, sizeof count) < 0 && errno != EAGAIN) {
        perror("spifeed: eventfd read");
    }
    s->event_armed = false;
}

// Empties the poll descriptor once poll has nothing to say, so that a player that polls and then
// writes, without asking for the revents, sleeps until the worker writes it again.
void settle_signal(stream* s)
{
    if (s->event_armed && ready_mask(s) == 0) {
        unsignal_player(s);
    }
}

void wake_all(stream* s)
{
    (void)pthread_cond_broadcast(&s->wake);
    (void)pthread_cond_broadcast(&s->settled);
}

// Moves the stream by the table. Returns false when the event is refused in this state. A move the
// worker makes (the client's doing, not a call of the player's) is told to alsa-lib as well, as a
// kernel driver's interrupt moves its stream.
bool apply(stream* s, pcm_event event, bool from_client = false)
{
    const std::int8_t next = TABLE[static_cast<std::size_t>(event)][static_cast<std::size_t>(s->state)];
    if (next == NO) {
        return false;
    }
    if (next == KEEP) {
        return true;
    }
    // next is a state here, 0 to STATES - 1.
    const auto state = static_cast<std::uint8_t>(next);
    s->state = static_cast<pcm_state>(state);
    if (from_client) {
        (void)snd_pcm_ioplug_set_state(s->io, ALSA_STATE[state]);
    }
    signal_player(s);
    wake_all(s);
    return true;
}

void to_timespec(std::uint64_t ns, timespec* ts)
{
    ts->tv_sec = static_cast<time_t>(ns / NS_PER_S);
    ts->tv_nsec = static_cast<long>(ns % NS_PER_S);
}

// The worker waits on wake until woken or, with a deadline, until then. Lock held around it.
void sleep_until(stream* s, std::uint64_t deadline_ns)
{
    if (deadline_ns == 0) {
        (void)pthread_cond_wait(&s->wake, &s->lock);
        return;
    }
    timespec ts{};
    to_timespec(deadline_ns, &ts);
    // ETIMEDOUT is the usual way out; the loop looks at the state again either way.
    (void)pthread_cond_timedwait(&s->wake, &s->lock, &ts);
}

// A caller waits on settled; close and every change of state wake it. Lock held around it.
void wait_settled(stream* s)
{
    ++s->waiters;
    (void)pthread_cond_wait(&s->settled, &s->lock);
    --s->waiters;
    if (s->closing && s->waiters == 0) {
        (void)pthread_cond_broadcast(&s->settled);
    }
}

// Waits until no exchange is under way, so that a new stream starts on a quiet bus.
void wait_idle(stream* s)
{
    while (s->busy && !s->closing) {
        wait_settled(s);
    }
}

// An exchange: the lock is released while the bus is busy and taken again after it.
void begin_exchange(stream* s)
{
    s->busy = true;
    (void)pthread_mutex_unlock(&s->lock);
}

void end_exchange(stream* s)
{
    (void)pthread_mutex_lock(&s->lock);
    s->busy = false;
    (void)pthread_cond_broadcast(&s->settled);
}

// Breaks the stream for good: the player's next write, wait or drain fails with -EIO.
void break_stream(stream* s)
{
    s->broken = true;
    signal_player(s);
    wake_all(s);
}

// An exchange failed. One or two within FAILURE_WINDOW_NS are an xrun that prepare recovers from; a
// client that fails more often than that ends the stream with -EIO.
void fail(stream* s, std::uint64_t now)
{
    s->client_failed = true;
    s->failures_ns[s->failures % FAILURE_LIMIT] = now;
    ++s->failures;
    // The slot written next holds the oldest of the last FAILURE_LIMIT failures.
    const std::uint64_t oldest = s->failures_ns[s->failures % FAILURE_LIMIT];
    if (s->failures >= FAILURE_LIMIT && now - oldest < FAILURE_WINDOW_NS) {
        break_stream(s);
        return;
    }
    (void)apply(s, pcm_event::failed, true);
}

bool sending(const stream* s)
{
    return s->state == pcm_state::running || s->state == pcm_state::draining;
}

// Frames wait here while the client should have run dry long ago: the worker could not run (the
// process was stopped or starved), and the client had a gap.
bool had_gap(const stream* s, std::uint64_t now)
{
    return s->state == pcm_state::running && s->stops_on_xrun && s->sent > 0 && pending(s) > 0 &&
           now > std::max(queue_down_to(&s->queue, 0), s->fed_since_ns) + GAP_NS;
}

// One chunk from the ring, cut as the tool cuts a block: a whole block when there is one, else what
// there is, in pieces of MAX_PIECE at most.
void send_next(stream* s, std::uint32_t waiting)
{
    std::uint8_t block[BLOCK_SIZE];
    // waiting is at most the ring's size, well inside the piece's range.
    const auto n = static_cast<std::uint32_t>(next_piece(static_cast<std::int32_t>(waiting)));
    // The ring wraps at the buffer size, so a block may come in two parts.
    const auto at = static_cast<std::uint32_t>(s->sent % s->buffer_frames);
    const std::uint32_t first = s->buffer_frames - at < n ? s->buffer_frames - at : n;
    std::memcpy(block, s->ring + at, first);
    std::memcpy(block + first, s->ring, n - first);
    const std::uint32_t generation = s->generation;
    begin_exchange(s);
    mask_reset_code(block, static_cast<std::int32_t>(n));
    // The count comes back in the command frame, the first transfer of the exchange.
    const std::uint64_t asked = monotonic_ns();
    const std::int32_t count = link_chunk(&s->link, block, piece_code(static_cast<std::int32_t>(n)));
    const std::uint64_t now = monotonic_ns();
    end_exchange(s);
    if (count < 0) {
        fail(s, now);
        return;
    }
    // The process was stopped during the exchange: the answer would put the estimate right and
    // hide the gap the client had.
    const bool gap = had_gap(s, now);
    // A drop or prepare during the exchange started a new stream: this block was the old one's.
    if (generation == s->generation) {
        s->sent += n;
        s->progress_ns = now;
    }
    queue_note_count(&s->queue, count, n, asked, now);
    if (count <= 1) {
        s->waiting_space = true;
        s->poll_due_ns = now + POLL_INTERVAL_NS;
    }
    if (gap) {
        (void)apply(s, pcm_event::ran_dry, true);
    }
    signal_player(s);
}

// One status poll. Returns the count, or -1 after the tool's messages for a failed poll.
std::int32_t poll_status(stream* s)
{
    begin_exchange(s);
    const std::uint64_t asked = monotonic_ns();
    const std::int32_t count = link_status(&s->link);
    const std::uint64_t now = monotonic_ns();
    end_exchange(s);
    if (count < 0) {
        fail(s, now);
        return -1;
    }
    const bool gap = had_gap(s, now);
    queue_note_count(&s->queue, count, 0, asked, now);
    if (gap) {
        (void)apply(s, pcm_event::ran_dry, true);
    }
    return count;
}

// A pointer that has not moved for STALL_LIMIT_NS while the stream plays: the client stopped.
bool stalled(stream* s, std::uint64_t now)
{
    if (now - s->progress_ns < STALL_LIMIT_NS) {
        return false;
    }
    report("SPI client stopped taking data\n");
    break_stream(s);
    return true;
}

// The client said it had no room (or is still starting): poll its status every POLL_INTERVAL_US, as
// the tool does, until the count changes.
void wait_for_space(stream* s, std::uint64_t now)
{
    if (stalled(s, now)) {
        return;
    }
    if (now < s->poll_due_ns) {
        sleep_until(s, s->poll_due_ns);
        return;
    }
    const std::int32_t count = poll_status(s);
    if (count < 0) {
        return;
    }
    if (count > 1) {
        s->waiting_space = false;
        return;
    }
    if (count == 0) {
        s->poll_due_ns = monotonic_ns() + STARTUP_POLL_NS;
        return;
    }
    s->poll_due_ns += POLL_INTERVAL_NS;
    if (s->poll_due_ns < now) {
        s->poll_due_ns = now + POLL_INTERVAL_NS;
    }
}

// Everything is sent: wait until the client should be empty, then poll until it says so.
void finish_drain(stream* s, std::uint64_t now)
{
    if (queue_left(&s->queue, now) > 0) {
        sleep_until(s, queue_down_to(&s->queue, 0));
        return;
    }
    if (stalled(s, now)) {
        return;
    }
    const std::int32_t count = poll_status(s);
    if (count < 0 || s->state != pcm_state::draining) {
        return;
    }
    if (count == MAX_CLIENT_BUFFERS) {
        (void)apply(s, pcm_event::played_out, true);
        return;
    }
    sleep_until(s, monotonic_ns() + DRAIN_POLL_NS);
}

// The client has nothing left and the player wrote nothing: an underrun, once the client says it is
// empty. A player that set its stop threshold to the boundary plays on after the gap.
void check_dry(stream* s)
{
    const std::int32_t count = poll_status(s);
    if (count != MAX_CLIENT_BUFFERS || s->state != pcm_state::running || pending(s) > 0) {
        return;
    }
    if (s->stops_on_xrun) {
        (void)apply(s, pcm_event::ran_dry, true);
        return;
    }
    s->wants_data = true;
    sleep_until(s, 0);
    s->wants_data = false;
}

// Running with less than a block written: wait for the player, and send what there is before the
// client runs dry.
void feed_short(stream* s, std::uint32_t waiting, std::uint64_t now)
{
    const std::int64_t left = queue_left(&s->queue, now);
    if (left > LOW_MARK) {
        s->wants_data = true;
        sleep_until(s, queue_down_to(&s->queue, LOW_MARK));
        s->wants_data = false;
        return;
    }
    if (waiting > 0) {
        send_next(s, waiting);
        return;
    }
    if (left > 0 || now < s->fed_since_ns) {
        s->wants_data = true;
        sleep_until(s, std::max(queue_down_to(&s->queue, 0), s->fed_since_ns));
        s->wants_data = false;
        return;
    }
    check_dry(s);
}


void step(stream* s)
{
    const std::uint64_t now = monotonic_ns();
    // Before any exchange: its answer would put the estimate right and hide the gap.
    if (had_gap(s, now)) {
        (void)apply(s, pcm_event::ran_dry, true);
        return;
    }
    if (s->waiting_space) {
        wait_for_space(s, now);
        return;
    }
    const std::uint32_t waiting = pending(s);
    if (waiting >= static_cast<std::uint32_t>(BLOCK_SIZE) && s->state == pcm_state::running) {
        // Paced by the client's clock: the next block goes when the queue is down to the target,
        // so sound plays the buffer asked for (and the target) after it is written, not the
        // client's whole queue later.
        const std::int64_t send_at = static_cast<std::int64_t>(queue_target(s)) - BLOCK_SIZE;
        if (queue_left(&s->queue, now) > send_at) {
            sleep_until(s, queue_down_to(&s->queue, send_at));
            return;
        }
        send_next(s, waiting);
    } else if (waiting >= static_cast<std::uint32_t>(BLOCK_SIZE) || (waiting > 0 && s->state == pcm_state::draining)) {
        send_next(s, waiting);
    } else if (s->state == pcm_state::draining) {
        finish_drain(s, now);
    } else {
        feed_short(s, waiting, now);
    }
}

void* run(void* arg)
{
    auto* s = static_cast<stream*>(arg);
    // Where the system grants it; without, the worker runs as the player's threads do.
    (void)realtime_raise();
    (void)pthread_mutex_lock(&s->lock);
    while (!s->closing) {
        if (!sending(s) || s->broken || s->client_failed) {
            sleep_until(s, 0);
            continue;
        }
        step(s);
    }
    (void)pthread_mutex_unlock(&s->lock);
    return nullptr;
}

bool owned(const stream* s)
{
    return s->owner == getpid();
}

// Runs step_of with the stream's lock held. A forked child has the parent's memory but no worker,
// and the lock may have been held at the fork: there it takes nothing, changes nothing, and answers
// in_child.
template <typename R, typename F>
R locked(stream* s, R in_child, F step_of)
{
    if (!owned(s)) {
        return in_child;
    }
    (void)pthread_mutex_lock(&s->lock);
    const R result = step_of();
    (void)pthread_mutex_unlock(&s->lock);
    return result;
}

// A new stream: whatever the worker does next counts for it alone.
void restart(stream* s)
{
    ++s->generation;
    s->written = 0;
    s->sent = 0;
    s->wants_data = false;
}

// After a failure, synchronises and resets the client again, as at opening, with the lock released
// while the bus is busy.
std::int32_t start_client_again(stream* s)
{
    s->busy = true;
    (void)pthread_mutex_unlock(&s->lock);
    const std::int32_t reset = link_start_client(&s->link);
    (void)pthread_mutex_lock(&s->lock);
    s->busy = false;
    (void)pthread_cond_broadcast(&s->settled);
    if (reset < 0) {
        return reset;
    }
    s->client_failed = false;
    s->broken = false;
    queue_reset(&s->queue, monotonic_ns());
    s->waiting_space = reset == 0;
    s->poll_due_ns = s->queue.at_ns;
    return 0;
}

} // namespace

std::int32_t stream_init(stream* s, snd_pcm_ioplug_t* io, spi_link link, std::int32_t reset_count,
                         std::uint32_t queue_bytes)
{
    s->io = io;
    s->queue_target = queue_bytes;
    s->link = link;
    s->owner = getpid();
    s->state = pcm_state::setup;
    s->buffer_frames = MAX_BUFFER_FRAMES;
    s->avail_min = 1;
    s->stops_on_xrun = true;
    s->boundary = MAX_BUFFER_FRAMES;
    queue_reset(&s->queue, monotonic_ns());
    // A client that answered its reset with 0 is starting up: its status is polled before the first
    // chunk, by the worker, so that opening never waits for the client.
    s->waiting_space = reset_count == 0;
    s->poll_due_ns = s->queue.at_ns;

    s->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->event < 0) {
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
        error = pthread_cond_init(&s->wake, &attr);
    }
    (void)pthread_condattr_destroy(&attr);
    if (error != 0) {
        (void)close(s->event);
        errno = error;
        perror("spifeed: pthread_cond_init");
        return -error;
    }
    (void)pthread_mutex_init(&s->lock, nullptr);
    (void)pthread_cond_init(&s->settled, nullptr);

    // The worker takes no signals: the player's handlers run on the player's own threads.
    sigset_t all;
    sigset_t old;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &old);
    error = pthread_create(&s->worker, nullptr, run, s);
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) {
        errno = error;
        perror("spifeed: pthread_create");
        (void)pthread_cond_destroy(&s->wake);
        (void)pthread_cond_destroy(&s->settled);
        (void)pthread_mutex_destroy(&s->lock);
        (void)close(s->event);
        return -error;
    }
    return 0;
}

bool stream_owned(const stream* s)
{
    return owned(s);
}

void stream_close(stream* s)
{
    // A forked child has the parent's memory but no worker, and the lock may have been held at the
    // fork: it closes its own copy of the descriptor and touches nothing else.
    if (!owned(s)) {
        (void)close(s->event);
        return;
    }
    (void)pthread_mutex_lock(&s->lock);
    s->closing = true;
    wake_all(s);
    // Every waiter leaves before anything it waits on is destroyed.
    while (s->waiters > 0) {
        (void)pthread_cond_wait(&s->settled, &s->lock);
    }
    (void)pthread_mutex_unlock(&s->lock);
    (void)pthread_join(s->worker, nullptr);
    (void)pthread_cond_destroy(&s->wake);
    (void)pthread_cond_destroy(&s->settled);
    (void)pthread_mutex_destroy(&s->lock);
    if (close(s->event) < 0) {
        perror("spifeed: eventfd close");
    }
}

void stream_hw_params(stream* s, std::uint32_t buffer_frames)
{
    (void)locked(s, 0, [s, buffer_frames] {
        s->buffer_frames = buffer_frames;
        return 0;
    });
}

void stream_sw_params(stream* s, std::uint32_t avail_min, std::uint64_t boundary, bool stops_on_xrun)
{
    (void)locked(s, 0, [s, avail_min, boundary, stops_on_xrun] {
        s->avail_min = avail_min == 0 ? 1 : avail_min;
        s->boundary = boundary;
        s->stops_on_xrun = stops_on_xrun;
        signal_player(s);
        return 0;
    });
}

// A new stream: waits for an exchange under way, forgets what was written, and after a client
// failure synchronises and resets the client again.
std::int32_t stream_prepare(stream* s)
{
    return locked(s, -EBADFD, [s] {
        wait_idle(s);
        restart(s);
        (void)apply(s, pcm_event::prepare);
        std::int32_t result = 0;
        if (s->client_failed || s->broken) {
            result = start_client_again(s);
        }
        signal_player(s);
        return result;
    });
}

std::int32_t stream_start(stream* s)
{
    return locked(s, -EBADFD, [s] {
        // Nothing to play: an xrun at once, which the kernel refuses to start into, unless the
        // player asked never to be stopped.
        if (s->state == pcm_state::prepared && s->written == 0 && s->stops_on_xrun) {
            return -EPIPE;
        }
        if (!apply(s, pcm_event::start)) {
            return -EBADFD;
        }
        s->progress_ns = monotonic_ns();
        s->fed_since_ns = s->progress_ns;
        return 0;
    });
}

// A drop: nothing more goes to the client from now on (an exchange under way ends first, on the
// worker), and this returns at once. The client plays out what it holds.
std::int32_t stream_stop(stream* s)
{
    // A forked child's drop (alsa-lib drops a PCM before it closes it) leaves the parent's stream.
    return locked(s, 0, [s] {
        ++s->generation;
        (void)apply(s, pcm_event::drop);
        return 0;
    });
}

// The protocol has no pause: pausing stops sending, so the client plays out its queue (at most 100
// ms) and then runs dry; resuming sends on from where it stopped.
std::int32_t stream_pause(stream* s, bool enable)
{
    return locked(s, -EBADFD, [s, enable] {
        if (!apply(s, enable ? pcm_event::pause : pcm_event::resume)) {
            return -EBADFD;
        }
        if (!enable) {
            s->progress_ns = monotonic_ns();
            s->fed_since_ns = s->progress_ns;
        }
        return 0;
    });
}

// Returns once the client has played the last frame written, or at once with -EAGAIN for a
// non-blocking PCM, which the worker moves to SETUP by itself when the client is done.
std::int32_t stream_drain(stream* s, bool nonblock)
{
    return locked(s, -EBADFD, [s, nonblock]() -> std::int32_t {
        const pcm_state before = s->state;
        (void)apply(s, pcm_event::drain);
        if (before == pcm_state::prepared || before == pcm_state::paused) {
            s->progress_ns = monotonic_ns();
            s->fed_since_ns = s->progress_ns;
        }
        // Nothing written: nothing to play.
        if (s->state == pcm_state::draining && s->written == 0) {
            (void)apply(s, pcm_event::played_out, true);
        }
        while (s->state == pcm_state::draining && !s->broken && !s->closing && !nonblock) {
            wait_settled(s);
        }
        if (s->broken || (s->client_failed && s->state == pcm_state::xrun && before != pcm_state::xrun)) {
            return -EIO;
        }
        // A kernel PCM answers a non-blocking drain -EAGAIN even when it settled at once: the
        // player learns the end from the state and the descriptor.
        return nonblock || s->state == pcm_state::draining ? -EAGAIN : 0;
    });
}

std::int64_t stream_write(stream* s, const std::uint8_t* from, std::uint32_t frames)
{
    return locked(s, std::int64_t{-EBADFD}, [s, from, frames]() -> std::int64_t {
        if (s->broken) {
            return -EIO;
        }
        // alsa-lib passes no more than the frames free, so the ring cannot overflow.
        const std::uint32_t n = std::min(frames, frames_free(s));
        const auto at = static_cast<std::uint32_t>(s->written % s->buffer_frames);
        const std::uint32_t first = s->buffer_frames - at < n ? s->buffer_frames - at : n;
        std::memcpy(s->ring + at, from, first);
        std::memcpy(s->ring, from + first, n - first);
        s->written += n;
        if (s->wants_data) {
            (void)pthread_cond_signal(&s->wake);
        }
        settle_signal(s);
        return n;
    });
}

// An xrun (the client ran dry, or failed) shows as -EPIPE: ALSA programs answer it with
// snd_pcm_prepare, which synchronises the client again after a failure.
std::int64_t stream_pointer(stream* s)
{
    return locked(s, std::int64_t{-EBADFD}, [s]() -> std::int64_t {
        if (s->state == pcm_state::xrun) {
            return -EPIPE;
        }
        settle_signal(s);
        // Everything written has gone but the client still plays it: the last frame is held back,
        // as a card's last period is still in its buffer, so that alsa-lib does not take a drain
        // for done (its ioplug layer stops a draining stream whose pointer reaches the end).
        std::uint64_t at = s->sent;
        if (at == s->written && at > 0 && queue_left(&s->queue, monotonic_ns()) > 0) {
            --at;
        }
        return static_cast<std::int64_t>(at % s->boundary);
    });
}

// What is still to be heard: the frames not yet sent, and what the client has not played yet.
std::int32_t stream_delay(stream* s, std::int64_t* frames)
{
    return locked(s, -EBADFD, [s, frames]() -> std::int32_t {
        if (s->state == pcm_state::xrun) {
            return -EPIPE;
        }
        *frames = static_cast<std::int64_t>(pending(s)) + queue_left(&s->queue, monotonic_ns());
        return 0;
    });
}

unsigned short stream_poll(stream* s)
{
    return locked(s, static_cast<unsigned short>(POLLERR), [s]() -> unsigned short {
        // Nothing to report yet: the worker writes the descriptor again when there is.
        settle_signal(s);
        return ready_mask(s);
    });
}
