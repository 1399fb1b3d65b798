// Runs the tool's functions against the emulated device and client, in this process.
#pragma once

#include "bench_run.hpp"
#include "client_protocol.hpp"
#include "inputs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// A regular-file input holding data, positioned at its start.
int input_file(const bytes& data);


class BenchTest : public ::testing::Test {
protected:
    // A fresh run of the emulated client with the script, a fresh transaction id, and the
    // device opened as the tool opens it.
    void begin(const std::string& script);
    void TearDown() override;

    // The run's records of one kind; the length codes of the CMD_DATA frames, in order.
    // (records(), received() and counters() are bench_run.hpp's.)
    std::vector<spisim_record> records_of(spisim_kind kind) const;
    std::vector<int> data_codes() const;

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
