// The plugin's opening, its lock, a failing client and the straight road, through alsa-lib in this
// process (plugin_fixture.hpp).
#include "plugin_fixture.hpp"

#include "../support/bench_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

using namespace plugin_test;

// The line alsa-lib's error channel carries after a failed opening of the node: which node, and
// what to run (the place in the source before it, as alsa-lib writes it, is left out).
std::string node_named(const std::string& why)
{
    return "spifeed: cannot use /dev/spidev1.0 (" + why + "); spifeed-check tells what is wrong\n";
}

// The part of err from the line of alsa-lib's error channel on, without its place in the source.
std::string alsa_line(const std::string& err)
{
    const std::size_t at = err.find("ALSA lib ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t text = err.find(") ", at);
    return text == std::string::npos ? err.substr(at) : err.substr(text + 2);
}

TEST_F(Plugin, ASecondOpeningIsBusyUntilTheFirstCloses)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    snd_pcm_t* second = nullptr;
    EXPECT_EQ(open_again(&second), -EBUSY);
    EXPECT_EQ(err_.substr(0, err_.find("ALSA lib ")), "can't open device: Device or resource busy\n");
    EXPECT_EQ(alsa_line(err_), node_named("Device or resource busy"));
    ASSERT_EQ(snd_pcm_close(pcm_), 0);
    pcm_ = nullptr;
    EXPECT_EQ(open_again(&second), 0) << err_;
    EXPECT_EQ(snd_pcm_close(second), 0);
}

// Two PCMs in one process, each on its node: each client is set up, numbered and fed by its own
// PCM alone, and each node's lock is held by its own opening.
TEST_F(Plugin, TwoPcmsOnTwoNodesEachFeedTheirOwnClient)
{
    ASSERT_EQ(open("second-node"), 0) << err_;
    snd_pcm_t* other = nullptr;
    ASSERT_EQ(snd_pcm_open_lconf(&other, "spifeed:DEV=/dev/spidev0.0,SPEED=2000000", SND_PCM_STREAM_PLAYBACK, 0,
                                 config_),
              0);
    // Both locks are held at once: a further opening of either node is busy.
    for (const char* name : {"spifeed", "spifeed:DEV=/dev/spidev0.0"}) {
        snd_pcm_t* third = nullptr;
        StderrCatcher catcher;
        EXPECT_EQ(snd_pcm_open_lconf(&third, name, SND_PCM_STREAM_PLAYBACK, 0, config_), -EBUSY) << name;
    }
    set_params();
    ASSERT_EQ(snd_pcm_set_params(other, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, LATENCY_US), 0);
    // Written in turns, a different sound on each.
    const bytes first = sound(RATE / 2);
    bytes second = sound(RATE / 2 + 300);
    for (auto& b : second) {
        b = static_cast<std::uint8_t>(255 - b);
    }
    for (std::size_t at = 0; at < second.size(); at += 441) {
        if (at < first.size()) {
            ASSERT_EQ(snd_pcm_writei(pcm_, first.data() + at, std::min<std::size_t>(441, first.size() - at)),
                      static_cast<snd_pcm_sframes_t>(std::min<std::size_t>(441, first.size() - at)));
        }
        const std::size_t n = std::min<std::size_t>(441, second.size() - at);
        ASSERT_EQ(snd_pcm_writei(other, second.data() + at, n), static_cast<snd_pcm_sframes_t>(n));
    }
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    ASSERT_EQ(snd_pcm_drain(other), 0);

    EXPECT_EQ(received_on(0), masked(first));
    EXPECT_EQ(received_on(1), masked(second));
    for (unsigned node = 0; node < SPISIM_NODES; ++node) {
        SCOPED_TRACE(node);
        const std::vector<int> ids = frame_ids(node);
        ASSERT_FALSE(ids.empty());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(ids[i], static_cast<int>(i % 256)) << "frame " << i;
        }
        EXPECT_EQ(counters_of(node).protocol_errors, 0U);
    }
    spisim_device a{};
    spisim_device b{};
    spisim_node_device(0, &a);
    spisim_node_device(1, &b);
    EXPECT_EQ(a.speed_hz, 1000000U);
    EXPECT_EQ(b.speed_hz, 2000000U);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(b.bits_per_word, 8U);
    EXPECT_EQ(snd_pcm_close(other), 0);
}

struct SetupCase {
    const char* script;
    int result;
    const char* err;
    const char* alsa; // what alsa-lib's error channel says after the tool's
                      // lines, if anything
};

class SetupError : public Plugin, public ::testing::WithParamInterface<SetupCase> { };

TEST_P(SetupError, FailsTheOpeningWithTheErrnoAndTheToolsMessage)
{
    EXPECT_EQ(open(GetParam().script), GetParam().result);
    EXPECT_EQ(err_.substr(0, err_.find("ALSA lib ")), GetParam().err);
    EXPECT_EQ(alsa_line(err_), GetParam().alsa == nullptr ? "" : node_named(GetParam().alsa));
    EXPECT_EQ(pcm_, nullptr);
    pcm_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, SetupError,
    ::testing::Values(SetupCase{"device absent", -ENOENT, "can't open device: No such file or directory\n",
                                "No such file or directory"},
                      SetupCase{"open-error EACCES", -EACCES, "can't open device: Permission denied\n",
                                "Permission denied"},
                      SetupCase{"device not-spi", -ENOTTY, "can't set spi mode: Inappropriate ioctl for device\n",
                                "Inappropriate ioctl for device"},
                      SetupCase{"setup-error rd-speed EINVAL", -EINVAL, "can't get max speed hz: Invalid argument\n",
                                "Invalid argument"},
                      SetupCase{"ready never", -EIO, "Unable to get SPI client into command mode\n", nullptr},
                      SetupCase{"frame 1 echo 0x42", -EIO,
                                "SPI client returned unexpected transaction id\nUnable to "
                                "reset the SPI client\n",
                                nullptr}),
    // Each case is named by its script: DeviceAbsent, OpenErrorEACCES, ...
    [](const ::testing::TestParamInfo<SetupCase>& info) {
        std::string name;
        bool upper = true;
        for (const char* c = info.param.script; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name;
    });

TEST_F(Plugin, PlaysExactlyWhatIsWrittenAndDrainsOnlyAfterTheLastBytePlayed)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    bytes data = sound(RATE / 2 + 123);
    data[1000] = 0x90;
    write_all(data);
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    const auto drained = std::chrono::steady_clock::now();
    spisim_counters counters{};
    spisim_get_counters(&counters);
    // The client has played everything: nothing is left in its queue when drain returns.
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.queued_bytes, 0U);
    EXPECT_EQ(received(), masked(data));
    EXPECT_EQ(counters.played_bytes, data.size());
    EXPECT_EQ(counters.protocol_errors, 0U);
    (void)drained;
}

TEST_F(Plugin, AClientFailureIsAnXrunAndPrepareSynchronisesTheClientAgain)
{
    // Transfer 60 is one of the data exchanges, well after the start.
    ASSERT_EQ(open("transfer-error 60 EIO"), 0) << err_;
    set_params();
    const bytes data = sound(RATE);
    StderrCatcher catcher;
    snd_pcm_sframes_t n = 0;
    std::size_t at = 0;
    while (at < data.size() && (n = snd_pcm_writei(pcm_, data.data() + at, 441)) > 0) {
        at += static_cast<std::size_t>(n);
    }
    const std::string err = catcher.release();
    EXPECT_EQ(n, -EPIPE) << snd_strerror(static_cast<int>(n));
    EXPECT_NE(err.find("SPI transfer error: Input/output error\n"), std::string::npos) << err;
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);
    // The client answers again: prepare resets it, and the stream goes on.
    ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    write_all(sound(RATE / 4));
    EXPECT_EQ(snd_pcm_drain(pcm_), 0);
    spisim_counters counters{};
    spisim_get_counters(&counters);
    EXPECT_EQ(counters.resets, 2U);
}

TEST_F(Plugin, AnUnderrunOfThePlayerIsAnXrunThatPrepareRecovers)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    write_all(sound(RATE / 5));
    // The client plays 200 ms and then has nothing: the player has underrun, as the worker finds.
    std::this_thread::sleep_for(milliseconds(600));
    ASSERT_TRUE(reaches(SND_PCM_STATE_XRUN)) << "the client ran dry 400 ms ago";
    const std::uint8_t more[441] = {};
    EXPECT_EQ(snd_pcm_writei(pcm_, more, sizeof more), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    EXPECT_EQ(snd_pcm_writei(pcm_, more, sizeof more), static_cast<snd_pcm_sframes_t>(sizeof more));
}

// The pause and the drop are counted in the bench's records, not timed: an exchange under way
// when they come may end after them (one block at most, however late the worker), and none
// begins after it, where a worker that went on would send a block every 10 ms.
TEST_F(Plugin, DropStopsSendingAtOnceAndPauseHoldsTheStream)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    const bytes data = sound(RATE);
    write_all(bytes(data.begin(), data.begin() + RATE / 2));
    ASSERT_EQ(snd_pcm_pause(pcm_, 1), 0);
    const std::size_t paused = records_now();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LE(data_phases(paused).size(), 1U) << "blocks went to the client while paused";
    ASSERT_EQ(snd_pcm_pause(pcm_, 0), 0);
    write_all(bytes(data.begin() + RATE / 2, data.end()));
    ASSERT_EQ(snd_pcm_drop(pcm_), 0);
    const std::size_t dropped = records_now();
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_LE(data_phases(dropped).size(), 1U) << "blocks went to the client after the drop";
    const bytes got = received();
    // Everything that went, went in order, the pause included.
    ASSERT_LE(got.size(), data.size());
    EXPECT_EQ(got, masked(bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got.size()))));
}

TEST_F(Plugin, APollingWriterIsWokenByThePollDescriptor)
{
    ASSERT_EQ(open(nullptr, SND_PCM_NONBLOCK), 0) << err_;
    set_params();
    const bytes data = sound(RATE / 2);
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    ASSERT_GT(count, 0);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(count)), count);
    std::size_t at = 0;
    int polls = 0;
    while (at < data.size()) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data.data() + at, data.size() - at);
        if (n == -EAGAIN) {
            ASSERT_GT(poll(fds.data(), fds.size(), 2000), 0) << "the descriptor never woke the writer";
            unsigned short revents = 0;
            ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm_, fds.data(), fds.size(), &revents), 0);
            EXPECT_EQ(revents & POLLERR, 0);
            ++polls;
            continue;
        }
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        at += static_cast<std::size_t>(n);
    }
    EXPECT_GT(polls, 0);
    // A non-blocking drain says -EAGAIN until the client has played everything.
    int drain = 0;
    while ((drain = snd_pcm_drain(pcm_)) == -EAGAIN) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(drain, 0);
    EXPECT_EQ(received(), masked(data));
}

TEST_F(Plugin, TheDelayCountsWhatTheClientStillHolds)
{
    ASSERT_EQ(open(nullptr), 0) << err_;
    set_params();
    write_all(sound(RATE / 2));
    // Half a second written, the buffer 100 ms: the rest went to the client's queue, which holds up
    // to 100 ms. The delay counts both, good to the estimate's block. The bench tells what is still
    // to be heard (the frames not sent, the client's queue) just before the call and just after;
    // that only falls as the client plays, however late this thread gets to it, and each sum is
    // read in the order that makes it at least (before) or at most (after) the truth at the call.
    const auto not_sent = [] {
        const std::uint8_t* got = nullptr;
        return static_cast<snd_pcm_sframes_t>(RATE / 2 - spisim_received(&got));
    };
    const auto queued = [] {
        spisim_device device{};
        spisim_get_device(&device);
        return static_cast<snd_pcm_sframes_t>(device.queued_bytes);
    };
    snd_pcm_sframes_t before = not_sent();
    before += queued();
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(pcm_, &delay), 0);
    snd_pcm_sframes_t after = queued();
    after += not_sent();
    EXPECT_LE(delay, before + 441) << "the bench says " << before << " frames were still to be heard";
    EXPECT_GE(delay, after - 441) << "the bench says " << after << " frames were still to be heard";
    EXPECT_LE(delay, static_cast<snd_pcm_sframes_t>(RATE / 5 + 441));
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
}

} // namespace
