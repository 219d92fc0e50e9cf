// Tracer: the process-wide owner of everything that measures and reports —
// the main trace context with its root span, the telemetry sender, the
// process's `resources` row, the console logger, the output capture through
// a pseudo-terminal, the console level and the tracer settings.
//
// There is one per process, made by the first `Tracer::instance()` and never
// released; a forked child keeps its copy and rebuilds its identity with
// `setup_post_fork`.
//
//   auto& t = Tracer::instance();                  // buffers telemetry
//   t.configure(TracerConfig::create(), role, "master", job_id, true, {});
//   t.start_pty_logger();
//   t.stop_threads();                              // before fork()
//   if (fork() == 0) { auto first = t.setup_post_fork("w1", {}); t.start_threads(); ... }
//   else t.start_threads();
//
// Internal fatal errors (std::terminate, an uncaught exception) are logged
// as "quon panic: {what}\n{backtrace}" at error level, telemetry gets at most
// 5 seconds to flush, and the process aborts.
//
// Log target "quon_tracer::tracer".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/resource.hpp"
#include "db/span.hpp"
#include "env/role_config.hpp"
#include "infra/pty_logger.hpp"
#include "infra/resource_monitor.hpp"
#include "tracer/console_logger.hpp"
#include "tracer/tele_sender.hpp"
#include "tracer/trace_access.hpp"
#include "tracer/tracer_config.hpp"

namespace quon::tracer {

inline constexpr std::string_view TRACER_LOG_TARGET = "quon_tracer::tracer";

class Tracer {
 public:
  // The process's tracer, made on the first call (once, whichever thread).
  static Tracer& instance();
  // The tracer when it exists, else null.
  static Tracer* current();

  // Once the process knows its role: names the process (label and resource
  // `short_id`), sets the calling thread's context identity, the console
  // level (`console_level`, or `worker_console_level` when not `console`),
  // sends the resource row, configures the sender and, unless the role is
  // offline, starts its thread.
  void configure(TracerConfig config, env::RoleConfig role, std::string process_name, db::Uuid job_id, bool console,
                 std::optional<uint64_t> parent_span);

  // Stops the sender thread and the capture (before a fork and at close);
  // logs "Stopped threads in {}ms" (debug) when that took over a second.
  // HeldRows::Keep: the rows the sender holds wait for its next start.
  void stop_threads(HeldRows held = HeldRows::Send);
  // At the end of a run whose process goes on to print and exit: stops the
  // capture now, and tells the sender thread to insert what it holds and end
  // without waiting for it; this process (not a child it forks later) waits
  // for it when it exits, or at the next stop or start of the threads, so
  // that the inserts go on while the program ends.
  void stop_threads_by_exit();
  // Starts the sender thread when it can run; safe at any time.
  void start_threads();
  // Around a fork of the program that must find no other thread: ends the
  // sender's and the capture's threads, keeping the sender's rows and the
  // capture as they are; how many threads ended. `resume_threads` starts
  // them again.
  int pause_threads();
  void resume_threads();
  // Captures standard output and error line by line (level 21 records:
  // printed while the console level is 21 or lower, always sent), unless
  // `capture_output` is off or a capture runs.
  void start_pty_logger();
  // In a forked child: a new resource row (sent), the main context's open
  // frames dropped (they belong to the parent), and the span that continues
  // the parent's top frame (same type, name and flags, new id), if any.
  std::optional<db::Span> setup_post_fork(std::string label, db::StringMap attribs);

  void set_console_level(uint8_t level) { logger_->set_console_level(level); }
  uint8_t console_level() const { return logger_->console_level(); }
  // The worker's memory base: a snapshot taken now, on the calling thread's context.
  void update_base_snapshot();

  // A new `resources` row: random id, `label` as short_id, this host and process.
  db::Resource create_resource(std::string label, db::StringMap attribs) const;

  TracerConfig config() const;
  db::Resource resource() const;
  TeleSender& tele() { return *tele_; }
  Logger& logger() { return *logger_; }
  std::shared_ptr<SharedTraceContext> main_context() const { return main_.load(); }
  db::UtcTime process_start() const { return process_start_; }

 private:
  Tracer();
  class Sink;
  class Hooks;
  void on_captured_line(std::string line);
  // Ends the capture: the descriptors are restored and the reader joined.
  void stop_pty_logger();

  db::UtcTime process_start_;
  std::unique_ptr<TeleSender> tele_;
  std::unique_ptr<Logger> logger_;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<Hooks> hooks_;
  infra::ResourceMonitor monitor_;
  std::atomic<std::shared_ptr<const TracerConfig>> config_;
  mutable std::mutex resource_mu_;
  db::Resource resource_;
  std::atomic<std::shared_ptr<SharedTraceContext>> main_;
  std::mutex pty_mu_;
  std::optional<infra::PtyLogger> pty_logger_;
  bool tele_paused_ = false;  // under pty_mu_: pause_threads ended the sender's thread
};

// The host's primary local IPv4 address: the first interface that is up,
// not a loopback, with an address; "127.0.0.1" when there is none.
std::string primary_local_ip();

}  // namespace quon::tracer
