// What a worker needs of its node's session and of the process tracer, behind
// one interface: the run options, the coverage it owes the master, the
// session's close when the worker gives up, the tracer threads around a fork
// and the process's private memory.
//
// `LiveWorkerSession` is the production form over the live session and the
// process tracer; every operation that touches the live session runs under
// the Python session's lock, which the caller supplies as a function that
// locks and returns a guard.
//
//   LiveWorkerSession ws(session, [ref] { return std::make_shared<Guard>(ref.lock()); });
//   auto opts = ws.start(/*fork_mode=*/true);   // delta tracking on
//   auto cov = ws.flush_coverage();             // whole graph, then deltas
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/compress.hpp"
#include "infra/error.hpp"
#include "live/coverage_reporter.hpp"
#include "live/live_session.hpp"
#include "run/messages.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::run {

// The run options a worker reads.
struct WorkerOptions {
  bool threaded = false;           // workers are interpreter threads
  uint64_t max_worker_mem_mb = 0;  // 0: no limit
  bool tiny_tests = false;
  core::CompressType codec = core::CompressType::Lz4;
  bool quiet_item_log = false;  // progress lines at trace level
};

class WorkerSession {
 public:
  virtual ~WorkerSession() = default;
  // Reads the run options and turns on graph-delta tracking. In fork mode the
  // console level becomes the telemetry level and the tracer's base resource
  // snapshot is taken.
  virtual WorkerOptions start(bool fork_mode) = 0;
  // The graph coverage since the previous call: `BaselineAndDelta` the first
  // time, `Delta` after; the delta is cleared. Fails with "worker should have
  // delta coverage" when delta tracking is off.
  virtual infra::Result<CoverageMsg> flush_coverage() = 0;
  // The fat collector of the coverage span `span_key` ("type:name"), in a
  // fresh serialization session compressed with `codec`.
  virtual infra::Result<Bytes> fat_collector(std::string_view span_key, core::CompressType codec) = 0;
  // Closes the live session with `result` (the memory limit's KILLED).
  virtual void close_session(tracer::SpanResult result) = 0;
  virtual void stop_tracer_threads() = 0;
  // Restarts the tracer threads and the terminal-capture logger.
  virtual void start_tracer_threads() = 0;
  // The process's private memory in KiB, none when it cannot be read.
  virtual std::optional<uint64_t> private_memory_kb() = 0;
  // Promises the telemetry watchdog another sign of life within `within`.
  virtual void kick_watchdog(std::chrono::nanoseconds within) = 0;
};

// The process tracer's threads (none running without a tracer); the start
// also restarts the terminal-capture logger.
void stop_process_tracer_threads();
void start_process_tracer_threads();

// Private_Clean + Private_Dirty of "<proc_root>/self/smaps_rollup", in KiB.
infra::Result<uint64_t> read_private_memory_kb(std::string_view proc_root = "/proc");
// The same from the file's text.
std::optional<uint64_t> parse_smaps_rollup_private_kb(std::string_view text);

class LiveWorkerSession final : public WorkerSession {
 public:
  using Lock = std::function<std::shared_ptr<void>()>;

  LiveWorkerSession(live::Session& session, Lock lock) : session_(session), lock_(std::move(lock)) {}

  WorkerOptions start(bool fork_mode) override;
  infra::Result<CoverageMsg> flush_coverage() override;
  infra::Result<Bytes> fat_collector(std::string_view span_key, core::CompressType codec) override;
  void close_session(tracer::SpanResult result) override;
  void stop_tracer_threads() override;
  void start_tracer_threads() override;
  std::optional<uint64_t> private_memory_kb() override;
  void kick_watchdog(std::chrono::nanoseconds within) override;

 private:
  std::shared_ptr<void> lock() { return lock_ ? lock_() : nullptr; }

  live::Session& session_;
  Lock lock_;
  live::CoverageReporter reporter_;
};

}  // namespace quon::run
