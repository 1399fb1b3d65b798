// The sequences, their runner (one child process per sequence, a deadline per call) and the
// expected table's reader and comparison.
#include "sequences.hpp"

#include "../support/inputs.hpp"

#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace conformance {

namespace {

using clock_type = std::chrono::steady_clock;

// A call's deadline; sleeps and waits get theirs on top of what they ask for.
constexpr long CALL_DEADLINE_MS = 3000;

// Lets the table write a sequence's steps as a plain braced list. An entry that leaves out arg
// gets 0 from Step's default.
std::vector<Step> steps_of(std::initializer_list<Step> steps)
{
    return steps;
}

} // namespace

// Built once, on the first call, and handed out by reference for the rest of the program. The
// steps listed here are numbered from 4 in the rows, because child puts open, hw_params and
// sw_params in front of them.
const std::vector<Sequence>& sequences()
{
    using O = Op;
    static const std::vector<Sequence> table = {
        // Prepared by hw_params; prepare again is harmless; poll says there is room.
        {"open-prepare", steps_of({{O::prepare}, {O::delay}, {O::close}}), Played::nothing_checked},
        // A sound shorter than the buffer: drain starts the stream and plays all of it.
        {"short-drain", steps_of({{O::write, 1000}, {O::drain}, {O::wait, 2000}, {O::close}}), Played::everything},
        // The stream ran dry while the player slept: drain returns at once.
        {"xrun-drain", steps_of({{O::write, 4410}, {O::sleep, 300}, {O::drain}, {O::close}}), Played::everything},
        // The write after an underrun fails with -EPIPE; prepare recovers.
        {"xrun-write",
         steps_of({{O::write, 4410},
                   {O::sleep, 300},
                   {O::write, 441},
                   {O::prepare},
                   {O::write, 441},
                   {O::drain},
                   {O::wait, 2000},
                   {O::close}}),
         Played::everything},
        // A stopped stream's descriptor is ready (with POLLERR), so a player waiting on it goes on.
        {"drop-poll", steps_of({{O::write, 4410}, {O::sleep, 20}, {O::drop}, {O::prepare}, {O::close}}),
         Played::prefix},
        // Drain resumes a paused stream and plays everything. Three buffers written leave frames
        // in the device's buffer and the client's queue both. (The plugin gets a prefix: alsa-lib's
        // I/O-plugin layer stops a paused stream at drain, table reason io-pause-drain.)
        {"pause-drain",
         steps_of({{O::fill, 13230},
                   {O::sleep, 20},
                   {O::pause, 1},
                   {O::sleep, 100},
                   {O::drain},
                   {O::wait, 2000},
                   {O::close}}),
         Played::prefix},
        // A drain in one thread, a drop in another: the drain returns.
        {"drain-drop-thread",
         steps_of({{O::write, 4410}, {O::drain_thread}, {O::sleep, 50}, {O::drop}, {O::join}, {O::close}}),
         Played::prefix},
        // A forked child closes its copy; the parent plays on.
        {"fork-close",
         steps_of({{O::write, 441}, {O::fork_close}, {O::write, 3969}, {O::drain}, {O::wait, 2000}, {O::close}}),
         Played::everything},
        // A forked child that exits without closing (as one that execs a helper) leaves it alone.
        {"fork-exit",
         steps_of({{O::write, 441}, {O::fork_exit}, {O::write, 3969}, {O::drain}, {O::wait, 2000}, {O::close}}),
         Played::everything},
        // Start with nothing written.
        {"start-empty", steps_of({{O::start}, {O::close}}), Played::nothing_checked},
        // Drain with nothing written, then the calls a stopped stream refuses.
        {"drain-empty", steps_of({{O::drain}, {O::drain}, {O::write, 441}, {O::close}}), Played::nothing_checked},
        // Pause of a stream that is not running; pause and release of one that is.
        {"pause-prepared", steps_of({{O::pause, 1}, {O::close}}), Played::nothing_checked},
        {"pause-release",
         steps_of({{O::fill, 13230},
                   {O::sleep, 20},
                   {O::pause, 1},
                   {O::sleep, 200},
                   {O::pause, 0},
                   {O::drain},
                   {O::wait, 2000},
                   {O::close}}),
         Played::everything},
        // A stop threshold at the boundary: running dry is no xrun, the stream runs on.
        {"stop-boundary",
         steps_of(
             {{O::sw_boundary}, {O::write, 441}, {O::start}, {O::sleep, 100}, {O::write, 441}, {O::drop}, {O::close}}),
         Played::nothing_checked},
        // Prepare while the stream runs (a player's restart without a drop), and the delay of a
        // running stream.
        {"prepare-running", steps_of({{O::write, 4410}, {O::sleep, 20}, {O::delay}, {O::prepare}, {O::close}}),
         Played::prefix},
        // Close while a drain is under way (a player that quits at the end of its queue).
        {"close-draining", steps_of({{O::write, 2205}, {O::drain}, {O::close}}), Played::nothing_checked},
        // A write while the stream drains.
        {"write-draining",
         steps_of({{O::write, 3528},
                   {O::drain_thread},
                   {O::sleep, 20},
                   {O::write, 441},
                   {O::join},
                   {O::wait, 2000},
                   {O::close}}),
         Played::everything},
    };
    return table;
}

namespace {

const char* op_name(Op op)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points out an
    // Op added without a name here.
    switch (op) {
    case Op::open:
        return "open";
    case Op::hw_params:
        return "hw_params";
    case Op::sw_params:
        return "sw_params";
    case Op::sw_boundary:
        return "sw_boundary";
    case Op::prepare:
        return "prepare";
    case Op::start:
        return "start";
    case Op::write:
        return "write";
    case Op::fill:
        return "fill";
    case Op::drain:
        return "drain";
    case Op::drop:
        return "drop";
    case Op::pause:
        return "pause";
    case Op::delay:
        return "delay";
    case Op::sleep:
        return "sleep";
    case Op::wait:
        return "wait";
    case Op::drain_thread:
        return "drain_thread";
    case Op::join:
        return "join";
    case Op::fork_close:
        return "fork_close";
    case Op::fork_exit:
        return "fork_exit";
    case Op::close:
        return "close";
    }
    return "?";
}

// The op column of a row, and so what the table's op must match: an argument is shown just for the
// ops that read one, as in "write(441)" or "pause(0)", while drain stays "drain".
std::string step_name(const Step& step)
{
    std::string name = op_name(step.op);
    if (step.op == Op::write || step.op == Op::fill || step.op == Op::pause || step.op == Op::sleep ||
        step.op == Op::wait) {
        name += "(" + std::to_string(step.arg) + ")";
    }
    return name;
}

// Turns a result into the row's text. Zero and positive values (frames, wakes, delays) stay
// decimal; a negative one is taken as a negated errno and named when it is listed, else printed as
// the number.
std::string errno_name(long value)
{
    if (value >= 0) {
        return std::to_string(value);
    }
    switch (-value) {
    case EPIPE:
        return "-EPIPE";
    case EAGAIN:
        return "-EAGAIN";
    case EBADFD:
        return "-EBADFD";
    case EIO:
        return "-EIO";
    case EINVAL:
        return "-EINVAL";
    case EBUSY:
        return "-EBUSY";
    case ENOSYS:
        return "-ENOSYS";
    case ESTRPIPE:
        return "-ESTRPIPE";
    case ENODEV:
        return "-ENODEV";
    case ETIME:
        return "-ETIME";
    case EINTR:
        return "-EINTR";
    case ENOTTY:
        return "-ENOTTY";
    default:
        return std::to_string(value);
    }
}

// Joins the names of the set bits with "+", in the order of the array and not of arrival: POLLOUT
// with POLLERR gives "OUT+ERR". The expected table has to spell combinations in this order.
std::string revents_name(unsigned short revents)
{
    static const struct {
        unsigned short bit;
        const char* name;
    } bits[] = {{POLLIN, "IN"},   {POLLPRI, "PRI"}, {POLLOUT, "OUT"},
                {POLLERR, "ERR"}, {POLLHUP, "HUP"}, {POLLNVAL, "NVAL"}};
    std::string out;
    unsigned short rest = revents;
    for (const auto& b : bits) {
        if ((revents & b.bit) != 0) {
            out += (out.empty() ? "" : "+") + std::string(b.name);
            rest = static_cast<unsigned short>(rest & ~b.bit);
        }
    }
    // Bits without a name are kept as one hex remainder so that nothing reported is lost. The
    // 0xffff that revents_now returns on an error comes out as all six names followed by
    // "+0xffc0".
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", rest);
        out += (out.empty() ? "" : "+") + std::string(hex);
    }
    return out.empty() ? "0" : out;
}

// The running sequence's PCM and what it wrote; one per child process.
struct Run {
    // Null before a successful open and again after the close step; child tests this to decide
    // whether there is a stream to query or to close.
    snd_pcm_t* pcm = nullptr;
    int mode = 0;
    // 65536 bytes of test sound. With U8 and one channel a frame is one byte, so frame counts
    // serve directly as offsets into it.
    std::vector<std::uint8_t> sound = make_input(1 << 16, 21);
    // Offset of the next frame to hand over. It moves only by what snd_pcm_writei accepted, so a
    // refused or short write is continued from the right frame.
    std::size_t at = 0;
    std::vector<std::uint8_t> written;
    std::thread drainer;
    // Both drain fields are written by the drainer thread and read only after join, which is what
    // makes the unlocked access sound.
    int drain_rc = 0;
    long drain_ms = 0;
};

long since_ms(clock_type::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

std::vector<pollfd> descriptors(snd_pcm_t* pcm)
{
    const int count = snd_pcm_poll_descriptors_count(pcm);
    // An error or a zero count gives an empty list; polling that simply waits out the timeout.
    std::vector<pollfd> fds(count > 0 ? static_cast<std::size_t>(count) : 0U);
    if (count > 0) {
        snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    }
    return fds;
}

unsigned short revents_now(snd_pcm_t* pcm)
{
    std::vector<pollfd> fds = descriptors(pcm);
    // Timeout 0 takes a snapshot without waiting. The raw descriptor events are then translated by
    // alsa-lib, as a plugin's descriptor need not carry the PCM's own event bits.
    poll(fds.data(), fds.size(), 0);
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents) < 0) {
        return 0xffff;
    }
    return revents;
}

// These three are the states in which a drain may still have something to finish. Anything else,
// including PREPARED, SETUP and XRUN, ends wait_settled at once.
bool settled(snd_pcm_state_t state)
{
    return state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_DRAINING && state != SND_PCM_STATE_PAUSED;
}

std::string set_hw_params(snd_pcm_t* pcm)
{
    snd_pcm_hw_params_t* hw = nullptr;
    // The structure lives on this function's stack, so it must not be kept beyond the return.
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = RATE;
    snd_pcm_uframes_t period = PERIOD;
    snd_pcm_uframes_t buffer = BUFFER;
    // Each later call is skipped once err is negative, so the error reported is that of the first
    // call that failed.
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) {
        err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_U8);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params(pcm, hw);
    }
    if (err < 0) {
        return errno_name(err);
    }
    // The _near calls may settle on other values and still succeed. Such a device gets its actual
    // values as the result instead of "0", so the row shows the mismatch rather than letting later
    // steps run on unexpected sizes unnoticed.
    if (rate != RATE || period != PERIOD || buffer != BUFFER) {
        return "rate=" + std::to_string(rate) + ",period=" + std::to_string(period) +
               ",buffer=" + std::to_string(buffer);
    }
    return "0";
}

// Shared by sw_params and sw_boundary, which differ in the stop threshold alone. Starting from the
// current parameters keeps every setting not named here.
int set_sw_params(snd_pcm_t* pcm, bool boundary)
{
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(pcm, sw);
    // The stream stops when the free space reaches this threshold. At 4410, the whole buffer, that
    // is the moment it runs empty; at the boundary the free space never gets there, so running dry
    // does not stop it.
    snd_pcm_uframes_t stop = BUFFER;
    if (err >= 0 && boundary) {
        err = snd_pcm_sw_params_get_boundary(sw, &stop);
    }
    if (err >= 0) {
        // A write starts the stream by itself only once the buffer is full: write(4410) does,
        // while write(1000) leaves it prepared until a drain or a start.
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, BUFFER);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, stop);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params_set_avail_min(pcm, sw, PERIOD);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params(pcm, sw);
    }
    return err;
}

// Polls until the stream settles or the time is up: the wakes with revents, or -ETIME.
long wait_settled(snd_pcm_t* pcm, int limit_ms)
{
    const auto t0 = clock_type::now();
    long wakes = 0;
    while (!settled(snd_pcm_state(pcm))) {
        // Recomputed on each round so that repeated wakes share one limit: with 2000 ms asked and
        // 1500 gone, the next poll may wait 500 at most.
        const long left = limit_ms - since_ms(t0);
        if (left <= 0) {
            return -ETIME;
        }
        std::vector<pollfd> fds = descriptors(pcm);
        if (poll(fds.data(), fds.size(), static_cast<int>(left)) > 0) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents);
            // A wake the program sees; a descriptor woken with nothing to report sends it back to
            // poll.
            wakes += revents != 0 ? 1 : 0;
        }
    }
    return wakes;
}

// Starts a one-shot real-time timer whose SIGALRM, left at its default action, kills the process.
// 3300 ms becomes 3 s and 300000 us. Zero disarms it, and a new call replaces whatever was
// pending.
void arm(long ms)
{
    itimerval timer{};
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// One snd_pcm_writei of n frames of the sound, kept in written when taken.
snd_pcm_sframes_t write_frames(Run& run, std::size_t n)
{
    // Goes back to the start of the sound when the request would run past its end: at 65000, a
    // write of 4410 would need 69410 of the 65536 bytes. A single request must therefore not
    // exceed the sound's length.
    if (run.at + n > run.sound.size()) {
        run.at = 0;
    }
    const snd_pcm_sframes_t rc = snd_pcm_writei(run.pcm, run.sound.data() + run.at, n);
    if (rc > 0) {
        // Only the accepted frames are recorded: if 441 of 4410 are taken, 441 bytes are appended.
        // This record is what the played check later holds against the client's bytes.
        const auto from = run.sound.begin() + static_cast<std::ptrdiff_t>(run.at);
        run.written.insert(run.written.end(), from, from + rc);
        run.at += static_cast<std::size_t>(rc);
    }
    return rc;
}

// One step: the call's result as the row shows it.
std::string call(Run& run, const Step& step, const Opener& open)
{
    // A copy for the steps that use an open stream. Open must go through run.pcm instead, or the
    // new handle would be lost when this call returns.
    snd_pcm_t* pcm = run.pcm;
    switch (step.op) {
    case Op::open:
        return errno_name(open(&run.pcm, run.mode));
    case Op::hw_params:
        return set_hw_params(pcm);
    case Op::sw_params:
        return errno_name(set_sw_params(pcm, false));
    case Op::sw_boundary:
        return errno_name(set_sw_params(pcm, true));
    case Op::prepare:
        return errno_name(snd_pcm_prepare(pcm));
    case Op::start:
        return errno_name(snd_pcm_start(pcm));
    case Op::write:
        return errno_name(write_frames(run, static_cast<std::size_t>(step.arg)));
    case Op::fill: {
        // Each round asks for what is still missing. In nonblocking mode a fill of 13230 takes
        // what fits, meets -EAGAIN, waits up to a second for room and tries again; the step's own
        // alarm bounds the whole loop if room never comes.
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(step.arg)) {
            const snd_pcm_sframes_t rc = write_frames(run, static_cast<std::size_t>(step.arg) - done);
            if (rc == -EAGAIN) {
                (void)snd_pcm_wait(pcm, 1000);
            } else if (rc < 0) {
                return errno_name(rc);
            } else {
                done += static_cast<std::size_t>(rc);
            }
        }
        return errno_name(static_cast<long>(done));
    }
    case Op::drain:
        return errno_name(snd_pcm_drain(pcm));
    case Op::drop:
        return errno_name(snd_pcm_drop(pcm));
    case Op::pause:
        return errno_name(snd_pcm_pause(pcm, step.arg));
    case Op::delay: {
        snd_pcm_sframes_t delay = 0;
        // The delay comes back through the pointer while rc holds just success or the error, so
        // the row shows whichever of the two applies.
        const int rc = snd_pcm_delay(pcm, &delay);
        return rc < 0 ? errno_name(rc) : errno_name(delay);
    }
    case Op::sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.arg));
        return "0";
    case Op::wait:
        return errno_name(wait_settled(pcm, step.arg));
    case Op::drain_thread:
        // Returns as soon as the thread exists, without waiting for it to enter the drain; the
        // sequences follow this step with a short sleep to give it time. The duration is measured
        // inside the thread because the join step would see only the tail of it.
        run.drainer = std::thread([&run, pcm] {
            const auto t0 = clock_type::now();
            run.drain_rc = snd_pcm_drain(pcm);
            run.drain_ms = since_ms(t0);
        });
        return "0";
    case Op::join:
        // Needs an earlier drain_thread in the same sequence: joining a thread that was never
        // started throws.
        run.drainer.join();
        return errno_name(run.drain_rc);
    case Op::fork_close:
    case Op::fork_exit: {
        const pid_t pid = fork();
        if (pid == 0) {
            // Interval timers are not inherited across fork, so the copy needs its own. It also
            // holds the write end of the result pipe, and a copy that hung forever would keep the
            // reader in run from ever seeing the end.
            arm(CALL_DEADLINE_MS);
            // For fork_exit the test short-circuits and the PCM is never closed. _exit skips exit
            // handlers and stdio flushing, which belong to the parent's copy.
            _exit(step.op == Op::fork_exit || snd_pcm_close(pcm) == 0 ? 0 : 1);
        }
        if (pid < 0) {
            return errno_name(-errno);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A normal exit gives its status, a death by signal 128 plus the number, as shells do: a
        // copy killed by SIGALRM (14) reads "142".
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    case Op::close: {
        const int rc = snd_pcm_close(pcm);
        // Cleared whatever the result, so that child neither queries the handle again nor closes
        // it a second time.
        run.pcm = nullptr;
        return errno_name(rc);
    }
    }
    return "?";
}

// Writes straight to the descriptor with no buffering, so a line is already in the pipe when the
// next call kills the process. The loop carries on after a short write.
void put_line(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) {
            return;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0U;
    }
}

// The child: every step, each announced before its call ("B index op") and reported after it ("R"
// and the row's fields, tab-separated), then the check of the client's bytes.
[[noreturn]] void child(int fd, const Sequence& sequence, int mode, const Opener& open, const PlayedCheck& check)
{
    Run run;
    run.mode = mode;
    // The common opening takes rows 1 to 3. A sequence that wants other software parameters, such
    // as sw_boundary, sets them again on top of these.
    std::vector<Step> steps = {{Op::open}, {Op::hw_params}, {Op::sw_params}};
    steps.insert(steps.end(), sequence.steps.begin(), sequence.steps.end());
    int index = 0;
    for (const Step& step : steps) {
        ++index;
        const std::string name = step_name(step);
        // Sent before the call so that run still knows which step was under way if the process
        // dies in it.
        put_line(fd, "B\t" + std::to_string(index) + "\t" + name);
        long deadline = CALL_DEADLINE_MS;
        if (step.op == Op::sleep || step.op == Op::wait) {
            // A sleep(300) gets 3300 ms; without the addition a long enough wait would be reported
            // as a timeout though it behaved as asked.
            deadline += step.arg;
        }
        arm(deadline);
        const auto t0 = clock_type::now();
        std::string rc = call(run, step, open);
        long ms = since_ms(t0);
        arm(0);
        if (step.op == Op::join) {
            // The step itself measured only the wait for the thread; the row should show how long
            // the drain took.
            ms = run.drain_ms;
        }
        std::string state = "-", revents = "-", avail = "-";
        // After close or a failed open there is no stream, and the three columns stay "-".
        if (run.pcm != nullptr) {
            // The queries can hang too, so they get a deadline of their own. As the "R" line is
            // not out yet, such a hang is reported as a timeout of this step.
            arm(CALL_DEADLINE_MS);
            state = snd_pcm_state_name(snd_pcm_state(run.pcm));
            // Read before snd_pcm_avail, which synchronises with the device position and may
            // itself bring an underrun to light.
            revents = revents_name(revents_now(run.pcm));
            avail = errno_name(snd_pcm_avail(run.pcm));
            arm(0);
        }
        put_line(fd, "R\t" + std::to_string(index) + "\t" + name + "\t" + rc + "\t" + state + "\t" + revents + "\t" +
                         avail + "\t" + std::to_string(ms));
        // With no handle the remaining steps have nothing to work on, so the open row is the last
        // step reported.
        if (step.op == Op::open && run.pcm == nullptr) {
            break;
        }
    }
    if (run.pcm != nullptr) {
        arm(CALL_DEADLINE_MS);
        snd_pcm_close(run.pcm);
        arm(0);
    }
    // Runs after the stream is closed, on what was accepted in this process. The row takes the
    // next free index, so a sequence whose last step is 9 gets "played" as 10.
    if (check) {
        const std::string verdict = check(sequence.played, run.written);
        put_line(fd, "R\t" + std::to_string(index + 1) + "\tplayed\t" + (verdict.empty() ? "ok" : verdict) +
                         "\t-\t-\t-\t0");
    }
    // Leaves without returning into the forked copy of the caller, whose destructors and exit
    // handlers must run in the parent alone.
    _exit(0);
}

// Empty fields in the middle are kept, but a trailing separator adds none: "a||b|" gives "a", ""
// and "b". An empty string gives no fields at all.
std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) {
        out.push_back(field);
    }
    return out;
}

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Tries the pattern forms in a fixed order: "*", then alternatives, then a range, then exact text.
// Alternatives come before ranges so that they may contain them: "0/100..200" accepts "0" and
// "150".
bool matches(const std::string& pattern, const std::string& value)
{
    if (pattern == "*") {
        return true;
    }
    if (pattern.find('/') != std::string::npos) {
        for (const std::string& alt : split(pattern, '/')) {
            if (matches(alt, value)) {
                return true;
            }
        }
        return false;
    }
    const auto dots = pattern.find("..");
    if (dots != std::string::npos) {
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        // A range accepts whole decimal numbers only, so "-EPIPE" or "-" never falls into one. The
        // empty value needs its own test because strtol stops at its terminator as if everything
        // had been read.
        if (value.empty() || *end != '\0') {
            return false;
        }
        // Both ends are included: "0..20" takes 0 and 20.
        return v >= std::strtol(pattern.substr(0, dots).c_str(), nullptr, 10) &&
               v <= std::strtol(pattern.substr(dots + 2).c_str(), nullptr, 10);
    }
    return pattern == value;
}

} // namespace

std::string check_played(Played played, const std::vector<std::uint8_t>& written, const std::vector<std::uint8_t>& got)
{
    const bytes want = masked(written);
    // For a prefix the length is tested first, since std::equal reads as many bytes from want as
    // got has. An empty got therefore passes as a prefix, but as everything only if nothing is
    // wanted.
    const bool right =
        played == Played::nothing_checked || (played == Played::everything && got == want) ||
        (played == Played::prefix && got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()));
    if (right) {
        return "";
    }
    return "the client got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           (played == Played::prefix ? ", not a prefix" : ", not all in order");
}

// Lays a row out the way parse reads the table: four words, then the result fields separated by
// "|" in the same order. Text beyond 255 characters is cut off.
std::string format(const Row& row)
{
    char line[256];
    std::snprintf(line, sizeof line, "%-18s %-8s %2d %-14s | %-7s | %-8s | %-8s | %-6s | %ld", row.sequence.c_str(),
                  row.mode.c_str(), row.index, row.op.c_str(), row.rc.c_str(), row.state.c_str(), row.revents.c_str(),
                  row.avail.c_str(), row.ms);
    return line;
}

// Forks the child, collects its lines until the pipe closes, and only then turns them into rows. A
// step that was begun but never reported becomes the last row.
std::vector<Row> run(const Sequence& sequence, int mode, const Opener& open, const PlayedCheck& check)
{
    const std::string mode_name = mode == 0 ? "block" : "nonblock";
    std::vector<Row> rows;
    int fds[2];
    if (pipe(fds) != 0) {
        // Reported as a row with index 0, a number no step uses, so the failure shows up in the
        // result like any other.
        rows.push_back({sequence.name, mode_name, 0, "pipe", errno_name(-errno), "-", "-", "-", 0});
        return rows;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], sequence, mode, open, check);
    }
    // The parent's own copy of the write end has to go, or read would never return 0.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reads to the end before waitpid: a child blocked on a full pipe could not exit, and waiting
    // for it first would hang both.
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Row pending;
    bool begun = false;
    for (const std::string& line : split(text, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 3 && f[0] == "B") {
            // Filled in as if the call never came back. The matching "R" line clears begun and
            // this row is dropped; if none follows, it is the step that ended the child.
            pending = Row{sequence.name, mode_name, std::atoi(f[1].c_str()), f[2], "timeout", "-", "-", "-", 0};
            begun = true;
        } else if (f.size() == 8 && f[0] == "R") {
            rows.push_back({sequence.name, mode_name, std::atoi(f[1].c_str()), f[2], f[3], f[4], f[5], f[6],
                            std::atol(f[7].c_str())});
            begun = false;
        }
    }
    if (begun) {
        // The child never finished this call: its deadline, or a crash, ended it.
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGALRM) {
            // Death by SIGALRM keeps "timeout". Another signal is named, for example "signal
            // Segmentation fault", and a child that left on its own in the middle of a step reads
            // "exit".
            pending.rc = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status)) : "exit";
        }
        rows.push_back(pending);
    }
    return rows;
}

// Appends to out, so rows read before a bad line stay there when it returns false. Blank lines and
// those starting with "#" are skipped.
bool parse(const std::string& text, std::vector<Expected>* out, std::string* err)
{
    for (const std::string& raw : split(text, '\n')) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> f = split(line, '|');
        std::istringstream head(f.empty() ? "" : f[0]);
        Expected e;
        // The first field holds four words and five more fields must follow. From "xrun-write
        // block 6 write(441) | -EPIPE | ..." the head gives the sequence, the mode, index 6 and
        // the op; an index that is not a number makes the line bad.
        if (f.size() < 6 || !(head >> e.sequence >> e.mode >> e.index >> e.op)) {
            *err = raw;
            return false;
        }
        e.rc = trim(f[1]);
        e.state = trim(f[2]);
        e.revents = trim(f[3]);
        e.avail = trim(f[4]);
        e.ms = trim(f[5]);
        // The last two columns may be missing and are then empty, which means no overrides and no
        // reason.
        e.plugin = f.size() > 6 ? trim(f[6]) : "";
        e.why = f.size() > 7 ? trim(f[7]) : "";
        out->push_back(e);
    }
    return true;
}

// Works in two passes: each wanted table row is looked up by index among the observed ones, then
// observed rows without a table row are reported. A sequence missing from the table thus fails on
// every step instead of passing silently.
std::vector<std::string> compare(const std::vector<Row>& rows, const std::vector<Expected>& table,
                                 const std::string& sequence, const std::string& mode, const std::string& device)
{
    std::vector<std::string> diffs;
    // Points into table, which must stay unchanged while this runs.
    std::vector<const Expected*> wanted;
    for (const Expected& e : table) {
        if (e.sequence == sequence && (e.mode == mode || e.mode == "both")) {
            wanted.push_back(&e);
        }
    }
    for (const Expected* e : wanted) {
        const Row* got = nullptr;
        for (const Row& r : rows) {
            if (r.index == e->index) {
                got = &r;
            }
        }
        // Typical after a timeout or crash, when the child ended and the later steps have no rows.
        if (got == nullptr) {
            diffs.push_back("step " + std::to_string(e->index) + " " + e->op + ": never ran");
            continue;
        }
        // Copies, so that the plugin's overrides leave the table as it is for the next comparison.
        std::string rc = e->rc, state = e->state, revents = e->revents, avail = e->avail, ms = e->ms;
        if (device == "plugin") {
            // Words are split at blanks and each at its first "=": "rc=0 ms=0..50" replaces the
            // patterns for rc and ms and leaves the kernel's for the rest. An override pattern can
            // therefore contain no spaces.
            std::istringstream overrides(e->plugin);
            std::string word;
            while (overrides >> word) {
                const auto eq = word.find('=');
                const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
                if (key == "rc")
                    rc = value;
                else if (key == "state")
                    state = value;
                else if (key == "revents")
                    revents = value;
                else if (key == "avail")
                    avail = value;
                else if (key == "ms")
                    ms = value;
            }
        }
        std::string what;
        // The time is compared as text so that the same patterns, ranges above all, work for it.
        const std::string ms_text = std::to_string(got->ms);
        const struct {
            const char* name;
            const std::string& want;
            const std::string& have;
        } fields[] = {{"op", e->op, got->op},       {"rc", rc, got->rc},
                      {"state", state, got->state}, {"revents", revents, got->revents},
                      {"avail", avail, got->avail}, {"ms", ms, ms_text}};
        for (const auto& field : fields) {
            if (!matches(field.want, field.have)) {
                // All mismatches of a step go into one line, for example "step 6 write(441): rc
                // 441 (want -EPIPE)".
                what += std::string(" ") + field.name + " " + field.have + " (want " + field.want + ")";
            }
        }
        if (!what.empty()) {
            diffs.push_back("step " + std::to_string(e->index) + " " + e->op + ":" + what);
        }
    }
    for (const Row& r : rows) {
        // The played row comes from the check and not from a call, so it may be absent from the
        // table; its verdict then stays in the row's rc and adds no difference here.
        bool known = r.op == "played";
        for (const Expected* e : wanted) {
            known = known || e->index == r.index;
        }
        if (!known) {
            diffs.push_back("step " + std::to_string(r.index) + " " + r.op + ": not in the table");
        }
    }
    return diffs;
}

} // namespace conformance
