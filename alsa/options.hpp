// The options of the PCM type "spifeed", as a definition in ALSA's configuration gives them:
//   pcm.x { type spifeed  device "/dev/spidev0.0"  speed 1000000  latency 40 }
// Each has a default; an unknown key or a value out of range is refused with a line that names it.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

// The node's path, as long as a spidev path may sensibly be.
constexpr std::size_t DEVICE_PATH_BYTES = 64;
// The bus must carry 44,100 bytes a second with the protocol's frames: 400 kHz leaves room; no
// board's SPI controller goes past 50 MHz.
constexpr std::uint32_t MIN_SPEED_HZ = 400000;
constexpr std::uint32_t MAX_SPEED_HZ = 50000000;
// What the plugin keeps in the client's queue, in milliseconds: from two of its blocks to all
// ten; 0 follows the buffer the player asks for.
constexpr std::uint32_t MIN_LATENCY_MS = 20;
constexpr std::uint32_t MAX_LATENCY_MS = 100;

struct pcm_options {
    char device[DEVICE_PATH_BYTES];
    std::uint32_t speed_hz;
    std::uint32_t latency_ms; // 0: follow the player's buffer
};

// Fills options from the definition conf. Returns 0, or -EINVAL after a line through alsa-lib's
// error channel that names the key.
int read_options(snd_config_t* conf, pcm_options* options);
