#include "stats.hpp"

#include "capture.hpp"
#include "libc.hpp"
#include "log.hpp"
#include "results.hpp"
#include "run.hpp"
#include "text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifndef SPISIM_VERSION
#define SPISIM_VERSION "0"
#endif

namespace spisim {

namespace {

char g_stats[32768];

const char* node_name(node_kind node)
{
    switch (node) {
    case node_kind::spidev:
        return "spidev";
    case node_kind::absent:
        return "absent";
    case node_kind::not_spi:
        return "not-spi";
    case node_kind::real:
        return "node";
    }
    return "?";
}

// The process's peak resident memory so far (VmHWM), in KiB; 0 when it cannot be read. Unlike
// getrusage, it counts this program alone, not what the process held before its exec.
std::uint64_t peak_resident_kib()
{
    char status[4096];
    const int fd = libc_open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    std::size_t have = 0;
    for (ssize_t got = 1; got > 0 && have + 1 < sizeof status; have += static_cast<std::size_t>(got)) {
        got = read(fd, status + have, sizeof status - 1 - have);
        if (got < 0) {
            got = 0;
        }
    }
    (void)libc_close(fd);
    status[have] = '\0';
    const char* at = std::strstr(status, "VmHWM:");
    if (at == nullptr) {
        return 0;
    }
    return std::strtoull(at + 6, nullptr, 10);
}

// What the process holds, for leak checks: its descriptors other than the bench's own, and
// its peak resident memory. Read from /proc with plain system calls: no heap, no stdio.
void add_process_state(text& s)
{
    const int dir = libc_open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        char list[512] = {};
        text l{list, sizeof list, 0};
        std::uint32_t count = 0;
        alignas(dirent64) char buf[4096];
        for (long n = 0; (n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
            for (long at = 0; at < n;) {
                dirent64 entry{};
                std::memcpy(&entry, buf + at, offsetof(dirent64, d_name));
                const char* name = buf + at + offsetof(dirent64, d_name);
                at += entry.d_reclen;
                if (name[0] < '0' || name[0] > '9') {
                    continue;
                }
                const int fd = static_cast<int>(std::strtol(name, nullptr, 10));
                if (fd == dir || fd == log_fd() || is_capture_fd(fd)) {
                    continue;
                }
                ++count;
                l.add(count == 1 ? "%d" : " %d", fd);
            }
        }
        (void)libc_close(dir);
        s.add("process_fds=%u\nprocess_fd_list=%s\n", count, list);
    }
    s.add("vm_hwm_kb=%llu\n", static_cast<unsigned long long>(peak_resident_kib()));
}

unsigned long long u(std::uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

void add_counts(text& s, const live_results& r)
{
    const cm_counters& c = r.client;
    s.add("opens=%llu\nopen_failures=%llu\ncloses=%llu\nsetup_requests=%llu\nsetup_failures=%llu\n", u(r.opens),
          u(r.open_failures), u(r.closes), u(r.setup_requests), u(r.setup_failures));
    s.add("spi_mode=%u\nbits_per_word=%u\nspeed_hz=%u\n", r.spi_mode, r.bits_per_word, r.speed_hz);
    s.add("transfers=%llu\n", u(r.transfers));
#define ADD(name, what) s.add(#name "=%llu\n", u(c.name));
    CM_COUNTERS(ADD)
#undef ADD
    s.add("chunks=%llu\n", u(cm_chunks(c.chunks_by_code)));
    for (std::size_t code = 0; code < 256; ++code) {
        s.add("chunks_code_%zu=%llu\n", code, u(c.chunks_by_code[code]));
    }
    s.add("refused=%llu\n", u(r.refused));
    if (r.first_error_seq != 0) {
        s.add("first_protocol_error=#%llu %s\n", u(r.first_error_seq), r.first_error);
    }
    s.add("queued_bytes=%u\n", r.queued_bytes);
}

void add_outputs(text& s, const live_results& r)
{
    const run_env& env = run_settings();
    char scratch[16];
    if (env.capture_path[0] != '\0') {
        s.add("capture=%s\ncapture_format=%s\ncapture_bytes=%llu\n", env.capture_path, env.wav ? "wav" : "raw",
              u(r.capture_bytes));
        if (r.capture_error != 0) {
            s.add("capture_error=%s\n", error_name(r.capture_error, scratch));
        }
    }
    if (env.log_path[0] != '\0') {
        s.add("log=%s\n", env.log_path);
        if (r.log_error != 0) {
            s.add("log_error=%s\n", error_name(r.log_error, scratch));
        }
    }
    s.add("wire_time=%d\nwire_bytes=%llu\nwire_ns=%llu\n", r.wire_time, u(r.wire_bytes), u(r.wire_ns));
    if (r.wire_time != 0) {
        s.add("wire_overslept_ns=%llu\n", u(r.overslept_ns));
    }
    if (r.peak_rss_kib > 0) {
        s.add("peak_rss_kib=%llu\n", u(r.peak_rss_kib));
    }
    if (r.data_seen != 0) {
        s.add("first_data_ns=%llu\nlast_data_ns=%llu\n", u(r.first_data_ns), u(r.last_data_ns));
    }
    if (env.vcd_path[0] != '\0') {
        s.add("vcd=%s\nvcd_transfers=%llu\n", env.vcd_path, u(r.vcd_transfers));
        if (r.vcd_error != 0) {
            s.add("vcd_error=%s\n", error_name(r.vcd_error, scratch));
        }
    }
    if (env.timeline_path[0] != '\0') {
        s.add("timeline=%s\n", env.timeline_path);
        if (r.timeline_error != 0) {
            s.add("timeline_error=%s\n", error_name(r.timeline_error, scratch));
        }
    }
}

} // namespace

void stats_write(const char* ended)
{
    live_results* r = results_live();
    r->peak_rss_kib = peak_resident_kib();
    const char* path = run_settings().stats_path;
    if (path[0] == '\0') {
        return;
    }
    const config& cfg = run_config();
    text s{g_stats, sizeof g_stats, 0};
    s.add("version=%s\npid=%d\nended=%s\n", SPISIM_VERSION, static_cast<int>(getpid()), ended);
    s.add("device=%s\nplay=%s\nrate=%llu\n", node_name(cfg.node), cm_play_name(cfg.settings.play), u(cfg.settings.rate));
    add_counts(s, *r);
    add_process_state(s);
    add_outputs(s, *r);
    // Never through a link planted at the name; a file that is not written whole (a full
    // disk, a failed close) shows in the live results, and so in the launcher's exit status.
    const int saved = errno;
    const int fd = libc_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        r->stats_error = errno;
    } else {
        const bool written = write_all(fd, s.buf, s.len);
        const int error = errno;
        if (libc_close(fd) != 0 && written) {
            r->stats_error = errno;
        } else if (!written) {
            r->stats_error = error != 0 ? error : EIO;
        } else {
            r->stats_error = 0;
        }
    }
    errno = saved;
}

} // namespace spisim
