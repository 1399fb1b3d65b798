// The adapter between the driver and the client model: chip select and bytes in, the model's
// results and played bytes out to the dispatcher (events.cpp).
#include "client.hpp"

#include "client_model.h"
#include "events.hpp"
#include "results.hpp"
#include "run.hpp"

namespace spisim {

namespace {

// The one client of the board, which every process of the run talks to.
client_model& model()
{
    return results_board().model;
}

// Played bytes go on as soon as they leave the queue; the counters after them. Each piece is let
// go only once it is on the capture: a process killed on the way leaves it to the next taker.
void take_played()
{
    const std::uint8_t* run = nullptr;
    client_model& m = model();
    for (std::uint32_t n = 0; (n = cm_peek(&m, &run)) > 0;) {
        events_played(run, n);
        cm_handed_on(&m, n);
    }
    results_publish(m.counters, m.fill);
}

} // namespace

void client_new_run()
{
    const config& cfg = run_config();
    cm_init(&model(), cfg.settings.play, cfg.settings.rate, &cfg.settings.faults);
    events_new_run();
    results_publish(model().counters, 0);
}

void client_advance(std::uint64_t now)
{
    const cm_progress p = cm_advance(&model(), now);
    if (p.played == 0) {
        return;
    }
    take_played();
}

void client_clock(std::uint64_t at, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len)
{
    client_model& m = model();
    if (m.selected == 0) {
        cm_cs_assert(&m, at);
    }
    cm_clock(&m, tx, rx, len, at);
    // A sink plays as it receives.
    if (m.play == CM_PLAY_SINK) {
        take_played();
    }
}

void client_release(std::uint64_t now)
{
    client_model& m = model();
    if (m.selected == 0) {
        return;
    }
    const cm_result& r = *cm_cs_release(&m, now);
    events_exchange_end(r, m, now);
    take_played();
}

std::uint32_t client_play_out(std::uint64_t now)
{
    client_release(now);
    client_advance(now);
    const std::uint32_t rest = cm_play_out(&model(), now);
    take_played();
    events_stream_end(now, rest);
    return rest;
}

std::uint32_t client_queued()
{
    return model().fill;
}

} // namespace spisim
