// The command's environment: which library it preloads and the settings that library reads.
#include "env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spisim {

namespace {

constexpr const char* LIBRARY_NAME = "libspisim.so";

// Every variable the library reads, results file included.
constexpr const char* SETTINGS[] = {"SPISIM_SCRIPT",    "SPISIM_LOG",      "SPISIM_LOG_DATA",      "SPISIM_CAPTURE",
                                    "SPISIM_WAV",       "SPISIM_RATE",     "SPISIM_PLAY",          "SPISIM_STATS",
                                    "SPISIM_WIRE_TIME", "SPISIM_VCD",      "SPISIM_VCD_TRANSFERS", "SPISIM_VCD_WINDOW",
                                    "SPISIM_TIMELINE"};

// An output the library writes: made absolute, emptied, and named in the variable.
void export_output(const char* name, const char* path, const char* what)
{
    static char full[PATH_BYTES];
    absolute(path, full);
    empty_file(full, what);
    set_env(name, full);
}

} // namespace

void absolute(const char* path, char (&out)[PATH_BYTES])
{
    if (path[0] == '/') {
        if (std::snprintf(out, sizeof out, "%s", path) >= static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", path);
        }
        return;
    }
    char cwd[PATH_BYTES];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        usage_error("cannot find the working directory: %s", std::strerror(errno));
    }
    if (std::snprintf(out, sizeof out, "%s/%s", cwd, path) >= static_cast<int>(sizeof out)) {
        usage_error("path too long: %s", path);
    }
}

void empty_file(const char* path, const char* what)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        usage_error("cannot write the %s %s: %s", what, path, std::strerror(errno));
    }
    (void)close(fd);
}

void find_library(const options& o, char (&out)[PATH_BYTES])
{
    if (o.lib != nullptr) {
        absolute(o.lib, out);
    } else {
        char self[PATH_BYTES];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n < 0) {
            usage_error("cannot find my own executable (%s); use --lib PATH", std::strerror(errno));
        }
        // n >= 0: usage_error does not return. cppcheck, which does not follow that into
        // options.hpp, is shown it by the guard.
        self[n > 0 ? n : 0] = '\0';
        char* slash = std::strrchr(self, '/');
        if (slash != nullptr) {
            *slash = '\0';
        }
        if (std::snprintf(out, sizeof out, "%s/%s", self, LIBRARY_NAME) >= static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", self);
        }
#ifdef SPISIM_LIBRARY_FROM_BIN
        // Installed, the library has a directory of its own, at this path from the launcher's.
        if (access(out, R_OK) != 0 &&
            std::snprintf(out, sizeof out, "%s/%s/%s", self, SPISIM_LIBRARY_FROM_BIN, LIBRARY_NAME) >=
                static_cast<int>(sizeof out)) {
            usage_error("path too long: %s", self);
        }
#endif
    }
    if (access(out, R_OK) != 0) {
        usage_error("cannot use the bench library %s: %s (use --lib PATH)", out, std::strerror(errno));
    }
}

void set_env(const char* name, const char* value)
{
    if (setenv(name, value, 1) != 0) {
        usage_error("cannot set %s: %s", name, std::strerror(errno));
    }
}

// The library goes after whatever is preloaded already, so a sanitizer runtime stays first.
void add_preload(const char* lib)
{
    const char* before = getenv("LD_PRELOAD");
    if (before == nullptr || before[0] == '\0') {
        set_env("LD_PRELOAD", lib);
        return;
    }
    static char both[2 * PATH_BYTES];
    if (std::snprintf(both, sizeof both, "%s:%s", before, lib) >= static_cast<int>(sizeof both)) {
        usage_error("LD_PRELOAD is too long");
    }
    set_env("LD_PRELOAD", both);
}

void export_settings(const options& o)
{
    // An inherited setting from an outer run must not leak in.
    for (const char* name : SETTINGS) {
        (void)unsetenv(name);
    }
    if (o.script != nullptr) {
        static char path[PATH_BYTES];
        absolute(o.script, path);
        set_env("SPISIM_SCRIPT", path);
    }
    if (o.log != nullptr) {
        export_output("SPISIM_LOG", o.log, "log");
    }
    if (o.log_data) {
        set_env("SPISIM_LOG_DATA", "1");
    }
    if (o.capture != nullptr) {
        export_output("SPISIM_CAPTURE", o.capture, "capture");
    }
    if (o.wav) {
        set_env("SPISIM_WAV", "1");
    }
    if (o.rate != nullptr) {
        set_env("SPISIM_RATE", o.rate);
    }
    if (o.play != nullptr) {
        set_env("SPISIM_PLAY", o.play);
    }
    if (o.wire_time) {
        set_env("SPISIM_WIRE_TIME", "1");
    }
    if (o.vcd != nullptr) {
        export_output("SPISIM_VCD", o.vcd, "trace");
    }
    if (o.vcd_transfers != nullptr) {
        set_env("SPISIM_VCD_TRANSFERS", o.vcd_transfers);
    }
    if (o.vcd_window != nullptr) {
        set_env("SPISIM_VCD_WINDOW", o.vcd_window);
    }
    if (o.timeline != nullptr) {
        export_output("SPISIM_TIMELINE", o.timeline, "timeline");
    }
    if (o.stats != nullptr) {
        export_output("SPISIM_STATS", o.stats, "statistics file");
    }
}

} // namespace spisim
