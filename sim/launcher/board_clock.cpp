#include "board_clock.hpp"

#include "board.hpp"
#include "wav.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace spisim {

namespace {

std::uint64_t now_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * CM_NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t header_bytes(const board_clock* c)
{
    return c->wav ? WAV_HEADER_BYTES : 0;
}

// The capture, once the run's first opener has made it: the launcher never creates it, so a
// run that never opened the node leaves none.
bool capture_ready(board_clock* c)
{
    if (c->capture_fd >= 0) {
        return true;
    }
    if (c->capture == nullptr || c->r->board.capture_made == 0 || c->r->capture_error != 0) {
        return false;
    }
    // Without waiting: a FIFO that nobody reads fails here instead of holding the launcher.
    c->capture_fd = open(c->capture, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (c->capture_fd < 0) {
        c->r->capture_error = errno;
        return false;
    }
    const int flags = fcntl(c->capture_fd, F_GETFL);
    if (flags < 0 || fcntl(c->capture_fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        c->r->capture_error = errno;
        (void)close(c->capture_fd);
        c->capture_fd = -1;
        return false;
    }
    return true;
}

// Played bytes go onto the capture, then the counters into the results. Under the lock.
void take_played(board_clock* c)
{
    client_model& m = c->r->board.model;
    const std::uint8_t* run = nullptr;
    for (std::uint32_t n = 0; (n = cm_peek(&m, &run)) > 0;) {
        if (capture_ready(c)) {
            const int error = capture_put(c->capture_fd, header_bytes(c), c->r, run, n);
            if (error != 0) {
                c->r->capture_error = error;
                (void)close(c->capture_fd);
                c->capture_fd = -1;
            }
        }
        cm_handed_on(&m, n);
    }
    board_publish(c->r, m.counters, m.fill);
}

// One step of the clock; true while the client still has sound to play by it.
bool step(board_clock* c)
{
    live_board& b = c->r->board;
    (void)board_lock_take(&b.lock);
    bool playing = false;
    if (b.ready != 0) {
        client_model& m = b.model;
        if (cm_advance(&m, now_ns()).played > 0) {
            take_played(c);
        }
        playing = m.play == CM_PLAY_REALTIME && m.streaming != 0 && m.dry == 0 && m.fill > 0;
    }
    board_lock_give(&b.lock);
    return playing;
}

void sleep_ns(std::uint64_t ns)
{
    timespec t{static_cast<time_t>(ns / CM_NS_PER_S), static_cast<long>(ns % CM_NS_PER_S)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void finish_wav(board_clock* c)
{
    if (!c->wav || !capture_ready(c)) {
        return;
    }
    std::uint8_t header[WAV_HEADER_BYTES];
    wav_header(header, static_cast<std::uint32_t>(c->r->rate), c->r->capture_bytes);
    if (pwrite(c->capture_fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        c->r->capture_error = errno != 0 ? errno : EIO;
    }
}

// The stream's end on one board, once its queue has played out as far as it will.
void finish(board_clock* c)
{
    live_board& b = c->r->board;
    (void)board_lock_take(&b.lock);
    board_forget_dead(&b);
    if (b.ready != 0) {
        client_model& m = b.model;
        b.end = LIVE_END_NONE;
        b.end_queued = m.fill;
        if (m.fill > 0 && m.play != CM_PLAY_REALTIME) {
            // No clock to play it by: what is left plays out at once.
            (void)cm_play_out(&m, now_ns());
            take_played(c);
            b.end = LIVE_END_PLAYED_OUT;
        } else if (m.fill > 0) {
            b.end = LIVE_END_QUEUED;
        } else if (m.streaming != 0 && (m.play == CM_PLAY_REALTIME || m.play == CM_PLAY_PER_POLL)) {
            // A queue that plays by a clock or by polls emptied after the last block.
            b.end = LIVE_END_DRY;
        }
        finish_wav(c);
    }
    board_lock_give(&b.lock);
    if (c->capture_fd >= 0 && close(c->capture_fd) != 0 && c->r->capture_error == 0) {
        c->r->capture_error = errno;
    }
    c->capture_fd = -1;
}

} // namespace

void board_tick(board_clock* c)
{
    (void)step(c);
}

void board_end(board_clock* clocks, unsigned n)
{
    // As on a board, each client plays what it holds after the host has gone, side by side.
    const std::uint64_t until = now_ns() + BOARD_PLAY_OUT_NS;
    for (bool playing = true; playing && now_ns() < until;) {
        playing = false;
        for (unsigned i = 0; i < n; ++i) {
            playing = step(&clocks[i]) || playing;
        }
        if (playing) {
            sleep_ns(BOARD_TICK_NS);
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        finish(&clocks[i]);
    }
}

} // namespace spisim
