// The results file the library writes into as the run goes, and the capture it leaves: both
// outlive the command, so a command killed mid-stream still gets a true summary.
#include "results_file.hpp"

#include "board.hpp"
#include "options.hpp"
#include "wav.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spisim {

namespace {

// A whole read at offset: false (errno set, or 0 for a short file) when it cannot be had.
bool read_at(int fd, void* out, std::size_t n, off_t at)
{
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            errno = got == 0 ? 0 : errno;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

} // namespace

void create_results(results_file* f)
{
    const char* dir = getenv("TMPDIR");
    const char* in = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
    if (std::snprintf(f->path, sizeof f->path, "%s/spisim-live-XXXXXX", in) >= static_cast<int>(sizeof f->path)) {
        usage_error("path too long: %s", in);
    }
    f->fd = mkostemp(f->path, O_CLOEXEC);
    if (f->fd < 0) {
        usage_error("cannot make a results file in %s: %s", in, std::strerror(errno));
    }
    // Zeros: a magic of 0 tells the launcher that no process ever claimed the file. The room is
    // taken now: the library writes through a mapping, and a page the disk has no room for
    // would kill the command (SIGBUS) instead of failing here with a message.
    constexpr std::size_t size = NODES * sizeof(live_results);
    const int error = posix_fallocate(f->fd, 0, size);
    if (error != 0) {
        (void)unlink(f->path);
        usage_error("cannot make room for the results file %s: %s", f->path, std::strerror(error));
    }
    // The file has no name of its own while the run goes: the command opens it through the
    // launcher's descriptor, so it goes with the launcher however the launcher ends. Where
    // /proc is not mounted, the name stays until the end of the run.
    char by_fd[64];
    (void)std::snprintf(by_fd, sizeof by_fd, "/proc/%d/fd/%d", static_cast<int>(getpid()), f->fd);
    f->unlinked = access(by_fd, R_OK | W_OK) == 0 && unlink(f->path) == 0;
    set_env("SPISIM_LIVE", f->unlinked ? by_fd : f->path);

    // The boards: the locks every process of the run and the launcher take, set up before any
    // of them can.
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
    if (at == MAP_FAILED) {
        usage_error("cannot map the results file %s: %s", f->path, std::strerror(errno));
    }
    f->map = static_cast<live_results*>(at);
    constexpr const char* NODE_FILE_VARIABLES[NODES] = {"SPISIM_NODE_FILE", "SPISIM_SECOND_NODE_FILE"};
    for (unsigned node = 0; node < NODES; ++node) {
        const int error_lock = board_lock_init(&f->map[node].board.lock);
        if (error_lock != 0) {
            usage_error("cannot set up the board's lock: %s", std::strerror(error_lock));
        }
        f->map[node].board.shared = 1;

        // The node's one file: every opening in every process opens it anew, so that the
        // kernel's flock works between openings as on the board's node.
        f->node_fd[node] = memfd_create(NODE_PATHS[node] + std::strlen("/dev/"), MFD_CLOEXEC);
        if (f->node_fd[node] < 0) {
            usage_error("cannot make the node's file: %s", std::strerror(errno));
        }
        (void)std::snprintf(by_fd, sizeof by_fd, "/proc/%d/fd/%d", static_cast<int>(getpid()), f->node_fd[node]);
        set_env(NODE_FILE_VARIABLES[node], by_fd);
    }
}

void read_results(results_file* f, live_results (&out)[NODES], bool (&opened)[NODES])
{
    const bool got = read_at(f->fd, out, sizeof out, 0);
    const int error = errno;
    (void)munmap(f->map, sizeof out);
    f->map = nullptr;
    for (const int fd : f->node_fd) {
        (void)close(fd);
    }
    (void)close(f->fd);
    if (!f->unlinked) {
        (void)unlink(f->path);
    }
    if (!got) {
        usage_error("cannot read the results file %s: %s", f->path, error != 0 ? std::strerror(error) : "it is short");
    }
    for (unsigned node = 0; node < NODES; ++node) {
        const live_results& r = out[node];
        opened[node] = r.magic != 0;
        if (opened[node] && (r.magic != LIVE_MAGIC || r.version != LIVE_VERSION || r.size != sizeof r)) {
            usage_error("the results file %s is not of this launcher's layout (version %u, %u bytes; the bench "
                        "library is from another build)",
                        f->path, r.version, r.size);
        }
    }
}

capture_file finish_capture(const char* path, bool wav, const live_results* r)
{
    capture_file c{false, 0, false, 0};
    // Read and write: a WAV header may have to be finished.
    const int fd = open(path, (wav ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        c.error = errno;
        return c;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        c.error = errno;
        (void)close(fd);
        return c;
    }
    c.found = true;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!wav) {
        c.bytes = size;
        (void)close(fd);
        return c;
    }
    c.bytes = size > WAV_HEADER_BYTES ? size - WAV_HEADER_BYTES : 0;
    // Nothing to finish when the library never wrote to it (the device was never opened).
    if (r == nullptr || size == 0) {
        (void)close(fd);
        return c;
    }
    std::uint8_t want[WAV_HEADER_BYTES];
    wav_header(want, static_cast<std::uint32_t>(r->rate), c.bytes);
    std::uint8_t have[WAV_HEADER_BYTES] = {};
    // A header cut short counts as unfinished, and is written whole.
    if (size < WAV_HEADER_BYTES || !read_at(fd, have, sizeof have, 0) || std::memcmp(have, want, sizeof want) != 0) {
        const ssize_t put = pwrite(fd, want, sizeof want, 0);
        if (put == static_cast<ssize_t>(sizeof want)) {
            c.header_finished = true;
        } else {
            c.error = put < 0 ? errno : EIO;
        }
    }
    if (close(fd) != 0 && c.error == 0) {
        c.error = errno;
    }
    return c;
}

} // namespace spisim
