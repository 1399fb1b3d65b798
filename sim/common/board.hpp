// The board that the library, in every process of a run, and the launcher share: its lock (a
// process-shared robust mutex in the run's shared results, which a holder that dies leaves to
// the next taker, who marks it consistent and goes on: the state it guards is plain counters
// and a client model whose every step leaves it usable), the processes that opened its node,
// and the capture that whoever plays the client writes.
#pragma once

#include "live_results.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace spisim {

// Sets up the lock in memory every process of the run maps. 0, or the error number.
inline int board_lock_init(pthread_mutex_t* m)
{
    pthread_mutexattr_t a;
    int error = pthread_mutexattr_init(&a);
    if (error != 0) {
        return error;
    }
    error = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (error == 0) {
        error = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    }
    if (error == 0) {
        error = pthread_mutex_init(m, &a);
    }
    (void)pthread_mutexattr_destroy(&a);
    return error;
}

// Takes the lock; true when its last holder died holding it. Keeps errno.
inline bool board_lock_take(pthread_mutex_t* m)
{
    const int saved = errno;
    const int error = pthread_mutex_lock(m);
    bool recovered = false;
    if (error == EOWNERDEAD) {
        // The holder died mid-step: the next one goes on from what it left.
        (void)pthread_mutex_consistent(m);
        recovered = true;
    }
    errno = saved;
    return recovered;
}

inline void board_lock_give(pthread_mutex_t* m)
{
    const int saved = errno;
    (void)pthread_mutex_unlock(m);
    errno = saved;
}

// The process is gone: no such process, or one that has died and awaits its parent's wait.
inline bool process_gone(std::int32_t pid)
{
    if (kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    // The system calls themselves: in the library, open and close are the bench's own.
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return false;
    }
    char stat[128];
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    (void)syscall(SYS_close, fd);
    if (got <= 0) {
        return false;
    }
    stat[got] = '\0';
    // "PID (NAME) STATE ...": the state follows the name's last parenthesis.
    const char* end = std::strrchr(stat, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}

// Descriptors of openers that died with the node open closed with them, as the kernel closes
// them: taken off the board's count. Under the lock; keeps errno.
inline void board_forget_dead(live_board* b)
{
    const int saved = errno;
    for (std::uint32_t i = 0; i < b->openers && i < LIVE_MAX_OPENERS; ++i) {
        live_opener& o = b->opener[i];
        if (o.open_now > 0 && process_gone(o.pid)) {
            b->open_fds -= o.open_now < b->open_fds ? o.open_now : b->open_fds;
            o.gone_open += o.open_now;
            o.open_now = 0;
        }
    }
    errno = saved;
}

// The client's counters into the results, after every change in them, with the device's own
// faults counted among the injected ones; queued: bytes waiting in its queue. The chunks by
// length code go apart, one code at a time, when a data phase changes one. Under the lock.
inline void board_publish(live_results* r, const cm_counters& c, std::uint32_t queued)
{
#define BOARD_COPY(name, what) r->client.name = c.name;
    CM_COUNTERS(BOARD_COPY)
#undef BOARD_COPY
    r->client.faults_injected += r->board.device_faults;
    r->queued_bytes = queued;
}

// Played bytes onto the capture, after the sound already on it (header: the bytes before the
// sound), whichever process plays them; counted in the results. 0, or the errno of the write.
// The count moves only after the bytes are written: a writer that dies in between leaves them to
// be written again in the same place (cm_peek). Under the lock.
inline int capture_put(int fd, std::uint64_t header, live_results* r, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(header + r->capture_bytes));
        if (put < 0 && errno == ESPIPE) {
            // A pipe or a FIFO has no offsets: the writes under the lock keep it in order.
            put = write(fd, p, n);
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put == 0 ? EIO : errno;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        r->capture_bytes += static_cast<std::uint64_t>(put);
    }
    return 0;
}

} // namespace spisim
