#include "results.hpp"

#include "libc.hpp"
#include "run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spisim {

// The live results name the node by the script's own numbers (and the play mode by the
// model's).
static_assert(static_cast<int>(node_kind::spidev) == LIVE_NODE_SPIDEV && static_cast<int>(node_kind::absent) == LIVE_NODE_ABSENT &&
              static_cast<int>(node_kind::not_spi) == LIVE_NODE_NOT_SPI && static_cast<int>(node_kind::real) == LIVE_NODE_REAL);

namespace {

struct results_state {
    live_results* live;   // where the results go: &own, or the mapping once claimed
    live_results* mapped; // the launcher's file, when there is one
    live_results own;
    std::uint64_t device_faults;
    std::size_t nrecords;
    std::size_t nreceived;
    std::uint64_t received_total;
};

results_state g_res;
spisim_record g_records[SPISIM_MAX_RECORDS];
std::uint8_t g_received[SPISIM_MAX_RECEIVED];

live_results* live()
{
    return g_res.live != nullptr ? g_res.live : &g_res.own;
}

// A child forked from the owner must not write into the owner's results.
void detach_in_child()
{
    if (g_res.live == g_res.mapped && g_res.mapped != nullptr) {
        g_res.own = *g_res.mapped;
        g_res.live = &g_res.own;
    }
    g_res.mapped = nullptr;
}

// Another process of the run that is still alive has the file.
bool owned_by_another(const live_results* r)
{
    return r->magic == LIVE_MAGIC && r->pid > 0 && r->pid != getpid() && (kill(r->pid, 0) == 0 || errno == EPERM);
}

void stamp(live_results* r)
{
    const config& cfg = run_config();
    r->magic = LIVE_MAGIC;
    r->version = LIVE_VERSION;
    r->size = sizeof(live_results);
    r->state = LIVE_RUNNING;
    r->pid = static_cast<std::int32_t>(getpid());
    r->node = static_cast<std::uint8_t>(cfg.node);
    r->play = cfg.settings.play;
    r->wire_time = cfg.settings.wire_time;
    r->capture_wav = run_settings().wav ? 1 : 0;
    r->rate = cfg.settings.rate;
}

} // namespace

void results_setup()
{
    g_res.live = &g_res.own;
    const char* path = run_settings().live_path;
    if (path[0] == '\0') {
        return;
    }
    const int fd = libc_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        fatal("cannot open SPISIM_LIVE %s: %s", path, strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || (st.st_size < static_cast<off_t>(sizeof(live_results)) && ftruncate(fd, sizeof(live_results)) < 0)) {
        fatal("cannot size SPISIM_LIVE %s: %s", path, strerror(errno));
    }
    void* at = mmap(nullptr, sizeof(live_results), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    (void)libc_close(fd);
    if (at == MAP_FAILED) {
        fatal("cannot map SPISIM_LIVE %s: %s", path, strerror(error));
    }
    g_res.mapped = static_cast<live_results*>(at);
    (void)pthread_atfork(nullptr, nullptr, detach_in_child);
}

void results_claim()
{
    stamp(&g_res.own);
    if (g_res.mapped == nullptr || g_res.live == g_res.mapped) {
        return;
    }
    const int error = errno;
    if (!owned_by_another(g_res.mapped)) {
        // What the process holds so far goes over with it, and it goes on there.
        *g_res.mapped = g_res.own;
        g_res.live = g_res.mapped;
    }
    errno = error;
}

void results_new_run()
{
    live_results* r = live();
    const live_results before = *r;
    std::memset(r, 0, sizeof *r);
    stamp(r);
    // The outputs go on across runs; the device and the counters start again.
    r->capture_bytes = before.capture_bytes;
    r->capture_error = before.capture_error;
    r->log_error = before.log_error;
    g_res.device_faults = 0;
    g_res.nrecords = 0;
    g_res.nreceived = 0;
    g_res.received_total = 0;
}

live_results* results_live()
{
    return live();
}

spisim_record* results_new_record(std::uint64_t seq, std::uint64_t now, std::uint32_t len, spisim_kind kind)
{
    if (g_res.nrecords == SPISIM_MAX_RECORDS) {
        return nullptr;
    }
    spisim_record* r = &g_records[g_res.nrecords++];
    std::memset(r, 0, sizeof *r);
    r->seq = seq;
    r->time_ns = since_origin(now);
    r->len = len;
    r->kind = kind;
    return r;
}

std::size_t results_record_count()
{
    return g_res.nrecords;
}

spisim_record* results_record(std::size_t i)
{
    return i < SPISIM_MAX_RECORDS ? &g_records[i] : nullptr;
}

std::uint64_t results_receive(const std::uint8_t* p, std::size_t n)
{
    const std::uint64_t offset = g_res.received_total;
    const std::size_t room = SPISIM_MAX_RECEIVED - g_res.nreceived;
    const std::size_t keep = n < room ? n : room;
    std::memcpy(g_received + g_res.nreceived, p, keep);
    g_res.nreceived += keep;
    g_res.received_total += n;
    return offset;
}

const std::uint8_t* results_received(std::size_t* n)
{
    *n = g_res.nreceived;
    return g_received;
}

void results_count_fault()
{
    ++g_res.device_faults;
    ++live()->client.faults_injected;
}

void results_publish(const cm_counters& c, std::uint32_t queued)
{
    live_results* r = live();
    // chunks_by_code goes code by code (results_publish_chunks): most exchanges change none.
#define COPY(name, what) r->client.name = c.name;
    CM_COUNTERS(COPY)
#undef COPY
    r->client.faults_injected += g_res.device_faults;
    r->queued_bytes = queued;
}

void results_publish_chunks(const cm_counters& c, std::uint8_t code)
{
    live()->client.chunks_by_code[code] = c.chunks_by_code[code];
}

void results_protocol_error(std::uint64_t seq, const char* reason)
{
    live_results* r = live();
    if (r->first_error_seq != 0) {
        return;
    }
    r->first_error_seq = seq;
    const std::size_t n = std::strlen(reason);
    const std::size_t keep = n < LIVE_REASON_BYTES - 1 ? n : LIVE_REASON_BYTES - 1;
    std::memcpy(r->first_error, reason, keep);
    r->first_error[keep] = '\0';
}

} // namespace spisim
