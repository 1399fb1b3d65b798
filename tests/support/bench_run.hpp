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

// The same of either node of a run with a second one (spisim.h SPISIM_NODES).
inline spisim_counters counters_of(unsigned node)
{
    spisim_counters c{};
    spisim_node_counters(node, &c);
    return c;
}

inline bytes received_on(unsigned node)
{
    const std::uint8_t* first = nullptr;
    const std::size_t n = spisim_node_received(node, &first);
    return {first, first + n};
}

// The ids of a node's command frames as its records hold them, in order.
inline std::vector<int> frame_ids(unsigned node)
{
    const spisim_record* first = nullptr;
    const std::size_t n = spisim_node_records(node, &first);
    std::vector<int> ids;
    for (std::size_t i = 0; i < n; ++i) {
        if (first[i].kind == SPISIM_FRAME) {
            ids.push_back(first[i].tx[1]);
        }
    }
    return ids;
}
