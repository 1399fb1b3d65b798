// The SPI client on the emulated bus: the client model (client_model.c) run for the bench. It
// hands what the model does to the outputs' dispatcher (events.hpp) and writes nothing itself.
#pragma once

#include <cstdint>

namespace spisim {

// A new run: the client starts afresh with the run's play mode, rate and fault rules.
void client_new_run();

// Real-time playback up to now: call whenever time has passed, before anything else.
void client_advance(std::uint64_t now);

// Bytes on the wire at time at: chip select is asserted first if it is not; tx the len bytes
// clocked (0 for a transfer without buffers), rx where the client's answer goes (every byte is
// written).
void client_clock(std::uint64_t at, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len);

// Chip select goes up: the exchange under way, if any, ends and takes effect, and its result
// goes to the outputs (events.hpp).
void client_release(std::uint64_t now);

// The stream's end (the device's last close, the process's exit): what is queued plays at
// once, with no underrun. Returns those bytes.
std::uint32_t client_play_out(std::uint64_t now);

std::uint32_t client_queued();

} // namespace spisim
