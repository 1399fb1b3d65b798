// Sequences of PCM calls that players make, run step by step on any playback PCM, and the table of
// what a device must answer at each step. The same runner drives a kernel sound card (the program
// pcm_sequences, in the kernel guest) and the plugin under the bench (the ctest), so the two answer
// the same calls with the same parameters: U8, one channel, 44100 Hz, RW interleaved, a buffer of
// 4410 frames in periods of 441.
//
// Each sequence runs in a child process of its own, and each call has a deadline: a call that
// passes it ends the child (SIGALRM), and its row reads "timeout". A row records the call's result,
// then snd_pcm_state, the poll revents (the descriptors polled with timeout 0, then
// snd_pcm_poll_descriptors_revents) and snd_pcm_avail, and how long the call took.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace conformance {

constexpr unsigned RATE = 44100;
constexpr snd_pcm_uframes_t BUFFER = 4410;
constexpr snd_pcm_uframes_t PERIOD = 441;

// The calls of a sequence; rc is the call's return value unless said otherwise.
enum class Op {
    open,         // snd_pcm_open with the sequence's mode
    hw_params,    // U8, 1 channel, 44100 Hz, buffer 4410, period 441
    sw_params,    // start at a full buffer, stop at an empty one, wake at a period
    sw_boundary,  // the same with the stop threshold at the boundary: never an xrun
    prepare,      //
    start,        //
    write,        // one snd_pcm_writei of arg frames
    fill,         // writes arg frames as a player does: again after -EAGAIN once snd_pcm_wait
                  // says there is room; rc is the frames written, or the first other error
    drain,        //
    drop,         //
    pause,        // snd_pcm_pause(arg)
    delay,        // snd_pcm_delay: rc is the delay, or the error
    sleep,        // arg ms, no call
    wait,         // polls (up to arg ms) until the stream is not RUNNING, DRAINING or PAUSED:
                  // rc counts the wakes with revents, -ETIME if it never settled
    drain_thread, // snd_pcm_drain from a second thread; rc 0 once it is under way
    join,         // waits for that thread: rc is the drain's, ms its whole duration
    fork_close,   // fork; the child closes its copy and exits: rc is its exit status
    fork_exit,    // fork; the child exits without closing it
    close,        //
};

struct Step {
    Op op;
    int arg = 0;
};

// What the client must have received once a sequence ran (checked for the plugin only).
enum class Played {
    nothing_checked,
    everything, // every frame written, in order
    prefix,     // a prefix of what was written, in order (a drop cut it)
};

struct Sequence {
    const char* name;
    std::vector<Step> steps; // after open, hw_params and sw_params, which every sequence has
    Played played;
};

// The table of sequences, in order.
const std::vector<Sequence>& sequences();

// One observed step.
struct Row {
    std::string sequence;
    std::string mode;    // "block" or "nonblock"
    int index = 0;       // from 1
    std::string op;      // "write(441)"
    std::string rc;      // "0", "441", "-EPIPE", "timeout"
    std::string state;   // "PREPARED"
    std::string revents; // "OUT+ERR", "0"
    std::string avail;   // frames, or "-EPIPE"
    long ms = 0;
};

std::string format(const Row& row);

// Opens a playback PCM with the mode (0 or SND_PCM_NONBLOCK).
using Opener = std::function<int(snd_pcm_t** pcm, int mode)>;
// Called in the sequence's process after its last step, with the frames the sequence wrote
// (rejected writes left out); returns "" or what is wrong with the client's bytes.
using PlayedCheck = std::function<std::string(Played played, const std::vector<std::uint8_t>& written)>;

// "" when got (the data bytes the client received) is what a sequence that wrote written must have
// given, else what is wrong.
std::string check_played(Played played, const std::vector<std::uint8_t>& written, const std::vector<std::uint8_t>& got);

// Runs one sequence in a child process: its rows, then (when check is given) one row of op "played"
// with rc "ok" or the check's answer.
std::vector<Row> run(const Sequence& sequence, int mode, const Opener& open, const PlayedCheck& check);

// The expected table (see expected.table): per row of a sequence and mode, the values the kernel
// gives, and where the device differs on purpose its own values with the reason.
struct Expected {
    std::string sequence, mode;
    int index = 0;
    std::string op;
    std::string rc, state, revents, avail,
        ms;             // patterns: exact, "*", "LO..HI", "A/B"
    std::string plugin; // "field=pattern ..." overrides for the plugin
    std::string why;
};

// Parses the table's text; on a bad line, returns false with the line in err.
bool parse(const std::string& text, std::vector<Expected>* out, std::string* err);

// Compares observed rows with the expected ones of that sequence and mode, for "kernel" or "plugin"
// (which takes the plugin column's overrides). Returns one line per difference.
std::vector<std::string> compare(const std::vector<Row>& rows, const std::vector<Expected>& table,
                                 const std::string& sequence, const std::string& mode, const std::string& device);

} // namespace conformance
