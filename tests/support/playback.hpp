// The client's playback, replayed from the bench's records of the data it received: bytes
// arrive with each data exchange and play at the client's rate from then on while any are
// queued. What the client has played at any moment of a run, for the figures and the tests that
// hold the plugin's reported delay against the truth.
#pragma once

#include "spisim.h"

#include <algorithm>
#include <vector>

struct Playback {
    struct Step {
        double t;      // seconds since spisim_begin
        double played; // bytes played by then
        double fill;   // bytes queued just after the arrival
    };
    double rate = 44100.0;
    std::vector<Step> steps;

    static Playback from_records(double rate = 44100.0)
    {
        const spisim_record* records = nullptr;
        const std::size_t n = spisim_records(&records);
        Playback p;
        p.rate = rate;
        double t = 0.0;
        double played = 0.0;
        double fill = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (records[i].kind != SPISIM_DATA || records[i].error != 0) {
                continue;
            }
            const double at = static_cast<double>(records[i].time_ns) * 1e-9;
            const double play = std::min(fill, (at - t) * rate);
            played += play;
            fill = fill - play + records[i].len;
            t = at;
            p.steps.push_back({t, played, fill});
        }
        return p;
    }
    double played_at(double at) const
    {
        const auto it = std::upper_bound(steps.begin(), steps.end(), at, [](double x, const Step& s) { return x < s.t; });
        if (it == steps.begin()) {
            return 0.0;
        }
        const Step& s = *(it - 1);
        return s.played + std::min(s.fill, (at - s.t) * rate);
    }
    double first_byte() const { return steps.empty() ? 0.0 : steps.front().t; }
    double last_byte() const { return steps.empty() ? 0.0 : steps.back().t + steps.back().fill / rate; }
    double total() const { return steps.empty() ? 0.0 : steps.back().played + steps.back().fill; }
};
