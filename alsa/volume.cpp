#include "volume.hpp"

#include <cstring>

namespace {

// Scaled samples carry 24 bits below the 8-bit step: 8 of the input's and 16 of the gain's.
constexpr int STEP_SHIFT = 24;
constexpr std::int64_t STEP_FRACTION = (std::int64_t{1} << STEP_SHIFT) - 1;
constexpr std::int64_t HALF_STEP = std::int64_t{1} << (STEP_SHIFT - 1);

std::uint64_t next(dither* noise)
{
    std::uint64_t x = noise->state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    noise->state = x;
    return x;
}

std::int32_t sample_at(const void* from, sample_format format, std::uint32_t i)
{
    if (format == sample_format::u8) {
        return (static_cast<std::int32_t>(static_cast<const std::uint8_t*>(from)[i]) - 128) * 256;
    }
    // Little-endian whatever the host: read as bytes.
    const auto* bytes = static_cast<const std::uint8_t*>(from) + 2 * static_cast<std::size_t>(i);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

std::uint8_t to_byte(std::int64_t step)
{
    const std::int64_t clamped = step < -128 ? -128 : (step > 127 ? 127 : step);
    return static_cast<std::uint8_t>(clamped + 128);
}

// True when every sample, scaled, falls on an 8-bit step.
bool on_steps(const void* from, sample_format format, std::uint32_t frames, std::int32_t gain)
{
    for (std::uint32_t i = 0; i < frames; ++i) {
        if (((std::int64_t{sample_at(from, format, i)} * gain) & STEP_FRACTION) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

std::int32_t volume_gain(std::int32_t step)
{
    const std::int32_t in_range = step < 0 ? 0 : (step > VOLUME_STEPS ? VOLUME_STEPS : step);
    // 1 dB down a step, by multiplication in 32 fractional bits: the plugin needs nothing of the
    // maths library, and 60 steps lose less than a part in 10^7.
    constexpr std::uint64_t ONE_DB_DOWN = 3827893632U; // 10^(-1/20) * 2^32
    std::uint64_t gain = std::uint64_t{1} << 32;
    for (std::int32_t i = in_range; i < VOLUME_STEPS; ++i) {
        gain = (gain * ONE_DB_DOWN + (std::uint64_t{1} << 31)) >> 32;
    }
    // From 32 fractional bits to the 16 of UNITY_GAIN, rounded.
    return static_cast<std::int32_t>((gain + (std::uint64_t{1} << 15)) >> 16);
}

dither dither_seeded(std::uint64_t seed)
{
    return dither{seed == 0 ? 0x9E3779B97F4A7C15U : seed};
}

void convert_to_client(const void* from, sample_format format, std::uint32_t frames, std::int32_t gain, bool muted,
                       dither* noise, std::uint8_t* out)
{
    if (muted) {
        std::memset(out, CLIENT_SILENCE, frames);
        return;
    }
    // Dither covers the error of a step that is lost; where none is, it would only add hiss.
    const bool exact = on_steps(from, format, frames, gain);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::int64_t scaled = std::int64_t{sample_at(from, format, i)} * gain;
        if (exact || noise == nullptr) {
            out[i] = to_byte(scaled >> STEP_SHIFT);
        } else {
            // Two uniform values of 24 bits, one drawn less the other: triangular over +-1 step,
            // then rounded to the nearest step.
            const std::uint64_t r = next(noise);
            const auto a = static_cast<std::int64_t>(r & STEP_FRACTION);
            const auto b = static_cast<std::int64_t>((r >> STEP_SHIFT) & STEP_FRACTION);
            out[i] = to_byte((scaled + a - b + HALF_STEP) >> STEP_SHIFT);
        }
    }
}
