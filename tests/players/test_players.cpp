// Real players on the ALSA device "spifeed" under the bench: aplay, MPD, mpv and PipeWire run
// as users run them (spisim --capture capture.raw -- PLAYER ..., with HOME where the build put
// the device's definition), driven through their own control sockets, and what the client
// played is checked against what they were given. Every player gets a generous deadline; the
// verdicts rest on bytes, exit statuses and the players' own states, never on how fast the
// machine is.
#include "../support/child.hpp"
#include "../support/inputs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RATE = 44100; // the client's frames (bytes) per second
constexpr std::uint8_t SILENCE = 0x80;
constexpr std::size_t DEVICE_BUFFER = RATE / 10; // the device's largest buffer, in frames

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for one run, in the test's working folder.
std::string fresh_dir(const std::string& name)
{
    const std::string dir = std::filesystem::absolute("run-" + name).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes the client's own format, unsigned 8-bit mono at 44100 Hz, as the raw file path and,
// through sox, as the WAV file wav (when not empty).
void write_sound(const std::string& raw, const bytes& frames, const std::string& wav = "")
{
    write_file(raw, std::string(frames.begin(), frames.end()));
    if (!wav.empty()) {
        const std::string cmd =
            std::string(SOX_EXECUTABLE) + " -t raw -r 44100 -e unsigned -b 8 -c 1 '" + raw + "' '" + wav + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
}

// A player running under the bench in its folder: the launcher leads a process group of its
// own, so that a deadline takes the player with it.
struct Player {
    std::string dir;
    pid_t pid = -1;
};

// What the bench saw of a finished player.
struct Played {
    int status = -1;
    bool timed_out = false;
    std::string err;     // the player's standard error
    std::string summary; // the bench's
    bytes capture;       // what the client played
};

// Starts argv in dir under the bench with the fault script, its outputs in dir (capture.raw, summary; the player's
// standard output and error in stdout and stderr), with HOME where ALSA finds the device and
// the XDG folders in dir.
Player start_player(const std::string& dir, const std::vector<std::string>& argv, const std::string& script = "")
{
    // An empty script is the bench's defaults.
    write_file(dir + "/faults.script", script);
    std::vector<std::string> full = {SPISIM_EXECUTABLE, "--script",  "faults.script", "--capture",
                                     "capture.raw",     "--summary", "summary",       "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    Player p{dir};
    p.pid = start_child(full,
                        [&] {
                            if (chdir(dir.c_str()) != 0) {
                                return false;
                            }
                            const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                            const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                            const int in = open("/dev/null", O_RDONLY);
                            if (out < 0 || err < 0 || in < 0 || dup2(in, STDIN_FILENO) < 0 ||
                                dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
                                return false;
                            }
                            // The players' own files (state, caches, runtime sockets) in the
                            // run's folder, not in the HOME that only holds ALSA's.
                            setenv("HOME", SPIFEED_ALSA_HOME, 1);
                            for (const char* xdg : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                                    "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
                                setenv(xdg, dir.c_str(), 1);
                            }
                            unsetenv("ALSA_CONFIG_PATH");
                            unsetenv("DISPLAY");
                            unsetenv("WAYLAND_DISPLAY");
                            signal(SIGPIPE, SIG_DFL);
                            return true;
                        },
                        {.prepare_failed = 126, .exec_failed = 127});
    EXPECT_GT(p.pid, 0);
    return p;
}

// Waits at most timeout_s for the player (killed with its group past that) and reads what the
// bench recorded.
Played finish(const Player& p, int timeout_s, const std::string& what)
{
    const Waited waited = wait_child_while(
        p.pid, timeout_s, what, [](std::chrono::milliseconds) {}, 10);
    Played r;
    r.timed_out = waited.timed_out;
    r.status = exit_code(waited.status);
    r.err = read_file(p.dir + "/stderr");
    r.summary = read_file(p.dir + "/summary");
    const std::string capture = read_file(p.dir + "/capture.raw");
    r.capture.assign(capture.begin(), capture.end());
    return r;
}

// Where a run's output is shown when a check fails.
std::string shown(const Played& r)
{
    return "status " + std::to_string(r.status) + ", " + std::to_string(r.capture.size()) +
           " bytes captured\nsummary:\n" + r.summary + "stderr:\n" + r.err;
}

// The capture is exactly the sound (as the client gets it), then silence only: everything was
// played, in order, and a player's padding to its period is all that follows.
void expect_sound_then_silence(const bytes& capture, const bytes& sound)
{
    const bytes want = masked(sound);
    ASSERT_GE(capture.size(), want.size()) << "played " << capture.size() << " of " << want.size() << " bytes";
    const auto [differs, unused] = std::mismatch(want.begin(), want.end(), capture.begin());
    EXPECT_EQ(differs, want.end()) << "the capture differs from byte " << (differs - want.begin());
    const auto noise = std::find_if(capture.begin() + static_cast<std::ptrdiff_t>(want.size()), capture.end(),
                                    [](std::uint8_t b) { return b != SILENCE; });
    EXPECT_EQ(noise, capture.end()) << "byte " << (noise - capture.begin()) << " after the sound is not silence";
}

// Where the capture holds the sound: its first `kept` bytes, then from byte `resumed` on to the
// end, then silence only. A player that skipped part of the sound (a seek, what a pause
// dropped) resumed past kept; one that played it straight through resumed at kept. found is
// false when the capture is not in that form (with the test failed).
struct Pieces {
    bool found = false;
    std::size_t kept = 0;
    std::size_t resumed = 0;
};

Pieces find_pieces(const bytes& capture, const bytes& sound)
{
    Pieces p;
    const bytes want = masked(sound);
    p.kept = static_cast<std::size_t>(std::mismatch(want.begin(), want.end(), capture.begin(), capture.end()).first -
                                      want.begin());
    // The end of the sound, and silence after it.
    auto end = capture.end();
    while (end != capture.begin() + static_cast<std::ptrdiff_t>(p.kept) && *(end - 1) == SILENCE) {
        --end;
    }
    const auto rest = static_cast<std::size_t>(end - capture.begin()) - p.kept;
    if (p.kept == want.size() && rest == 0) {
        p.found = true;
        p.resumed = p.kept;
        return p;
    }
    // The sound may itself end in silence bytes: the rest is the sound's last bytes, the
    // silence of its own end put back.
    const auto own_silence = static_cast<std::size_t>(
        std::find_if(want.rbegin(), want.rend(), [](std::uint8_t b) { return b != SILENCE; }) - want.rbegin());
    const std::size_t piece = rest + std::min(own_silence, static_cast<std::size_t>(capture.end() - end));
    if (piece <= want.size()) {
        p.resumed = want.size() - piece;
        p.found = std::equal(want.begin() + static_cast<std::ptrdiff_t>(p.resumed), want.end(),
                             capture.begin() + static_cast<std::ptrdiff_t>(p.kept));
    }
    EXPECT_TRUE(p.found) << "the capture (" << capture.size() << " bytes) is not the sound's first " << p.kept
                         << " bytes, then its end, then silence";
    return p;
}

// The pieces are the song played straight through, or its beginning and then all from a seek's
// frame, seek_to (0: none): a player seeks to a time, which may round to the frame before or
// after.
void expect_played(const Pieces& pieces, std::size_t seek_to)
{
    if (seek_to != 0) {
        EXPECT_LE(std::max(pieces.resumed, seek_to) - std::min(pieces.resumed, seek_to), 1U)
            << "went on from byte " << pieces.resumed << " after byte " << pieces.kept << ", not from the seek's "
            << seek_to;
        return;
    }
    EXPECT_EQ(pieces.resumed, pieces.kept) << "went on from byte " << pieces.resumed << " after byte " << pieces.kept;
}

// True when the build found the program (its path, else "").
bool installed(const char* program)
{
    return *program != '\0';
}

// ---- aplay

struct AplayCase {
    const char* name;
    std::size_t frames;
    bool wav; // a WAV file; else raw frames with the format on the command line
};

// A case of this file's tables by its name, in test names and messages.
template <typename Case>
concept NamedCase = requires(const Case& c)
{
    c.name;
};

template <NamedCase Case> void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// aplay playing the raw file in the client's own format.
std::vector<std::string> aplay_raw(const std::string& raw)
{
    return {APLAY_EXECUTABLE, "-q", "-D", "spifeed", "-t", "raw", "-f", "U8", "-c", "1", "-r", "44100", raw};
}

class Aplay : public ::testing::TestWithParam<AplayCase> {};

// Every frame of a sound reaches the client in order, however short the sound, and aplay exits
// 0: the sounds shorter than the device's buffer are drained without ever having been started
// by a full buffer.
TEST_P(Aplay, PlaysEveryFrameInOrder)
{
    if (!installed(APLAY_EXECUTABLE)) {
        GTEST_SKIP() << "aplay is not installed";
    }
    const AplayCase& c = GetParam();
    const std::string dir = fresh_dir(std::string("aplay-") + c.name);
    const bytes sound = make_input(c.frames, static_cast<std::uint32_t>(c.frames), 97);
    write_sound(dir + "/sound.raw", sound, c.wav ? dir + "/sound.wav" : "");
    const std::vector<std::string> argv =
        c.wav ? std::vector<std::string>{APLAY_EXECUTABLE, "-q", "-D", "spifeed", dir + "/sound.wav"}
              : aplay_raw(dir + "/sound.raw");
    const Played r = finish(start_player(dir, argv), 20, "aplay");
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(r.err, "");
    expect_sound_then_silence(r.capture, sound);
}

INSTANTIATE_TEST_SUITE_P(Sounds, Aplay,
                         ::testing::Values(AplayCase{"raw_1_frame", 1, false}, AplayCase{"raw_100_frames", 100, false},
                                           AplayCase{"raw_441_frames", 441, false},
                                           AplayCase{"raw_1000_frames", 1000, false},
                                           AplayCase{"raw_4409_frames", 4409, false},
                                           AplayCase{"wav_50_ms", 2205, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// aplay on a client that fails, or stopped while it plays: what a kernel sound card does. A
// device whose pointer stops (a client that stays full) fails the write with EIO after ALSA's
// 10 s; a client that keeps failing ends the stream with EIO instead of endless recovery; a
// player stopped long enough for the client to run dry gets its underrun and plays on to the
// end. The plugin's thread stops with the player, so what its buffer held then (the device's
// buffer at most) may be lost where a card would have played it.
struct AplayFault {
    const char* name;
    std::string script; // the client's faults
    bool stopped;       // aplay (with the bench) is stopped for 2 s once the client plays
    int status;         // aplay's exit status
    const char* says;   // a line of aplay's standard error
};

// Every third transfer fails with EIO, as far as the script's rules go.
std::string every_third_transfer_fails()
{
    std::string script;
    for (int k = 3; k <= 3 * 256; k += 3) {
        script += "transfer-error " + std::to_string(k) + " EIO\n";
    }
    return script;
}

class AplayFaults : public ::testing::TestWithParam<AplayFault> {};

TEST_P(AplayFaults, EndAsOnAKernelSoundCard)
{
    if (!installed(APLAY_EXECUTABLE)) {
        GTEST_SKIP() << "aplay is not installed";
    }
    const AplayFault& c = GetParam();
    const std::string dir = fresh_dir(std::string("aplay-") + c.name);
    const bytes sound = make_input(2 * RATE, 55);
    write_sound(dir + "/sound.raw", sound);
    const Player p = start_player(dir, aplay_raw(dir + "/sound.raw"), c.script);
    // Stopped once the client has played a tenth of a second, woken 2 s later.
    std::optional<std::chrono::milliseconds> stopped_at;
    bool woken = false;
    const Waited waited = wait_child_while(
        p.pid, 40, "aplay",
        [&](std::chrono::milliseconds elapsed) {
            std::error_code no_capture_yet;
            if (c.stopped && !stopped_at &&
                std::filesystem::file_size(dir + "/capture.raw", no_capture_yet) >= RATE / 10 && !no_capture_yet) {
                (void)kill(-p.pid, SIGSTOP);
                stopped_at = elapsed;
            } else if (stopped_at && !woken && *stopped_at + 2s <= elapsed) {
                (void)kill(-p.pid, SIGCONT);
                woken = true;
            }
        },
        10);
    const std::string err = read_file(dir + "/stderr");
    EXPECT_FALSE(waited.timed_out);
    EXPECT_EQ(exit_code(waited.status), c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.stopped) {
        EXPECT_TRUE(woken) << "the client never played";
        const std::string capture = read_file(dir + "/capture.raw");
        const Pieces pieces = find_pieces(bytes(capture.begin(), capture.end()), sound);
        EXPECT_GE(pieces.resumed, pieces.kept) << "played again from byte " << pieces.resumed;
        EXPECT_LE(pieces.resumed - std::min(pieces.resumed, pieces.kept), DEVICE_BUFFER)
            << "lost from byte " << pieces.kept << " to byte " << pieces.resumed;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, AplayFaults,
                         ::testing::Values(AplayFault{"client_stays_full", "busy\n", false, 1,
                                                      "write error: Input/output error"},
                                           AplayFault{"client_fails_every_third_transfer", every_third_transfer_fails(),
                                                      false, 1, "write error: Input/output error"},
                                           AplayFault{"stopped_for_2_s", "", true, 0, "underrun!!!"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- MPD

// A free TCP port on 127.0.0.1, for a server started right after.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// One line-oriented connection to a player's control socket (MPD's TCP protocol, mpv's JSON
// IPC), every read bounded by a deadline so that a hung player fails the test instead of
// holding it.
class Control {
  public:
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    ~Control()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Connects to the address (sockaddr_in or sockaddr_un), trying again until the player
    // listens, at most until deadline.
    template <typename Address> bool connect_by(const Address& address, Clock::time_point deadline)
    {
        while (Clock::now() < deadline) {
            fd_ = socket(reinterpret_cast<const sockaddr*>(&address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                const timeval answer_within{.tv_sec = 5, .tv_usec = 0};
                return setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &answer_within, sizeof answer_within) == 0;
            }
            if (fd_ >= 0) {
                close(fd_);
                fd_ = -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool send_line(const std::string& line)
    {
        const std::string out = line + "\n";
        return send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }

    // The next line, without its newline; false when none came within 5 s or the player closed.
    bool read_line(std::string& line)
    {
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return false;
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

// MPD's answer to one command: its lines up to the closing "OK" (ok true) or "ACK ..." line.
struct MpdAnswer {
    bool answered = false;
    bool ok = false;
    std::map<std::string, std::string> fields;
    std::string text;
};

MpdAnswer mpd_command(Control& mpd, const std::string& command)
{
    MpdAnswer a;
    if (!mpd.send_line(command)) {
        return a;
    }
    for (std::string line; mpd.read_line(line);) {
        a.text += line + "\n";
        if (line == "OK" || line.starts_with("ACK ")) {
            a.answered = true;
            a.ok = line == "OK";
            return a;
        }
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            a.fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return a;
}

// What the MPD test does while the song plays: after `after` of playback, a command; with
// position, MPD's own position (`elapsed`) is read after it.
struct MpdStep {
    std::chrono::milliseconds after;
    const char* command;
    bool position = false;
};

struct MpdCase {
    const char* name;
    std::vector<MpdStep> steps;
    std::size_t seek_to; // the frame a seek goes to, or 0
};

// MPD's configuration for a run in dir: the folder's music, a port on 127.0.0.1 only, the device
// as its one output without a volume control of MPD's (the bytes pass unchanged), and nothing
// that looks for a network or a MIDI sound set.
std::string mpd_config(const std::string& dir, int port)
{
    return "music_directory \"" + dir + "/music\"\n" + "db_file \"" + dir + "/db\"\n" + "port \"" +
           std::to_string(port) + "\"\n" + R"(bind_to_address "127.0.0.1"
zeroconf_enabled "no"
decoder {
    plugin "wildmidi"
    enabled "no"
}
audio_output {
    type "alsa"
    name "spifeed"
    device "spifeed"
    mixer_type "none"
}
)";
}

class Mpd : public ::testing::TestWithParam<MpdCase> {};

constexpr std::size_t SONG = RATE * 5 / 2; // 2.5 s
constexpr std::size_t MPD_CHUNK = 2048;    // frames in one of MPD's chunks of 16-bit mono

// MPD plays a song on the device through to its end, whatever its user does on the way (seek,
// pause), reaches `state: stop` and still answers. The client played the song straight through;
// or its beginning and then all from the frame a seek asked for; or, paused, its beginning and
// then all from the position MPD gives while paused. MPD closes the device on a pause (the drop
// discards what it held), opens it again on resuming and goes on from its own position: the one
// it last worked out, at the last `status` before the pause (0 without one), so it may be
// behind what the client played (that part is played again) or ahead of it (what MPD had
// decoded ahead is skipped).
TEST_P(Mpd, PlaysTheSongToItsEndAndStops)
{
    if (!installed(MPD_EXECUTABLE)) {
        GTEST_SKIP() << "mpd is not installed";
    }
    const MpdCase& c = GetParam();
    const std::string dir = fresh_dir(std::string("mpd-") + c.name);
    std::filesystem::create_directory(dir + "/music");
    const bytes song = make_input(SONG, 21);
    write_sound(dir + "/song.raw", song, dir + "/music/song.wav");
    const int port = free_port();
    ASSERT_NE(port, 0);
    write_file(dir + "/mpd.conf", mpd_config(dir, port));
    const Player player = start_player(dir, {MPD_EXECUTABLE, "--no-daemon", "--stderr", dir + "/mpd.conf"});

    std::optional<std::size_t> position; // MPD's position in frames, where a step read it
    Control mpd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string greeting;
    const bool connected = mpd.connect_by(address, Clock::now() + 15s) && mpd.read_line(greeting);
    EXPECT_TRUE(connected && greeting.starts_with("OK MPD ")) << greeting;
    if (connected) {
        // The song is in the database once MPD's first scan of the folder has found it.
        const auto scanned = Clock::now() + 15s;
        MpdAnswer added;
        while (Clock::now() < scanned && (added = mpd_command(mpd, "add song.wav")).answered && !added.ok) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(added.ok) << added.text;
        EXPECT_TRUE(mpd_command(mpd, "play").ok);
        const auto started = Clock::now();
        for (const MpdStep& step : c.steps) {
            std::this_thread::sleep_until(started + step.after);
            const MpdAnswer a = mpd_command(mpd, step.command);
            EXPECT_TRUE(a.ok) << step.command << ": " << (a.answered ? a.text : "no answer within 5 s");
            if (step.position) {
                const std::string elapsed = mpd_command(mpd, "status").fields["elapsed"];
                EXPECT_FALSE(elapsed.empty()) << "no position after " << step.command;
                position = static_cast<std::size_t>(std::llround(std::atof(elapsed.c_str()) * RATE));
            }
        }
        // The end of the queue: MPD stops by itself once the song is out.
        const auto deadline = started + 20s;
        MpdAnswer status;
        while (Clock::now() < deadline && (status = mpd_command(mpd, "status")).answered &&
               status.fields["state"] != "stop") {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(status.answered) << "MPD stopped answering";
        EXPECT_EQ(status.fields["state"], "stop") << status.text;
        EXPECT_TRUE(mpd_command(mpd, "ping").ok) << "MPD no longer answers after the end of its queue";
    }
    // Ctrl-C ends MPD (status 0); the bench stays to report.
    (void)kill(-player.pid, SIGINT);
    const Played r = finish(player, 15, "MPD");
    EXPECT_EQ(r.status, 0) << shown(r);
    const Pieces pieces = find_pieces(r.capture, song);
    if (position) {
        // MPD goes on from the chunk after its position: within one chunk, and a millisecond
        // for the rounding of the position.
        EXPECT_GE(pieces.resumed + RATE / 1000, *position) << "kept " << pieces.kept;
        EXPECT_LE(pieces.resumed, *position + MPD_CHUNK + RATE / 1000) << "kept " << pieces.kept;
    } else {
        expect_played(pieces, c.seek_to);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queue, Mpd,
    ::testing::Values(MpdCase{"end_of_queue", {}, 0}, MpdCase{"seek", {{500ms, "seekcur 1.5"}}, RATE * 3 / 2},
                      MpdCase{"pause_and_resume", {{500ms, "pause 1", true}, {1000ms, "pause 0"}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- mpv

// mpv's answer to one command through its JSON IPC: the line with the command's request_id.
// Events that come in between are passed over. Empty when mpv did not answer within 5 s.
std::string mpv_command(Control& mpv, const std::string& args)
{
    static int request = 0;
    const std::string id = "\"request_id\":" + std::to_string(++request);
    if (!mpv.send_line("{\"command\":[" + args + "]," + id + "}")) {
        return "";
    }
    for (std::string line; mpv.read_line(line);) {
        if (line.find(id) != std::string::npos) {
            return line;
        }
    }
    return "";
}

bool mpv_ok(const std::string& answer)
{
    return answer.find("\"error\":\"success\"") != std::string::npos;
}

// A property's value as mpv gives it (a number's text), or "" without one.
std::string mpv_property(Control& mpv, const std::string& name)
{
    const std::string answer = mpv_command(mpv, "\"get_property\",\"" + name + "\"");
    const std::string key = "\"data\":";
    const auto at = answer.find(key);
    if (!mpv_ok(answer) || at == std::string::npos) {
        return "";
    }
    const auto from = at + key.size();
    return answer.substr(from, answer.find_first_of(",}", from) - from);
}

struct MpvCase {
    const char* name;
    std::vector<std::string> commands; // JSON arguments, sent once the song is playing
    std::size_t seek_to;               // the frame a seek goes to, or 0
    bool quits;                        // the commands end mpv before the song's end
};

class Mpv : public ::testing::TestWithParam<MpvCase> {};

// mpv plays a song on the device, seeks, pauses and quits through its JSON IPC, and exits 0
// within the deadline; the client played the song in order, from the frame a seek asked for, up
// to the end or to where mpv quit.
TEST_P(Mpv, PlaysSeeksPausesAndQuits)
{
    if (!installed(MPV_EXECUTABLE)) {
        GTEST_SKIP() << "mpv is not installed";
    }
    const MpvCase& c = GetParam();
    const std::string dir = fresh_dir(std::string("mpv-") + c.name);
    const bytes song = make_input(SONG, 33);
    write_sound(dir + "/song.raw", song, dir + "/song.wav");
    const std::string socket_path = dir + "/mpv.socket";
    const Player player =
        start_player(dir, {MPV_EXECUTABLE, "--no-config", "--no-video", "--no-terminal", "--audio-device=alsa/spifeed",
                           "--input-ipc-server=" + socket_path, dir + "/song.wav"});
    Control mpv;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const bool connected = mpv.connect_by(address, Clock::now() + 15s);
    EXPECT_TRUE(connected) << "mpv's IPC socket " << socket_path;
    if (connected) {
        // Playing: the position has moved.
        const auto deadline = Clock::now() + 15s;
        std::string position;
        while (Clock::now() < deadline &&
               ((position = mpv_property(mpv, "time-pos")).empty() || position == "0" || position.starts_with("0.0"))) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(position.empty()) << "mpv did not start playing";
        for (const std::string& command : c.commands) {
            const std::string answer = mpv_command(mpv, command);
            EXPECT_TRUE(mpv_ok(answer)) << command << ": " << (answer.empty() ? "no answer within 5 s" : answer);
            std::this_thread::sleep_for(200ms);
        }
    }
    const Played r = finish(player, 20, "mpv");
    EXPECT_EQ(r.status, 0) << shown(r);
    if (c.quits) {
        // What was played is the song's beginning, then silence.
        const bytes want = masked(song);
        const auto [kept, unused] = std::mismatch(r.capture.begin(), r.capture.end(), want.begin(), want.end());
        EXPECT_GT(kept - r.capture.begin(), 0) << shown(r);
        EXPECT_TRUE(std::all_of(kept, r.capture.end(), [](std::uint8_t b) { return b == SILENCE; }))
            << "the capture is not the song's beginning from byte " << (kept - r.capture.begin());
        return;
    }
    expect_played(find_pieces(r.capture, song), c.seek_to);
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, Mpv,
    ::testing::Values(
        MpvCase{"to_the_end", {}, 0, false}, MpvCase{"seek", {R"("seek",1.5,"absolute+exact")"}, RATE * 3 / 2, false},
        MpvCase{"pause_and_resume", {R"("set_property","pause",true)", R"("set_property","pause",false)"}, 0, false},
        MpvCase{"pause_and_quit", {R"("set_property","pause",true)", R"("quit")"}, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- PipeWire

// PipeWire's graph runs in quanta of this many frames; pw-play leaves out the last, partial one
// of a sound (it does so on any ALSA device, ALSA's null one included).
constexpr std::size_t PIPEWIRE_QUANTUM = 1024;

// A headless PipeWire with the device as its sink (tests/players/pipewire.conf, as the README
// adds it), WirePlumber and pw-play, in a session bus of their own: pw-play plays a sound on
// the sink and exits 0, and the client played it in order (but for the partial quantum at its
// end), after and before silence. PipeWire opens and closes the device several times on the
// way.
TEST(PipeWire, PlaysASoundOnTheDeviceAsItsSink)
{
    for (const char* program :
         {PIPEWIRE_EXECUTABLE, WIREPLUMBER_EXECUTABLE, PW_PLAY_EXECUTABLE, DBUS_RUN_SESSION_EXECUTABLE}) {
        if (!installed(program)) {
            GTEST_SKIP() << "PipeWire, WirePlumber, pw-play or dbus-run-session is not installed";
        }
    }
    const std::string dir = fresh_dir("pipewire");
    const bytes sound = make_input(2 * RATE, 45);
    write_sound(dir + "/sound.raw", sound, dir + "/sound.wav");
    const Played r =
        finish(start_player(dir, {DBUS_RUN_SESSION_EXECUTABLE, "--", "bash", PLAYERS_SOURCE_DIR "/pipewire-play.sh",
                                  PLAYERS_SOURCE_DIR "/pipewire.conf", dir + "/sound.wav"}),
               30, "PipeWire");
    EXPECT_EQ(r.status, 0) << shown(r);
    const bytes want = masked(sound);
    const auto start = std::find_if(r.capture.begin(), r.capture.end(), [](std::uint8_t b) { return b != SILENCE; });
    const auto [played, unused] = std::mismatch(start, r.capture.end(), want.begin(), want.end());
    EXPECT_GE(played - start, static_cast<std::ptrdiff_t>(want.size() - PIPEWIRE_QUANTUM))
        << "the capture differs from the sound at its byte " << (played - start) << "\n"
        << shown(r);
    EXPECT_TRUE(std::all_of(played, r.capture.end(), [](std::uint8_t b) { return b == SILENCE; }))
        << "sound after the sound's end, at byte " << (played - r.capture.begin());
}

} // namespace
