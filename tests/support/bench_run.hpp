// The emulated bench as the in-process tests drive it (the tool's unit tests and the bench's
// own): a fresh run with its device open, and what the run recorded.
#pragma once

#include "spisim.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// A fresh run with the script and the device opened as the tool opens it: the descriptor, or
// -1 with the test failed.
inline int open_bench(const std::string& script)
{
    char err[256] = {};
    if (spisim_begin(script.c_str(), err, sizeof err) != 0) {
        ADD_FAILURE() << "spisim_begin: " << err;
        return -1;
    }
    const int fd = open("/dev/spidev1.0", O_RDWR);
    if (fd < 0) {
        ADD_FAILURE() << "open /dev/spidev1.0: " << std::strerror(errno);
    }
    return fd;
}

inline spisim_counters counters()
{
    spisim_counters c{};
    spisim_get_counters(&c);
    return c;
}

inline std::vector<spisim_record> records()
{
    const spisim_record* first = nullptr;
    const std::size_t n = spisim_records(&first);
    return {first, first + n};
}

inline bytes received()
{
    const std::uint8_t* first = nullptr;
    const std::size_t n = spisim_received(&first);
    return {first, first + n};
}
