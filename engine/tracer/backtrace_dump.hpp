// Backtraces of every thread of the process, for when it may be stuck or is
// crashing.
//
// `install_thread_tracer` (once per process) installs a SIGUSR1 handler that
// writes the receiving thread's backtrace into a socket registered for that
// thread. `log_all_backtraces` runs the registered debug collectors, gives
// every other thread a socket pair, signals each thread and reads what its
// handler writes (at most 5 seconds per thread), and prints it all on
// standard error. When the process's telemetry sender runs, every printed
// text is also kept as a log record (scope "deadlock_handler", level 40) and
// the records are stored through the sender's direct log path at the end.
//
//   install_thread_tracer();
//   add_debug_collector([] { print_python_stacks(); });
//   ...
//   log_all_backtraces();   // from a watchdog, the crash handler, ...
//
// The signal handler allocates nothing: it formats frames itself (symbol
// names from dladdr, not demangled) and writes with send(2). While the
// dumping thread holds the thread-socket map's mutex it blocks SIGUSR1 on
// itself, so two dumps running at once cannot deadlock a handler on that
// mutex.
//
// The telemetry sender is reached through `TelemetryHooks`, which the tracer
// installs with `set_telemetry_hooks`; until then no records are made and
// flushes do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/log_row.hpp"

namespace quon::tracer {

// What the backtrace dump and the crash handler use of the process's
// telemetry sender.
class TelemetryHooks {
 public:
  // Whether the sender is configured and its thread runs (records made during
  // a dump are then worth storing).
  virtual bool sender_running() = 0;
  // Stores log rows without going through the sender thread.
  virtual void send_logs_direct(std::vector<db::Log> logs) = 0;
  // Waits until everything sent before is handled, at most `timeout`.
  virtual void flush(std::chrono::milliseconds timeout) = 0;

 protected:
  ~TelemetryHooks() = default;
};

// Installs the process's telemetry hooks; `hooks` must live for the rest of
// the process (the tracer's sender does). Null removes them.
void set_telemetry_hooks(TelemetryHooks* hooks);
TelemetryHooks* telemetry_hooks();

// Duplicates standard error for the dump's messages and installs the SIGUSR1
// handler (empty mask, SA_RESTART). Later calls do nothing. A failed handler
// installation stops the process with "Cannot set SIGUSR1 handler".
void install_thread_tracer();

// Appends a collector run at every dump, in registration order, under the
// collectors' mutex: a collector must not register another one.
void add_debug_collector(std::function<void()> collector);

// Writes `text` with one write to the dump's descriptor (standard error
// before `install_thread_tracer`). With `records`, also makes a log record of
// it through the calling thread's trace context (scope "deadlock_handler",
// level 40, no attributes) and appends it.
void debug_write(std::string_view text, std::vector<db::Log>* records);

// The dump described above. Never fails; errors are reported in its output.
void log_all_backtraces();

// How long the dump waits for one thread's backtrace.
inline constexpr std::chrono::seconds THREAD_INFO_TIMEOUT{5};
// The most bytes kept of one thread's backtrace; the rest is dropped.
inline constexpr size_t THREAD_INFO_MAX_BYTES = 1 << 20;

// The calling thread's backtrace, one frame per line ("  #3 0x7f12... name+0x1a
// (libfoo.so)"), names demangled; the frames of this function are skipped.
std::string capture_backtrace_text();

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

namespace detail {

// A line built on the stack and written with write(2) only: usable in signal
// handlers. Text beyond the buffer is dropped.
class SignalLine {
 public:
  SignalLine& text(std::string_view s);
  SignalLine& num(uint64_t n);
  SignalLine& snum(int64_t n);
  SignalLine& hex(uint64_t n);  // "0x" and lower-case digits
  std::string_view view() const { return {buf_, len_}; }
  // Writes the line (retrying short and interrupted writes); false on error.
  bool write_to(int fd) const;

 private:
  char buf_[512];
  size_t len_ = 0;
};

// Writes `n` frames to `fd`, one line each, formatted without allocating;
// `send_nosignal` uses send(2) with MSG_NOSIGNAL (for sockets). Returns 0 or
// the errno of the first failed write.
int write_frames_fd(void* const* frames, int n, int fd, bool send_nosignal);

// The dump's descriptor (a duplicate of standard error), or 2.
int debug_fd();

}  // namespace detail

}  // namespace quon::tracer
