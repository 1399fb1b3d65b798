// What the bench needs of the C library beneath the functions it stands in for.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace spisim {

// The C library's own open and close, never the ones this library puts in their place: the
// bench opens its log, capture and other files with these (defined in preload.cpp).
int libc_open(const char* path, int flags, unsigned int mode);
int libc_close(int fd);

// A failed call of the C library: errno set to error, -1 returned.
inline int fail(int error)
{
    errno = error;
    return -1;
}

// Writes all n bytes, going on after interruptions: false (errno set) when it cannot.
inline bool write_all(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;
            }
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace spisim
