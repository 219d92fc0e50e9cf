// A forked worker's last word to its vassal: when the worker dies from a fatal
// signal, the crash handler first writes the pre-built crash frame (the
// `Crashed` link message, five bytes) to the worker's end of its socket pair,
// so that the vassal knows before it sees the process die.
//
//   setup_crash_notify(worker_fd);   // in the forked worker, once
//
// The callback runs inside the signal handler: it allocates nothing, takes no
// lock, speaks only for the process that armed it (a test's own fork stays
// silent) and sends the frame at most once (the descriptor is swapped out
// atomically, then closed).
#pragma once

namespace quon::run {

// Arms the notification with `fd`; the first frame built in a process stays.
void setup_crash_notify(int fd);

// The crash handler's first action on a fatal signal.
void notify_vassal_crash();

// The armed descriptor (the worker's end of its socket pair), -1 when none.
int crash_notify_fd();

}  // namespace quon::run
