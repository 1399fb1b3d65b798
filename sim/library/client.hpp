// The SPI client on the emulated bus: the client model (client_model.c) run for the bench,
// with what it does written into the records, the log, the capture and the timeline.
#pragma once

#include "spisim.h"

#include <cstdint>

namespace spisim {

// A new run: the client starts afresh with the run's play mode, rate and fault rules.
void client_new_run();

// Real-time playback up to now: call whenever time has passed, before anything else.
void client_advance(std::uint64_t now);

// One transfer on the wire, at time at: tx the len bytes clocked (0 for a transfer without
// buffers), rx where the client's answer goes (every byte is written). Chip select is
// asserted first if it is not; with release, it goes up after the transfer and the exchange
// takes effect. speed_hz and bits_per_word are as the host named them, for the log;
// recorded: the transfer's record is the latest one, and gets the transfer's place within
// the exchange. Returns true when the transfer ended a status poll.
bool client_transfer(std::uint64_t seq, std::uint64_t at, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len,
                     std::uint32_t speed_hz, std::uint8_t bits_per_word, bool recorded, bool release);

// Chip select goes up outside a transfer (the message failed, the device was closed): the
// exchange under way, if any, ends and takes effect.
void client_release(std::uint64_t now);

// The stream's end (the device's last close, the process's exit): what is queued plays at
// once, with no underrun. Returns those bytes.
std::uint32_t client_play_out(std::uint64_t now);

std::uint32_t client_queued();

} // namespace spisim
