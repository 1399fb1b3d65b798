// The statistics file (SPISIM_STATS): the run's results as key=value lines, written at the
// device's last close and at exit, for the launcher's tests and for anyone's scripts.
#pragma once

namespace spisim {

// ended: "closed" (the last descriptor was closed) or "exit" (the process exited with it open).
void stats_write(const char* ended);

} // namespace spisim
