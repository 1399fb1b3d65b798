#include "events.hpp"

#include "capture.hpp"
#include "log.hpp"
#include "node_scope.hpp"
#include "results.hpp"
#include "run.hpp"
#include "timeline.hpp"
#include "vcd.hpp"

#include <cstring>

namespace spisim {

// A record's kind is the model's own word for the exchange.
static_assert(static_cast<int>(CM_SYNC) == SPISIM_SYNC && static_cast<int>(CM_FRAME) == SPISIM_FRAME &&
              static_cast<int>(CM_DATA) == SPISIM_DATA && static_cast<int>(CM_OTHER) == SPISIM_OTHER);

namespace {

// The exchange under way, as its records and its log line need it: where its records begin,
// the bytes each way as far as a line holds them, the transfer that will end it.
struct exchange {
    bool selected;
    std::uint64_t first_seq; // its first transfer
    std::uint64_t last_seq;  // the latest
    std::size_t first_record;
    std::uint32_t transfers;
    std::uint64_t clocked; // bytes clocked so far
    std::uint32_t kept;
    std::uint32_t fnv;
    std::uint64_t sink_offset; // a sink's bytes are received as they arrive
    std::uint32_t speed_hz;    // of its latest transfer
    std::uint8_t bits;
    // The transfer that ended it, drawn in the timeline once the end says what it was.
    bool ending;
    std::uint64_t ending_at;
    std::uint64_t ending_duration;
    std::uint8_t rx[DATA_PREVIEW];
    std::uint8_t tx[LOG_DATA_BYTES];
};

// Each node's exchange under way.
exchange g_exchanges[NODES];

exchange& here()
{
    return g_exchanges[current_node()];
}

bool sink()
{
    return run_config().settings.play == CM_PLAY_SINK;
}

// Data came at the transfer at, which took duration on the wire.
void data_arrived(std::uint64_t at, std::uint64_t duration)
{
    live_results* res = results_live();
    if (res->data_seen == 0) {
        res->data_seen = 1;
        res->first_data_ns = since_origin(at);
    }
    res->last_data_ns = since_origin(at) + duration;
}

const char* code_name(std::uint8_t code)
{
    return code == CM_CODE_STATUS ? "STATUS" : code == CM_CODE_DATA ? "DATA" : "RESET";
}

// The fields every exchange's line ends with: the transfer's settings, and where it began.
void add_wire(text& line)
{
    exchange& ex = here();
    line.add(" speed=%u bits=%u", ex.speed_hz, ex.bits);
    if (ex.transfers > 1) {
        line.add(" from=#%llu", static_cast<unsigned long long>(ex.first_seq));
    }
}

void log_sync(std::uint64_t now, const cm_result& r)
{
    exchange& ex = here();
    text line = log_start(now);
    line.add("#%llu sync tx=%02x rx=%02x %s", static_cast<unsigned long long>(ex.last_seq), ex.tx[0], ex.rx[0],
             r.accepted != 0 ? "ready" : "not-ready (injected)");
    add_wire(line);
    log_finish(line);
}

void log_frame(std::uint64_t now, const cm_result& r, const client_model& m)
{
    exchange& ex = here();
    text line = log_start(now);
    line.add("#%llu frame %s id=%u", static_cast<unsigned long long>(ex.last_seq), code_name(r.code), r.id);
    if (r.code == CM_CODE_DATA) {
        line.add(" code=%u", r.parameter);
    }
    line.add(" tx=");
    line.hex(ex.tx, 3);
    line.add(" rx=");
    line.hex(ex.rx, 3);
    line.add(" count=%u", r.count);
    if (r.code == CM_CODE_STATUS) {
        line.add(" wait=%llu", static_cast<unsigned long long>(m.counters.waits));
    } else if (r.code == CM_CODE_DATA) {
        if (r.accepted != 0) {
            line.add(" expect=%u", r.expect);
        } else {
            line.add(" expect=none");
        }
    } else {
        line.add(" dropped=%u", r.dropped);
    }
    if (r.accepted == 0) {
        line.add(" host-rejects");
    }
    if (r.injected != 0) {
        line.add(" (injected)");
    }
    add_wire(line);
    log_finish(line);
}

void log_data(std::uint64_t now, const cm_result& r, const client_model& m)
{
    exchange& ex = here();
    text line = log_start(now);
    if (m.play == CM_PLAY_SINK) {
        line.add("#%llu sink len=%u fnv=%08x tx=", static_cast<unsigned long long>(ex.last_seq), r.len, ex.fnv);
    } else {
        line.add("#%llu data len=%u code=%u queue=%u fnv=%08x tx=", static_cast<unsigned long long>(ex.last_seq), r.len,
                 r.code, m.fill, ex.fnv);
    }
    log_preview(line, ex.tx, r.len < ex.kept ? r.len : ex.kept);
    if (r.dropped > 0) {
        line.add(" overrun dropped=%u", r.dropped);
    }
    if (r.reset_at != CM_NO_OFFSET) {
        line.add(" protocol-error=reset-code-in-data at=%u", r.reset_at);
    }
    add_wire(line);
    log_data_lines(line, ex.last_seq, now, ex.tx, ex.kept);
    log_finish(line);
}

void log_other(std::uint64_t now, const cm_result& r, const client_model& m)
{
    exchange& ex = here();
    const std::uint32_t shown = r.len < DATA_PREVIEW ? r.len : static_cast<std::uint32_t>(DATA_PREVIEW);
    text line = log_start(now);
    line.add("#%llu other len=%u tx=", static_cast<unsigned long long>(ex.last_seq), r.len);
    line.hex(ex.tx, shown);
    line.add(" rx=");
    line.hex(ex.rx, shown);
    if (r.error != nullptr) {
        line.add(" protocol-error=%s", r.error);
    } else if (m.faults.miso == CM_MISO_LOOPBACK) {
        // No client on the line: the wire handed the bytes back.
        line.add(" loopback (injected)");
    }
    if (r.expect != 0) {
        line.add(" expected=%u", r.expect);
    }
    add_wire(line);
    log_finish(line);
}

// A transfer that leaves chip select asserted for the next one.
void log_part(const bus_transfer& t)
{
    exchange& ex = here();
    text line = log_start(t.at);
    line.add("#%llu part len=%u tx=", static_cast<unsigned long long>(t.seq), t.len);
    line.hex(t.tx, t.len < DATA_PREVIEW ? t.len : DATA_PREVIEW);
    line.add(" rx=");
    line.hex(t.rx, t.len < DATA_PREVIEW ? t.len : DATA_PREVIEW);
    line.add(" speed=%u bits=%u (chip select held)", ex.speed_hz, ex.bits);
    log_finish(line);
}

// The exchange's bytes, as far as its log line shows them.
void keep_for_log(const bus_transfer& t)
{
    exchange& ex = here();
    ex.fnv = fnv1a(ex.fnv, t.tx, t.len);
    if (ex.kept < DATA_PREVIEW) {
        const std::uint32_t n = DATA_PREVIEW - ex.kept < t.len ? static_cast<std::uint32_t>(DATA_PREVIEW) - ex.kept : t.len;
        std::memcpy(ex.rx + ex.kept, t.rx, n);
    }
    const std::uint32_t n = sizeof ex.tx - ex.kept < t.len ? static_cast<std::uint32_t>(sizeof ex.tx) - ex.kept : t.len;
    std::memcpy(ex.tx + ex.kept, t.tx, n);
    ex.kept += n;
}

// The records of the exchange's transfers say what it was; a data phase's give where their
// bytes sit among those received (each holds its place within the exchange until then).
void mark_records(const cm_result& r, std::uint64_t offset)
{
    exchange& ex = here();
    const std::size_t end = results_record_count();
    for (std::size_t i = ex.first_record; i < end; ++i) {
        spisim_record* rec = results_record(i);
        rec->kind = r.kind;
        rec->data_offset = r.kind == CM_DATA ? offset + rec->data_offset : 0;
    }
}

void log_exchange(std::uint64_t now, const cm_result& r, const client_model& m)
{
    switch (r.kind) {
    case CM_SYNC:
        log_sync(now, r);
        break;
    case CM_FRAME:
        log_frame(now, r, m);
        break;
    case CM_DATA:
        log_data(now, r, m);
        break;
    default:
        log_other(now, r, m);
        break;
    }
}

} // namespace

void events_new_run()
{
    exchange& ex = here();
    std::memset(&ex, 0, sizeof ex);
}

void events_transfer(const bus_transfer& t)
{
    exchange& ex = here();
    if (!ex.selected) {
        ex.selected = true;
        ex.first_seq = t.seq;
        ex.first_record = results_record_count();
        ex.transfers = 0;
        ex.clocked = 0;
        ex.kept = 0;
        ex.fnv = FNV_START;
    }
    // The record holds the transfer's place within the exchange until its end says what it was.
    if (spisim_record* r = results_new_record(t.seq, t.at, t.asked_len, SPISIM_OTHER)) {
        r->speed_hz = t.speed_hz;
        r->clock_hz = t.clock_hz;
        r->bits_per_word = t.bits_per_word;
        r->cs_change = t.cs_change;
        r->data_offset = ex.clocked;
        std::memcpy(r->tx, t.tx, t.len < 3 ? t.len : 3);
        std::memcpy(r->rx, t.rx, t.len < 3 ? t.len : 3);
    }
    ex.clocked += t.len;
    ex.last_seq = t.seq;
    ++ex.transfers;
    ex.speed_hz = t.speed_hz;
    ex.bits = t.bits_per_word;
    if (log_on()) {
        keep_for_log(t);
    }
    live_results* res = results_live();
    res->wire_bytes += t.len;
    res->wire_ns += t.duration;
    if (sink()) {
        // A sink takes every byte as data as it arrives.
        const std::uint64_t offset = results_receive(t.tx, t.len);
        ex.sink_offset = ex.transfers == 1 ? offset : ex.sink_offset;
        if (t.len > 0) {
            data_arrived(t.at, t.duration);
        }
    }
    if (vcd_on()) {
        vcd_transfer(t.seq, since_origin(t.at), t.mode, t.clock_hz, t.tx, t.rx, t.len, t.delay_usecs, !t.release);
    }
    if (timeline_on()) {
        timeline_level(since_origin(t.at), t.queued_before);
    }
    // The transfer holds the host only when the bench makes it take its wire time.
    const std::uint64_t held = run_config().settings.wire_time != 0 ? t.duration : 0;
    if (t.release) {
        ex.ending = true;
        ex.ending_at = t.at;
        ex.ending_duration = t.duration;
        return;
    }
    if (log_on()) {
        log_part(t);
    }
    if (timeline_on()) {
        timeline_level(since_origin(t.at), t.queued_after);
        timeline_transfer(since_origin(t.at) + held, false);
    }
}

void events_exchange_end(const cm_result& r, const client_model& m, std::uint64_t now)
{
    exchange& ex = here();
    std::uint64_t offset = ex.sink_offset;
    const bool received = r.kind == CM_DATA && m.play != CM_PLAY_SINK;
    if (received) {
        offset = results_receive(r.data, r.data_len);
        results_publish_chunks(m.counters, r.code);
    }
    mark_records(r, offset);
    if (r.error != nullptr) {
        results_protocol_error(ex.first_seq, r.error);
    }
    if (r.underrun != 0) {
        events_underrun(r.dry_at_ns, now, m.counters.played_bytes);
    }
    if (r.kind == CM_DATA && timeline_on()) {
        const timeline_chunk_kind kind = m.play == CM_PLAY_SINK ? TIMELINE_SINK
                                         : r.code == 0          ? TIMELINE_FULL
                                         : r.code == CM_PIECE_BYTES ? TIMELINE_PIECE
                                                                    : TIMELINE_SHORT;
        timeline_chunk(since_origin(now), kind);
    }
    if (log_on()) {
        log_exchange(now, r, m);
    }
    // The transfer that ended it: its data, and its place in the timeline.
    if (ex.ending) {
        if (received && r.data_len > 0) {
            data_arrived(ex.ending_at, ex.ending_duration);
        }
        if (timeline_on()) {
            const std::uint64_t held = run_config().settings.wire_time != 0 ? ex.ending_duration : 0;
            timeline_level(since_origin(ex.ending_at), m.fill);
            timeline_transfer(since_origin(ex.ending_at) + held, r.kind == CM_FRAME && r.code == CM_CODE_STATUS);
        }
    }
    ex.selected = false;
    ex.ending = false;
}

void events_refused(const bus_failure& f)
{
    if (spisim_record* rec = results_new_record(f.seq, f.at, f.len, SPISIM_REFUSED)) {
        rec->error = f.error;
        rec->speed_hz = f.speed_hz;
        rec->bits_per_word = f.bits_per_word;
        rec->cs_change = f.cs_change;
    }
    if (log_on()) {
        char scratch[16];
        log_event(f.at, "#%llu refused %s %s len=%u", static_cast<unsigned long long>(f.seq), error_name(f.error, scratch),
                  f.why, f.len);
    }
}

void events_failed(const bus_failure& f)
{
    if (spisim_record* r = results_new_record(f.seq, f.at, f.len, SPISIM_FAILED)) {
        r->error = f.error;
        std::memcpy(r->tx, f.tx, f.len < 3 ? f.len : 3);
        r->speed_hz = f.speed_hz;
        r->bits_per_word = f.bits_per_word;
        r->cs_change = f.cs_change;
    }
    if (log_on()) {
        char scratch[16];
        text line = log_start(f.at);
        line.add("#%llu failed %s len=%u tx=", static_cast<unsigned long long>(f.seq), error_name(f.error, scratch), f.len);
        line.hex(f.tx, f.len < DATA_PREVIEW ? f.len : DATA_PREVIEW);
        line.add(" (injected)");
        log_finish(line);
    }
}

void events_message_cut()
{
    if (vcd_on()) {
        vcd_end_message();
    }
}

void events_played(const std::uint8_t* run, std::uint32_t n)
{
    capture_add(run, n);
}

void events_underrun(std::uint64_t dry_at, std::uint64_t now, std::uint64_t played)
{
    if (timeline_on()) {
        timeline_level(since_origin(dry_at), 0);
        timeline_underrun(since_origin(dry_at));
    }
    results_underrun(dry_at, now);
    const std::uint64_t gap_us = (now > dry_at ? now - dry_at : 0) / 1000;
    log_event(now, "underrun played=%llu gap=%lluus", static_cast<unsigned long long>(played),
              static_cast<unsigned long long>(gap_us));
}

void events_stream_end(std::uint64_t now, std::uint32_t rest)
{
    if (timeline_on()) {
        timeline_level(since_origin(now), rest);
        timeline_level(since_origin(now), 0);
    }
    capture_finish();
}

} // namespace spisim
