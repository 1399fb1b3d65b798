// What the library and the launcher both name: the device paths the bench stands in for, and the
// room a path takes.
#pragma once

#include <cstddef>

namespace spisim {

// The node the bench answers for: the tool's SPI bus 1, chip select 0.
constexpr const char* DEVICE_PATH = "/dev/spidev1.0";

// The nodes a run can have: the first is always there; the second, on bus 0, only when the run
// asks for it (--second-node, or the script's 'second-node' line). Each has a client of its own.
constexpr unsigned NODES = 2;
constexpr const char* NODE_PATHS[NODES] = {DEVICE_PATH, "/dev/spidev0.0"};
// What the second node's outputs add to a name: its capture is the first one's with this put
// before the extension.
constexpr const char* SECOND_NODE_TAG = "spidev0.0";

// The longest path the bench keeps, NUL included.
constexpr std::size_t PATH_BYTES = 4096;

} // namespace spisim
