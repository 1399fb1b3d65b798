// The emulator that runs the programs built here: none natively, qemu-user and its options in a
// cross build's tests (SPIFEED_TEST_EMULATOR).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> emulator()
{
    const char* text = std::getenv("SPIFEED_TEST_EMULATOR");
    std::istringstream in(text != nullptr ? text : "");
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}
