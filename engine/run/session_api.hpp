// The contract between the engine's run orchestration and the Python binding.
//
// `TestSession` is what the binding drives: a master session, a vassal, or a
// placeholder that fails every call after a failed `finish_load`. The hooks go
// the other way, from the engine into the package: `SessionHooks` (preload,
// the master's and the vassal's start), `MasterHooks` (one finished-test
// payload), and `WorkerHooks`, which also forks processes and starts threads
// (`IForker`). The binding implements every hook; each hook takes the
// interpreter lock for the duration of the call, so hooks may be called from
// threads that do not hold it.
//
// Lifecycle of a session, as the binding calls it:
//   build -> load(preload_all) -> finish_load(std::move(session)) ->
//   [vassal: get_load_plan, finish_collect] -> run -> get_exit_status -> close
// and on a worker: init_worker, then per test start_test and run_test,
// finish_batch when a steal empties the queue, close_worker at the end.
//
// Every fallible operation returns the engine error (live/error.hpp); the
// process-forking operations return a plain error that callers wrap as the
// engine error's `Other` variant. `run` and `close` report nothing: their
// failures are logged and surface through `get_exit_status`.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "db/span.hpp"
#include "infra/error.hpp"
#include "jobs/worker_task.hpp"
#include "live/error.hpp"
#include "live/load_plan.hpp"
#include "run/collect_messages.hpp"

namespace quon::run {

template <class T>
using EngineResult = live::Result<T>;

class TestSession {
 public:
  virtual ~TestSession() = default;

  // The concrete type: lets the binding recognise a master session.
  virtual const std::type_info& type_id() const = 0;
  // Master: preload, then test selection. Vassal: start_vassal, then preload.
  virtual EngineResult<void> load(bool preload_all) = 0;
  // The session after loading. The master starts its node's vassal and may
  // return twice (once per process of a fork: the parent's master, the
  // child's vassal); a vassal returns itself.
  static EngineResult<std::unique_ptr<TestSession>> finish_load(std::unique_ptr<TestSession> session) {
    TestSession* s = session.get();
    return s->finish_load_owned(std::move(session));
  }
  // Vassal only: sends the collected tests and the load coverage to the master.
  virtual EngineResult<void> finish_collect(CollectedTestsResult collected) = 0;
  // Vassal only: the module preload plan received from the master.
  virtual live::LoadPlan get_load_plan() = 0;
  virtual void run() = 0;
  virtual void close() = 0;
  // The master's exit status (0 when the session result is OK, else 1; 3,
  // pytest's internal error, when the workers died at their start and the
  // run could not run its tests); a vassal ends the process with status 0
  // and does not return.
  virtual int32_t get_exit_status() = 0;

 protected:
  // `self` owns this object.
  virtual EngineResult<std::unique_ptr<TestSession>> finish_load_owned(std::unique_ptr<TestSession> self) = 0;
};

class MasterHooks {
 public:
  virtual ~MasterHooks() = default;
  // One finished test's payload, decompressed; never called for an empty one.
  // `retrying`: the test failed and a retry of it is staged, so this attempt's
  // outcome is not the test's final one (a later call brings that).
  virtual EngineResult<void> handle_finished(std::span<const uint8_t> payload, bool retrying) = 0;
  // What a running test reported so far, decompressed, ahead of its finished
  // payload (which then holds only the rest); from one worker in order.
  virtual EngineResult<void> handle_progress(std::span<const uint8_t> /*payload*/) { return {}; }
  // Whether the package asked the run to stop after a finished test (pytest's
  // -x or --maxfail reached): the master then hands out no more work.
  virtual bool stop_requested() const { return false; }
};

// Forking a process and starting an interpreter thread.
class IForker {
 public:
  virtual ~IForker() = default;
  // The child's process id in the parent, 0 in the child. `span`, when given,
  // is opened as the child's current span.
  virtual infra::Result<pid_t> fork(std::string name, std::optional<db::Span> span) = 0;
  // Starts an interpreter thread named `name` that runs `body` once.
  virtual infra::Result<void> run_in_thread(std::string name, std::function<void()> body) = 0;
};

// What the package's `run_worker_task` gave back for one test.
struct TestRunOutput {
  std::vector<uint8_t> payload;  // opaque to the engine; may be empty
  db::Span span;                 // the closed "test" span: type, name, result, elapsed
};

class WorkerHooks : public IForker {
 public:
  virtual EngineResult<void> init_worker(uint64_t worker_num) = 0;
  virtual EngineResult<void> close_worker() = 0;
  // Opens `span` as the current test span; the returned text is discarded.
  virtual EngineResult<std::string> start_test(const jobs::WorkerTask& task, db::Span span) = 0;
  // Runs the test; `next` names the test this worker runs after it (none
  // after the last).
  virtual EngineResult<TestRunOutput> run_test(const jobs::WorkerTask& task, std::optional<std::string> next) = 0;
  // A steal request emptied the worker's queue.
  virtual EngineResult<void> finish_batch() = 0;
};

class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual EngineResult<void> preload() = 0;
  virtual EngineResult<std::shared_ptr<MasterHooks>> start_master() = 0;
  virtual EngineResult<std::shared_ptr<WorkerHooks>> start_vassal() = 0;
};

}  // namespace quon::run
