// libasound_module_pcm_spifeed.so: the SPI client as an ALSA playback PCM. alsa-lib's I/O plugin
// layer (ioplug) calls these callbacks from the player's threads; each is one call of the stream's
// (stream.cpp), whose worker talks to the client. The hardware pointer is what has gone to the
// client; the delay adds what the client still holds, worked out from the buffer counts it answers.
#include "client_link.hpp"
#include "mixer_state.hpp"
#include "options.hpp"
#include "spi_transfer.hpp"
#include "stream.hpp"
#include "volume.hpp"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

struct spifeed_pcm {
    snd_pcm_ioplug_t io;
    stream feed;
    char name[DEVICE_PATH_BYTES + 32];
    mixer_state mixer; // the device's volume and mute
    bool has_mixer;    // false where the state cannot be kept: full volume, never muted
    dither noise;      // the transfer's, in the player's thread
    std::uint8_t converted[MAX_BUFFER_FRAMES];
};

stream* feed_of(snd_pcm_ioplug_t* io)
{
    return &static_cast<spifeed_pcm*>(io->private_data)->feed;
}

int start(snd_pcm_ioplug_t* io)
{
    return stream_start(feed_of(io));
}

int stop(snd_pcm_ioplug_t* io)
{
    return stream_stop(feed_of(io));
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io)
{
    return static_cast<snd_pcm_sframes_t>(stream_pointer(feed_of(io)));
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size)
{
    auto* pcm = static_cast<spifeed_pcm*>(io->private_data);
    // One channel: the area is a plain run of samples. alsa-lib passes no more than the buffer.
    const auto* from = static_cast<const std::uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    const auto frames = static_cast<std::uint32_t>(size < MAX_BUFFER_FRAMES ? size : MAX_BUFFER_FRAMES);
    // The setting as it is now: another program's change applies from this write on.
    const mixer_setting setting = pcm->has_mixer ? mixer_read(&pcm->mixer) : mixer_setting{VOLUME_STEPS, false};
    const sample_format format = io->format == SND_PCM_FORMAT_S16_LE ? sample_format::s16_le : sample_format::u8;
    convert_to_client(from, format, frames, volume_gain(setting.step), setting.muted, &pcm->noise, pcm->converted);
    return static_cast<snd_pcm_sframes_t>(stream_write(&pcm->feed, pcm->converted, frames));
}

// In a forked child only the child's copies are closed: the parent keeps the client and the lock,
// which goes only with the last descriptor of the open file.
int close_pcm(snd_pcm_ioplug_t* io)
{
    auto* pcm = static_cast<spifeed_pcm*>(io->private_data);
    const bool owned = stream_owned(&pcm->feed);
    stream_close(&pcm->feed);
    const std::int32_t closed = owned ? link_close(pcm->feed.link.fd) : 0;
    if (!owned) {
        (void)close(pcm->feed.link.fd);
    }
    if (pcm->has_mixer) {
        mixer_close(&pcm->mixer);
    }
    std::free(pcm);
    return closed;
}

int hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* /*params*/)
{
    if (io->buffer_size > MAX_BUFFER_FRAMES) {
        SNDERR("spifeed: a buffer of %lu frames is more than the %u the device holds", io->buffer_size,
               MAX_BUFFER_FRAMES);
        return -EINVAL;
    }
    stream_hw_params(feed_of(io), static_cast<std::uint32_t>(io->buffer_size));
    return 0;
}

int sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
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
    // A player that sets the stop threshold to the boundary asked never to be stopped.
    stream_sw_params(feed_of(io), static_cast<std::uint32_t>(avail_min), boundary, stop_threshold < boundary);
    return 0;
}

int prepare(snd_pcm_ioplug_t* io)
{
    return stream_prepare(feed_of(io));
}

int drain(snd_pcm_ioplug_t* io)
{
    return stream_drain(feed_of(io), io->nonblock != 0);
}

int pause(snd_pcm_ioplug_t* io, int enable)
{
    return stream_pause(feed_of(io), enable != 0);
}

// The descriptor is an eventfd the worker makes readable when poll has something to say.
int poll_revents(snd_pcm_ioplug_t* io, struct pollfd* /*pfd*/, unsigned int /*nfds*/, unsigned short* revents)
{
    *revents = stream_poll(feed_of(io));
    return 0;
}

int delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp)
{
    std::int64_t frames = 0;
    const std::int32_t result = stream_delay(feed_of(io), &frames);
    *delayp = static_cast<snd_pcm_sframes_t>(frames);
    return result;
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

// What the client plays, in periods and buffers of whole blocks (10 ms) up to 100 ms: a player that
// asks for nothing gets 100 ms, as much again as the client's own queue. Whole blocks also keep a
// rate converter in front exact: 441 frames at 44100 Hz are 480 at 48000 Hz, where another period
// size makes alsa-lib's converter round each period and drift. alsa-lib takes the sizes in bytes,
// whatever the format, and matches them to frames as ranges: the lists are of S16_LE's whole blocks
// (the plug in front plays S16_LE), as U8's odd block counts would let S16_LE periods of half a
// block through. U8 gets even block counts; hw_params refuses its buffers beyond 100 ms.
int set_constraints(snd_pcm_ioplug_t* io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
    constexpr unsigned int MOST_BLOCKS = MAX_BUFFER_FRAMES / BLOCK_SIZE;
    constexpr unsigned int S16_BLOCK_BYTES = 2 * BLOCK_SIZE;
    unsigned int periods[MOST_BLOCKS / 2];
    unsigned int buffers[MOST_BLOCKS - 1];
    for (unsigned int i = 0; i < MOST_BLOCKS / 2; ++i) {
        periods[i] = (i + 1) * S16_BLOCK_BYTES;
    }
    for (unsigned int i = 0; i < MOST_BLOCKS - 1; ++i) {
        buffers[i] = (i + 2) * S16_BLOCK_BYTES;
    }
    int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (error == 0) {
        error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats);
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
    pcm_options options{};
    const int read = read_options(conf, &options);
    if (read < 0) {
        return read;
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
    const std::int32_t device = link_open(options.device, options.speed_hz);
    if (device < 0) {
        std::free(pcm);
        // The player says only that the PCM did not open: name the node, and what finds out why.
        SNDERR("spifeed: cannot use %s (%s); spifeed-check tells what is wrong", options.device,
               std::strerror(-device));
        return device;
    }
    // The device's own frames, their ids from 0 whatever else in the process talks to a client.
    spi_link link = link_on(device, options.speed_hz, 0);
    const std::int32_t reset = link_start_client(&link);
    const std::uint32_t queue_bytes = options.latency_ms * CLIENT_RATE / 1000U;
    std::int32_t error = reset < 0 ? reset : stream_init(&pcm->feed, &pcm->io, link, reset, queue_bytes);
    if (error < 0) {
        (void)link_close(device);
        std::free(pcm);
        return error;
    }
    // The mixer's setting, shared with the other programs on the node; without it the device
    // plays as it is given. Each stream dithers with a sequence of its own.
    pcm->has_mixer = mixer_open(options.device, &pcm->mixer) == 0;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    pcm->noise = dither_seeded(static_cast<std::uint64_t>(now.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(pcm));

    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    (void)std::snprintf(pcm->name, sizeof pcm->name, "spifeed: SPI client on %s", options.device);
    pcm->io.name = pcm->name;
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
        stream_close(&pcm->feed);
        (void)link_close(device);
        if (pcm->has_mixer) {
            mixer_close(&pcm->mixer);
        }
        std::free(pcm);
        return error;
    }
    // alsa-lib tells the plugin of a later snd_pcm_nonblock, but not of the mode it opened with.
    pcm->io.nonblock = (mode & SND_PCM_NONBLOCK) != 0 ? 1 : 0;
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
