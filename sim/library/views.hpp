// The views of a run, drawn from what the bench saw: the VCD trace (vcd.cpp) and the timeline
// picture (timeline.cpp), set up from the run's settings and brought up to date at its end.
#pragma once

#include <cstdint>

namespace spisim {

// Only when asked for, since the trace costs work for every bit.
void views_setup();
// A new run (spisim_begin): the trace goes on after what it holds, the picture starts again.
void views_new_run();
// The trace and the picture, brought up to now (at the last close and at exit), their files
// written and closed, before the results that report on them.
void views_write(std::uint64_t now);

} // namespace spisim
