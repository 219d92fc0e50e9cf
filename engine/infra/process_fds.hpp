// Descriptors a process keeps for its own use only: a process forked from
// it never uses them, and they are closed there as it starts.
//
// The engine keeps descriptors that belong to the process that opened them
// (a pooled HTTP connection and its wakeup pair, the master's listening
// socket): a forked child makes its own and leaves the inherited ones
// alone, but holding them kept them open in every process of the run (the
// vassal, each worker, each process a test forks), where a test counting
// its open files, or checking the number its next `open` gets, saw them.
//
//   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
//   infra::keep_in_this_process(fd);     // closed in every forked child
//   ...
//   infra::forget_process_fd(fd);        // before this process closes it
//   ::close(fd);
//
// A forked child closes each registered descriptor whose number still names
// the file it named at registration (device and inode), so that a number
// closed without `forget_process_fd` and reused since is never touched; the
// child then starts with no registration. Thread-safe; the registry is
// locked across fork(), and the child's handler only calls fstat and close.
// At most PROCESS_FDS_MAX are kept; registrations past that are ignored (the
// descriptor then stays open in children, as without the registry).
#pragma once

#include <cstddef>

namespace quon::infra {

inline constexpr size_t PROCESS_FDS_MAX = 256;

// Registers `fd` (open) as this process's own. Does nothing for a negative
// or unstat-able descriptor.
void keep_in_this_process(int fd);

// Drops `fd` from the registry (this process is about to close it, or hands
// it on to a child that must keep it).
void forget_process_fd(int fd);

// The number of descriptors registered in this process.
size_t process_fd_count();

}  // namespace quon::infra
