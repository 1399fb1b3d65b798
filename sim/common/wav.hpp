// The header of an 8-bit unsigned mono WAV file: the capture's format when one is asked for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spisim {

constexpr std::size_t WAV_HEADER_BYTES = 44;
// Offsets of the two sizes that are patched as the capture grows.
constexpr std::size_t WAV_RIFF_SIZE_AT = 4;
constexpr std::size_t WAV_DATA_SIZE_AT = 40;

inline void put_le(std::uint8_t* at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The sizes a WAV header can hold: the data size, and 36 more for the RIFF size, must fit
// 32 bits; a longer capture keeps the largest sizes that do.
inline std::uint32_t wav_data_size(std::uint64_t data_bytes)
{
    constexpr std::uint64_t most = 0xFFFFFFFFULL - 36;
    return static_cast<std::uint32_t>(data_bytes > most ? most : data_bytes);
}

// Fills out with the header for data_bytes bytes of sound at rate bytes (samples) per second.
inline void wav_header(std::uint8_t (&out)[WAV_HEADER_BYTES], std::uint32_t rate, std::uint64_t data_bytes)
{
    const std::uint32_t data = wav_data_size(data_bytes);
    const std::uint8_t tags[4][4] = {{'R', 'I', 'F', 'F'}, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}, {'d', 'a', 't', 'a'}};
    for (std::size_t i = 0; i < 4; ++i) {
        out[0 + i] = tags[0][i];
        out[8 + i] = tags[1][i];
        out[12 + i] = tags[2][i];
        out[36 + i] = tags[3][i];
    }
    put_le(out + WAV_RIFF_SIZE_AT, data + 36, 4);
    put_le(out + 16, 16, 4);   // size of the format chunk
    put_le(out + 20, 1, 2);    // PCM
    put_le(out + 22, 1, 2);    // mono
    put_le(out + 24, rate, 4); // samples per second
    put_le(out + 28, rate, 4); // bytes per second: one byte per sample
    put_le(out + 32, 1, 2);    // bytes per sample frame
    put_le(out + 34, 8, 2);    // bits per sample
    put_le(out + WAV_DATA_SIZE_AT, data, 4);
}

} // namespace spisim
