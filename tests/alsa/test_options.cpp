// The device's options, as ALSA's configuration gives them: each key and its default, the
// arguments of "spifeed" (spifeed:DEV=...), the defaults a user sets once (defaults.spifeed.*),
// and every bad value refused with the key's name. Through alsa-lib in this process
// (plugin_fixture.hpp).
#include "plugin_fixture.hpp"

#include "../support/playback.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

using namespace plugin_test;
using std::chrono::milliseconds;

struct OptionCase {
    const char* name;
    const char* config; // added to the device's configuration
    const char* pcm;    // the name opened
    int result;
    const char* says;   // in what the opening writes to standard error ("" for nothing)
    std::uint32_t speed_hz; // the node's clock after a good opening
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class Option : public Plugin, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Option, IsTakenAsConfiguredOrRefusedWithItsName)
{
    const OptionCase& c = GetParam();
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, c.config, -1), 0);
    ASSERT_EQ(snd_config_load(config_, input), 0);
    snd_input_close(input);
    char why[256];
    ASSERT_EQ(spisim_begin(nullptr, why, sizeof why), 0) << why;
    StderrCatcher catcher;
    const int result = snd_pcm_open_lconf(&pcm_, c.pcm, SND_PCM_STREAM_PLAYBACK, 0, config_);
    const std::string err = catcher.release();
    EXPECT_EQ(result, c.result) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (result < 0) {
        pcm_ = nullptr;
        EXPECT_TRUE(c.says[0] != '\0');
        return;
    }
    EXPECT_EQ(err, "");
    spisim_device device{};
    spisim_get_device(&device);
    EXPECT_EQ(device.speed_hz, c.speed_hz);
    EXPECT_EQ(device.open_fds, 1U);
}

// The bench has one node, /dev/spidev1.0: another path is looked for and not found, which shows
// the path was taken.
const char* const OTHER_NODE = "spifeed: cannot use /dev/spidev0.0 (No such file or directory)";

INSTANTIATE_TEST_SUITE_P(
    Pcm, Option,
    ::testing::Values(
        OptionCase{"Defaults", "", "spifeed", 0, "", 1000000},
        OptionCase{"Device", "pcm.x { type spifeed device \"/dev/spidev0.0\" }", "x", -ENOENT, OTHER_NODE, 0},
        OptionCase{"Speed", "pcm.x { type spifeed speed 500000 }", "x", 0, "", 500000},
        OptionCase{"Latency", "pcm.x { type spifeed latency 40 }", "x", 0, "", 1000000},
        OptionCase{"DeviceArgument", "", "spifeed:DEV=/dev/spidev0.0", -ENOENT, OTHER_NODE, 0},
        OptionCase{"SpeedArgument", "", "spifeed:SPEED=2000000", 0, "", 2000000},
        OptionCase{"AllArguments", "", "spifeed:/dev/spidev1.0,800000,30", 0, "", 800000},
        OptionCase{"DeviceDefault", "defaults.spifeed.device \"/dev/spidev0.0\"", "spifeed", -ENOENT, OTHER_NODE, 0},
        OptionCase{"SpeedDefault", "defaults.spifeed.speed 400000", "spifeed", 0, "", 400000},
        OptionCase{"ArgumentOverDefault", "defaults.spifeed.device \"/dev/spidev0.0\"",
                   "spifeed:DEV=/dev/spidev1.0", 0, "", 1000000},
        OptionCase{"UnknownKey", "pcm.x { type spifeed volume 11 }", "x", -EINVAL, "spifeed takes no option volume",
                   0},
        OptionCase{"SpeedTooLow", "pcm.x { type spifeed speed 100000 }", "x", -EINVAL,
                   "spifeed: speed must be a whole number from 400000 to 50000000", 0},
        OptionCase{"SpeedTooHigh", "pcm.x { type spifeed speed 60000000 }", "x", -EINVAL,
                   "spifeed: speed must be a whole number from 400000 to 50000000", 0},
        OptionCase{"SpeedNotANumber", "pcm.x { type spifeed speed \"fast\" }", "x", -EINVAL,
                   "spifeed: speed must be a whole number from 400000 to 50000000", 0},
        OptionCase{"LatencyTooShort", "pcm.x { type spifeed latency 5 }", "x", -EINVAL,
                   "spifeed: latency must be 0 (follow the player's buffer) or from 20 to 100 ms", 0},
        OptionCase{"LatencyTooLong", "pcm.x { type spifeed latency 500 }", "x", -EINVAL,
                   "spifeed: latency must be 0 (follow the player's buffer) or from 20 to 100 ms", 0},
        OptionCase{"DeviceRelative", "pcm.x { type spifeed device \"spidev1.0\" }", "x", -EINVAL,
                   "spifeed: device must be the absolute path of a spidev node", 0},
        OptionCase{"DeviceNotAString", "pcm.x { type spifeed device 1 }", "x", -EINVAL,
                   "spifeed: device must be the absolute path of a spidev node", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest queue the client held while a steady writer played: the bench's records of what
// arrived when, replayed at the client's rate, give it at every arrival, whenever the test's own
// thread got to run.
std::uint32_t deepest_queue(snd_pcm_t* pcm, const bytes& data)
{
    for (std::size_t at = 0; at < data.size(); at += 441) {
        EXPECT_EQ(snd_pcm_writei(pcm, data.data() + at, 441), 441);
    }
    double deepest = 0;
    for (const Playback::Step& step : Playback::from_records(RATE).steps) {
        deepest = std::max(deepest, step.fill);
    }
    return static_cast<std::uint32_t>(deepest);
}

struct QueueCase {
    const char* name;
    const char* pcm;
    unsigned buffer_us;  // the buffer the player asks for
    std::uint32_t most;  // the deepest the client's queue may be
};

void PrintTo(const QueueCase& c, std::ostream* os)
{
    *os << c.name;
}

class Queue : public Plugin, public ::testing::WithParamInterface<QueueCase> {};

// What the plugin keeps in the client's queue follows the buffer the player asked for, or the
// latency option: sound plays that long after it is written, not the client's whole queue later.
TEST_P(Queue, KeepsTheClientAsFullAsAsked)
{
    const QueueCase& c = GetParam();
    char why[256];
    ASSERT_EQ(spisim_begin(nullptr, why, sizeof why), 0) << why;
    ASSERT_EQ(snd_pcm_open_lconf(&pcm_, c.pcm, SND_PCM_STREAM_PLAYBACK, 0, config_), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm_, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1, c.buffer_us), 0);
    // A writer that a loaded machine makes late leaves a gap in a buffer of 20 ms, not an xrun.
    never_stop();
    const bytes data = sound(RATE);
    const std::uint32_t deepest = deepest_queue(pcm_, data);
    ASSERT_EQ(snd_pcm_drain(pcm_), 0);
    EXPECT_EQ(received(), masked(data));
    std::printf("the client held %u bytes at most\n", deepest);
    EXPECT_LE(deepest, c.most) << "the client held " << deepest << " bytes";
    EXPECT_GE(deepest, c.most / 2) << "the client held " << deepest << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Pcm, Queue,
                         ::testing::Values(QueueCase{"FollowsA20msBuffer", "spifeed", 20000, 882 + 441},
                                           QueueCase{"FollowsA50msBuffer", "spifeed", 50000, 2205 + 441},
                                           QueueCase{"FullFor100ms", "spifeed", 100000, 4410},
                                           QueueCase{"LatencyOption", "spifeed:LATENCY=30", 100000, 1323 + 441}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
