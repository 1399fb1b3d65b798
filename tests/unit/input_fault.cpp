#include "input_fault.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

input_fault g_input_fault;

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    using read_fn = ssize_t (*)(int, void*, size_t);
    static const auto next = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    input_fault& f = g_input_fault;
    if (fd != f.fd || f.fd < 0) {
        return next(fd, buffer, count);
    }
    ++f.reads;
    if (f.error != 0 && f.offset >= f.fail_after && (f.fail_times == 0 || f.failed < f.fail_times)) {
        ++f.failed;
        errno = f.error;
        return -1;
    }
    if (f.max_read != 0 && count > f.max_read) {
        count = f.max_read;
    }
    const ssize_t got = next(fd, buffer, count);
    if (got > 0) {
        f.offset += static_cast<std::size_t>(got);
    }
    return got;
}
