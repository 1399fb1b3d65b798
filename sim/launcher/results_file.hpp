// The run's results as the launcher finds them after the command's end, however it ended: the
// counters the library kept in the shared results file, and the capture as it lies on disk.
#pragma once

#include "env.hpp"
#include "live_results.h"

#include <cstdint>

namespace spisim {

// The file the library keeps its counters in, made before the command starts: each node's
// live_results, one after the other (bench.hpp NODE_PATHS).
struct results_file {
    int fd;
    char path[PATH_BYTES];
    bool unlinked;     // the command reaches it through /proc and the launcher's descriptor
    live_results* map; // the launcher's own mapping of it: the boards it plays on, map[node]
    int node_fd[NODES]; // the file every opening of each node is open on
};

// Makes the file (in $TMPDIR, else /tmp), zero-filled and its room taken for the library, and
// names it in SPISIM_LIVE for the command: as /proc/PID/fd/N of the launcher once its own name
// is gone, so that it never outlives the launcher. Maps it and sets up each board's lock there,
// and makes each node's file (SPISIM_NODE_FILE, SPISIM_SECOND_NODE_FILE), so every process of
// the run meets one node at each path.
void create_results(results_file* f);

// Copies each node's results out (out[node]) and removes the file. opened[node] is false when
// the library never claimed that node's: it was never opened, or the command never loaded the
// library. A file of another layout ends the launcher through usage_error.
void read_results(results_file* f, live_results (&out)[NODES], bool (&opened)[NODES]);

// The capture as the command left it.
struct capture_file {
    bool found;              // the file is there
    std::uint64_t bytes;     // sound bytes on disk (a WAV file's header not counted)
    bool header_finished;    // the launcher wrote the WAV header's sizes: the command could not
    int error;               // errno of a failure to read or finish it, else 0
};

// Looks at the capture at path (absolute) and, for a WAV capture whose header does not give
// the sizes on disk (the command died before it could write them), finishes the header. r is
// null when the library never claimed the results file.
capture_file finish_capture(const char* path, bool wav, const live_results* r);

} // namespace spisim
