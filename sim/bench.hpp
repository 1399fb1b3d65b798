// Between the C library entry points that libspisim.so takes over (preload.cpp) and the
// emulated device and client behind them (bench.cpp).
#pragma once

#include <cstddef>

namespace spisim {

// The C library's own functions, never the ones this library puts in their place: the bench
// opens its log, capture and statistics files with these.
int libc_open(const char* path, int flags, unsigned int mode);
int libc_close(int fd);

// Writes all n bytes, going on after interruptions: false (errno set) when it cannot.
bool write_whole(int fd, const void* data, std::size_t n);

// True for the one path the bench stands in for.
bool is_device_path(const char* path);

// An open of the device path with the caller's flags: a descriptor, or -1 with errno set.
int device_open(int flags);

// True while fd is a descriptor that device_open handed out and nobody has closed.
bool is_device_fd(int fd);

// Closes such a descriptor; the result and errno are those of the real close.
int device_close(int fd);

// copy, made by dup, dup2, dup3 or fcntl's F_DUPFD from the device descriptor fd, refers to the
// same open device, as it does with the kernel's driver: it is tracked from now on.
void device_dup(int fd, int copy);

// fd, a device descriptor, was closed by the kernel in passing (dup2 or dup3 onto it).
void device_forget(int fd);

// A request on such a descriptor, answered as the spidev driver does: the result, or -1 with
// errno set.
int device_ioctl(int fd, unsigned long request, void* arg);

} // namespace spisim
