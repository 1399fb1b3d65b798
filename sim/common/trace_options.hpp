// The values of the trace options (--vcd-transfers, --vcd-window), read the same way by the
// launcher, which checks them before the command runs, and by the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spisim {

// The most a time in a window may be: a day of trace.
constexpr std::uint64_t MAX_WINDOW_SECONDS = 86400;

// "START:END" in seconds (decimals allowed, to the nanosecond; END may be left out for the
// end of the run). START must come before END. False for anything else.
bool parse_window(const char* text, std::size_t len, std::uint64_t* start_ns, std::uint64_t* end_ns);

// Which part of the run is drawn: both limits apply when both are set.
struct vcd_limits {
    std::uint64_t transfers; // only transfers numbered 1 to this (the log's #N); 0: no limit
    bool window;             // only messages that start in [start_ns, end_ns) of trace time
    std::uint64_t start_ns;
    std::uint64_t end_ns;
};

} // namespace spisim
