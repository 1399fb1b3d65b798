#include "log.hpp"

#include "libc.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"

#include <fcntl.h>

#include <cerrno>

namespace spisim {

namespace {

struct log_state {
    int fd = -1;
    int error;
};

log_state g_log;
// One event; a --log-data event can hold a whole transfer in hex.
char g_line[LOG_DATA_BYTES * 3 + (LOG_DATA_BYTES / DATA_LINE_BYTES) * 64 + 1024];

// The time of an event: seconds since the origin, to the microsecond, 13 columns wide.
void add_time(text& line, std::uint64_t t)
{
    const std::uint64_t us = since_origin(t) / 1000;
    line.add("%6llu.%06llu ", static_cast<unsigned long long>(us / 1000000), static_cast<unsigned long long>(us % 1000000));
}

void stop(int error)
{
    g_log.error = error != 0 ? error : EIO;
    results_live()->log_error = g_log.error;
}

} // namespace

bool log_on()
{
    // The log tells the first node's story; the second node's is in the summary.
    return on_first_node() && run_settings().log_path[0] != '\0' && g_log.error == 0;
}

bool log_data_on()
{
    return run_settings().log_data;
}

int log_fd()
{
    return g_log.fd;
}


text log_start(std::uint64_t t)
{
    text line{g_line, sizeof g_line, 0};
    add_time(line, t);
    return line;
}

void log_finish(text& line)
{
    if (line.len + 1 >= line.cap) {
        line.len = line.cap - 2;
    }
    line.buf[line.len++] = '\n';
    if (g_log.fd < 0) {
        g_log.fd = libc_open(run_settings().log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (g_log.fd < 0) {
            stop(errno);
            return;
        }
    }
    // Errno is the caller's: the log must not change what the host sees.
    const int error = errno;
    if (!write_all(g_log.fd, line.buf, line.len)) {
        stop(errno);
    }
    errno = error;
}

void log_event(std::uint64_t t, const char* format, ...)
{
    if (!log_on()) {
        return;
    }
    text line = log_start(t);
    va_list args;
    va_start(args, format);
    line.addv(format, args);
    va_end(args);
    log_finish(line);
}

void log_data_lines(text& line, std::uint64_t seq, std::uint64_t t, const std::uint8_t* tx, std::size_t len)
{
    if (!log_data_on()) {
        return;
    }
    char stamp[32];
    text head{stamp, sizeof stamp, 0};
    add_time(head, t);
    for (std::size_t at = 0; at < len; at += DATA_LINE_BYTES) {
        line.add("\n%.*s#%llu bytes +%zu ", static_cast<int>(head.len), head.buf, static_cast<unsigned long long>(seq), at);
        line.hex(tx + at, len - at < DATA_LINE_BYTES ? len - at : DATA_LINE_BYTES);
    }
}

void log_preview(text& line, const std::uint8_t* p, std::size_t n)
{
    line.hex(p, n < DATA_PREVIEW ? n : DATA_PREVIEW);
    if (n > DATA_PREVIEW) {
        line.add(" ...");
    }
}

} // namespace spisim
