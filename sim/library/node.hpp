// The emulated nodes (bench.hpp NODE_PATHS; the second only in a run that has it): their
// descriptors, from open through dup to close, and the stream's end at the last close or at the
// process's exit. Each call works on the node of the path or the descriptor it is given.
#pragma once

namespace spisim {

// The node at path (an index into NODE_PATHS), or -1 for a path the bench does not stand in for.
int node_of_path(const char* path);
bool is_node_path(const char* path);

// An open of a node's path (one is_node_path accepts) with the caller's flags: a descriptor, or
// -1 with errno set.
int node_open(const char* path, int flags);

// True while fd is a descriptor that node_open handed out and nobody has closed.
bool is_node_fd(int fd);
// The node of such a descriptor (0 for any other).
unsigned node_of(int fd);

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

// Descriptors open on the current node in this process.
unsigned node_open_count();

} // namespace spisim
