// The adapter between the driver and the client model: chip select and bytes in, the model's
// results and played bytes out to the dispatcher (events.cpp).
#include "client.hpp"

#include "client_model.h"
#include "events.hpp"
#include "results.hpp"
#include "run.hpp"

namespace spisim {

namespace {

client_model g_model;

// Played bytes go on as soon as they leave the queue; the counters after them.
void take_played()
{
    const std::uint8_t* run = nullptr;
    for (std::uint32_t n = 0; (n = cm_take(&g_model, &run)) > 0;) {
        events_played(run, n);
    }
    results_publish(g_model.counters, g_model.fill);
}

} // namespace

void client_new_run()
{
    const config& cfg = run_config();
    cm_init(&g_model, cfg.settings.play, cfg.settings.rate, &cfg.settings.faults);
    events_new_run();
    results_publish(g_model.counters, 0);
}

void client_advance(std::uint64_t now)
{
    const cm_progress p = cm_advance(&g_model, now);
    if (p.played == 0) {
        return;
    }
    if (p.underrun != 0) {
        events_underrun(p.dry_at_ns, g_model.counters.played_bytes);
    }
    take_played();
}

void client_clock(std::uint64_t at, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len)
{
    if (g_model.selected == 0) {
        cm_cs_assert(&g_model, at);
    }
    cm_clock(&g_model, tx, rx, len, at);
    // A sink plays as it receives.
    if (g_model.play == CM_PLAY_SINK) {
        take_played();
    }
}

void client_release(std::uint64_t now)
{
    if (g_model.selected == 0) {
        return;
    }
    const cm_result& r = *cm_cs_release(&g_model, now);
    events_exchange_end(r, g_model, now);
    take_played();
}

std::uint32_t client_play_out(std::uint64_t now)
{
    client_release(now);
    client_advance(now);
    const std::uint32_t rest = cm_play_out(&g_model, now);
    take_played();
    events_stream_end(now, rest);
    return rest;
}

std::uint32_t client_queued()
{
    return g_model.fill;
}

} // namespace spisim
