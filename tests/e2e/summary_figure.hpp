// A figure read from the launcher's summary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

// The number that the pattern's one group matches in the summary, or fails the test.
inline std::uint64_t figure(const std::string& summary, const char* pattern)
{
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << summary;
        return 0;
    }
    return std::stoull(m[1].str());
}
