// The bus's outputs, through one dispatcher: each transfer, each exchange's end (the model's
// cm_result), each played byte and underrun go from here to the records, the log, the trace,
// the timeline, the capture and the received bytes. Nothing else writes a record.
#pragma once

#include "client_model.h"

#include <cstdint>

namespace spisim {

// One transfer as the bus ran it, after the client clocked it.
struct bus_transfer {
    std::uint64_t seq;         // transfer number, from 1
    std::uint64_t at;          // when it took the wire
    const std::uint8_t* tx;    // the bytes sent (zeros without a tx_buf)
    const std::uint8_t* rx;    // the client's answer beside them
    std::uint32_t len;         // bytes clocked: 0 for a transfer without buffers
    std::uint32_t asked_len;   // the length the host gave
    std::uint32_t speed_hz;    // as the host named it (0: the device's)
    std::uint32_t clock_hz;    // the speed it was clocked at
    std::uint32_t mode;        // the device's SPI mode
    std::uint8_t bits_per_word;
    std::uint8_t cs_change;
    std::uint16_t delay_usecs;
    std::uint64_t duration;    // its time on the wire
    std::uint32_t queued_before; // the client's queue as it began, and after it
    std::uint32_t queued_after;
    bool release;              // chip select goes up after it: the exchange ends
};

// A transfer that ran. With release, the exchange's end follows (events_exchange_end).
void events_transfer(const bus_transfer& t);

// The exchange under way ended: the model's result, and the model as it stands after it.
void events_exchange_end(const cm_result& r, const client_model& m, std::uint64_t now);

// A message refused as the driver checks it: each descriptor is one refused transfer.
// A transfer the script failed before it reached the bus.
struct bus_failure {
    std::uint64_t seq;
    std::uint64_t at;
    const std::uint8_t* tx;
    std::uint32_t len;
    std::uint32_t speed_hz;
    std::uint8_t bits_per_word;
    std::uint8_t cs_change;
    std::int32_t error;
    const char* why; // refused: what the driver found; failed: null
};
void events_refused(const bus_failure& f);
void events_failed(const bus_failure& f);
// The message ended early: the trace closes it.
void events_message_cut();

// Sound that left the client's queue, oldest first.
void events_played(const std::uint8_t* run, std::uint32_t n);

// Data came at now after the queue ran dry at dry_at (an underrun), played bytes played so far.
void events_underrun(std::uint64_t dry_at, std::uint64_t now, std::uint64_t played);

// The stream's end: rest bytes played out at once at now; the capture is finished.
void events_stream_end(std::uint64_t now, std::uint32_t rest);

// A new run: no exchange under way.
void events_new_run();

} // namespace spisim
