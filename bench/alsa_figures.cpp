// What a player feels on the ALSA device "spifeed", in real time under the bench, with a
// 100 ms buffer asked for: how long after writing the sound plays, the delay ALSA reports
// against the true one, how much still plays after snd_pcm_drop, when snd_pcm_drain returns
// against the last byte played, how long the first byte takes, and the CPU and wake-ups per
// second of sound. The bench is linked in (libspisim.so), so the plugin that alsa-lib loads
// opens the emulated device in this process; what the client played when comes from the
// bench's records of the data it received, replayed at its rate.
//   alsa_figures [RUNS [BUFFER_MS [SECONDS]]]   (default 5 runs, 100 ms, 3 s played before the
//   drop; prints each run and the medians)
#include "spisim.h"

#include "../tests/support/alsa_config.hpp"
#include "../tests/support/playback.hpp"

#include <alsa/asoundlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr double RATE = 44100.0;
unsigned g_buffer_us = 100000;
double g_play_seconds = 3.0;
constexpr double SETTLE_SECONDS = 0.5;

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

long switches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

snd_config_t* device_config()
{
    snd_config_t* top = nullptr;
    if (load_device_config(SPIFEED_ALSA_PLUGIN, SPIFEED_ALSA_CONF, &top) < 0) {
        std::fprintf(stderr, "alsa_figures: cannot load the device's configuration\n");
        std::exit(1);
    }
    return top;
}

snd_pcm_t* open_device(snd_config_t* config, double* origin)
{
    char why[256];
    if (spisim_begin(nullptr, why, sizeof why) != 0) {
        std::fprintf(stderr, "alsa_figures: %s\n", why);
        std::exit(1);
    }
    *origin = now_s();
    snd_pcm_t* pcm = nullptr;
    int error = snd_pcm_open_lconf(&pcm, "spifeed", SND_PCM_STREAM_PLAYBACK, 0, config);
    if (error == 0) {
        error = snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 44100, 1, g_buffer_us);
    }
    if (error < 0) {
        std::fprintf(stderr, "alsa_figures: spifeed: %s\n", snd_strerror(error));
        std::exit(1);
    }
    return pcm;
}

std::vector<std::uint8_t> tone(std::size_t n, std::size_t from)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(128.0 + 60.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(from + i) / RATE));
    }
    return out;
}

struct Figures {
    double latency_ms;     // written minus played, at each write's return, median
    double delay_error_ms; // |reported - true delay|, median
    double delay_error_max_ms;
    double tail_ms;        // played after snd_pcm_drop
    double drop_call_ms;   // how long snd_pcm_drop itself took
    double drain_late_ms;  // snd_pcm_drain's return after the last byte played
    double start_ms;       // from the write that starts the stream to its first byte played
    double cpu_ms_per_s;   // CPU time of the whole process per second of sound
    double wakeups_per_s;  // context switches of the process per second of sound
    double underruns;      // times the client ran dry while the stream went on
    double xruns;          // writes that met an xrun
    double buffer_ms;
};

// A stream written period by period for g_play_seconds, then dropped; then another, drained.
Figures run_once(snd_config_t* config)
{
    Figures f{};
    double origin = 0.0;
    snd_pcm_t* pcm = open_device(config, &origin);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_get_params(pcm, &buffer, &period);
    f.buffer_ms = static_cast<double>(buffer) / RATE * 1e3;

    std::vector<double> latency;
    std::vector<double> delay_error;
    double written = 0.0;
    std::vector<std::pair<double, double>> samples; // (time, written) at each write's return
    std::vector<double> reported;
    const double cpu0 = cpu_s();
    const long switches0 = switches();
    double start_call = NAN;
    const auto total = static_cast<std::size_t>(g_play_seconds * RATE);
    while (written < static_cast<double>(total)) {
        const std::vector<std::uint8_t> chunk = tone(period, static_cast<std::size_t>(written));
        const double before = now_s() - origin;
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, chunk.data(), chunk.size());
        // An xrun is counted and recovered from, as a player does; the run's figures go on.
        if (n == -EPIPE) {
            const int prepared = snd_pcm_prepare(pcm);
            if (prepared == 0) {
                // The ring's frames are dropped with the xrun: they never play, so the truth
                // worked out from what was written no longer holds for the samples after it.
                ++f.xruns;
                continue;
            }
            std::fprintf(stderr, "alsa_figures: prepare after an xrun: %s\n", snd_strerror(prepared));
            std::exit(1);
        }
        if (n < 0) {
            std::fprintf(stderr, "alsa_figures: write: %s\n", snd_strerror(static_cast<int>(n)));
            std::exit(1);
        }
        written += static_cast<double>(n);
        if (std::isnan(start_call) && written >= static_cast<double>(buffer)) {
            start_call = before;
        }
        snd_pcm_sframes_t delay = 0;
        snd_pcm_delay(pcm, &delay);
        const double at = now_s() - origin;
        if (at > SETTLE_SECONDS && f.xruns == 0) {
            samples.emplace_back(at, written);
            reported.push_back(static_cast<double>(delay));
        }
    }
    const double played_s = g_play_seconds;
    const double drop_at = now_s() - origin;
    snd_pcm_drop(pcm);
    f.drop_call_ms = (now_s() - origin - drop_at) * 1e3;
    spisim_counters counters{};
    spisim_get_counters(&counters);
    f.underruns = static_cast<double>(counters.underruns);
    f.cpu_ms_per_s = (cpu_s() - cpu0) * 1e3 / played_s;
    f.wakeups_per_s = static_cast<double>(switches() - switches0) / played_s;
    snd_pcm_close(pcm);

    const Playback p = Playback::from_records();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double truth = samples[i].second - p.played_at(samples[i].first);
        latency.push_back(truth / RATE * 1e3);
        delay_error.push_back(std::fabs(reported[i] - truth) / RATE * 1e3);
    }
    f.latency_ms = median(latency);
    f.delay_error_ms = median(delay_error);
    f.delay_error_max_ms = *std::max_element(delay_error.begin(), delay_error.end());
    f.tail_ms = (p.total() - p.played_at(drop_at)) / RATE * 1e3;
    f.start_ms = p.steps.empty() ? NAN : (p.first_byte() - start_call) * 1e3;

    // A second stream, drained: when does drain return against the last byte played?
    pcm = open_device(config, &origin);
    const std::vector<std::uint8_t> second = tone(static_cast<std::size_t>(RATE), 0);
    std::size_t at = 0;
    while (at < second.size()) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, second.data() + at, second.size() - at);
        if (n < 0) {
            std::fprintf(stderr, "alsa_figures: write: %s\n", snd_strerror(static_cast<int>(n)));
            std::exit(1);
        }
        at += static_cast<std::size_t>(n);
    }
    snd_pcm_drain(pcm);
    const double drained = now_s() - origin;
    snd_pcm_close(pcm);
    const Playback drained_p = Playback::from_records();
    f.drain_late_ms = drained_p.steps.empty() ? NAN : (drained - drained_p.last_byte()) * 1e3;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (argc > 2) {
        g_buffer_us = static_cast<unsigned>(std::atoi(argv[2])) * 1000U;
    }
    if (argc > 3) {
        g_play_seconds = std::atof(argv[3]);
    }
    snd_config_t* config = device_config();
    std::vector<Figures> all;
    std::printf("run  buffer  latency  |delay err| (max)  tail-after-drop  drop-call  drain-late  start   CPU/s  wakeups/s  underruns  xruns\n");
    for (int i = 0; i < runs; ++i) {
        const Figures f = run_once(config);
        all.push_back(f);
        std::printf("%3d  %4.0f ms  %5.1f ms  %5.2f ms (%5.2f)  %8.1f ms      %5.2f ms  %7.2f ms  %5.1f ms  %5.2f ms  %6.1f  %6.0f  %6.0f\n",
                    i + 1, f.buffer_ms, f.latency_ms, f.delay_error_ms, f.delay_error_max_ms, f.tail_ms, f.drop_call_ms,
                    f.drain_late_ms, f.start_ms, f.cpu_ms_per_s, f.wakeups_per_s, f.underruns, f.xruns);
    }
    const auto med = [&all](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : all) {
            v.push_back(f.*field);
        }
        return median(v);
    };
    const bool small = g_buffer_us <= 20000;
    std::printf("median of %d runs, real time, %u ms buffer asked for:\n", runs, g_buffer_us / 1000U);
    std::printf("  latency (written - played)          %6.1f ms   (goal <= %s)\n", med(&Figures::latency_ms),
                small ? "60 ms" : "220 ms with 100 ms asked");
    std::printf("  |reported - true delay|             %6.2f ms   (goal <= 15 ms; worst sample %.2f ms)\n",
                med(&Figures::delay_error_ms), med(&Figures::delay_error_max_ms));
    std::printf("  played after snd_pcm_drop           %6.1f ms   (goal <= 110 ms; the call itself %.2f ms)\n",
                med(&Figures::tail_ms), med(&Figures::drop_call_ms));
    std::printf("  drain's return after the last byte  %6.2f ms   (goal <= 20 ms)\n", med(&Figures::drain_late_ms));
    std::printf("  start latency (first byte played)   %6.2f ms\n", med(&Figures::start_ms));
    std::printf("  CPU per second of sound             %6.2f ms   (the player, the plugin and the bench)\n",
                med(&Figures::cpu_ms_per_s));
    std::printf("  wake-ups per second of sound        %6.1f\n", med(&Figures::wakeups_per_s));
    double most_underruns = 0;
    for (const Figures& f : all) {
        most_underruns = std::max(most_underruns, f.underruns);
    }
    double most_xruns = 0;
    for (const Figures& f : all) {
        most_xruns = std::max(most_xruns, f.xruns);
    }
    std::printf("  underruns in a run (most)           %6.0f      (goal 0; a gap inside the stream, not its dry end)\n",
                most_underruns);
    std::printf("  xruns the player met in a run (most) %5.0f      (goal 0; latency and delay are of the samples before the first)\n", most_xruns);
    snd_config_delete(config);
    return 0;
}
