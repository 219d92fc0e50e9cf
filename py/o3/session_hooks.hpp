// The engine's callbacks into the `quon` package, over the package's objects.
//
//   O3SessionHooks   preload (the Django set-up), start_master, start_vassal
//   O3MasterHooks    handle_finished -> master.master_item_finished(bytes,
//                    retrying), retrying true for a failed attempt the master
//                    runs again; a true result asks the run to stop
//                    (stop_requested); handle_progress ->
//                    master.master_item_progress(bytes), what a running test
//                    reported so far
//   O3WorkerHooks    fork / run_in_thread (as the Forker), then
//                    init_worker(n), close_worker(), start_test (the package's
//                    start_worker_task(item) gives the test span's slug; the
//                    span is opened as the current span), run_test (the
//                    package's run_worker_task(item, next, span) gives a
//                    generator that yields the test's protocol call, which
//                    run_test makes, and returns the payload; the span is
//                    finished keeping the result the package set),
//                    finish_batch()
//   Forker           fork through `os.fork` (the interpreter's own fork
//                    handlers run); in a named child the tracer and the sensor
//                    are reset and the child's span opened; run_in_thread
//                    starts a `threading.Thread` running a ThreadFunc
//   PoisonedSession  stands in for the engine session while finish_load runs;
//                    every operation fails with "session poisoned"
//
// Every hook takes the interpreter lock for its call (attaching an engine
// thread), so the engine may call it from any thread; a Python exception
// becomes an engine error through `from_py_err` (an interrupt stays an
// interrupt). Hook objects hold strong references to Python objects; they are
// released under the interpreter lock whichever thread drops the hook.
//
// The sensor session outlives every holder (it is made once per process), so
// the hooks keep a plain pointer to it, set once after the session is made.
//
// `PytestItem` (read-only `name`, `attempt`, `max_attempts`) and `ThreadFunc`
// (a one-shot callable) are the two classes the hooks hand to the package;
// neither is a module attribute.
#pragma once

#include "python.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pyapi.hpp"
#include "run/session_api.hpp"

namespace quon::o3 {

class SessionO3;

inline constexpr std::string_view HOOKS_LOG_TARGET = "quon_o3::hooks";

// A strong reference that may be dropped on any thread: the release takes
// the interpreter lock.
class SharedPyRef {
 public:
  SharedPyRef() = default;
  explicit SharedPyRef(PyRef ref) : obj_(ref.release()) {}
  ~SharedPyRef();
  SharedPyRef(const SharedPyRef&) = delete;
  SharedPyRef& operator=(const SharedPyRef&) = delete;
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// The sensor session, set once after it is made.
class SensorSlot {
 public:
  void set(SessionO3* s) { sensor_.store(s); }
  SessionO3* get() const { return sensor_.load(); }

 private:
  std::atomic<SessionO3*> sensor_{nullptr};
};

class Forker : public run::IForker {
 public:
  explicit Forker(std::shared_ptr<SensorSlot> sensor) : sensor_(std::move(sensor)) {}
  infra::Result<pid_t> fork(std::string name, std::optional<db::Span> span) override;
  infra::Result<void> run_in_thread(std::string name, std::function<void()> body) override;
  const std::shared_ptr<SensorSlot>& sensor() const { return sensor_; }

 private:
  std::shared_ptr<SensorSlot> sensor_;
};

class O3SessionHooks : public run::SessionHooks {
 public:
  // `django_settings`: empty when the project configures none.
  O3SessionHooks(std::string django_settings, PyRef session_hooks, std::shared_ptr<SensorSlot> sensor)
      : django_settings_(std::move(django_settings)), hooks_(std::move(session_hooks)), sensor_(std::move(sensor)) {}

  run::EngineResult<void> preload() override;
  run::EngineResult<std::shared_ptr<run::MasterHooks>> start_master() override;
  run::EngineResult<std::shared_ptr<run::WorkerHooks>> start_vassal() override;

 private:
  std::string django_settings_;
  SharedPyRef hooks_;
  std::shared_ptr<SensorSlot> sensor_;
};

class PoisonedSession final : public run::TestSession {
 public:
  const std::type_info& type_id() const override { return typeid(PoisonedSession); }
  run::EngineResult<void> load(bool) override;
  run::EngineResult<void> finish_collect(run::CollectedTestsResult) override;
  live::LoadPlan get_load_plan() override;
  void run() override;
  void close() override;
  int32_t get_exit_status() override;

 protected:
  run::EngineResult<std::unique_ptr<run::TestSession>> finish_load_owned(std::unique_ptr<run::TestSession>) override;
};

inline constexpr std::string_view POISONED = "session poisoned";

// Stops the process's own threads (telemetry, capture, a worker's responder)
// before a fork the program makes and starts them again after it in the
// parent, so that CPython (3.12 and later) does not warn the program that it
// forks a multi-threaded process; registered once per process.
PyResult<void> watch_test_forks();

// A new PytestItem for the task.
PyResult<PyRef> make_pytest_item(const jobs::WorkerTask& task);
// A new ThreadFunc that runs `body` once, with the interpreter lock released;
// a second call raises RuntimeError "ThreadFunc already called".
PyResult<PyRef> make_thread_func(std::function<void()> body);

}  // namespace quon::o3
