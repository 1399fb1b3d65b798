// The ALSA device "spifeed" end to end: aplay plays a WAV file on it under the bench (spisim
// --capture capture.raw --stats stats --summary summary -- aplay ...), the device converts the
// sound and the plugin, inside aplay, feeds the emulated client. ALSA reads the installed
// definition (packaging/60-spifeed.conf) from the test's HOME, with the plugin taken from the
// build tree.
#include "run_tool.hpp"

#include "../support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int CLIENT_RATE = 44100;
constexpr std::size_t BLOCK = 441;
constexpr std::uint8_t SILENCE = 0x80;
constexpr double PI = 3.14159265358979323846;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_le(std::string& out, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
    }
}

// A PCM WAV file of whole frames: 8-bit samples are unsigned, 16-bit ones signed little-endian.
void write_wav(const std::string& path, int rate, int channels, int bits, const std::string& samples)
{
    const auto frame = static_cast<std::uint32_t>(channels * bits / 8);
    std::string out = "RIFF";
    put_le(out, static_cast<std::uint32_t>(36 + samples.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2); // PCM
    put_le(out, static_cast<std::uint32_t>(channels), 2);
    put_le(out, static_cast<std::uint32_t>(rate), 4);
    put_le(out, static_cast<std::uint32_t>(rate) * frame, 4);
    put_le(out, frame, 2);
    put_le(out, static_cast<std::uint32_t>(bits), 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(samples.size()), 4);
    out += samples;
    std::ofstream(path, std::ios::binary) << out;
}

struct Played {
    int status = -1;
    bool timed_out = false;
    std::string err;                          // aplay's standard error, spifeed's with it
    std::string summary;                      // the bench's
    std::map<std::string, std::string> stats; // the bench's counters
    bytes capture;                            // what the client played
    bytes second_capture;                     // what the second node's client played (--second-node)

    std::uint64_t stat(const std::string& key) const
    {
        const auto it = stats.find(key);
        EXPECT_NE(it, stats.end()) << "no counter " << key;
        return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
    }
};

// Runs `aplay -q -D DEVICE WAV` under the bench (with the launcher's further options) in a fresh
// folder, with HOME where the build put the test copy of the device (ALSA reads ~/.asoundrc),
// and waits for it.
Played play(const std::string& name, const std::string& wav_samples, int rate, int channels, int bits,
            const std::string& script = "", const std::string& device = "spifeed",
            const std::vector<std::string>& options = {})
{
    const std::string dir = std::filesystem::absolute("run-" + name).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string wav = dir + "/sound.wav";
    write_wav(wav, rate, channels, bits, wav_samples);
    // An empty script is the bench's defaults.
    std::ofstream(dir + "/faults.script") << script << "\n";

    std::vector<std::string> argv{SPISIM_EXECUTABLE, "--script", "faults.script", "--capture", "capture.raw",
                                  "--stats",         "stats",    "--summary",     "summary"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "aplay", "-q", "-D", device, wav});
    // A failure to prepare the child exits 126, a failed exec 127, as a shell would.
    const pid_t child = start_child(
        argv,
        [&] {
            if (chdir(dir.c_str()) != 0) {
                return false;
            }
            const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
                return false;
            }
            setenv("HOME", SPIFEED_ALSA_HOME, 1);
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("ALSA_CONFIG_PATH");
            // SIGPIPE at its default, as a shell starts aplay: nothing may kill it with that.
            signal(SIGPIPE, SIG_DFL);
            return true;
        },
        {.prepare_failed = 126, .exec_failed = 127});
    Played p;
    EXPECT_GT(child, 0);
    const Waited waited = wait_child_while(child, 30, "aplay under the bench", [](std::chrono::milliseconds) {}, 10);
    p.timed_out = waited.timed_out;
    p.status = exit_code(waited.status);
    p.err = slurp(dir + "/stderr");
    p.summary = slurp(dir + "/summary");
    std::istringstream stats(slurp(dir + "/stats"));
    for (std::string line; std::getline(stats, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            p.stats[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const std::string capture = slurp(dir + "/capture.raw");
    p.capture.assign(capture.begin(), capture.end());
    const std::string second = slurp(dir + "/capture.spidev0.0.raw");
    p.second_capture.assign(second.begin(), second.end());
    return p;
}

// The run went through cleanly: aplay and the plugin without a word, the client never ran dry
// at all: aplay's drain waits until the client has played the last byte, and the dry end of the
// stream is no gap.
void expect_clean(const Played& p)
{
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.summary.find("aplay exited with status 0"), std::string::npos) << p.summary;
    EXPECT_EQ(p.stat("underruns"), 0U) << p.summary;
    EXPECT_EQ(p.stat("overruns"), 0U) << p.summary;
    EXPECT_EQ(p.stat("protocol_errors"), 0U) << p.summary;
    EXPECT_EQ(p.stat("played_bytes"), p.capture.size()) << p.summary;
}

std::vector<double> centred(const std::string& u8)
{
    std::vector<double> out;
    for (const char c : u8) {
        out.push_back(static_cast<double>(static_cast<std::uint8_t>(c)) - 128.0);
    }
    return out;
}

double rms(const std::vector<double>& x)
{
    double sum = 0.0;
    for (const double v : x) {
        sum += v * v;
    }
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The highest normalised correlation of a and b over small shifts of one against the other.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double best = -1.0;
    for (int lag = -20; lag <= 20; ++lag) {
        double ab = 0.0;
        double aa = 0.0;
        double bb = 0.0;
        for (std::size_t i = 20; i + 20 < std::min(a.size(), b.size()); ++i) {
            const double x = a[i];
            const double y = b[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0.0 && bb > 0.0) {
            best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    return best;
}

TEST(AlsaDevice, PlaysTheClientsOwnFormatUnchangedButForTheResetCode)
{
    // One second of unsigned 8-bit mono at 44.1 kHz: a tone that passes through 0x90, every
    // byte value, and a run of 0x90.
    std::string sound;
    for (int i = 0; i < CLIENT_RATE; ++i) {
        sound.push_back(static_cast<char>(std::lround(128.0 + 100.0 * std::sin(2.0 * PI * 440.0 * i / CLIENT_RATE))));
    }
    for (int v = 0; v < 256; ++v) {
        sound[static_cast<std::size_t>(10000 + v)] = static_cast<char>(v);
    }
    std::fill_n(sound.begin() + 20000, 1000, static_cast<char>(0x90));

    const Played p = play("u8", sound, CLIENT_RATE, 1, 8);
    expect_clean(p);

    const bytes want = masked(bytes(sound.begin(), sound.end()));
    ASSERT_GE(p.capture.size(), want.size()) << p.summary;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), p.capture.begin())) << "the capture differs from the sound";
    // aplay fills up its last period (a quarter of the plugin's 100 ms buffer) with silence.
    const std::size_t tail = p.capture.size() - want.size();
    EXPECT_LE(tail, CLIENT_RATE / 40U + 1U);
    EXPECT_TRUE(std::all_of(p.capture.begin() + static_cast<std::ptrdiff_t>(want.size()), p.capture.end(),
                            [](std::uint8_t b) { return b == SILENCE; }))
        << "the capture goes on with other than silence";
}

// aplay -D spifeed:DEV=/dev/spidev0.0 under a bench with a second node: the sound reaches that
// node's client, and the first node is never opened.
TEST(AlsaDevice, PlaysOnTheNodeItsDevArgumentNames)
{
    std::string sound;
    for (int i = 0; i < CLIENT_RATE / 2; ++i) {
        sound.push_back(static_cast<char>(i % 251 == 0 ? 0x90 : std::lround(128.0 + 90.0 * std::sin(i / 7.0))));
    }
    const Played p = play("second-node", sound, CLIENT_RATE, 1, 8, "", "spifeed:DEV=/dev/spidev0.0", {"--second-node"});
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.summary.find("\n  device     /dev/spidev1.0 was never opened\n  device     /dev/spidev0.0 opened 1 "
                             "time; mode 3, 8 bits per word, 1000000 Hz\n"),
              std::string::npos)
        << p.summary;
    EXPECT_NE(p.summary.find(" 0 underruns, 0 overruns"), std::string::npos) << p.summary;
    EXPECT_EQ(p.capture, bytes{});

    const bytes want = masked(bytes(sound.begin(), sound.end()));
    ASSERT_GE(p.second_capture.size(), want.size()) << p.summary;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), p.second_capture.begin())) << "the capture differs from the sound";
    // aplay fills up its last period with silence.
    EXPECT_TRUE(std::all_of(p.second_capture.begin() + static_cast<std::ptrdiff_t>(want.size()),
                            p.second_capture.end(), [](std::uint8_t b) { return b == SILENCE; }))
        << "the capture goes on with other than silence";
}

TEST(AlsaDevice, ConvertsA48kHzStereoSoundAsSoxDoes)
{
    // 1.5 s at 48 kHz, 16-bit stereo: 440 Hz on the left, 660 Hz on the right. 72000 frames are
    // 50 of aplay's periods here (1440 frames, three of the plugin's blocks), so aplay adds no
    // silence at the end.
    constexpr int RATE = 48000;
    constexpr int FRAMES = RATE * 3 / 2;
    std::string sound;
    for (int i = 0; i < FRAMES; ++i) {
        const double t = static_cast<double>(i) / RATE;
        for (const double hz : {440.0, 660.0}) {
            const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * PI * hz * t)));
            put_le(sound, static_cast<std::uint16_t>(v), 2);
        }
    }
    const Played p = play("s16", sound, RATE, 2, 16);
    expect_clean(p);

    // sox's conversion of the same file to the client's format, without dither.
    const std::string dir = std::filesystem::absolute("run-s16").string();
    const std::string command = "sox -D '" + dir + "/sound.wav' -t raw -r 44100 -e unsigned-integer -b 8 -c 1 '" +
                                dir + "/sox.raw'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string reference = slurp(dir + "/sox.raw");

    const auto sound_bytes = static_cast<std::size_t>(FRAMES) * CLIENT_RATE / RATE;
    EXPECT_NEAR(static_cast<double>(p.capture.size()), static_cast<double>(sound_bytes), BLOCK)
        << "the sound lasts " << sound_bytes << " bytes at the client's rate";

    const auto got = centred(std::string(p.capture.begin(), p.capture.end()));
    const auto want = centred(reference);
    const double correlation = best_correlation(got, want);
    const double level = rms(got) / rms(want);
    std::printf("capture %zu bytes, sox %zu bytes, sound %zu bytes; correlation with sox %.4f, level %.3f of sox's\n",
                p.capture.size(), reference.size(), sound_bytes, correlation, level);
    EXPECT_GT(correlation, 0.95) << "the capture does not carry the tone sox makes of the sound";
    EXPECT_NEAR(level, 1.0, 0.1) << "the two channels are not mixed at sox's level";
}

} // namespace

namespace {

// The client fails in the middle of the sound (one data exchange fails): aplay's next write
// sees an xrun, aplay recovers it with snd_pcm_prepare, which synchronises and resets the
// client, and plays on. aplay lives (SIGPIPE at its default) and ends with status 0.
TEST(AlsaDevice, APlayerLivesThroughAFailingClientAndPlaysOn)
{
    std::string sound(CLIENT_RATE, static_cast<char>(0x40));
    // Aimed at a data exchange whatever the timing: the 20th data command.
    const Played p = play("failing", sound, CLIENT_RATE, 1, 8, "transfer-error data 20 EIO");
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0) << p.err << p.summary;
    EXPECT_NE(p.err.find("SPI transfer error: Input/output error\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("underrun!!!"), std::string::npos) << p.err;
    EXPECT_EQ(p.stat("resets"), 2U) << p.summary;
    // The sound goes on after the reset: most of it reaches the client.
    EXPECT_GT(p.capture.size(), sound.size() / 2) << p.summary;
}

// A playback device: aplay lists it with its description, arecord does not list it at all.
TEST(AlsaDevice, IsListedForPlaybackOnly)
{
    for (const char* program : {"aplay", "arecord"}) {
        SCOPED_TRACE(program);
        const std::string command =
            std::string("HOME='" SPIFEED_ALSA_HOME "' XDG_CONFIG_HOME= ALSA_CONFIG_PATH= ") + program + " -L 2>&1";
        std::FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string listing;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
            listing.append(buffer, n);
        }
        EXPECT_EQ(pclose(out), 0);
        const bool listed = listing.find("\nspifeed\n    SPI client on /dev/spidev1.0, or the node DEV names\n") !=
                            std::string::npos;
        EXPECT_EQ(listed, std::string(program) == "aplay") << listing;
    }
}

} // namespace
