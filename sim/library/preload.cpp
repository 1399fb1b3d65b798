// The C library entry points that libspisim.so takes over: every way a program can open the
// device path, and close, ioctl, lock and duplicate the descriptors it hands out. Everything else
// goes on to the C library unchanged.
//
// This file defines the plain names (open, not open64 under another name; the fortified
// __open_2 as itself), so none of the header switches that rename them may apply here.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "driver.hpp"
#include "libc.hpp"
#include "node.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using creat_fn = int (*)(const char*, mode_t);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using flock_fn = int (*)(int, int);

// The next definition of name after this library: the C library's. Looked up on first use,
// since other libraries' constructors may open files before this library's would run.
template <typename F>
F next_fn(F& slot, const char* name)
{
    if (slot == nullptr) {
        void* found = dlsym(RTLD_NEXT, name);
        std::memcpy(&slot, &found, sizeof slot);
    }
    return slot;
}

open_fn g_open;
open_fn g_open64;
openat_fn g_openat;
openat_fn g_openat64;
open2_fn g_open_2;
open2_fn g_open64_2;
openat2_fn g_openat_2;
openat2_fn g_openat64_2;
creat_fn g_creat;
creat_fn g_creat64;
close_fn g_close;
ioctl_fn g_ioctl;
#if __SIZEOF_POINTER__ == 4
ioctl_fn g_ioctl_time64;
fcntl_fn g_fcntl_time64;
#endif
dup_fn g_dup;
dup2_fn g_dup2;
dup3_fn g_dup3;
fcntl_fn g_fcntl;
flock_fn g_flock;
fcntl_fn g_fcntl64;

// A copy of a device descriptor is the device too; one made onto a device descriptor closed it.
int follow_dup(int fd, int onto, int copy)
{
    if (copy < 0 || copy == fd) {
        return copy;
    }
    const int error = errno;
    if (onto >= 0 && spisim::is_node_fd(onto)) {
        spisim::node_forget(onto);
    }
    if (spisim::is_node_fd(fd)) {
        spisim::node_dup(fd, copy);
    }
    errno = error;
    return copy;
}

int pass_fcntl(fcntl_fn& slot, const char* name, int fd, int cmd, void* arg)
{
    const fcntl_fn real = next_fn(slot, name);
    const int result = real != nullptr ? real(fd, cmd, arg) : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? follow_dup(fd, -1, result) : result;
}

// Should dlsym ever fail, the system calls themselves stand in.
int sys_openat(int dirfd, const char* path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags | O_LARGEFILE, mode));
}

bool needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int pass_open(open_fn& slot, const char* name, const char* path, int flags, mode_t mode)
{
    const open_fn real = next_fn(slot, name);
    return real != nullptr ? real(path, flags, mode) : sys_openat(AT_FDCWD, path, flags, mode);
}

int pass_openat(openat_fn& slot, const char* name, int dirfd, const char* path, int flags, mode_t mode)
{
    const openat_fn real = next_fn(slot, name);
    return real != nullptr ? real(dirfd, path, flags, mode) : sys_openat(dirfd, path, flags, mode);
}

// The fortified entry points check their flags themselves; without them, the plain ones do.
int pass_open_2(open2_fn& slot, const char* name, const char* path, int flags)
{
    const open2_fn real = next_fn(slot, name);
    return real != nullptr ? real(path, flags) : pass_open(g_open, "open", path, flags, 0);
}

int pass_openat_2(openat2_fn& slot, const char* name, int dirfd, const char* path, int flags)
{
    const openat2_fn real = next_fn(slot, name);
    return real != nullptr ? real(dirfd, path, flags) : pass_openat(g_openat, "openat", dirfd, path, flags, 0);
}

int pass_creat(creat_fn& slot, const char* name, const char* path, mode_t mode)
{
    const creat_fn real = next_fn(slot, name);
    return real != nullptr ? real(path, mode) : sys_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int pass_ioctl(ioctl_fn& slot, const char* name, int fd, unsigned long request, void* arg)
{
    const ioctl_fn real = next_fn(slot, name);
    return real != nullptr ? real(fd, request, arg) : static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

constexpr int CREAT_FLAGS = O_CREAT | O_WRONLY | O_TRUNC;

// Each way to open a path: the device path opens the node, any other goes on to the C library.
int open_path(open_fn& slot, const char* name, const char* path, int flags, mode_t mode)
{
    return spisim::is_node_path(path) ? spisim::node_open(path, flags) : pass_open(slot, name, path, flags, mode);
}

// The path is absolute, so the directory descriptor plays no part for the device.
int openat_path(openat_fn& slot, const char* name, int dirfd, const char* path, int flags, mode_t mode)
{
    return spisim::is_node_path(path) ? spisim::node_open(path, flags) : pass_openat(slot, name, dirfd, path, flags, mode);
}

int open_2_path(open2_fn& slot, const char* name, const char* path, int flags)
{
    return spisim::is_node_path(path) ? spisim::node_open(path, flags) : pass_open_2(slot, name, path, flags);
}

int openat_2_path(openat2_fn& slot, const char* name, int dirfd, const char* path, int flags)
{
    return spisim::is_node_path(path) ? spisim::node_open(path, flags) : pass_openat_2(slot, name, dirfd, path, flags);
}

int creat_path(creat_fn& slot, const char* name, const char* path, mode_t mode)
{
    return spisim::is_node_path(path) ? spisim::node_open(path, CREAT_FLAGS) : pass_creat(slot, name, path, mode);
}

} // namespace

namespace spisim {

int libc_open(const char* path, int flags, unsigned int mode)
{
    return pass_open(g_open, "open", path, flags, static_cast<mode_t>(mode));
}

int libc_close(int fd)
{
    const close_fn real = next_fn(g_close, "close");
    return real != nullptr ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

} // namespace spisim

// The fortified entry points are declared by the headers only under _FORTIFY_SOURCE, and
// __ioctl_time64 and __fcntl_time64 only for 64-bit time on 32-bit targets.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
#if __SIZEOF_POINTER__ == 4
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
int __fcntl_time64(int fd, int cmd, ...);
#endif
}

#define SPISIM_MODE_ARG(flags, mode)                                                                                   \
    mode_t mode = 0;                                                                                                   \
    if (needs_mode(flags)) {                                                                                           \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        mode = static_cast<mode_t>(va_arg(args, unsigned int));                                                        \
        va_end(args);                                                                                                  \
    }

// ioctl's and fcntl's third argument: an int or a pointer by request; the C library reads it as
// a pointer too.
#define SPISIM_POINTER_ARG(last, arg)                                                                                  \
    va_list args;                                                                                                      \
    va_start(args, last);                                                                                              \
    void* arg = va_arg(args, void*);                                                                                   \
    va_end(args);

extern "C" {

int open(const char* path, int flags, ...)
{
    SPISIM_MODE_ARG(flags, mode)
    return open_path(g_open, "open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    SPISIM_MODE_ARG(flags, mode)
    return open_path(g_open64, "open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    SPISIM_MODE_ARG(flags, mode)
    return openat_path(g_openat, "openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    SPISIM_MODE_ARG(flags, mode)
    return openat_path(g_openat64, "openat64", dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    return open_2_path(g_open_2, "__open_2", path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open_2_path(g_open64_2, "__open64_2", path, flags);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return openat_2_path(g_openat_2, "__openat_2", dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return openat_2_path(g_openat64_2, "__openat64_2", dirfd, path, flags);
}

int creat(const char* path, mode_t mode)
{
    return creat_path(g_creat, "creat", path, mode);
}

int creat64(const char* path, mode_t mode)
{
    return creat_path(g_creat64, "creat64", path, mode);
}

int close(int fd)
{
    if (spisim::is_node_fd(fd)) {
        return spisim::node_close(fd);
    }
    return spisim::libc_close(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    SPISIM_POINTER_ARG(request, arg)
    if (spisim::is_node_fd(fd)) {
        return spisim::driver_ioctl(fd, request, arg);
    }
    return pass_ioctl(g_ioctl, "ioctl", fd, request, arg);
}

int dup(int fd)
{
    const dup_fn real = next_fn(g_dup, "dup");
    return follow_dup(fd, -1, real != nullptr ? real(fd) : static_cast<int>(syscall(SYS_dup, fd)));
}

int dup2(int fd, int onto)
{
    const dup2_fn real = next_fn(g_dup2, "dup2");
    return follow_dup(fd, onto, real != nullptr ? real(fd, onto) : static_cast<int>(syscall(SYS_dup3, fd, onto, 0)));
}

int dup3(int fd, int onto, int flags)
{
    const dup3_fn real = next_fn(g_dup3, "dup3");
    const int copy = real != nullptr ? real(fd, onto, flags) : static_cast<int>(syscall(SYS_dup3, fd, onto, flags));
    return follow_dup(fd, onto, copy);
}

int flock(int fd, int operation)
{
    if (spisim::is_node_fd(fd)) {
        return spisim::node_flock(fd, operation);
    }
    const flock_fn real = next_fn(g_flock, "flock");
    return real != nullptr ? real(fd, operation) : static_cast<int>(syscall(SYS_flock, fd, operation));
}

int fcntl(int fd, int cmd, ...)
{
    SPISIM_POINTER_ARG(cmd, arg)
    return pass_fcntl(g_fcntl, "fcntl", fd, cmd, arg);
}

// The name that programs built with 64-bit file offsets call.
int fcntl64(int fd, int cmd, ...)
{
    SPISIM_POINTER_ARG(cmd, arg)
    return pass_fcntl(g_fcntl64, "fcntl64", fd, cmd, arg);
}

#if __SIZEOF_POINTER__ == 4
// 32-bit programs built with 64-bit time call ioctl by this name; the spidev requests carry no
// time, so they mean the same under either name.
int __ioctl_time64(int fd, unsigned long request, ...) noexcept
{
    SPISIM_POINTER_ARG(request, arg)
    if (spisim::is_node_fd(fd)) {
        return spisim::driver_ioctl(fd, request, arg);
    }
    // A C library without 64-bit time has no such name, and then nobody calls it but us.
    if (next_fn(g_ioctl_time64, "__ioctl_time64") != nullptr) {
        return g_ioctl_time64(fd, request, arg);
    }
    return pass_ioctl(g_ioctl, "ioctl", fd, request, arg);
}
#endif

#if __SIZEOF_POINTER__ == 4
// 32-bit programs built with 64-bit time call fcntl by this name.
int __fcntl_time64(int fd, int cmd, ...)
{
    SPISIM_POINTER_ARG(cmd, arg)
    return pass_fcntl(g_fcntl_time64, "__fcntl_time64", fd, cmd, arg);
}
#endif

} // extern "C"
