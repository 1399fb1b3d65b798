// spisim: runs a command with the emulated spidev device and SPI client in place of
// /dev/spidev1.0, then says what happened on the bus.
//
//   spisim [options] -- COMMAND [ARGS...]
//
// The command runs unchanged with libspisim.so preloaded; the library takes its settings from
// SPISIM_* variables and keeps its counters in a results file that the launcher made and reads
// once the command has ended, however it ended.
#include "command.hpp"
#include "env.hpp"
#include "options.hpp"
#include "results_file.hpp"
#include "summary.hpp"
#include "script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace spisim;

// The script is checked here, so a mistake in it stops the run before the command starts.
void check_script(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        usage_error("cannot read the script %s: %s", path, std::strerror(errno));
    }
    static config cfg;
    config_defaults(&cfg);
    char err[PATH_BYTES + 256];
    const int result = apply_script_file(fd, path, &cfg, err, sizeof err);
    (void)close(fd);
    if (result < 0) {
        usage_error("%s", err);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const options o = parse_options(argc, argv);

    static char lib[PATH_BYTES];
    find_library(o, lib);
    if (o.script != nullptr) {
        check_script(o.script);
    }
    int input = -1;
    if (o.input != nullptr) {
        input = open(o.input, O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            usage_error("cannot open %s for the command's input: %s", o.input, std::strerror(errno));
        }
    }
    export_settings(o);
    static results_file results;
    create_results(&results);
    FILE* summary = nullptr;
    if (o.summary != nullptr) {
        // Close-on-exec ("e"): started with a standard descriptor closed, the summary takes its
        // number, and the command must not inherit it in that place.
        summary = std::fopen(o.summary, "we");
        if (summary == nullptr) {
            usage_error("cannot write the summary %s: %s", o.summary, std::strerror(errno));
        }
    }

    char** run = command_line(o, lib);
    const ending end = run_command(run, input);

    // Whatever ended the command, the counters it reached are in the file, and the capture on
    // disk holds what it played: the summary comes from these.
    static live_results r;
    const bool opened = read_results(&results, &r);
    run_report report{&o, run[0], end, opened ? &r : nullptr, {}};
    if (o.capture != nullptr) {
        static char capture[PATH_BYTES];
        absolute(o.capture, capture);
        report.capture = finish_capture(capture, o.wav, report.r);
    }
    if (summary != nullptr) {
        print_summary(summary, report);
        (void)std::fclose(summary);
    } else if (!o.quiet) {
        print_summary(stdout, report);
    }
    return exit_status(end);
}
