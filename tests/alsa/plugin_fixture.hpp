// The plugin through alsa-lib, in the test's own process: the bench is linked in (libspisim.so), so
// the plugin that alsa-lib loads opens the emulated device here, and each case starts a run of its
// own with spisim_begin. The device is the installed definition (packaging/60-spifeed.conf) with
// the PCM type taken from the build tree. Every case runs in real time at the client's rate.
#pragma once

#include "spisim.h"

#include "../support/alsa_config.hpp"
#include "../support/inputs.hpp"
#include "../support/sanitizers.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace plugin_test {

using std::chrono::milliseconds;

constexpr unsigned RATE = 44100;
constexpr unsigned LATENCY_US = 100000;

// The device's configuration: the build's plugin, then the installed definition.
inline snd_config_t* device_config()
{
    snd_config_t* top = nullptr;
    EXPECT_EQ(load_device_config(SPIFEED_ALSA_PLUGIN, SPIFEED_ALSA_CONF, &top), 0);
    return top;
}

// Standard error while a step runs, caught in a file.
class StderrCatcher {
public:
    StderrCatcher()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCatcher() { release(); }
    std::string release()
    {
        if (saved_ < 0) {
            return text_;
        }
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text_.append(buffer, n);
        }
        std::fclose(file_);
        return text_;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

class Plugin : public ::testing::Test {
protected:
    void SetUp() override { config_ = device_config(); }
    void TearDown() override
    {
        if (pcm_ != nullptr) {
            EXPECT_EQ(snd_pcm_close(pcm_), 0);
        }
        snd_config_delete(config_);
    }

    // A new bench run with the script, then the device opened (and errors caught).
    int open(const char* script, int mode = 0)
    {
        char why[256];
        EXPECT_EQ(spisim_begin(script, why, sizeof why), 0) << why;
        return open_again(&pcm_, mode);
    }
    int open_again(snd_pcm_t** pcm, int mode = 0)
    {
        StderrCatcher catcher;
        const int result = snd_pcm_open_lconf(pcm, "spifeed", SND_PCM_STREAM_PLAYBACK, mode, config_);
        err_ = catcher.release();
        return result;
    }
    void set_params()
    {
        ASSERT_EQ(snd_pcm_set_params(pcm_, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, LATENCY_US),
                  0);
    }
    // Sets the stop threshold to the boundary, as a sound server does, so that the stream is never
    // stopped for running dry; with start_at, the stream also starts once that many frames are in.
    void never_stop(snd_pcm_uframes_t start_at = 0)
    {
        snd_pcm_sw_params_t* sw = nullptr;
        ASSERT_EQ(snd_pcm_sw_params_malloc(&sw), 0);
        ASSERT_EQ(snd_pcm_sw_params_current(pcm_, sw), 0);
        snd_pcm_uframes_t boundary = 0;
        ASSERT_EQ(snd_pcm_sw_params_get_boundary(sw, &boundary), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_stop_threshold(pcm_, sw, boundary), 0);
        if (start_at != 0) {
            ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(pcm_, sw, start_at), 0);
        }
        ASSERT_EQ(snd_pcm_sw_params(pcm_, sw), 0);
        snd_pcm_sw_params_free(sw);
    }
    // Writes everything, blocking.
    void write_all(const bytes& data)
    {
        std::size_t at = 0;
        while (at < data.size()) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data.data() + at, data.size() - at);
            ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
            at += static_cast<std::size_t>(n);
        }
    }
    // Waits for the worker to move the stream to state, as the client's clock has it, however late
    // a loaded machine lets it run; false if it has not within the limit (only a hang's).
    bool reaches(snd_pcm_state_t state, milliseconds limit = milliseconds(5000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (snd_pcm_state(pcm_) != state && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        return snd_pcm_state(pcm_) == state;
    }
    static bytes received()
    {
        const std::uint8_t* data = nullptr;
        const std::size_t n = spisim_received(&data);
        return {data, data + n};
    }

    snd_config_t* config_ = nullptr;
    snd_pcm_t* pcm_ = nullptr;
    std::string err_;
};

// The bench's records so far: where the records of what comes next will start.
inline std::size_t records_now()
{
    const spisim_record* records = nullptr;
    return spisim_records(&records);
}

// The data phases since the record at from: their lengths, in order.
inline std::vector<std::uint32_t> data_phases(std::size_t from)
{
    const spisim_record* records = nullptr;
    const std::size_t n = spisim_records(&records);
    std::vector<std::uint32_t> lens;
    for (std::size_t i = from; i < n; ++i) {
        if (records[i].kind == SPISIM_DATA) {
            lens.push_back(records[i].len);
        }
    }
    return lens;
}

inline bytes sound(std::size_t n)
{
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    }
    return out;
}

} // namespace plugin_test
