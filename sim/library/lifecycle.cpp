#include "lifecycle.hpp"

#include "client.hpp"
#include "log.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "views.hpp"

namespace spisim {

namespace {

// What every run starts afresh with.
void fresh_device_and_client()
{
    setup_new_run();
    client_new_run();
}

} // namespace

void bench_ready()
{
    if (!run_configure()) {
        return;
    }
    results_setup();
    for (unsigned node = 0; node < NODES; ++node) {
        // Each board is set up once for the run: a process that comes later finds it as the
        // ones before left it.
        const node_scope scope(node);
        const board_hold hold;
        live_board& b = results_board();
        if (b.ready == 0) {
            fresh_device_and_client();
            b.ready = 1;
        }
    }
    views_setup();
}

void bench_new_run(const config& cfg, std::uint64_t now)
{
    run_reconfigure(cfg);
    for (unsigned node = 0; node < NODES; ++node) {
        const node_scope scope(node);
        const board_hold hold;
        results_new_run(now);
        fresh_device_and_client();
        if (on_first_node()) {
            views_new_run();
        }
        run_set_origin(now);
        log_event(now, "begin");
    }
}

std::uint32_t bench_end_stream(std::uint64_t now)
{
    client_release(now);
    return client_play_out(now);
}

void bench_node_idle(std::uint64_t now)
{
    client_release(now);
}

void bench_write_results(std::uint64_t now, const char* ended, live_state state)
{
    // The views and the statistics file are the first node's; every node's state is its own.
    if (on_first_node()) {
        views_write(now);
    }
    results_live()->state = state;
    if (on_first_node()) {
        stats_write(ended);
    }
}

} // namespace spisim
