#include "device_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>

std::int32_t lock_device(std::int32_t device)
{
    if (flock(device, LOCK_EX | LOCK_NB) < 0) {
        // Held by another: the user reads it as the busy device it is.
        const std::int32_t error = errno == EWOULDBLOCK ? EBUSY : errno;
        errno = error;
        perror("can't open device");
        return -error;
    }
    return 0;
}
