// The device's mixer: the volume and mute set by the real amixer (or through alsa-lib's control
// API here) as the client hears them, kept for the next opening in a state folder of the test's
// own, refused where the folder or file is not the user's alone; and the PCM's dither as
// properties of what the client plays, against the truncation a conversion without it does.
#include "plugin_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace plugin_test;

constexpr double PI = 3.14159265358979323846;
constexpr double TONE_HZ = 1000.0;
constexpr double FULL_SCALE = 32768.0;
// Half a second of tone: the level's estimate is then good to a few hundredths of a dB.
constexpr std::size_t TONE_FRAMES = RATE / 2;

std::vector<std::int16_t> tone(double dbfs, std::size_t frames)
{
    std::vector<std::int16_t> out(frames);
    const double amplitude = FULL_SCALE * std::pow(10.0, dbfs / 20.0);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * PI * TONE_HZ * static_cast<double>(i) / RATE)));
    }
    return out;
}

// The amplitude of the sinusoid at hz among the first n samples of x (centred), in x's units.
double amplitude_at(const std::vector<double>& x, std::size_t n, double hz)
{
    double c = 0;
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2.0 * PI * hz * static_cast<double>(i) / RATE;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(c, s) / static_cast<double>(n);
}

// What the client played, centred, in 16-bit units.
std::vector<double> centred(const bytes& played)
{
    std::vector<double> out(played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
        out[i] = (static_cast<double>(played[i]) - 128.0) * 256.0;
    }
    return out;
}

// The mixer beside the PCM: the build's control plugin in the configuration, and a state folder
// (XDG_STATE_HOME) of the test's own, for the plugin in this process and for amixer alike.
class Mixer : public Plugin {
protected:
    void SetUp() override
    {
        Plugin::SetUp();
        const std::string text = std::string("ctl_type.spifeed { lib \"") + SPIFEED_ALSA_CTL + "\" }\n";
        snd_input_t* input = nullptr;
        ASSERT_EQ(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())), 0);
        ASSERT_EQ(snd_config_load(config_, input), 0);
        snd_input_close(input);
        char folder[] = "/tmp/spifeed-mixer-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        state_home_ = folder;
        ASSERT_EQ(setenv("XDG_STATE_HOME", folder, 1), 0);
    }
    void TearDown() override
    {
        if (ctl_ != nullptr) {
            EXPECT_EQ(snd_ctl_close(ctl_), 0);
        }
        Plugin::TearDown();
        unsetenv("XDG_STATE_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(state_home_, ignored);
    }

    std::string state_folder() const { return state_home_ + "/spifeed"; }
    std::string state_file() const { return state_folder() + "/dev-spidev1.0.mixer"; }

    // amixer on the device, as a user runs it, with the test's ALSA configuration and state.
    int amixer(const std::string& args) const
    {
        const std::string command = "HOME='" SPIFEED_ALSA_HOME "' XDG_STATE_HOME='" + state_home_ +
                                    "' timeout 20 '" AMIXER_EXECUTABLE "' -q -D spifeed " + args;
        return std::system(command.c_str());
    }

    int open_ctl()
    {
        StderrCatcher catcher;
        const int result = snd_ctl_open_lconf(&ctl_, "spifeed", 0, config_);
        err_ = catcher.release();
        return result;
    }
    long read_control(const char* name)
    {
        snd_ctl_elem_value_t* value = nullptr;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_value_set_name(value, name);
        EXPECT_EQ(snd_ctl_elem_read(ctl_, value), 0);
        return snd_ctl_elem_value_get_integer(value, 0);
    }
    int write_control(const char* name, long v)
    {
        snd_ctl_elem_value_t* value = nullptr;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_value_set_name(value, name);
        snd_ctl_elem_value_set_integer(value, 0, v);
        return snd_ctl_elem_write(ctl_, value);
    }

    // The PCM opened in 16 bits on a new bench run; samples are then written with write_samples.
    void open_s16()
    {
        ASSERT_EQ(open(nullptr), 0) << err_;
        ASSERT_EQ(snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, RATE, 1,
                                     LATENCY_US),
                  0);
    }
    void write_samples(const std::vector<std::int16_t>& samples)
    {
        std::size_t at = 0;
        while (at < samples.size()) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples.data() + at, samples.size() - at);
            ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
            at += static_cast<std::size_t>(n);
        }
    }
    // Plays samples whole on a new run and returns what the client played.
    bytes play(const std::vector<std::int16_t>& samples)
    {
        open_s16();
        write_samples(samples);
        EXPECT_EQ(snd_pcm_drain(pcm_), 0);
        return received();
    }

    std::string state_home_;
    snd_ctl_t* ctl_ = nullptr;
};

// The level of a tone played after amixer set the volume: amixer's percentages are of the
// control's steps, 1 dB each from -60 dB. The dither's hiss (half a client step, from a fresh
// sequence at every opening) scatters the level's estimate: by nothing that counts at -31 dBFS,
// but by 0.14 dB (one sigma, over half a second) at -51 dBFS, a third of the client's step. The
// quietest tone therefore plays four times as long (0.07 dB) and is allowed 0.4 dB: some five
// sigma of the hiss, and far from a volume step's 1 dB.
struct LevelCase {
    const char* args;
    double db;
    std::size_t frames;
    double tolerance_db;
};

class AmixerLevel : public Mixer, public ::testing::WithParamInterface<LevelCase> { };

TEST_P(AmixerLevel, ScalesWhatTheClientPlaysByTheSetting)
{
    ASSERT_EQ(amixer(GetParam().args), 0);
    const double loud = -1.0; // dBFS
    const std::size_t frames = GetParam().frames;
    const bytes played = play(tone(loud, frames));
    ASSERT_GE(played.size(), frames);
    const double level = amplitude_at(centred(played), frames, TONE_HZ);
    const double want = FULL_SCALE * std::pow(10.0, (loud + GetParam().db) / 20.0);
    EXPECT_NEAR(20.0 * std::log10(level / want), 0.0, GetParam().tolerance_db) << "level " << level << ", wanted "
                                                                                 << want;
}

INSTANTIATE_TEST_SUITE_P(Mixer, AmixerLevel,
                         ::testing::Values(LevelCase{"sset PCM 50%", -30.0, TONE_FRAMES, 0.25},
                                           LevelCase{"sset PCM 100%", 0.0, TONE_FRAMES, 0.25},
                                           LevelCase{"sset PCM 45", -15.0, TONE_FRAMES, 0.25},
                                           LevelCase{"sset PCM 59", -1.0, TONE_FRAMES, 0.25},
                                           LevelCase{"sset PCM 10", -50.0, 4 * TONE_FRAMES, 0.4}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             std::string name;
                             for (const char* c = info.param.args + 9; *c != '\0'; ++c) {
                                 name += *c == '%' ? std::string("Percent") : std::string(1, *c);
                             }
                             return "Step" + name;
                         });

TEST_F(Mixer, MuteGivesTheClientSilenceAndUnmuteTheSound)
{
    ASSERT_EQ(amixer("sset PCM mute"), 0);
    const bytes muted = play(tone(-1.0, TONE_FRAMES));
    ASSERT_GE(muted.size(), TONE_FRAMES);
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](std::uint8_t b) { return b == 0x80; }));
    ASSERT_EQ(snd_pcm_close(pcm_), 0);
    pcm_ = nullptr;

    ASSERT_EQ(amixer("sset PCM unmute"), 0);
    const bytes heard = play(tone(-1.0, TONE_FRAMES));
    EXPECT_NEAR(amplitude_at(centred(heard), TONE_FRAMES, TONE_HZ) / FULL_SCALE, std::pow(10.0, -1.0 / 20.0), 0.01);
}

// A change applies from the next write on: what was written before it keeps its level.
TEST_F(Mixer, AChangeWhilePlayingAppliesFromTheNextWrite)
{
    ASSERT_EQ(open_ctl(), 0) << err_;
    open_s16();
    const std::vector<std::int16_t> samples = tone(-1.0, TONE_FRAMES);
    write_samples(samples);
    EXPECT_EQ(write_control("PCM Playback Volume", 40), 1);
    write_samples(samples);
    EXPECT_EQ(snd_pcm_drain(pcm_), 0);
    const bytes played = received();
    ASSERT_GE(played.size(), 2 * TONE_FRAMES);
    const std::vector<double> all = centred(played);
    const std::vector<double> second(all.begin() + static_cast<std::ptrdiff_t>(TONE_FRAMES), all.end());
    const double first_db = 20.0 * std::log10(amplitude_at(all, TONE_FRAMES, TONE_HZ) / FULL_SCALE);
    const double second_db = 20.0 * std::log10(amplitude_at(second, TONE_FRAMES, TONE_HZ) / FULL_SCALE);
    EXPECT_NEAR(first_db, -1.0, 0.25);
    EXPECT_NEAR(second_db, -21.0, 0.25);
}

// The setting outlives every opening, in a file only the user can reach; the volume's range in dB
// is there for the players that map it.
TEST_F(Mixer, TheSettingSurvivesAReopenInAFileOfTheUsersAlone)
{
    ASSERT_EQ(amixer("sset PCM 40 mute"), 0);
    ASSERT_EQ(open_ctl(), 0) << err_;
    EXPECT_EQ(read_control("PCM Playback Volume"), 40);
    EXPECT_EQ(read_control("PCM Playback Switch"), 0);
    EXPECT_EQ(write_control("PCM Playback Switch", 1), 1);
    EXPECT_EQ(write_control("PCM Playback Switch", 1), 0) << "an unchanged value reports no change";
    EXPECT_EQ(write_control("PCM Playback Volume", 61), -EINVAL);
    ASSERT_EQ(snd_ctl_close(ctl_), 0);
    ctl_ = nullptr;
    ASSERT_EQ(open_ctl(), 0) << err_;
    EXPECT_EQ(read_control("PCM Playback Volume"), 40);
    EXPECT_EQ(read_control("PCM Playback Switch"), 1);

    // As players see it, through the simple mixer, which then owns the control handle.
    snd_hctl_t* hctl = nullptr;
    ASSERT_EQ(snd_hctl_open_ctl(&hctl, ctl_), 0);
    ctl_ = nullptr;
    snd_mixer_t* mixer = nullptr;
    ASSERT_EQ(snd_mixer_open(&mixer, 0), 0);
    ASSERT_EQ(snd_mixer_attach_hctl(mixer, hctl), 0);
    ASSERT_EQ(snd_mixer_selem_register(mixer, nullptr, nullptr), 0);
    ASSERT_EQ(snd_mixer_load(mixer), 0);
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, "PCM");
    snd_mixer_elem_t* control = snd_mixer_find_selem(mixer, id);
    ASSERT_NE(control, nullptr);
    long least = 0;
    long most = 0;
    EXPECT_EQ(snd_mixer_selem_get_playback_dB_range(control, &least, &most), 0);
    EXPECT_EQ(least, -6000);
    EXPECT_EQ(most, 0);
    long db = 0;
    EXPECT_EQ(snd_mixer_selem_get_playback_dB(control, SND_MIXER_SCHN_MONO, &db), 0);
    EXPECT_EQ(db, -2000);
    EXPECT_EQ(snd_mixer_close(mixer), 0);

    struct stat about {};
    ASSERT_EQ(stat(state_folder().c_str(), &about), 0);
    EXPECT_EQ(about.st_mode & 07777, 0700U);
    ASSERT_EQ(stat(state_file().c_str(), &about), 0);
    EXPECT_EQ(about.st_mode & 07777, 0600U);
}

// The mixer's definition takes the node alone; anything else fails its opening with a line that
// names the key.
struct DefinitionCase {
    const char* keys;
    const char* line;
};

class MixerDefinition : public Mixer, public ::testing::WithParamInterface<DefinitionCase> { };

TEST_P(MixerDefinition, IsRefusedByName)
{
    const std::string text = std::string("ctl.mine { type spifeed ") + GetParam().keys + " }\n";
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())), 0);
    ASSERT_EQ(snd_config_load(config_, input), 0);
    snd_input_close(input);
    StderrCatcher catcher;
    EXPECT_EQ(snd_ctl_open_lconf(&ctl_, "mine", 0, config_), -EINVAL);
    const std::string err = catcher.release();
    EXPECT_NE(err.find(GetParam().line), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, MixerDefinition,
    ::testing::Values(DefinitionCase{"speed 1000000", "spifeed takes no option speed\n"},
                      DefinitionCase{"device \"spidev0.0\"",
                                     "spifeed: device must be the absolute path of a spidev node, shorter than 64 "
                                     "bytes\n"}));

// A state that is not the user's alone is refused: the mixer does not open (and writes nothing
// through a link), and the PCM plays as it is given.
struct PlantCase {
    const char* name;
    void (*plant)(const std::string& folder, const std::string& file, const std::string& elsewhere);
    int result;
};

class PlantedState : public Mixer, public ::testing::WithParamInterface<PlantCase> { };

TEST_P(PlantedState, IsRefusedAndLeftAlone)
{
    const std::string elsewhere = state_home_ + "/elsewhere";
    ASSERT_EQ(close(::open(elsewhere.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    GetParam().plant(state_folder(), state_file(), elsewhere);
    EXPECT_EQ(open_ctl(), GetParam().result);
    EXPECT_NE(err_.find("spifeed: cannot keep the mixer of /dev/spidev1.0"), std::string::npos) << err_;
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 0U) << "the planted target was written";

    const bytes played = play(tone(-1.0, TONE_FRAMES));
    EXPECT_NEAR(amplitude_at(centred(played), TONE_FRAMES, TONE_HZ) / FULL_SCALE, std::pow(10.0, -1.0 / 20.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, PlantedState,
    ::testing::Values(PlantCase{"FileIsALink",
                                [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
                                    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                                    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
                                },
                                -ELOOP},
                      PlantCase{"FileHasASecondName",
                                [](const std::string& folder, const std::string& file, const std::string& elsewhere) {
                                    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                                    ASSERT_EQ(link(elsewhere.c_str(), file.c_str()), 0);
                                },
                                -EPERM},
                      PlantCase{"FolderIsALink",
                                [](const std::string& folder, const std::string&, const std::string& elsewhere) {
                                    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
                                },
                                -ENOTDIR},
                      PlantCase{"FolderOthersMayWrite",
                                [](const std::string& folder, const std::string&, const std::string&) {
                                    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                                    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
                                },
                                -EPERM}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// The dither, as properties of what the client plays against what truncation (the top byte, as a
// conversion without dither gives) makes of the same input.
struct DitherCase {
    const char* name;
    double dbfs;  // the tone's level; below -200: digital silence
    long volume;  // the control's step
};

class Dither : public Mixer, public ::testing::WithParamInterface<DitherCase> { };

TEST_P(Dither, KeepsSilenceExactAndQuietSoundFreeOfTruncationsDistortion)
{
    ASSERT_EQ(open_ctl(), 0) << err_;
    EXPECT_GE(write_control("PCM Playback Volume", GetParam().volume), 0);
    const bool silence = GetParam().dbfs < -200;
    const std::vector<std::int16_t> samples =
        silence ? std::vector<std::int16_t>(RATE, 0) : tone(GetParam().dbfs, RATE);
    const bytes played = play(samples);
    ASSERT_GE(played.size(), samples.size());
    if (silence) {
        // Nothing is lost on silence, so nothing is added: exactly the client's silence.
        EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](std::uint8_t b) { return b == 0x80; }));
        return;
    }
    bytes truncated(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        truncated[i] = static_cast<std::uint8_t>((samples[i] >> 8) + 128);
    }
    const std::vector<double> dithered = centred(played);
    const std::vector<double> plain = centred(truncated);
    const auto harmonics = [&](const std::vector<double>& x) {
        double sum = 0;
        for (int h = 2; h <= 5; ++h) {
            const double a = amplitude_at(x, samples.size(), TONE_HZ * h);
            sum += a * a;
        }
        return 20.0 * std::log10(std::sqrt(sum) / amplitude_at(x, samples.size(), TONE_HZ));
    };
    const auto offset = [&](const std::vector<double>& x) {
        double sum = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            sum += x[i];
        }
        return sum / static_cast<double>(samples.size()) / 256.0;
    };
    // Truncation's harmonics of a -40 dBFS tone are some -13 dB; the dither's are lost in its
    // noise, below -35 dB over a second. Its mean error is 0 where truncation's is half a step.
    EXPECT_GT(harmonics(plain), -20.0);
    EXPECT_LT(harmonics(dithered), -30.0);
    EXPECT_LT(harmonics(dithered), harmonics(plain) - 15.0);
    EXPECT_NEAR(offset(plain), -0.5, 0.05);
    EXPECT_NEAR(offset(dithered), 0.0, 0.05);
    // The tone keeps its level through the dither.
    const double level = 20.0 * std::log10(amplitude_at(dithered, samples.size(), TONE_HZ) / FULL_SCALE);
    EXPECT_NEAR(level, GetParam().dbfs, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Mixer, Dither,
                         ::testing::Values(DitherCase{"SilenceAt0dB", -300, 60}, DitherCase{"SilenceAtMinus30dB", -300, 30},
                                           DitherCase{"ToneAtMinus40dBFS", -40, 60}),
                         [](const ::testing::TestParamInfo<DitherCase>& info) { return std::string(info.param.name); });

} // namespace
