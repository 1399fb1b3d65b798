#include "client.hpp"

#include "capture.hpp"
#include "client_model.h"
#include "log.hpp"
#include "results.hpp"
#include "run.hpp"
#include "timeline.hpp"

#include <cstring>

namespace spisim {

// A record's kind is the model's own word for the exchange.
static_assert(static_cast<int>(CM_SYNC) == SPISIM_SYNC && static_cast<int>(CM_FRAME) == SPISIM_FRAME &&
              static_cast<int>(CM_DATA) == SPISIM_DATA && static_cast<int>(CM_OTHER) == SPISIM_OTHER);

namespace {

// The exchange under way, as the log shows it: the bytes each way as far as a line holds them.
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
    std::uint32_t speed_hz; // of its latest transfer
    std::uint8_t bits;
    std::uint8_t rx[DATA_PREVIEW];
    std::uint8_t tx[LOG_DATA_BYTES];
};

client_model g_model;
exchange g_ex;

// Played bytes go on to the capture as soon as they leave the queue.
void take_played()
{
    const std::uint8_t* run = nullptr;
    for (std::uint32_t n = 0; (n = cm_take(&g_model, &run)) > 0;) {
        capture_add(run, n);
    }
    results_publish(g_model.counters, g_model.fill);
}

void ran_dry(std::uint64_t t)
{
    if (timeline_on()) {
        timeline_level(since_origin(t), 0);
        timeline_underrun(since_origin(t));
    }
    log_event(t, "underrun played=%llu", static_cast<unsigned long long>(g_model.counters.played_bytes));
}

const char* code_name(std::uint8_t code)
{
    return code == CM_CODE_STATUS ? "STATUS" : code == CM_CODE_DATA ? "DATA" : "RESET";
}

// The fields every exchange's line ends with: the transfer's settings, and where it began.
void add_wire(text& line)
{
    line.add(" speed=%u bits=%u", g_ex.speed_hz, g_ex.bits);
    if (g_ex.transfers > 1) {
        line.add(" from=#%llu", static_cast<unsigned long long>(g_ex.first_seq));
    }
}

void log_sync(std::uint64_t now, const cm_result& r)
{
    text line = log_start(now);
    line.add("#%llu sync tx=%02x rx=%02x %s", static_cast<unsigned long long>(g_ex.last_seq), g_ex.tx[0], g_ex.rx[0],
             r.accepted != 0 ? "ready" : "not-ready (injected)");
    add_wire(line);
    log_finish(line);
}

void log_frame(std::uint64_t now, const cm_result& r)
{
    text line = log_start(now);
    line.add("#%llu frame %s id=%u", static_cast<unsigned long long>(g_ex.last_seq), code_name(r.code), r.id);
    if (r.code == CM_CODE_DATA) {
        line.add(" code=%u", r.parameter);
    }
    line.add(" tx=");
    line.hex(g_ex.tx, 3);
    line.add(" rx=");
    line.hex(g_ex.rx, 3);
    line.add(" count=%u", r.count);
    if (r.code == CM_CODE_STATUS) {
        line.add(" wait=%llu", static_cast<unsigned long long>(g_model.counters.waits));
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

void log_data(std::uint64_t now, const cm_result& r)
{
    text line = log_start(now);
    const bool sink = g_model.play == CM_PLAY_SINK;
    if (sink) {
        line.add("#%llu sink len=%u fnv=%08x tx=", static_cast<unsigned long long>(g_ex.last_seq), r.len, g_ex.fnv);
    } else {
        line.add("#%llu data len=%u code=%u queue=%u fnv=%08x tx=", static_cast<unsigned long long>(g_ex.last_seq), r.len,
                 r.code, g_model.fill, g_ex.fnv);
    }
    log_preview(line, g_ex.tx, r.len < g_ex.kept ? r.len : g_ex.kept);
    if (r.dropped > 0) {
        line.add(" overrun dropped=%u", r.dropped);
    }
    if (r.reset_at != CM_NO_OFFSET) {
        line.add(" protocol-error=reset-code-in-data at=%u", r.reset_at);
    }
    add_wire(line);
    log_data_lines(line, g_ex.last_seq, now, g_ex.tx, g_ex.kept);
    log_finish(line);
}

void log_other(std::uint64_t now, const cm_result& r)
{
    const std::uint32_t shown = r.len < DATA_PREVIEW ? r.len : static_cast<std::uint32_t>(DATA_PREVIEW);
    text line = log_start(now);
    line.add("#%llu other len=%u tx=", static_cast<unsigned long long>(g_ex.last_seq), r.len);
    line.hex(g_ex.tx, shown);
    line.add(" rx=");
    line.hex(g_ex.rx, shown);
    if (r.error != nullptr) {
        line.add(" protocol-error=%s", r.error);
    } else if (g_model.faults.miso == CM_MISO_LOOPBACK) {
        // No client on the line: the wire handed the bytes back.
        line.add(" loopback (injected)");
    }
    if (r.expect != 0) {
        line.add(" expected=%u", r.expect);
    }
    add_wire(line);
    log_finish(line);
}

// The records of the exchange's transfers say what it was; a data phase's give where their
// bytes sit among those received (each holds its place within the exchange until then).
void mark_records(const cm_result& r, std::uint64_t offset)
{
    const std::size_t end = results_record_count();
    for (std::size_t i = g_ex.first_record; i < end; ++i) {
        spisim_record* rec = results_record(i);
        rec->kind = r.kind;
        rec->data_offset = r.kind == CM_DATA ? offset + rec->data_offset : 0;
    }
}

// Chip select goes up: the model says what the exchange was, and the bench writes it down.
bool end_exchange(std::uint64_t now)
{
    const cm_result& r = *cm_cs_release(&g_model, now);
    g_ex.selected = false;
    std::uint64_t offset = g_ex.sink_offset;
    if (r.kind == CM_DATA && g_model.play != CM_PLAY_SINK) {
        offset = results_receive(r.data, r.data_len);
    }
    mark_records(r, offset);
    if (r.kind == CM_DATA && g_model.play != CM_PLAY_SINK) {
        results_publish_chunks(g_model.counters, r.code);
    }
    if (r.error != nullptr) {
        results_protocol_error(g_ex.first_seq, r.error);
    }
    if (r.underrun != 0) {
        ran_dry(now);
    }
    if (r.kind == CM_DATA && timeline_on()) {
        const timeline_chunk_kind kind = g_model.play == CM_PLAY_SINK ? TIMELINE_SINK
                                         : r.code == 0                ? TIMELINE_FULL
                                         : r.code == CM_PIECE_BYTES   ? TIMELINE_PIECE
                                                                      : TIMELINE_SHORT;
        timeline_chunk(since_origin(now), kind);
    }
    take_played();
    if (log_on()) {
        switch (r.kind) {
        case CM_SYNC:
            log_sync(now, r);
            break;
        case CM_FRAME:
            log_frame(now, r);
            break;
        case CM_DATA:
            log_data(now, r);
            break;
        default:
            log_other(now, r);
            break;
        }
    }
    return r.kind == CM_FRAME && r.code == CM_CODE_STATUS;
}

// A transfer that leaves chip select asserted for the next one.
void log_part(std::uint64_t seq, std::uint64_t now, const std::uint8_t* tx, const std::uint8_t* rx, std::uint32_t len)
{
    text line = log_start(now);
    line.add("#%llu part len=%u tx=", static_cast<unsigned long long>(seq), len);
    line.hex(tx, len < DATA_PREVIEW ? len : DATA_PREVIEW);
    line.add(" rx=");
    line.hex(rx, len < DATA_PREVIEW ? len : DATA_PREVIEW);
    line.add(" speed=%u bits=%u (chip select held)", g_ex.speed_hz, g_ex.bits);
    log_finish(line);
}

} // namespace

void client_new_run()
{
    const config& cfg = run_config();
    cm_init(&g_model, cfg.settings.play, cfg.settings.rate, &cfg.settings.faults);
    std::memset(&g_ex, 0, sizeof g_ex);
    results_publish(g_model.counters, 0);
}

void client_advance(std::uint64_t now)
{
    const cm_progress p = cm_advance(&g_model, now);
    if (p.played == 0) {
        return;
    }
    if (p.underrun != 0) {
        ran_dry(p.dry_at_ns);
    }
    take_played();
}

bool client_transfer(std::uint64_t seq, std::uint64_t at, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len,
                     std::uint32_t speed_hz, std::uint8_t bits_per_word, bool recorded, bool release)
{
    if (timeline_on()) {
        timeline_level(since_origin(at), g_model.fill);
    }
    if (!g_ex.selected) {
        cm_cs_assert(&g_model, at);
        g_ex.selected = true;
        g_ex.first_seq = seq;
        // This transfer's record, when it has one, is the latest.
        g_ex.first_record = results_record_count() - (recorded ? 1 : 0);
        g_ex.transfers = 0;
        g_ex.clocked = 0;
        g_ex.kept = 0;
        g_ex.fnv = FNV_START;
    }
    cm_clock(&g_model, tx, rx, len, at);
    if (recorded) {
        results_record(results_record_count() - 1)->data_offset = g_ex.clocked;
    }
    g_ex.clocked += len;
    g_ex.last_seq = seq;
    ++g_ex.transfers;
    g_ex.speed_hz = speed_hz;
    g_ex.bits = bits_per_word;
    // What the exchange's log line shows of it.
    if (log_on()) {
        g_ex.fnv = fnv1a(g_ex.fnv, tx, len);
        if (g_ex.kept < DATA_PREVIEW) {
            const std::uint32_t n = DATA_PREVIEW - g_ex.kept < len ? static_cast<std::uint32_t>(DATA_PREVIEW) - g_ex.kept : len;
            std::memcpy(g_ex.rx + g_ex.kept, rx, n);
        }
        const std::uint32_t n = sizeof g_ex.tx - g_ex.kept < len ? static_cast<std::uint32_t>(sizeof g_ex.tx) - g_ex.kept : len;
        std::memcpy(g_ex.tx + g_ex.kept, tx, n);
        g_ex.kept += n;
    }
    if (g_model.play == CM_PLAY_SINK) {
        const std::uint64_t offset = results_receive(tx, len);
        g_ex.sink_offset = g_ex.transfers == 1 ? offset : g_ex.sink_offset;
        take_played();
    }
    bool poll = false;
    if (release) {
        poll = end_exchange(at);
    } else if (log_on()) {
        log_part(seq, at, tx, rx, len);
    }
    if (timeline_on()) {
        timeline_level(since_origin(at), g_model.fill);
    }
    return poll;
}

void client_release(std::uint64_t now)
{
    if (g_ex.selected) {
        (void)end_exchange(now);
    }
}

std::uint32_t client_play_out(std::uint64_t now)
{
    client_release(now);
    client_advance(now);
    const std::uint32_t rest = cm_play_out(&g_model, now);
    if (timeline_on()) {
        timeline_level(since_origin(now), rest);
        timeline_level(since_origin(now), 0);
    }
    take_played();
    capture_finish();
    return rest;
}

std::uint32_t client_queued()
{
    return g_model.fill;
}

} // namespace spisim
