// Text built into fixed buffers, for the log and the statistics: no heap, never an overrun.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace spisim {

// Anything past the buffer's end is cut.
struct text {
    char* buf;
    std::size_t cap;
    std::size_t len;

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        addv(format, args);
        va_end(args);
    }

    __attribute__((format(printf, 2, 0))) void addv(const char* format, va_list args)
    {
        if (len + 1 >= cap) {
            return;
        }
        const int n = std::vsnprintf(buf + len, cap - len, format, args);
        if (n > 0) {
            len += static_cast<std::size_t>(n) < cap - len ? static_cast<std::size_t>(n) : cap - len - 1;
        }
    }

    // Bytes as lower-case hex pairs, one blank between them.
    void hex(const std::uint8_t* p, std::size_t n)
    {
        static constexpr char DIGITS[] = "0123456789abcdef";
        for (std::size_t i = 0; i < n && len + 4 < cap; ++i) {
            if (i > 0) {
                buf[len++] = ' ';
            }
            buf[len++] = DIGITS[p[i] >> 4];
            buf[len++] = DIGITS[p[i] & 15];
        }
        buf[len] = '\0';
    }
};

// An errno by its name (EIO), or as "errnoN" when the C library has none for it.
inline const char* error_name(int error, char (&scratch)[16])
{
    const char* name = strerrorname_np(error);
    if (name != nullptr) {
        return name;
    }
    (void)std::snprintf(scratch, sizeof scratch, "errno%d", error);
    return scratch;
}

// n bytes of in as a terminal may show them: printable ASCII as it is, every other byte (a
// control character, an escape sequence's start, a byte of a multibyte character) as \xNN.
// Returns the length written into out, which is always terminated; what does not fit is cut.
inline std::size_t escape_text(const char* in, std::size_t n, char* out, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::size_t len = 0;
    for (std::size_t i = 0; i < n && size > 0; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            if (len + 1 >= size) {
                break;
            }
            out[len++] = static_cast<char>(byte);
        } else {
            if (len + 4 >= size) {
                break;
            }
            out[len++] = '\\';
            out[len++] = 'x';
            out[len++] = DIGITS[byte >> 4];
            out[len++] = DIGITS[byte & 15];
        }
    }
    if (size > 0) {
        out[len] = '\0';
    }
    return len;
}

// The log's check value of a transfer's bytes (FNV-1a, 32 bits); start with FNV_START.
constexpr std::uint32_t FNV_START = 2166136261U;
inline std::uint32_t fnv1a(std::uint32_t h, const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619U;
    }
    return h;
}

} // namespace spisim
