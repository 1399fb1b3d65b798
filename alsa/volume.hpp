// The device's volume and its conversion to the client's 8 bits: samples are scaled at 16 bits
// and brought to unsigned 8 bits once, with triangular (TPDF) dither, so that quiet passages keep
// their shape under a low hiss instead of turning into truncation's distortion. Pure functions:
// the PCM's transfer makes one call of convert_to_client.
#pragma once

#include <cstdint>

// The volume in whole decibels: steps 0 to VOLUME_STEPS stand for MIN_VOLUME_DB to 0 dB.
constexpr std::int32_t VOLUME_STEPS = 60;
constexpr std::int32_t MIN_VOLUME_DB = -VOLUME_STEPS;
// The gain of 0 dB, in the fixed point of volume_gain.
constexpr std::int32_t UNITY_GAIN = 65536;
// The client's silence.
constexpr std::uint8_t CLIENT_SILENCE = 0x80;

// The gain of a volume step, UNITY_GAIN for 0 dB; steps out of range are brought into it.
std::int32_t volume_gain(std::int32_t step);

// The dither's generator (xorshift64): small, fast, and one per stream.
struct dither {
    std::uint64_t state;
};
// A generator started from seed (any value; 0 is replaced).
dither dither_seeded(std::uint64_t seed);

enum class sample_format : std::uint8_t {
    u8,     // unsigned 8 bits, 0x80 the middle
    s16_le, // signed 16 bits, little-endian
};

// Converts frames samples at from (of format) to the client's unsigned bytes at out: each scaled
// by gain (volume_gain's fixed point) and dithered to 8 bits. Where nothing is lost (every scaled
// sample of the call already falls on an 8-bit step, as U8 at 0 dB or digital silence does) the
// bytes are exact and no dither is added. noise == nullptr truncates instead of dithering, as a
// plain conversion does (for comparison). Muted, out is silence.
void convert_to_client(const void* from, sample_format format, std::uint32_t frames, std::int32_t gain, bool muted,
                       dither* noise, std::uint8_t* out);
