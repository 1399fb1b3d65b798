#include "capture.hpp"

#include "board.hpp"
#include "libc.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace spisim {

namespace {

struct capture_state {
    int fd = -1;
    bool tried;
};

// Each node's capture.
capture_state g_captures[NODES];

capture_state& here()
{
    return g_captures[current_node()];
}

void stop(int error)
{
    capture_state& cap = here();
    results_live()->capture_error = error != 0 ? error : EIO;
    (void)libc_close(cap.fd);
    cap.fd = -1;
}

} // namespace

void capture_open()
{
    const run_env& env = run_settings();
    capture_state& cap = here();
    const char* path = run_capture_path();
    if (path[0] == '\0' || cap.tried) {
        return;
    }
    cap.tried = true;
    const int error = errno;
    // Made once a run, by its first opener; the other processes write on into the same file.
    live_board& b = results_board();
    const bool make = b.capture_made == 0;
    cap.fd = libc_open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT | O_TRUNC : 0), 0644);
    if (cap.fd < 0) {
        results_live()->capture_error = errno;
        errno = error;
        return;
    }
    b.capture_made = 1;
    if (make && env.wav) {
        std::uint8_t header[WAV_HEADER_BYTES];
        wav_header(header, static_cast<std::uint32_t>(run_config().settings.rate), 0);
        if (!write_all(cap.fd, header, sizeof header)) {
            stop(errno);
        }
    }
    errno = error;
}

void capture_add(const std::uint8_t* p, std::size_t n)
{
    const int fd = here().fd;
    if (fd < 0 || n == 0) {
        return;
    }
    const int error = errno;
    const int failed = capture_put(fd, run_settings().wav ? WAV_HEADER_BYTES : 0, results_live(), p, n);
    if (failed != 0) {
        stop(failed);
    }
    errno = error;
}

void capture_finish()
{
    const int fd = here().fd;
    if (!run_settings().wav || fd < 0) {
        return;
    }
    const int error = errno;
    std::uint8_t header[WAV_HEADER_BYTES];
    wav_header(header, static_cast<std::uint32_t>(run_config().settings.rate), results_live()->capture_bytes);
    if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        stop(errno);
    }
    errno = error;
}

bool is_capture_fd(int fd)
{
    bool found = false;
    for (const capture_state& cap : g_captures) {
        found = found || (fd >= 0 && cap.fd == fd);
    }
    return found;
}

} // namespace spisim
