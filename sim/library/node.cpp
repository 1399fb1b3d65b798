#include "node.hpp"

#include "capture.hpp"
#include "driver.hpp"
#include "lifecycle.hpp"
#include "libc.hpp"
#include "log.hpp"
#include "results.hpp"
#include "run.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spisim {

namespace {

constexpr std::size_t MAX_DEVICE_FDS = 16;

struct node_state {
    int fds[MAX_DEVICE_FDS];
    std::size_t nfds;
    int lock_fd_plus_1; // 1 + the descriptor that holds the node's flock; 0: nobody holds it
};

node_state g_node;


void flags_text(int flags, char* out, std::size_t size)
{
    text t{out, size, 0};
    const int access = flags & O_ACCMODE;
    t.add("%s", access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : access == O_RDWR ? "O_RDWR" : "O_ACCMODE");
    const struct {
        int flag;
        const char* name;
    } known[] = {{O_CLOEXEC, "O_CLOEXEC"}, {O_NONBLOCK, "O_NONBLOCK"}, {O_CREAT, "O_CREAT"}, {O_EXCL, "O_EXCL"},
                 {O_TRUNC, "O_TRUNC"},     {O_NOCTTY, "O_NOCTTY"},     {O_SYNC, "O_SYNC"},   {O_DIRECTORY, "O_DIRECTORY"}};
    for (const auto& k : known) {
        if ((flags & k.flag) == k.flag && k.flag != 0) {
            t.add("|%s", k.name);
        }
    }
}

// Another, real node stands at the path: the kernel opens it and answers everything on it,
// so the descriptor is not the bench's.
int open_real_node(int flags, const char* shown, std::uint64_t now)
{
    live_results* r = results_live();
    const char* path = run_config().node_path;
    const int fd = libc_open(path, flags, 0);
    const int error = errno;
    if (fd < 0) {
        char scratch[16];
        ++r->open_failures;
        log_event(now, "open %s %s -> %s (node %s)", DEVICE_PATH, shown, error_name(error, scratch), path);
        return fail(error);
    }
    ++r->opens;
    log_event(now, "open %s %s -> %d (node %s, answered by the kernel)", DEVICE_PATH, shown, fd, path);
    return fd;
}

// Why an open of the emulated node fails, as the kernel or the script has it; 0 when it works.
int open_error(int flags, const char** why)
{
    const config& cfg = run_config();
    *why = "";
    if (cfg.node == node_kind::absent) {
        *why = " (device absent)";
        results_count_fault();
        return ENOENT;
    }
    if (cfg.open_error != 0) {
        *why = " (injected)";
        results_count_fault();
        return cfg.open_error;
    }
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        return EEXIST;
    }
    if ((flags & O_DIRECTORY) != 0) {
        return ENOTDIR;
    }
    if (g_node.nfds == MAX_DEVICE_FDS) {
        *why = " (the bench tracks 16 at most)";
        return EMFILE;
    }
    return 0;
}

// Forgets a device descriptor that is gone (closed, or replaced by dup2); the last one ends
// the stream. Logs the event with the close's result; keeps errno.
void forget_device_fd(int fd, int result, int error, const char* how)
{
    // The lock goes with the descriptor that took it.
    if (g_node.lock_fd_plus_1 == fd + 1) {
        g_node.lock_fd_plus_1 = 0;
    }
    for (std::size_t i = 0; i < g_node.nfds; ++i) {
        if (g_node.fds[i] == fd) {
            g_node.fds[i] = g_node.fds[--g_node.nfds];
            break;
        }
    }
    const std::uint64_t now = now_ns();
    ++results_live()->closes;
    std::uint32_t flushed = 0;
    const bool last = g_node.nfds == 0 && run_owned_here();
    if (last) {
        flushed = bench_end_stream(now);
    }
    char scratch[16];
    if (result == 0) {
        log_event(now, "close %d -> 0 flushed=%u%s", fd, flushed, how);
    } else {
        log_event(now, "close %d -> %s flushed=%u%s", fd, error_name(error, scratch), flushed, how);
    }
    if (last) {
        bench_write_results(now, "closed", LIVE_CLOSED);
    }
    errno = error;
}

// At process exit: the stream ends as at a close, and the results are written.
__attribute__((destructor)) void at_exit()
{
    if (!run_owned_here()) {
        return;
    }
    const std::uint64_t now = now_ns();
    const bool open = g_node.nfds > 0;
    if (open) {
        const std::uint32_t flushed = bench_end_stream(now);
        log_event(now, "exit flushed=%u", flushed);
    }
    bench_write_results(now, open ? "exit" : "closed", open ? LIVE_EXITED : LIVE_CLOSED);
}

} // namespace

bool is_node_path(const char* path)
{
    return path != nullptr && std::strcmp(path, DEVICE_PATH) == 0;
}

int node_open(int flags)
{
    bench_ready();
    const std::uint64_t now = now_ns();
    const bool first = !run_owned_here();
    run_claim(now);
    if (first && run_owned_here()) {
        results_claim();
    }
    char shown[128];
    flags_text(flags, shown, sizeof shown);
    if (run_config().node == node_kind::real) {
        return open_real_node(flags, shown, now);
    }
    const char* why = "";
    int error = open_error(flags, &why);
    int fd = -1;
    if (error == 0) {
        // A real descriptor, so that its number is the process's own and close frees it.
        fd = libc_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
        if (fd < 0) {
            fd = memfd_create("spidev1.0", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
        }
        error = fd < 0 ? errno : 0;
    }
    // Only now the capture, so the device gets the descriptor number it would get on the board.
    capture_open();
    live_results* r = results_live();
    if (error != 0) {
        char scratch[16];
        ++r->open_failures;
        log_event(now, "open %s %s -> %s%s", DEVICE_PATH, shown, error_name(error, scratch), why);
        return fail(error);
    }
    g_node.fds[g_node.nfds++] = fd;
    ++r->opens;
    log_event(now, "open %s %s -> %d", DEVICE_PATH, shown, fd);
    return fd;
}

bool is_node_fd(int fd)
{
    for (std::size_t i = 0; i < g_node.nfds; ++i) {
        if (g_node.fds[i] == fd) {
            return true;
        }
    }
    return false;
}

int node_close(int fd)
{
    int result = libc_close(fd);
    int error = errno;
    // The descriptor is gone either way, as with any close; the script can still make it fail.
    const int injected = run_config().close_error;
    if (result == 0 && injected != 0) {
        results_count_fault();
        result = -1;
        error = injected;
        forget_device_fd(fd, result, error, " (injected)");
    } else {
        forget_device_fd(fd, result, error, "");
    }
    return result;
}

void node_dup(int fd, int copy)
{
    const std::uint64_t now = now_ns();
    if (is_node_fd(copy)) {
        return;
    }
    if (g_node.nfds == MAX_DEVICE_FDS) {
        log_event(now, "dup %d -> %d (not followed: the bench tracks 16 at most)", fd, copy);
        return;
    }
    g_node.fds[g_node.nfds++] = copy;
    log_event(now, "dup %d -> %d", fd, copy);
}

void node_forget(int fd)
{
    if (is_node_fd(fd)) {
        forget_device_fd(fd, 0, errno, " (replaced by a dup)");
    }
}

int node_flock(int fd, int operation)
{
    const std::uint64_t now = now_ns();
    const int kind = operation & ~LOCK_NB;
    const char* shown = kind == LOCK_EX ? "LOCK_EX" : kind == LOCK_SH ? "LOCK_SH" : kind == LOCK_UN ? "LOCK_UN" : "?";
    const char* nb = (operation & LOCK_NB) != 0 ? "|LOCK_NB" : "";
    if (kind != LOCK_EX && kind != LOCK_SH && kind != LOCK_UN) {
        log_event(now, "flock %d %s%s -> EINVAL", fd, shown, nb);
        return fail(EINVAL);
    }
    if (kind == LOCK_UN) {
        if (g_node.lock_fd_plus_1 == fd + 1) {
            g_node.lock_fd_plus_1 = 0;
        }
        log_event(now, "flock %d %s%s -> 0", fd, shown, nb);
        return 0;
    }
    // One holder at a time, shared or not; a blocking request that would wait for another
    // descriptor of this same process would wait forever, so it fails as a non-blocking one.
    if (g_node.lock_fd_plus_1 != 0 && g_node.lock_fd_plus_1 != fd + 1) {
        log_event(now, "flock %d %s%s -> EWOULDBLOCK (held by %d)", fd, shown, nb, g_node.lock_fd_plus_1 - 1);
        return fail(EWOULDBLOCK);
    }
    g_node.lock_fd_plus_1 = fd + 1;
    log_event(now, "flock %d %s%s -> 0", fd, shown, nb);
    return 0;
}

unsigned node_open_count()
{
    return static_cast<unsigned>(g_node.nfds);
}

} // namespace spisim
