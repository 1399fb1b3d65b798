#include "views.hpp"

#include "results.hpp"
#include "run.hpp"
#include "timeline.hpp"
#include "vcd.hpp"

namespace spisim {

void views_setup()
{
    const run_env& env = run_settings();
    vcd_setup(env.vcd_path, env.vcd);
    timeline_setup(env.timeline_path);
}

void views_new_run()
{
    vcd_new_run();
    timeline_setup(run_settings().timeline_path);
}

void views_write(std::uint64_t now)
{
    live_results* r = results_live();
    if (vcd_on()) {
        vcd_flush();
        r->vcd_transfers = vcd_transfers_drawn();
        r->vcd_error = vcd_error();
    }
    if (timeline_on()) {
        const cm_counters& k = r->client;
        const config& cfg = run_config();
        const timeline_facts facts{cfg.settings.play, cfg.settings.rate, k.data_bytes,
                                   cfg.settings.play == CM_PLAY_SINK ? k.blocks : cm_chunks(k.chunks_by_code),
                                   k.status_polls, k.waits, k.underruns, since_origin(now)};
        r->timeline_error = timeline_write(facts);
    }
}

} // namespace spisim
