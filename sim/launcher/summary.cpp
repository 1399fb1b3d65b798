// The summary: one line on how the command ended, then one per part of the run, each figure
// with its noun in the singular or the plural as the number wants.
#include "summary.hpp"

#include "bench.hpp"
#include "script.hpp"
#include "text.hpp"

#include <sys/wait.h>

#include <cstdint>
#include <cstring>

namespace spisim {

namespace {

// Piece sizes named in the received line before the rest are only counted.
constexpr unsigned MAX_SIZES_SHOWN = 8;

using ull = unsigned long long;

const char* plural(std::uint64_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

void print_device(FILE* out, const live_results& r, const char* path)
{
    if (r.opens == 0) {
        std::fprintf(out, "  device     %s could not be opened (%llu failed %s)\n", path, ull(r.open_failures),
                     plural(r.open_failures, "open", "opens"));
        return;
    }
    std::fprintf(out, "  device     %s opened %llu %s", path, ull(r.opens), plural(r.opens, "time", "times"));
    if (r.node == LIVE_NODE_NOT_SPI) {
        std::fputs("; not an spidev device (every request fails)", out);
    } else {
        std::fprintf(out, "; mode %u, %u bits per word, %u Hz", r.spi_mode, r.bits_per_word, r.speed_hz);
        if (r.setup_failures > 0) {
            std::fprintf(out, "; %llu setup %s failed", ull(r.setup_failures),
                         plural(r.setup_failures, "request", "requests"));
        }
    }
    // The counts below are those the command had reached: its end did not close the device.
    if (r.state == LIVE_RUNNING) {
        std::fputs("; still open when the command ended", out);
    } else if (r.state == LIVE_EXITED) {
        std::fputs("; still open at exit", out);
    }
    std::fputc('\n', out);
}

// Each process that opened the node: its program and pid, its openings, the locks it was
// refused, and the descriptors it still had when it was gone.
void print_openers(FILE* out, const live_board& b)
{
    for (std::uint32_t i = 0; i < b.openers && i < LIVE_MAX_OPENERS; ++i) {
        const live_opener& o = b.opener[i];
        std::fprintf(out, "  opened by  %.*s (pid %d) %u %s", static_cast<int>(sizeof o.name), o.name, o.pid, o.openings,
                     plural(o.openings, "time", "times"));
        if (o.lock_refusals > 0) {
            std::fprintf(out, ", its lock refused %u %s", o.lock_refusals, plural(o.lock_refusals, "time", "times"));
        }
        if (o.gone_open > 0) {
            std::fputs(", gone with the device open", out);
        }
        std::fputc('\n', out);
    }
    if (b.openers_lost > 0) {
        std::fprintf(out, "  opened by  %u more %s\n", b.openers_lost, plural(b.openers_lost, "process", "processes"));
    }
}

// The first gap in the stream: when the client ran dry and how long until data came.
void print_first_underrun(FILE* out, const live_board& b, std::uint64_t underruns)
{
    if (underruns == 0 || b.first_underrun_gap_ns == 0) {
        return;
    }
    const std::uint64_t at = b.first_underrun_ns / 1000000ULL;
    const std::uint64_t gap = b.first_underrun_gap_ns / 1000000ULL;
    std::fprintf(out, " (%s at %llu.%03llu s, dry for %llu.%03llu s)", underruns == 1 ? "it" : "the first", ull(at / 1000),
                 ull(at % 1000), ull(gap / 1000), ull(gap % 1000));
}

// How the stream stood when the run ended.
void print_stream_end(FILE* out, const live_results& r)
{
    const live_board& b = r.board;
    if (b.end == LIVE_END_DRY) {
        std::fputs("; ran dry at the end after the last block", out);
    } else if (b.end == LIVE_END_QUEUED) {
        std::fprintf(out, "; %u %s still queued when the run ended", b.end_queued, plural(b.end_queued, "byte", "bytes"));
    } else if (b.end == LIVE_END_PLAYED_OUT) {
        std::fprintf(out, "; the last %u queued %s played out at the end", b.end_queued,
                     plural(b.end_queued, "byte", "bytes"));
    } else if (b.shared == 0 && r.queued_bytes > 0) {
        // A run of its own, cut short: received bytes never played.
        std::fprintf(out, "; %u %s received but still queued in the client", r.queued_bytes,
                     plural(r.queued_bytes, "byte", "bytes"));
    }
}

// The blocks the client received, in words: full blocks (length code 0), and the short ones (the
// last of a stream), which go in pieces of up to 255 bytes (length code = size), largest first.
void print_blocks(FILE* out, const cm_counters& k)
{
    const std::uint64_t full = k.chunks_by_code[0];
    const std::uint64_t pieces = cm_chunks(k.chunks_by_code) - full;
    std::fprintf(out, "  received   %llu %s in %llu %s", ull(k.data_bytes), plural(k.data_bytes, "byte", "bytes"),
                 ull(k.blocks), plural(k.blocks, "block", "blocks"));
    if (pieces == 0) {
        std::fputs(k.blocks > 1 ? ", all full\n" : "\n", out);
        return;
    }
    const std::uint64_t short_blocks = k.blocks > full ? k.blocks - full : 0;
    // A data phase with length code 0 carries a full block; code N, N bytes.
    const std::uint64_t full_bytes = full * CM_BUFFER_BYTES;
    const std::uint64_t short_bytes = k.data_bytes > full_bytes ? k.data_bytes - full_bytes : 0;
    std::fputs(": ", out);
    if (full > 0) {
        std::fprintf(out, "%llu full, ", ull(full));
    }
    std::fprintf(out, "%llu short of %llu %s", ull(short_blocks), ull(short_bytes), plural(short_bytes, "byte", "bytes"));
    // Blocks that went whole need no more words; split ones show their pieces.
    if (pieces == short_blocks) {
        std::fputc('\n', out);
        return;
    }
    std::fprintf(out, " in %llu %s", ull(pieces), plural(pieces, "piece", "pieces"));
    const char* sep = " (";
    unsigned shown = 0;
    unsigned more = 0;
    unsigned last = 0;
    for (unsigned size = 255; size > 0; --size) {
        const std::uint64_t n = k.chunks_by_code[size];
        if (n == 0) {
            continue;
        }
        if (shown == MAX_SIZES_SHOWN) {
            ++more;
            continue;
        }
        std::fprintf(out, "%s%llu of %u", sep, ull(n), size);
        sep = ", ";
        last = size;
        ++shown;
    }
    std::fprintf(out, " %s", plural(last, "byte", "bytes"));
    if (more > 0) {
        std::fprintf(out, ", %u more %s", more, plural(more, "size", "sizes"));
    }
    std::fputs(")\n", out);
}

// Bytes clocked and their time at the transfers' speeds.
void print_wire(FILE* out, const live_results& r)
{
    const std::uint64_t ns = r.wire_ns;
    std::fprintf(out, "  wire       %llu %s clocked, %llu.%03llu s at the transfers' speeds%s\n", ull(r.wire_bytes),
                 plural(r.wire_bytes, "byte", "bytes"), ull(ns / 1000000000ULL), ull(ns / 1000000ULL % 1000ULL),
                 r.wire_time != 0 ? " (each message took it)" : "");
}

void print_problems(FILE* out, const live_results& r)
{
    const cm_counters& k = r.client;
    std::fprintf(out, "  problems   %llu protocol %s", ull(k.protocol_errors), plural(k.protocol_errors, "error", "errors"));
    if (r.first_error_seq != 0) {
        std::fprintf(out, " (first: #%llu %.*s)", ull(r.first_error_seq), static_cast<int>(sizeof r.first_error),
                     r.first_error);
    }
    std::fprintf(out, ", %llu refused %s, %llu %s injected\n", ull(r.refused), plural(r.refused, "request", "requests"),
                 ull(k.faults_injected), plural(k.faults_injected, "fault", "faults"));
}

// The client's side: what it received, the polls and the synchronisation, its playback.
void print_client(FILE* out, const live_results& r)
{
    const cm_counters& k = r.client;
    print_blocks(out, k);

    std::fprintf(out, "  polls      %llu status %s in %llu %s\n", ull(k.status_polls),
                 plural(k.status_polls, "poll", "polls"), ull(k.waits), plural(k.waits, "wait", "waits"));
    std::fprintf(out, "  sync       %llu %s", ull(k.sync_exchanges), plural(k.sync_exchanges, "exchange", "exchanges"));
    if (k.ready_at > 0) {
        std::fprintf(out, ", ready at exchange %llu\n", ull(k.ready_at));
    } else {
        std::fputs(k.sync_exchanges > 0 ? ", never ready\n" : "\n", out);
    }
    std::fprintf(out, "  resets     %llu", ull(k.resets));
    if (k.dropped_bytes > 0) {
        std::fprintf(out, " (%llu queued %s dropped)", ull(k.dropped_bytes), plural(k.dropped_bytes, "byte", "bytes"));
    }
    std::fputc('\n', out);

    std::fprintf(out, "  playback   %s", cm_play_name(r.play));
    if (r.play == CM_PLAY_REALTIME) {
        std::fprintf(out, " at %llu bytes/s", ull(r.rate));
    }
    std::fprintf(out, ": %llu %s played, %llu %s, %llu %s", ull(k.played_bytes), plural(k.played_bytes, "byte", "bytes"),
                 ull(k.underruns), plural(k.underruns, "underrun", "underruns"), ull(k.overruns),
                 plural(k.overruns, "overrun", "overruns"));
    print_first_underrun(out, r.board, k.underruns);
    if (k.overrun_bytes > 0) {
        std::fprintf(out, " (%llu %s lost)", ull(k.overrun_bytes), plural(k.overrun_bytes, "byte", "bytes"));
    }
    print_stream_end(out, r);
    std::fputc('\n', out);
}

// One node's part of the run, the node named by its path.
void print_counts(FILE* out, const live_results& r, const char* path)
{
    print_device(out, r, path);
    print_openers(out, r.board);
    const cm_counters& k = r.client;
    if (r.transfers == 0) {
        std::fputs("  transfers  none\n", out);
        print_problems(out, r);
        return;
    }
    std::fprintf(out, "  transfers  %llu\n", ull(r.transfers));
    if (r.play == CM_PLAY_SINK) {
        // No protocol to report on: what arrived, and where it went.
        std::fprintf(out, "  received   %llu %s in %llu %s, every one taken as data (sink)\n", ull(k.data_bytes),
                     plural(k.data_bytes, "byte", "bytes"), ull(k.blocks), plural(k.blocks, "transfer", "transfers"));
        std::fprintf(out, "  playback   sink: %llu %s played\n", ull(k.played_bytes),
                     plural(k.played_bytes, "byte", "bytes"));
    } else {
        print_client(out, r);
    }
    print_wire(out, r);
    print_problems(out, r);
}

// before, the errno's name and after, when an output failed on the way (error not 0).
void print_error(FILE* out, const char* before, int error, const char* after)
{
    if (error != 0) {
        char scratch[16];
        std::fprintf(out, "%s%s%s", before, error_name(error, scratch), after);
    }
}

// A node's capture (path) as it lies on disk, which after a killed command is more than the
// library could say at its end; r, the node's results, is null when it was never opened.
void print_capture(FILE* out, const run_report& run, const char* path, const capture_file& c, const live_results* r)
{
    std::fprintf(out, "  capture    %s (%s, %llu %s", path, run.o->wav ? "wav" : "raw", ull(c.bytes),
                 plural(c.bytes, "byte", "bytes"));
    if (c.header_finished) {
        std::fputs("; header finished by spisim", out);
    }
    print_error(out, "; stopped by ", r != nullptr ? r->capture_error : 0, "");
    print_error(out, c.found ? "; cannot finish it: " : "; not found: ", c.error, "");
    std::fputs(")\n", out);
}

// The other outputs, with what stopped them.
void print_outputs(FILE* out, const run_report& run)
{
    const options& o = *run.o;
    const live_results* r = run.r;
    if (o.log != nullptr) {
        std::fprintf(out, "  log        %s", o.log);
        print_error(out, " (stopped by ", r != nullptr ? r->log_error : 0, ")");
        std::fputc('\n', out);
    }
    if (o.vcd != nullptr) {
        const std::uint64_t drawn = r != nullptr ? r->vcd_transfers : 0;
        std::fprintf(out, "  vcd        %s (%llu %s drawn", o.vcd, ull(drawn), plural(drawn, "transfer", "transfers"));
        print_error(out, "; stopped by ", r != nullptr ? r->vcd_error : 0, "");
        std::fputs(")\n", out);
    }
    if (o.timeline != nullptr) {
        std::fprintf(out, "  timeline   %s", o.timeline);
        print_error(out, " (not written: ", r != nullptr ? r->timeline_error : 0, ")");
        std::fputc('\n', out);
    }
}

} // namespace

void print_ending(FILE* out, const run_report& run)
{
    const ending& e = run.end;
    const char* command = run.o->command[0];
    if (e.exec_error != 0) {
        std::fprintf(out, "spisim: %s could not be run: %s\n", run.started, std::strerror(e.exec_error));
    } else if (WIFSIGNALED(e.status)) {
        const int signal = WTERMSIG(e.status);
        // The signal's own name (SIGKILL), or its description for one without (real-time ones).
        const char* abbrev = sigabbrev_np(signal);
        if (abbrev != nullptr) {
            std::fprintf(out, "spisim: %s was killed by signal %d (SIG%s)\n", command, signal, abbrev);
        } else {
            std::fprintf(out, "spisim: %s was killed by signal %d (%s)\n", command, signal, strsignal(signal));
        }
    } else {
        std::fprintf(out, "spisim: %s exited with status %d\n", command, WEXITSTATUS(e.status));
    }
}

void print_summary(FILE* out, const run_report& run)
{
    print_ending(out, run);
    if (run.r == nullptr && run.o->lib != nullptr && run.end.exec_error == 0) {
        // Nothing claimed the results: the command never opened the device, or the library
        // it was given never loaded or is not the bench's.
        std::fprintf(out, "  device     %s was never opened through the bench: --lib %s did not claim the run\n",
                     DEVICE_PATH, run.o->lib);
    } else if (run.r == nullptr) {
        std::fprintf(out, "  device     %s was never opened\n", DEVICE_PATH);
    } else {
        print_counts(out, *run.r, DEVICE_PATH);
    }
    // The second node, once something opened it.
    if (run.second != nullptr) {
        print_counts(out, *run.second, NODE_PATHS[1]);
    }
    if (run.o->capture != nullptr) {
        print_capture(out, run, run.o->capture, run.capture, run.r);
    }
    if (run.second_capture_path != nullptr) {
        print_capture(out, run, run.second_capture_path, run.second_capture, run.second);
    }
    print_outputs(out, run);
}

} // namespace spisim
