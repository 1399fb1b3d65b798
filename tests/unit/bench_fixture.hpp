// Runs the tool's functions against the emulated device and client, in this process.
#pragma once

#include "client_protocol.hpp"
#include "spisim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// A regular-file input holding data, positioned at its start.
int input_file(const bytes& data);

// data as the client must receive it: every CMD_RESET byte turned into 0x91.
bytes masked(bytes data);

// Deterministic bytes that include every value, CMD_RESET among them.
bytes pattern(std::size_t n, std::uint32_t seed = 1);

class BenchTest : public ::testing::Test {
protected:
    // A fresh run of the emulated client with the script, a fresh transaction id, and the
    // device opened as the tool opens it.
    void begin(const std::string& script);
    void TearDown() override;

    std::vector<spisim_record> records() const;
    std::vector<spisim_record> records_of(spisim_kind kind) const;
    // The length codes of the CMD_DATA frames, in order.
    std::vector<int> data_codes() const;
    bytes received() const;
    spisim_counters counters() const;

    int device = -1;
};

// Runs body with standard error captured and returns what it wrote.
template <typename Body>
std::string stderr_of(Body body)
{
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}
