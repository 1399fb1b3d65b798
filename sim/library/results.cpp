#include "results.hpp"

#include "board.hpp"
#include "libc.hpp"
#include "node_scope.hpp"
#include "run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace spisim {

// The live results name the node by the script's own numbers (and the play mode by the
// model's).
static_assert(static_cast<int>(node_kind::spidev) == LIVE_NODE_SPIDEV && static_cast<int>(node_kind::absent) == LIVE_NODE_ABSENT &&
              static_cast<int>(node_kind::not_spi) == LIVE_NODE_NOT_SPI && static_cast<int>(node_kind::real) == LIVE_NODE_REAL);

namespace {

struct results_state {
    live_results* live;   // where the results go: &own, or the launcher's shared mapping
    live_results own;
    std::size_t nrecords;
    std::size_t nreceived;
    std::uint64_t received_total;
};

// Each node's results, records and received bytes.
results_state g_results[NODES];
// Depth of board_hold in this thread, for each node's board: its lock is taken at the first,
// given back at the last.
thread_local unsigned t_held[NODES];
spisim_record g_records[NODES][SPISIM_MAX_RECORDS];
std::uint8_t g_received[NODES][SPISIM_MAX_RECEIVED];

results_state& here()
{
    return g_results[current_node()];
}

live_results* live()
{
    results_state& res = here();
    return res.live != nullptr ? res.live : &res.own;
}

// The board's lock in a mapping no launcher set up (SPISIM_LIVE named by hand): the first
// process to come sets it up, the others wait the moment that takes.
void share_lock(live_board* b)
{
    std::uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&b->shared, &expected, 2U, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        const int error = board_lock_init(&b->lock);
        if (error != 0) {
            fatal("cannot set up the board's lock: %s", strerror(error));
        }
        __atomic_store_n(&b->shared, 1U, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&b->shared, __ATOMIC_ACQUIRE) != 1U) {
        (void)sched_yield();
    }
}

// A child forked from a process with boards of its own has a copy of them, locks included, as
// they were at the fork: held, where another thread was in a step then. That thread is not in
// the child, so each lock is set up again, and each copy goes on from where the step left it, as
// after a holder that died.
bool g_watching_forks; // own_boards_in_child runs in every forked child
void own_boards_in_child()
{
    for (results_state& res : g_results) {
        if (res.live == &res.own) {
            (void)board_lock_init(&res.own.board.lock);
        }
    }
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
    const char* path = run_settings().live_path;
    if (path[0] == '\0') {
        // A process of its own (a test that links the library): the boards are this process's.
        for (results_state& res : g_results) {
            res.live = &res.own;
            const int error = board_lock_init(&res.own.board.lock);
            if (error != 0) {
                fatal("cannot set up the board's lock: %s", strerror(error));
            }
        }
        if (!g_watching_forks) {
            g_watching_forks = true;
            (void)pthread_atfork(nullptr, nullptr, own_boards_in_child);
        }
        return;
    }
    const int fd = libc_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        fatal("cannot open SPISIM_LIVE %s: %s", path, strerror(errno));
    }
    // The nodes' results one after the other, the first node's at the start.
    constexpr std::size_t size = NODES * sizeof(live_results);
    struct stat st {};
    if (fstat(fd, &st) < 0 || (st.st_size < static_cast<off_t>(size) && ftruncate(fd, size) < 0)) {
        fatal("cannot size SPISIM_LIVE %s: %s", path, strerror(errno));
    }
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    (void)libc_close(fd);
    if (at == MAP_FAILED) {
        fatal("cannot map SPISIM_LIVE %s: %s", path, strerror(error));
    }
    // Every process of the run meets each node's board there, whoever opened it first.
    for (unsigned node = 0; node < NODES; ++node) {
        g_results[node].live = static_cast<live_results*>(at) + node;
        share_lock(&g_results[node].live->board);
    }
}

bool results_shared()
{
    const results_state& res = here();
    return res.live != &res.own && res.live != nullptr;
}

void results_claim(std::uint64_t now)
{
    live_results* r = live();
    if (r->magic == 0) {
        stamp(r);
        r->board.origin_ns = now;
    }
}

void results_new_run(std::uint64_t now)
{
    live_results* r = live();
    const std::uint64_t capture_bytes = r->capture_bytes;
    const std::int32_t capture_error = r->capture_error;
    const std::int32_t log_error = r->log_error;
    // Everything before the board starts again; of the board, the lock, the descriptors and
    // the capture's file stay.
    std::memset(r, 0, offsetof(live_results, board));
    stamp(r);
    live_board& b = r->board;
    b.origin_ns = now;
    b.openers = 0;
    b.openers_lost = 0;
    std::memset(b.opener, 0, sizeof b.opener);
    b.end = LIVE_END_NONE;
    b.end_queued = 0;
    b.first_underrun_ns = 0;
    b.first_underrun_gap_ns = 0;
    // The outputs go on across runs; the device and the counters start again.
    r->capture_bytes = capture_bytes;
    r->capture_error = capture_error;
    r->log_error = log_error;
    b.device_faults = 0;
    results_state& res = here();
    res.nrecords = 0;
    res.nreceived = 0;
    res.received_total = 0;
}

live_results* results_live()
{
    return live();
}

live_board& results_board()
{
    return live()->board;
}

board_hold::board_hold() : node_(current_node())
{
    if (t_held[node_]++ == 0) {
        (void)board_lock_take(&live()->board.lock);
    }
}

board_hold::~board_hold()
{
    const node_scope scope(node_);
    if (--t_held[node_] == 0) {
        board_lock_give(&live()->board.lock);
    }
}

spisim_record* results_new_record(std::uint64_t seq, std::uint64_t now, std::uint32_t len, spisim_kind kind)
{
    results_state& res = here();
    if (res.nrecords == SPISIM_MAX_RECORDS) {
        return nullptr;
    }
    spisim_record* r = &g_records[current_node()][res.nrecords++];
    std::memset(r, 0, sizeof *r);
    r->seq = seq;
    r->time_ns = since_origin(now);
    r->len = len;
    r->kind = kind;
    return r;
}

std::size_t results_record_count()
{
    return here().nrecords;
}

spisim_record* results_record(std::size_t i)
{
    return i < SPISIM_MAX_RECORDS ? &g_records[current_node()][i] : nullptr;
}

std::uint64_t results_receive(const std::uint8_t* p, std::size_t n)
{
    results_state& res = here();
    const std::uint64_t offset = res.received_total;
    const std::size_t room = SPISIM_MAX_RECEIVED - res.nreceived;
    const std::size_t keep = n < room ? n : room;
    std::memcpy(g_received[current_node()] + res.nreceived, p, keep);
    res.nreceived += keep;
    res.received_total += n;
    return offset;
}

const std::uint8_t* results_received(std::size_t* n)
{
    *n = here().nreceived;
    return g_received[current_node()];
}

void results_count_fault()
{
    ++live()->board.device_faults;
    ++live()->client.faults_injected;
}

void results_publish(const cm_counters& c, std::uint32_t queued)
{
    board_publish(live(), c, queued);
}

void results_publish_chunks(const cm_counters& c, std::uint8_t code)
{
    live()->client.chunks_by_code[code] = c.chunks_by_code[code];
}

void results_underrun(std::uint64_t dry_at, std::uint64_t now)
{
    live_board& b = live()->board;
    if (b.first_underrun_ns == 0 && b.first_underrun_gap_ns == 0) {
        b.first_underrun_ns = dry_at > b.origin_ns ? dry_at - b.origin_ns : 0;
        b.first_underrun_gap_ns = now > dry_at ? now - dry_at : 1;
    }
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
