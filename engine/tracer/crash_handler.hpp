// CrashHandler: orderly reports and exits on interrupts, termination and
// crashes.
//
// `register_handlers` installs, for the whole process:
//   SIGILL, SIGSEGV, SIGBUS, SIGABRT  a fatal handler: the crash-notify hook,
//       "quon: Received signal N (pid=P)", the faulting address (not for
//       SIGABRT), the native frames (to a copy of standard error taken at
//       registration), the program's backtrace, the backtraces of all
//       threads with the debug collectors (log_all_backtraces), a telemetry
//       flush of at most 5 s, then abort (SIGABRT's default action restored
//       first, so the abort ends the process).
//   SIGTERM  sets the SIGTERM flag.
//   SIGINT   sets the SIGINT flag; the first one prints "quon: Interrupted
//       (pid=P), shutting down... (press Ctrl+C again to force exit)", any
//       later one prints "quon: Force exit (pid=P)." and exits with 130.
// A handler installed before (the interpreter's SIGINT handler) is kept and
// runs first; each registration adds its handlers after those already there.
// In a forked child SIGTERM and SIGINT go back to what the process had
// before the first registration (the interpreter's SIGINT handler, a default
// or ignored action) until the child registers again; one the program took
// over since stays as it is, and the child's own children keep what it
// installed itself (a program's handler stays its own across its forks).
//
// Signal-context output begins with "quon: " and is written with write(2).
// When the environment variable QUON_BACKTRACE is set at registration to
// anything but "0", the first SIGINT also prints the interrupted thread's
// native frames.
//
// The session loops poll the flags:
//
//   CrashHandler handler;
//   handler.register_handlers();
//   while (!handler.check_is_terminated()) step();
//
// Copies share their flags.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

namespace quon::tracer {

class CrashHandler {
 public:
  CrashHandler();

  // Installs every handler (see above). Fatal-signal registrations that fail
  // print "Failed to register signal handler for N: <error>" and go on;
  // failing SIGTERM or SIGINT stops the process with "Failed to register
  // SIGTERM handler" / "Failed to register SIGINT handler".
  void register_handlers() const;

  // 15 when SIGTERM was received, else 2 when SIGINT was, else none.
  std::optional<int> received_signal() const;
  // "SIGTERM" or "SIGINT" for received_signal(), or none.
  std::optional<std::string_view> received_signal_name() const;

  // True once SIGTERM or SIGINT was seen; the first true result logs it
  // (SIGTERM at error level, SIGINT at info level), later ones are silent.
  bool check_is_terminated() const;

  // After interpreter code stopped with a keyboard interrupt in `context`:
  // without a recorded signal, warns and flushes telemetry and returns; with
  // one, logs, flushes telemetry and ends the process by that signal (its
  // default action restored, unblocked and raised). Returns if that fails.
  void handle_signaled(std::string_view context) const;

  // The shared flags; set by the signal handlers, never cleared.
  struct Flags {
    std::atomic<bool> sigterm{false};
    std::atomic<bool> noted{false};
    std::atomic<bool> sigint{false};
  };

 private:
  std::shared_ptr<Flags> flags_;
};

// Whether SIGINT and SIGTERM reach this process's handlers: a registration
// made in this process (not in the one it was forked from).
bool interrupts_registered();

// Stores the hook run first on a fatal signal (replacing any earlier one);
// null removes it. The hook runs in signal context and must not allocate.
void set_crash_notify(void (*hook)());

// SIGINTs handled so far in this process.
unsigned sigint_count();

}  // namespace quon::tracer
