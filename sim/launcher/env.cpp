// The command's environment: which library it preloads and the settings that library reads.
#include "env.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spisim {

namespace {

constexpr const char* LIBRARY_NAME = "libspisim.so";

// Every variable the library reads, results file included.
constexpr const char* SETTINGS[] = {"SPISIM_SCRIPT",    "SPISIM_SCRIPT_TEXT", "SPISIM_LOG",      "SPISIM_LOG_DATA",      "SPISIM_CAPTURE",
                                    "SPISIM_WAV",       "SPISIM_RATE",     "SPISIM_PLAY",          "SPISIM_STATS",
                                    "SPISIM_WIRE_TIME", "SPISIM_VCD",      "SPISIM_VCD_TRANSFERS", "SPISIM_VCD_WINDOW",
                                    "SPISIM_TIMELINE",  "SPISIM_NODE_FILE", "SPISIM_SECOND_NODE",  "SPISIM_SECOND_CAPTURE",
                                    "SPISIM_SECOND_NODE_FILE"};

// An output the library writes: made absolute, emptied, and named in the variable.
void export_output(const char* name, const char* path, const char* what)
{
    static char full[PATH_BYTES];
    absolute(path, full);
    empty_file(full, what);
    set_env(name, full);
}

// An ELF shared object (the type sits at the same offset in both classes, in the file's own
// byte order); a folder, an empty or a text file is none.
bool shared_object(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    Elf32_Ehdr h{};
    const ssize_t got = read(fd, &h, sizeof h);
    (void)close(fd);
    if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const bool little = h.e_ident[EI_DATA] == ELFDATA2LSB;
    const auto* type = reinterpret_cast<const std::uint8_t*>(&h.e_type);
    return (little ? type[0] | type[1] << 8U : type[1] | type[0] << 8U) == ET_DYN;
}

// What a file is, to tell two names of one file apart from two files.
struct identity {
    bool known; // a regular file that exists
    dev_t dev;
    ino_t ino;
};

identity identify(const struct stat& st)
{
    return {S_ISREG(st.st_mode), st.st_dev, st.st_ino};
}

bool same(const identity& a, const identity& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

// Two names of a file that does not exist yet: one name in one folder, however each is spelt.
bool same_new_file(const char* a, const char* b)
{
    struct stat st {};
    if (stat(a, &st) == 0 || stat(b, &st) == 0) {
        return false;
    }
    const char* a_name = std::strrchr(a, '/');
    const char* b_name = std::strrchr(b, '/');
    if (a_name == nullptr || b_name == nullptr || std::strcmp(a_name, b_name) != 0) {
        return false;
    }
    static char a_dir[PATH_BYTES];
    static char b_dir[PATH_BYTES];
    (void)std::snprintf(a_dir, sizeof a_dir, "%.*s/", static_cast<int>(a_name - a), a);
    (void)std::snprintf(b_dir, sizeof b_dir, "%.*s/", static_cast<int>(b_name - b), b);
    struct stat da {};
    struct stat db {};
    return stat(a_dir, &da) == 0 && stat(b_dir, &db) == 0 && da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

} // namespace

void check_outputs(const options& o, const struct stat* script, int input)
{
    struct output {
        const char* what;
        const char* path;
        identity id;
        char full[PATH_BYTES];
    };
    static output outs[] = {{"capture", nullptr, {}, {}}, {"log", nullptr, {}, {}},
                            {"trace", nullptr, {}, {}},   {"timeline", nullptr, {}, {}},
                            {"statistics file", nullptr, {}, {}}, {"summary", nullptr, {}, {}},
                            {"second node's capture", nullptr, {}, {}}};
    const char* paths[] = {o.capture, o.log, o.vcd, o.timeline, o.stats, o.summary, second_capture(o)};
    struct stat st {};
    const identity in = fstat(input, &st) == 0 ? identify(st) : identity{};
    const identity from = script != nullptr ? identify(*script) : identity{};
    for (std::size_t i = 0; i < sizeof outs / sizeof outs[0]; ++i) {
        output& out = outs[i];
        out.path = paths[i];
        if (out.path == nullptr) {
            continue;
        }
        absolute(out.path, out.full);
        out.id = stat(out.full, &st) == 0 ? identify(st) : identity{};
        if (same(out.id, in)) {
            usage_error("the %s %s is the command's input", out.what, out.path);
        }
        if (same(out.id, from)) {
            usage_error("the %s %s is the script", out.what, out.path);
        }
        // Two outputs on one file: the same file, or the same name in the same folder of one
        // still to be made.
        for (std::size_t j = 0; j < i; ++j) {
            const output& other = outs[j];
            if (other.path != nullptr && (same(out.id, other.id) || same_new_file(out.full, other.full))) {
                usage_error("the %s %s and the %s %s are the same file", other.what, other.path, out.what, out.path);
            }
        }
    }
}

const char* second_capture(const options& o)
{
    if (!o.second_node || o.capture == nullptr) {
        return nullptr;
    }
    static char name[PATH_BYTES];
    const char* base = std::strrchr(o.capture, '/');
    base = base != nullptr ? base + 1 : o.capture;
    // The tag goes before the extension, so that the file still opens as what it is; a name's
    // leading dot (a hidden file's) starts no extension.
    const char* dot = std::strrchr(base, '.');
    const std::size_t stem = dot != nullptr && dot != base ? static_cast<std::size_t>(dot - o.capture) : std::strlen(o.capture);
    if (std::snprintf(name, sizeof name, "%.*s.%s%s", static_cast<int>(stem), o.capture, SECOND_NODE_TAG, o.capture + stem) >=
        static_cast<int>(sizeof name)) {
        usage_error("path too long: %s", o.capture);
    }
    return name;
}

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
    // Never through a symbolic link: one planted at the name in a shared folder would have the
    // run overwrite whatever it points to.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    // The loader skips a preload it cannot load with no more than a warning, and the command
    // would then reach the real device: anything but a shared object is refused here.
    if (!shared_object(out)) {
        usage_error("cannot use the bench library %s: not a shared library (use --lib PATH)", out);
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

void export_settings(const options& o, const char* script_text)
{
    // An inherited setting from an outer run must not leak in.
    for (const char* name : SETTINGS) {
        (void)unsetenv(name);
    }
    if (o.script != nullptr) {
        // The path names the script in messages; the text is what the library applies.
        static char path[PATH_BYTES];
        absolute(o.script, path);
        set_env("SPISIM_SCRIPT", path);
        set_env("SPISIM_SCRIPT_TEXT", script_text);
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
    if (o.second_node) {
        set_env("SPISIM_SECOND_NODE", "1");
    }
    if (second_capture(o) != nullptr) {
        export_output("SPISIM_SECOND_CAPTURE", second_capture(o), "second node's capture");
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
