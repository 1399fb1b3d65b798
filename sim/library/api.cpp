// The in-process interface (spisim.h): what a test that links the library drives it with.
#include "client.hpp"
#include "driver.hpp"
#include "lifecycle.hpp"
#include "log.hpp"
#include "node.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "setup.hpp"
#include "spisim.h"
#include "views.hpp"

#include <cstring>

using namespace spisim;

extern "C" {

int spisim_begin(const char* script, char* err, std::size_t err_size)
{
    bench_ready();
    // Parsed into a scratch copy first, so a bad script leaves the current run alone.
    static config next;
    config_defaults(&next);
    if (err != nullptr && err_size > 0) {
        err[0] = '\0';
    }
    if (script != nullptr && parse_script(script, std::strlen(script), &next, err, err_size) < 0) {
        return -1;
    }
    bench_new_run(next, now_ns());
    return 0;
}

void spisim_get_counters(spisim_counters* out)
{
    spisim_node_counters(0, out);
}

void spisim_node_counters(unsigned node, spisim_counters* out)
{
    bench_ready();
    const node_scope scope(node);
    const board_hold hold;
    client_advance(now_ns());
    const live_results& r = *results_live();
    const cm_counters& c = r.client;
    *out = spisim_counters{};
    out->transfers = r.transfers;
    out->refused = r.refused;
#define COPY(name, what) out->name = c.name;
    CM_COUNTERS(COPY)
#undef COPY
    std::memcpy(out->chunks_by_code, c.chunks_by_code, sizeof out->chunks_by_code);
}

std::size_t spisim_records(const spisim_record** out)
{
    return spisim_node_records(0, out);
}

std::size_t spisim_node_records(unsigned node, const spisim_record** out)
{
    bench_ready();
    const node_scope scope(node);
    // The count is read on the board, as the worker of a threaded caller adds records under it:
    // the records up to it stay as they are.
    const board_hold hold;
    *out = results_record(0);
    return results_record_count();
}

std::size_t spisim_received(const std::uint8_t** out)
{
    return spisim_node_received(0, out);
}

std::size_t spisim_node_received(unsigned node, const std::uint8_t** out)
{
    bench_ready();
    const node_scope scope(node);
    const board_hold hold;
    std::size_t n = 0;
    *out = results_received(&n);
    return n;
}

void spisim_get_device(spisim_device* out)
{
    spisim_node_device(0, out);
}

void spisim_node_device(unsigned node, spisim_device* out)
{
    bench_ready();
    const node_scope scope(node);
    const board_hold hold;
    // Playback goes on by the client's clock between transfers.
    client_advance(now_ns());
    std::memset(out, 0, sizeof *out);
    const node_settings d = setup_current();
    out->mode = d.mode;
    out->bits_per_word = d.bits_per_word;
    out->speed_hz = d.speed_hz;
    out->open_fds = node_open_count();
    out->queued_bytes = client_queued();
}

} // extern "C"
