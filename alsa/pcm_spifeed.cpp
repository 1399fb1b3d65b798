// libasound_module_pcm_spifeed.so: the SPI client as an ALSA playback PCM. alsa-lib's I/O plugin
// layer (ioplug) calls these callbacks from the player's threads; the feeder's worker talks to
// the client. The hardware pointer is what has gone to the client; the delay adds what the
// client still holds, worked out from the buffer counts it answers.
#include "client_link.hpp"
#include "feeder.hpp"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct spifeed_pcm {
    snd_pcm_ioplug_t io;
    feeder feed;
};

feeder* feed_of(snd_pcm_ioplug_t* io)
{
    return &static_cast<spifeed_pcm*>(io->private_data)->feed;
}

// Runs with the feeder's lock held.
template <typename F>
auto locked(feeder* f, F step)
{
    (void)pthread_mutex_lock(&f->lock);
    const auto result = step();
    (void)pthread_mutex_unlock(&f->lock);
    return result;
}

void wake_worker(feeder* f)
{
    (void)pthread_cond_signal(&f->wake);
}

int start(snd_pcm_ioplug_t* io)
{
    feeder* f = feed_of(io);
    return locked(f, [f] {
        f->state = phase::running;
        wake_worker(f);
        return 0;
    });
}

// A drop: nothing more goes to the client from now on (an exchange under way ends first, on
// the worker), and this returns at once. The client plays out what it holds.
int stop(snd_pcm_ioplug_t* io)
{
    feeder* f = feed_of(io);
    return locked(f, [f] {
        f->state = phase::idle;
        wake_worker(f);
        return 0;
    });
}

// A client that failed shows as an xrun: ALSA programs answer -EPIPE with snd_pcm_prepare,
// which synchronises the client again and fails with -EIO if it still does not answer.
snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io)
{
    feeder* f = feed_of(io);
    return locked(f, [f]() -> snd_pcm_sframes_t {
        if (f->error != 0 || f->xrun) {
            return -EPIPE;
        }
        return static_cast<snd_pcm_sframes_t>(f->sent % f->boundary);
    });
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size)
{
    feeder* f = feed_of(io);
    // One channel of unsigned bytes: the area is a plain run of them.
    const auto* from = static_cast<const std::uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    return locked(f, [f, from, size]() -> snd_pcm_sframes_t {
        // alsa-lib passes no more than the frames free, so the ring cannot overflow.
        const auto n = static_cast<std::uint32_t>(size);
        const auto at = static_cast<std::uint32_t>(f->written % f->buffer_frames);
        const std::uint32_t first = f->buffer_frames - at < n ? f->buffer_frames - at : n;
        std::memcpy(f->ring + at, from, first);
        std::memcpy(f->ring, from + first, n - first);
        f->written += n;
        if (f->wants_data) {
            wake_worker(f);
        }
        return static_cast<snd_pcm_sframes_t>(n);
    });
}

int close_pcm(snd_pcm_ioplug_t* io)
{
    auto* pcm = static_cast<spifeed_pcm*>(io->private_data);
    feeder_destroy(&pcm->feed);
    const std::int32_t closed = link_close(pcm->feed.device);
    std::free(pcm);
    return closed;
}

int hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* /*params*/)
{
    feeder* f = feed_of(io);
    const auto frames = static_cast<std::uint32_t>(io->buffer_size);
    return locked(f, [f, frames] {
        f->buffer_frames = frames;
        return 0;
    });
}

int sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    feeder* f = feed_of(io);
    snd_pcm_uframes_t avail_min = 0;
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t stop_threshold = 0;
    int error = snd_pcm_sw_params_get_avail_min(params, &avail_min);
    if (error == 0) {
        error = snd_pcm_sw_params_get_boundary(params, &boundary);
    }
    if (error == 0) {
        error = snd_pcm_sw_params_get_stop_threshold(params, &stop_threshold);
    }
    if (error < 0) {
        return error;
    }
    return locked(f, [f, avail_min, boundary, stop_threshold] {
        f->avail_min = avail_min == 0 ? 1 : static_cast<std::uint32_t>(avail_min);
        f->boundary = boundary;
        // A player that sets the stop threshold to the boundary asked never to be stopped.
        f->stops_on_xrun = stop_threshold < boundary;
        return 0;
    });
}

// A new stream: waits for an exchange under way, forgets what was written, and after a client
// failure synchronises and resets the client again, as at opening.
int prepare(snd_pcm_ioplug_t* io)
{
    feeder* f = feed_of(io);
    return locked(f, [f] {
        feeder_wait_idle(f);
        f->state = phase::idle;
        f->written = 0;
        f->sent = 0;
        f->xrun = false;
        f->wants_data = false;
        feeder_unsignal(f);
        std::int32_t result = 0;
        if (f->error != 0) {
            f->busy = true;
            (void)pthread_mutex_unlock(&f->lock);
            result = link_start_client(f->device);
            (void)pthread_mutex_lock(&f->lock);
            f->busy = false;
            if (result == 0) {
                f->error = 0;
                f->waiting_space = false;
                f->queued = 0;
                f->queued_at_ns = monotonic_ns();
            }
        }
        feeder_signal(f);
        return static_cast<int>(result);
    });
}

// Returns once the client has played the last byte written (or at once, -EAGAIN, for a
// non-blocking PCM, which calls again).
int drain(snd_pcm_ioplug_t* io)
{
    feeder* f = feed_of(io);
    const bool nonblock = io->nonblock != 0;
    return locked(f, [f, nonblock] {
        if (f->state == phase::running || f->state == phase::paused) {
            f->state = phase::draining;
            wake_worker(f);
        }
        while (f->state == phase::draining && f->error == 0 && !nonblock) {
            (void)pthread_cond_wait(&f->settled, &f->lock);
        }
        if (f->error != 0) {
            return -EIO;
        }
        return f->state == phase::draining ? -EAGAIN : 0;
    });
}

// The protocol has no pause: pausing stops sending, so the client plays out its queue (at most
// 100 ms) and then runs dry; resuming sends on from where it stopped.
int pause(snd_pcm_ioplug_t* io, int enable)
{
    feeder* f = feed_of(io);
    return locked(f, [f, enable] {
        f->state = enable != 0 ? phase::paused : phase::running;
        wake_worker(f);
        return 0;
    });
}

// The descriptor is an eventfd the worker makes readable; a player waits for room to write.
int poll_revents(snd_pcm_ioplug_t* io, struct pollfd* /*pfd*/, unsigned int /*nfds*/, unsigned short* revents)
{
    feeder* f = feed_of(io);
    *revents = locked(f, [f]() -> unsigned short {
        // A failure or an xrun wakes the player as room would: its next write or avail then
        // meets the xrun (POLLERR here would make alsa-lib's own wait say -EIO instead).
        if (f->error != 0 || f->xrun || frames_free(f) >= f->avail_min || f->state == phase::drained) {
            return POLLOUT;
        }
        // Nothing to do yet: the worker writes the descriptor again when there is room.
        feeder_unsignal(f);
        return 0;
    });
    return 0;
}

// What is still to be heard: the frames not yet sent, and what the client has not played yet.
int delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp)
{
    feeder* f = feed_of(io);
    *delayp = locked(f, [f]() -> snd_pcm_sframes_t {
        const std::int64_t unsent = static_cast<std::int64_t>(f->written - f->sent);
        return static_cast<snd_pcm_sframes_t>(unsent + client_queued(f, monotonic_ns()));
    });
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = {
    .start = start,
    .stop = stop,
    .pointer = pointer,
    .transfer = transfer,
    .close = close_pcm,
    .hw_params = hw_params,
    .hw_free = nullptr,
    .sw_params = sw_params,
    .prepare = prepare,
    .drain = drain,
    .pause = pause,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = poll_revents,
    .dump = nullptr,
    .delay = delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// What the client plays, in periods and buffers of whole blocks (10 ms) up to 100 ms: a player
// that asks for nothing gets 100 ms, as much again as the client's own queue. Whole blocks also
// keep a rate converter in front exact: 441 frames at 44100 Hz are 480 at 48000 Hz, where
// another period size makes alsa-lib's converter round each period and drift.
int set_constraints(snd_pcm_ioplug_t* io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_U8};
    constexpr unsigned int MOST_BLOCKS = MAX_BUFFER_FRAMES / BLOCK_SIZE;
    unsigned int periods[MOST_BLOCKS / 2];
    unsigned int buffers[MOST_BLOCKS - 1];
    for (unsigned int i = 0; i < MOST_BLOCKS / 2; ++i) {
        periods[i] = (i + 1) * BLOCK_SIZE;
    }
    for (unsigned int i = 0; i < MOST_BLOCKS - 1; ++i) {
        buffers[i] = (i + 2) * BLOCK_SIZE;
    }
    int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    }
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
    }
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, CLIENT_RATE, CLIENT_RATE);
    }
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, MOST_BLOCKS / 2, periods);
    }
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, MOST_BLOCKS - 1, buffers);
    }
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, MOST_BLOCKS);
    }
    return error;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(spifeed)
{
    (void)root;
    snd_config_iterator_t i = nullptr;
    snd_config_iterator_t next = nullptr;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) {
            continue;
        }
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) {
            continue;
        }
        SNDERR("spifeed takes no option %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("spifeed plays only: it has no capture");
        return -EINVAL;
    }

    auto* pcm = static_cast<spifeed_pcm*>(std::calloc(1, sizeof(spifeed_pcm)));
    if (pcm == nullptr) {
        return -ENOMEM;
    }
    // Open, lock and set up the node, then synchronise and reset the client, as the tool does.
    const std::int32_t device = link_open();
    if (device < 0) {
        std::free(pcm);
        return device;
    }
    std::int32_t error = link_start_client(device);
    if (error == 0) {
        error = feeder_init(&pcm->feed, device);
    }
    if (error < 0) {
        (void)link_close(device);
        std::free(pcm);
        return error;
    }

    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "spifeed: SPI client on /dev/spidev1.0";
    // No SND_PCM_IOPLUG_FLAG_MONOTONIC: the plug in front does not pass the monotonic flag on, so
    // players compare the trigger time stamp with the wall clock (aplay's underrun length).
    pcm->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    pcm->io.poll_fd = pcm->feed.event;
    pcm->io.poll_events = POLLIN;
    pcm->io.mmap_rw = 0;
    pcm->io.callback = &callbacks;
    pcm->io.private_data = pcm;
    error = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (error < 0) {
        feeder_destroy(&pcm->feed);
        (void)link_close(device);
        std::free(pcm);
        return error;
    }
    error = set_constraints(&pcm->io);
    if (error < 0) {
        // Deleting the PCM runs close_pcm, which frees everything else.
        (void)snd_pcm_ioplug_delete(&pcm->io);
        return error;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(spifeed)

} // extern "C"
