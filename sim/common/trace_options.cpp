#include "trace_options.hpp"

#include "client_model.h"

#include <cstring>

namespace spisim {

namespace {

constexpr int NS_DIGITS = 9;

// Seconds with an optional fraction of at most nine digits, as nanoseconds.
bool parse_seconds(const char* text, std::size_t len, std::uint64_t* out)
{
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (whole > MAX_WINDOW_SECONDS) {
            return false;
        }
    }
    const std::size_t whole_digits = i;
    std::uint64_t fraction = 0;
    int fraction_digits = 0;
    if (i < len && text[i] == '.') {
        for (++i; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (++fraction_digits > NS_DIGITS) {
                return false;
            }
            fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
    }
    if (i != len || (whole_digits == 0 && fraction_digits == 0)) {
        return false;
    }
    for (int d = fraction_digits; d < NS_DIGITS; ++d) {
        fraction *= 10;
    }
    *out = whole * CM_NS_PER_S + fraction;
    return *out <= MAX_WINDOW_SECONDS * CM_NS_PER_S;
}

} // namespace

bool parse_window(const char* text, std::size_t len, std::uint64_t* start_ns, std::uint64_t* end_ns)
{
    const char* colon = static_cast<const char*>(std::memchr(text, ':', len));
    if (colon == nullptr) {
        return false;
    }
    const auto head = static_cast<std::size_t>(colon - text);
    const std::size_t tail = len - head - 1;
    std::uint64_t start = 0;
    std::uint64_t end = UINT64_MAX;
    if (!parse_seconds(text, head, &start)) {
        return false;
    }
    if (tail > 0 && (!parse_seconds(colon + 1, tail, &end) || end <= start)) {
        return false;
    }
    *start_ns = start;
    *end_ns = end;
    return true;
}

} // namespace spisim
