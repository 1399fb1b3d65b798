// The bench's lifecycle, owned here: its start in a process, a new run, and the stream's end.
// Each lists, in order, what it sets up or resets in the other units. The start and a new run
// concern every node; the rest, the current node (node_scope.hpp).
#pragma once

#include "live_results.h"
#include "script.hpp"

#include <cstdint>

namespace spisim {

// The start, once per process, at the first call that needs the bench: the configuration
// from the environment, the results, the node's settings, the client and the views.
void bench_ready();

// A new run on the configuration cfg (spisim_begin): results, settings, client and views start
// again, the clock's origin is now.
void bench_new_run(const config& cfg, std::uint64_t now);

// The stream ends (the device's last close, or exit with it open): chip select goes up and
// the queue plays out. Returns the bytes that played out.
std::uint32_t bench_end_stream(std::uint64_t now);

// On the launcher's board, the node's last descriptor is closed in every process: chip select
// goes up, and the client plays on by its clock, the stream's end the launcher's.
void bench_node_idle(std::uint64_t now);
// The run's results written: the views, the live results' state, the statistics file.
void bench_write_results(std::uint64_t now, const char* ended, live_state state);

} // namespace spisim
