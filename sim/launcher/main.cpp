// spisim: runs a command with the emulated spidev device and SPI client in place of
// /dev/spidev1.0 (and of /dev/spidev0.0, with --second-node), then says what happened on the bus.
//
//   spisim [options] -- COMMAND [ARGS...]
//
// The command runs unchanged with libspisim.so preloaded; the library takes its settings from
// SPISIM_* variables and keeps its counters in a results file that the launcher made and reads
// once the command has ended, however it ended.
#include "board_clock.hpp"
#include "command.hpp"
#include "env.hpp"
#include "options.hpp"
#include "results_file.hpp"
#include "summary.hpp"
#include "script.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace spisim;

// The script is read once and checked here, so a mistake in it stops the run before the
// command starts; the library gets the text that was checked (SPISIM_SCRIPT_TEXT), never the
// path again. Only a regular file: a pipe would be read up here and found empty down there,
// and a FIFO would hold the launcher until someone writes to it.
const char* check_script(const char* path, struct stat* id, bool* second_node)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        usage_error("cannot read the script %s: %s", path, std::strerror(errno));
    }
    if (fstat(fd, id) != 0) {
        usage_error("cannot read the script %s: %s", path, std::strerror(errno));
    }
    if (!S_ISREG(id->st_mode)) {
        usage_error("the script %s is not a regular file", path);
    }
    static char text[SCRIPT_BYTES];
    std::size_t len = 0;
    char err[PATH_BYTES + 256];
    if (read_script_text(fd, path, text, &len, err, sizeof err) < 0) {
        usage_error("%s", err);
    }
    (void)close(fd);
    // The text travels in the environment, which cannot hold a NUL.
    if (std::memchr(text, '\0', len) != nullptr) {
        usage_error("the script %s holds a NUL byte", path);
    }
    static config cfg;
    config_defaults(&cfg);
    char reason[256];
    if (parse_script(text, len, &cfg, reason, sizeof reason) < 0) {
        usage_error("%s: %s", path, reason);
    }
    *second_node = cfg.second_node;
    return text;
}

// The summary file, opened like the library's outputs: never through a link planted at its name.
// Close-on-exec: started with a standard descriptor closed, the summary takes its number, and
// the command must not inherit it in that place.
FILE* open_summary(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        usage_error("cannot write the summary %s: %s", path, std::strerror(errno));
    }
    return f;
}

// One output that was not written whole, on standard error. True when there was one.
bool output_failed(const char* what, const char* path, int error)
{
    if (error == 0) {
        return false;
    }
    char scratch[16];
    std::fprintf(stderr, "spisim: the %s %s was not written whole: %s (%s)\n", what, path, error_name(error, scratch),
                 std::strerror(error));
    return true;
}

// Every output of the run that failed on the way (a full disk, a write cut short, a failed
// close), each said on standard error. True when any did.
bool outputs_failed(const run_report& report, int summary_error)
{
    const options& o = *report.o;
    const live_results* r = report.r;
    bool failed = false;
    if (o.capture != nullptr) {
        failed |= output_failed("capture", o.capture, r != nullptr && r->capture_error != 0 ? r->capture_error
                                                                                            : report.capture.error);
    }
    if (report.second_capture_path != nullptr) {
        const live_results* second = report.second;
        failed |= output_failed("second node's capture", report.second_capture_path,
                                second != nullptr && second->capture_error != 0 ? second->capture_error
                                                                                : report.second_capture.error);
    }
    if (r != nullptr) {
        failed |= o.log != nullptr && output_failed("log", o.log, r->log_error);
        failed |= o.vcd != nullptr && output_failed("trace", o.vcd, r->vcd_error);
        failed |= o.timeline != nullptr && output_failed("timeline", o.timeline, r->timeline_error);
        failed |= o.stats != nullptr && output_failed("statistics file", o.stats, r->stats_error);
    }
    failed |= output_failed("summary", o.summary != nullptr ? o.summary : "on standard output", summary_error);
    return failed;
}

// Writes the summary and closes its file; the errno of a write or close that failed, else 0.
int write_summary(FILE* out, const run_report& report)
{
    print_summary(out, report);
    const bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    const int error = failed ? (errno != 0 ? errno : EIO) : 0;
    if (out == stdout) {
        return error;
    }
    if (std::fclose(out) != 0 && error == 0) {
        return errno;
    }
    return error;
}

} // namespace

int main(int argc, char** argv)
{
    options o = parse_options(argc, argv);

    static char lib[PATH_BYTES];
    find_library(o, lib);
    struct stat script_id {};
    bool script_second_node = false;
    const char* script_text = o.script != nullptr ? check_script(o.script, &script_id, &script_second_node) : nullptr;
    // The script's 'second-node' line asks for the node as the option does.
    o.second_node = o.second_node || script_second_node;
    int input = -1;
    if (o.input != nullptr) {
        input = open(o.input, O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            usage_error("cannot open %s for the command's input: %s", o.input, std::strerror(errno));
        }
    }
    // Before any output is opened for writing: none of them may be an input or another output.
    check_outputs(o, o.script != nullptr ? &script_id : nullptr, input >= 0 ? input : STDIN_FILENO);
    FILE* summary = o.summary != nullptr ? open_summary(o.summary) : nullptr;
    export_settings(o, script_text);
    static results_file results;
    create_results(&results);

    char** run = command_line(o, lib);
    // Each board's client plays by its own clock while the command runs, and on after it.
    static char capture[NODES][PATH_BYTES];
    const char* captures[NODES] = {o.capture, second_capture(o)};
    static board_clock clocks[NODES];
    unsigned nodes = o.second_node ? NODES : 1;
    for (unsigned node = 0; node < nodes; ++node) {
        if (captures[node] != nullptr) {
            absolute(captures[node], capture[node]);
        }
        clocks[node] = {&results.map[node], captures[node] != nullptr ? capture[node] : nullptr, o.wav, -1};
    }
    const ending end = run_command(
        run, input,
        [](void* n) {
            for (unsigned node = 0; node < *static_cast<const unsigned*>(n); ++node) {
                board_tick(&clocks[node]);
            }
        },
        &nodes, BOARD_TICK_NS);
    board_end(clocks, nodes);

    // Whatever ended the command, the counters it reached are in the file, and the captures on
    // disk hold what they played: the summary comes from these.
    static live_results r[NODES];
    bool opened[NODES] = {};
    read_results(&results, r, opened);
    run_report report{&o, run[0], end, opened[0] ? &r[0] : nullptr, {}, opened[1] ? &r[1] : nullptr, nullptr, {}};
    if (o.capture != nullptr) {
        report.capture = finish_capture(capture[0], o.wav, report.r);
    }
    if (captures[1] != nullptr) {
        report.second_capture_path = captures[1];
        report.second_capture = finish_capture(capture[1], o.wav, report.second);
    }
    errno = 0;
    int summary_error = 0;
    if (summary != nullptr) {
        summary_error = write_summary(summary, report);
    } else if (!o.quiet) {
        summary_error = write_summary(stdout, report);
    } else if (end.exec_error != 0) {
        // Quiet, but a command that could not be run is no result to keep quiet about.
        print_ending(stderr, report);
    }
    const bool lost = outputs_failed(report, summary_error);
    const int status = exit_status(end);
    return status == 0 && lost ? OUTPUT_FAILED : status;
}
