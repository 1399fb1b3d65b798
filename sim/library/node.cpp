#include "node.hpp"

#include "board.hpp"
#include "capture.hpp"
#include "driver.hpp"
#include "lifecycle.hpp"
#include "libc.hpp"
#include "log.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace spisim {

namespace {

constexpr std::size_t MAX_DEVICE_FDS = 16;

struct node_state {
    int fds[MAX_DEVICE_FDS]; // this process's descriptors of the node
    std::size_t nfds;
    int inode_fd;            // a process of its own: the file that stands for the node; -1 none yet
};

// Each node's descriptors in this process.
node_state g_nodes[NODES] = {{{}, 0, -1}, {{}, 0, -1}};
// The fork handler is set up once, for every node.
bool g_watching_forks;

node_state& here()
{
    return g_nodes[current_node()];
}

// The node whose descriptor fd is in this process, or -1.
int node_of_fd(int fd)
{
    for (unsigned node = 0; node < NODES; ++node) {
        const node_state& n = g_nodes[node];
        for (std::size_t i = 0; i < n.nfds; ++i) {
            if (n.fds[i] == fd) {
                return static_cast<int>(node);
            }
        }
    }
    return -1;
}

// The node's file's name, for /proc's listings: its path's name under /dev.
const char* file_name()
{
    return NODE_PATHS[current_node()] + std::strlen("/dev/");
}

// What a descriptor of the node is open on: one file for the whole run, so that every opening
// is an open file description of the same file and flock works between them as the kernel's
// does between openings of one node (each its own, shared by dup and fork, gone with the last
// close or the holder's death); each node has its own, so that each has its own lock. The
// launcher makes the files for the run (SPISIM_NODE_FILE, SPISIM_SECOND_NODE_FILE); a process of
// its own makes them for itself.
void node_file_path(char* out, std::size_t size)
{
    const char* named = run_node_file();
    if (named[0] != '\0') {
        (void)std::snprintf(out, size, "%s", named);
        return;
    }
    node_state& n = here();
    if (n.inode_fd < 0) {
        n.inode_fd = memfd_create(file_name(), MFD_CLOEXEC);
    }
    (void)std::snprintf(out, size, "/proc/self/fd/%d", n.inode_fd);
}

int open_node_file(int flags)
{
    char path[PATH_BYTES];
    node_file_path(path, sizeof path);
    const int cloexec = flags & O_CLOEXEC;
    int fd = libc_open(path, O_RDWR | cloexec, 0);
    if (fd < 0) {
        // Without /proc: a file of its own for each opening, whose locks never meet.
        fd = memfd_create(file_name(), cloexec != 0 ? MFD_CLOEXEC : 0U);
    }
    return fd;
}

// This process in the board's list of openers, made on its first opening; null once the
// list is full.
live_opener* opener_here(bool make)
{
    live_board& b = results_board();
    const std::int32_t pid = static_cast<std::int32_t>(getpid());
    for (std::uint32_t i = 0; i < b.openers; ++i) {
        if (b.opener[i].pid == pid) {
            return &b.opener[i];
        }
    }
    if (!make) {
        return nullptr;
    }
    if (b.openers == LIVE_MAX_OPENERS) {
        ++b.openers_lost;
        return nullptr;
    }
    live_opener* o = &b.opener[b.openers++];
    std::memset(o, 0, sizeof *o);
    o->pid = pid;
    (void)std::snprintf(o->name, sizeof o->name, "%s", program_invocation_short_name);
    return o;
}

// Descriptors of the node leave this process (closed, or still open at its exit).
void descriptors_gone(std::uint32_t n)
{
    live_board& b = results_board();
    b.open_fds -= n < b.open_fds ? n : b.open_fds;
    if (live_opener* o = opener_here(false)) {
        o->open_now -= n < o->open_now ? n : o->open_now;
    }
}

// A child forked with descriptors of a node holds them too, as the kernel counts them.
void inherit_in_child()
{
    for (unsigned node = 0; node < NODES; ++node) {
        const node_scope scope(node);
        if (here().nfds == 0 || !results_shared()) {
            continue;
        }
        const board_hold hold;
        results_board().open_fds += static_cast<std::uint32_t>(here().nfds);
    }
}

// The launcher made the run: it plays the client on by its clock and ends the stream after
// the command. Without it, the node's last close ends the stream.
bool launcher_plays()
{
    return run_node_file()[0] != '\0';
}

// The process that writes the run's views and statistics: the one that owns a run of its own,
// or, on the launcher's board, the run's first opener.
bool writes_results()
{
    return results_shared() ? results_live()->pid == static_cast<std::int32_t>(getpid()) : run_owned_here();
}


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
        log_event(now, "open %s %s -> %s (node %s)", NODE_PATHS[current_node()], shown, error_name(error, scratch), path);
        return fail(error);
    }
    ++r->opens;
    log_event(now, "open %s %s -> %d (node %s, answered by the kernel)", NODE_PATHS[current_node()], shown, fd, path);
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
    if (here().nfds == MAX_DEVICE_FDS) {
        *why = " (the bench tracks 16 at most)";
        return EMFILE;
    }
    return 0;
}

// Forgets a device descriptor that is gone (closed, or replaced by dup2). In a process of its
// own the last one ends the stream; on the launcher's board the client plays on, as a board's
// client does when the node closes, and the run's end is the launcher's. Logs the event with
// the close's result; keeps errno.
void forget_device_fd(int fd, int result, int error, const char* how)
{
    const board_hold hold;
    descriptors_gone(1);
    node_state& n = here();
    for (std::size_t i = 0; i < n.nfds; ++i) {
        if (n.fds[i] == fd) {
            n.fds[i] = n.fds[--n.nfds];
            break;
        }
    }
    const std::uint64_t now = now_ns();
    live_results* r = results_live();
    ++r->closes;
    std::uint32_t flushed = 0;
    const bool shared = results_shared();
    const bool last = n.nfds == 0 && (shared ? r->board.open_fds == 0 : run_owned_here());
    if (last && launcher_plays()) {
        // Nobody has the node open: chip select goes up, the queue plays on.
        bench_node_idle(now);
    } else if (last) {
        flushed = bench_end_stream(now);
    }
    if (last) {
        r->state = LIVE_CLOSED;
    }
    char scratch[16];
    if (result == 0) {
        log_event(now, "close %d -> 0 flushed=%u%s", fd, flushed, how);
    } else {
        log_event(now, "close %d -> %s flushed=%u%s", fd, error_name(error, scratch), flushed, how);
    }
    if (n.nfds == 0 && writes_results()) {
        bench_write_results(now, "closed", shared ? static_cast<live_state>(r->state) : LIVE_CLOSED);
    }
    errno = error;
}

// At process exit, for the current node: the stream ends as at a close, and the results are
// written.
void node_at_exit()
{
    // A child forked with descriptors of the node, on the launcher's board, gives them back.
    const node_state& n = here();
    if (!run_owned_here() && !(results_shared() && n.nfds > 0)) {
        return;
    }
    const board_hold hold;
    const std::uint64_t now = now_ns();
    const bool open = n.nfds > 0;
    if (results_shared()) {
        // The descriptors close with the process; the client plays on for the others.
        live_results* r = results_live();
        descriptors_gone(static_cast<std::uint32_t>(n.nfds));
        if (open) {
            const bool last = r->board.open_fds == 0;
            r->state = last ? LIVE_EXITED : r->state;
            const std::uint32_t flushed = last && !launcher_plays() ? bench_end_stream(now) : 0;
            log_event(now, "exit flushed=%u", flushed);
        }
        if (writes_results()) {
            bench_write_results(now, open ? "exit" : "closed", static_cast<live_state>(r->state));
        }
        return;
    }
    if (open) {
        const std::uint32_t flushed = bench_end_stream(now);
        log_event(now, "exit flushed=%u", flushed);
    }
    bench_write_results(now, open ? "exit" : "closed", open ? LIVE_EXITED : LIVE_CLOSED);
}

__attribute__((destructor)) void at_exit()
{
    for (unsigned node = 0; node < NODES; ++node) {
        const node_scope scope(node);
        node_at_exit();
    }
}

} // namespace

int node_of_path(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    if (std::strcmp(path, NODE_PATHS[0]) == 0) {
        return 0;
    }
    if (std::strcmp(path, NODE_PATHS[1]) != 0) {
        return -1;
    }
    // Only a run that asks for it has the second node; otherwise the path is the system's.
    bench_ready();
    return run_has_second_node() ? 1 : -1;
}

bool is_node_path(const char* path)
{
    return node_of_path(path) >= 0;
}

int node_open(const char* path, int flags)
{
    bench_ready();
    const node_scope scope(static_cast<unsigned>(node_of_path(path)));
    const board_hold hold;
    const std::uint64_t now = now_ns();
    run_claim(now);
    results_claim(now);
    if (results_shared()) {
        // One clock for the run: every process's times count from the first opening.
        run_set_origin(results_board().origin_ns);
        board_forget_dead(&results_board());
        // Once, though the first openings of the two nodes may come at once, each under its
        // own node's lock.
        if (!__atomic_exchange_n(&g_watching_forks, true, __ATOMIC_ACQ_REL)) {
            (void)pthread_atfork(nullptr, nullptr, inherit_in_child);
        }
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
        fd = open_node_file(flags);
        error = fd < 0 ? errno : 0;
    }
    // Only now the capture, so the device gets the descriptor number it would get on the board.
    capture_open();
    live_results* r = results_live();
    if (error != 0) {
        char scratch[16];
        ++r->open_failures;
        log_event(now, "open %s %s -> %s%s", NODE_PATHS[current_node()], shown, error_name(error, scratch), why);
        return fail(error);
    }
    node_state& n = here();
    n.fds[n.nfds++] = fd;
    ++r->opens;
    ++r->board.open_fds;
    r->state = LIVE_RUNNING;
    if (live_opener* o = opener_here(true)) {
        ++o->openings;
        ++o->open_now;
    }
    log_event(now, "open %s %s -> %d", NODE_PATHS[current_node()], shown, fd);
    return fd;
}

bool is_node_fd(int fd)
{
    return node_of_fd(fd) >= 0;
}

unsigned node_of(int fd)
{
    const int node = node_of_fd(fd);
    return node >= 0 ? static_cast<unsigned>(node) : 0;
}

int node_close(int fd)
{
    const node_scope scope(node_of(fd));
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
    const node_scope scope(node_of(fd));
    const board_hold hold;
    const std::uint64_t now = now_ns();
    if (is_node_fd(copy)) {
        return;
    }
    node_state& n = here();
    if (n.nfds == MAX_DEVICE_FDS) {
        log_event(now, "dup %d -> %d (not followed: the bench tracks 16 at most)", fd, copy);
        return;
    }
    n.fds[n.nfds++] = copy;
    ++results_board().open_fds;
    if (live_opener* o = opener_here(false)) {
        ++o->open_now;
    }
    log_event(now, "dup %d -> %d", fd, copy);
}

void node_forget(int fd)
{
    if (is_node_fd(fd)) {
        const node_scope scope(node_of(fd));
        forget_device_fd(fd, 0, errno, " (replaced by a dup)");
    }
}

int node_flock(int fd, int operation)
{
    const int kind = operation & ~LOCK_NB;
    const char* shown = kind == LOCK_EX ? "LOCK_EX" : kind == LOCK_SH ? "LOCK_SH" : kind == LOCK_UN ? "LOCK_UN" : "?";
    const char* nb = (operation & LOCK_NB) != 0 ? "|LOCK_NB" : "";
    const node_scope scope(node_of(fd));
    // The kernel's own lock on the node's file, outside the board's lock: a blocking request
    // waits for the holder, in this process or another, as on the board.
    const int result = static_cast<int>(syscall(SYS_flock, fd, operation));
    const int error = errno;
    const board_hold hold;
    const std::uint64_t now = now_ns();
    if (result == 0) {
        log_event(now, "flock %d %s%s -> 0", fd, shown, nb);
        return 0;
    }
    if (error == EWOULDBLOCK) {
        if (live_opener* o = opener_here(false)) {
            ++o->lock_refusals;
        }
    }
    char scratch[16];
    log_event(now, "flock %d %s%s -> %s", fd, shown, nb, error_name(error, scratch));
    return fail(error);
}

unsigned node_open_count()
{
    return static_cast<unsigned>(here().nfds);
}

} // namespace spisim
