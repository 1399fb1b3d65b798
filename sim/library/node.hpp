// The emulated node /dev/spidev1.0: its descriptors, from open through dup to close, and the
// stream's end at the last close or at the process's exit.
#pragma once

namespace spisim {

// True for the one path the bench stands in for.
bool is_node_path(const char* path);

// An open of the device path with the caller's flags: a descriptor, or -1 with errno set.
int node_open(int flags);

// True while fd is a descriptor that node_open handed out and nobody has closed.
bool is_node_fd(int fd);

// Closes such a descriptor: the result and errno of the real close, or the script's
// close-error.
int node_close(int fd);

// copy, made by dup, dup2, dup3 or fcntl's F_DUPFD from the device descriptor fd, refers to the
// same open device, as it does with the kernel's driver: it is followed from now on.
void node_dup(int fd, int copy);

// fd, a device descriptor, was closed by the kernel in passing (dup2 or dup3 onto it).
void node_forget(int fd);

// flock on a device descriptor: the kernel's own lock on the file every opening of the run's
// node is open on, so it behaves as on the board's node (LOCK_NB or a wait for the holder,
// across processes, gone with the holder's last close or death). 0, or -1 with errno.
int node_flock(int fd, int operation);

// Descriptors open on the device.
unsigned node_open_count();

} // namespace spisim
