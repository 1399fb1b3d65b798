// The tests' one generator of inputs, and what the client must receive of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// n deterministic bytes from seed (every value comes up). With reset_every k > 0, every kth
// byte from the first is the reset code 0x90, so that a scan meets it at every position.
inline bytes make_input(std::size_t n, std::uint32_t seed, std::size_t reset_every = 0)
{
    bytes out(n);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1U);
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = reset_every != 0 && i % reset_every == 0 ? 0x90 : static_cast<std::uint8_t>(x >> 32);
    }
    return out;
}

// data as the client must receive it: every reset code (0x90) turned into 0x91.
inline bytes masked(bytes data)
{
    for (auto& b : data) {
        if (b == 0x90) {
            b = 0x91;
        }
    }
    return data;
}
