/*
 * Carries each engine callback into Python and turns the outcome, a value or an exception, back
 * into an engine result. O3SessionHooks asks the package object for a master or a vassal and looks
 * up the callables once, so a missing attribute fails at the start and not in the middle of a run.
 * For one test the order is start_test, which opens the span on the sensor, then run_test, which
 * needs that span open and finishes it. The sensor is reached through a shared slot that may still
 * be empty, so it is tested for null before use. Separately, process-wide state records which
 * process registered the fork callbacks.
 */
#include "session_hooks.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "class_hook.hpp"
#include "error_map.hpp"
#include "infra/log.hpp"
#include "run/worker.hpp"
#include "sensor_session.hpp"
#include "session_lock.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

namespace {

using run::EngineResult;

// Reads the pending Python exception, so it belongs directly after a C API call that reported
// failure, with the interpreter lock held.
live::Error py_failure() { return from_py_err(PyErr::fetch()); }
template <class T>
std::unexpected<live::Error> fail(PyErr err) {
  return std::unexpected(from_py_err(std::move(err)));
}

// Calls `callable(*args)` and drops the result.
EngineResult<void> call_dropping(PyObject* callable, PyObject* args = nullptr) {
  auto r = call(callable, args);
  if (!r) return fail<void>(std::move(r.error()));
  return {};
}

// Drives what the package's run_worker_task gave: a generator that yields
// calls `(callable, kwargs)` and returns the payload. Each call is made here,
// from the engine's loop, and its result (or the exception it raised) is sent
// back, so that the test's frames stand on the loop with no frame of the
// package in between, at the stack depth of pytest's own loop. Any other
// object is the payload itself.
PyResult<PyRef> drive_task(PyRef task) {
  // A generator is an iterator and goes on to the loop; a bytes object is iterable but no
  // iterator, so it is returned here untouched.
  if (!PyIter_Check(task.get())) return task;
  // A generator that has not started yet accepts only None as the first value sent.
  PyRef sent = PyRef::borrow(Py_None);
  for (;;) {
    PyObject* out = nullptr;
    // The outcome tells what `out` holds: the yielded call, the return value, or null with an
    // exception set. In the first two cases it is a new reference, hence the steal below.
    const PySendResult r = PyIter_Send(task.get(), sent.get(), &out);
    if (r == PYGEN_ERROR) return fetch_err();
    PyRef value = PyRef::steal(out);
    if (r == PYGEN_RETURN) return value;
    if (!PyTuple_Check(value.get()) || PyTuple_Size(value.get()) != 2) {
      return std::unexpected(arg_error("run_worker_task", "yielded call", "(callable, dict)", value.get()));
    }
    // Borrowed from the tuple, as is the callable below; `value` keeps both alive until the call
    // is over.
    PyObject* kwargs = PyTuple_GetItem(value.get(), 1);
    if (!PyDict_Check(kwargs)) {
      return std::unexpected(arg_error("run_worker_task", "yielded call", "(callable, dict)", value.get()));
    }
    auto called = call(PyTuple_GetItem(value.get(), 0), nullptr, kwargs);
    if (called) {
      sent = std::move(*called);
      continue;
    }
    // The exception object is sent as an ordinary value and not thrown into the generator, so a
    // failed call does not end the loop and the generator has to tell an exception from a result
    // itself.
    sent = called.error().value();
    if (!sent) return fetch_err();
  }
}

// Two things can be null: the slot pointer itself, and the session inside a slot that has not been
// set.
SessionO3* sensor_or_null(const std::shared_ptr<SensorSlot>& slot) { return slot ? slot->get() : nullptr; }

live::Error no_sensor() { return live::Error::other("the sensor session is not made yet"); }

// The span row with coverage mode 1, opened through the sensor; the object is
// not kept (the span stays on the sensor's stack).
PyResult<void> open_span(SessionO3& sensor, db::Span row, std::optional<std::string> slug) {
  QUON_TRY(sensor.start_span_impl(std::move(row), std::move(slug)));
  return {};
}

class O3MasterHooks final : public run::MasterHooks {
 public:
  O3MasterHooks(PyRef item_finished, PyRef item_progress)
      : item_finished_(std::move(item_finished)), item_progress_(std::move(item_progress)) {}

  EngineResult<void> handle_progress(std::span<const uint8_t> payload) override {
    // Declared ahead of the PyRef locals here and in the other hooks: locals are destroyed in
    // reverse order, so the references are dropped while the lock is still held.
    Gil gil;
    // The bytes object gets its own copy of the payload, so Python may keep it after the engine's
    // buffer is gone.
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                                         static_cast<Py_ssize_t>(payload.size())));
    if (!bytes) return std::unexpected(py_failure());
    PyRef args = PyRef::steal(PyTuple_Pack(1, bytes.get()));
    if (!args) return std::unexpected(py_failure());
    auto result = call(item_progress_.get(), args.get());
    if (!result) return fail<void>(std::move(result.error()));
    return {};
  }

  EngineResult<void> handle_finished(std::span<const uint8_t> payload, bool retrying) override {
    Gil gil;
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                                         static_cast<Py_ssize_t>(payload.size())));
    if (!bytes) return std::unexpected(py_failure());
    PyRef args = PyRef::steal(PyTuple_Pack(2, bytes.get(), retrying ? Py_True : Py_False));
    if (!args) return std::unexpected(py_failure());
    auto result = call(item_finished_.get(), args.get());
    if (!result) return fail<void>(std::move(result.error()));
    // A true result asks the run to stop (pytest's -x or --maxfail reached).
    const int stop = PyObject_IsTrue(result->get());
    if (stop < 0) return std::unexpected(py_failure());
    // The flag is only ever set here, never cleared: a false result for a later item does not
    // withdraw the stop.
    if (stop) stop_ = true;
    return {};
  }

  bool stop_requested() const override { return stop_; }

 private:
  SharedPyRef item_finished_;
  SharedPyRef item_progress_;
  bool stop_ = false;  // only touched on the master's loop thread
};

// A test's fork (os.fork, os.forkpty, multiprocessing's "fork") finds the
// worker's process with the test's thread alone, as in a plain run:
// CPython 3.12 and later warn about a fork of a process with other threads,
// which a project turning warnings into errors fails on. The worker's own
// threads (the command thread, the telemetry sender, the output capture's
// reader) end before the fork and start again after it in the worker; the
// forked child inherits the callbacks, which do nothing there.
pid_t fork_watch_pid = 0;

// The process's threads, as CPython counts them for that warning (the
// twentieth field of /proc/self/stat); -1 when unknown.
int os_thread_count() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The second field is the command name in parentheses, which may itself contain spaces and
  // parentheses, so fields are counted from the last closing one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  size_t pos = close + 1;  // the space before the third field
  // Each step moves `pos` to the space before the next field. It starts before field 3, and the 17
  // steps for 3 to 19 leave it before field 20, where the number is read.
  for (int field = 3; field < 20; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return -1;
  }
  return std::atoi(stat.c_str() + pos + 1);
}

// Ends the worker's threads and waits until the kernel no longer counts them.
void pause_for_test_fork() {
  // Taken before anything stops, as the base for the wait: with 4 threads counted and 3 ended, the
  // loop goes on while the count is above 1. An unknown count (-1) skips the wait.
  const int had = os_thread_count();
  int ended = run::pause_test_threads() ? 1 : 0;
  if (tracer::Tracer* t = tracer::Tracer::current()) ended += t->pause_threads();
  // A joined thread may still count for a moment while the kernel reaps it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (ended > 0 && had > 0 && os_thread_count() > had - ended && std::chrono::steady_clock::now() < until) {
    ::sched_yield();
  }
}

// Goes through the two owners in the reverse order of pause_for_test_fork: the tracer's threads
// first, then the worker's.
void resume_after_test_fork() {
  if (tracer::Tracer* t = tracer::Tracer::current()) t->resume_threads();
  run::resume_test_threads();
}

// Runs `body` with the interpreter lock released.
template <class F>
void without_gil(F body) {
  // A thread being joined may need the lock to finish, so waiting for it with the lock held could
  // deadlock. `body` must not touch Python objects, and must not throw, since the restore is a
  // plain statement after it.
  PyThreadState* saved = PyEval_SaveThread();
  body();
  PyEval_RestoreThread(saved);
}

PyObject* before_test_fork(PyObject*, PyObject*) {
  // A forked child inherits the registration and a copy of fork_watch_pid, but has another pid, so
  // its own later forks pass through here without effect.
  if (fork_watch_pid == ::getpid()) without_gil(pause_for_test_fork);
  Py_RETURN_NONE;
}

// CPython 3.13 counts the threads after the callbacks that follow the fork
// in the parent: there the threads start at the interpreter's next pending
// call, once the fork has returned.
bool resume_when_pending = false;

// The interpreter runs pending calls with its lock held, so the lock is released here too.
// Returning 0 reports success; -1 would raise an exception in whatever code was running.
int resume_pending(void*) {
  without_gil(resume_after_test_fork);
  return 0;
}

PyObject* after_test_fork(PyObject*, PyObject*) {
  if (fork_watch_pid != ::getpid()) Py_RETURN_NONE;
  // Queueing can fail when the interpreter's queue is full. The code then falls through and
  // resumes at once, so the threads are not left stopped.
  if (resume_when_pending && Py_AddPendingCall(resume_pending, nullptr) == 0) Py_RETURN_NONE;
  without_gil(resume_after_test_fork);
  Py_RETURN_NONE;
}

// A function object keeps a pointer to its definition and does not copy it, so both definitions
// need static lifetime.
PyMethodDef before_test_fork_def = {"before_test_fork", before_test_fork, METH_NOARGS, nullptr};
PyMethodDef after_test_fork_def = {"after_test_fork", after_test_fork, METH_NOARGS, nullptr};

// Registers the callbacks in this process, where the interpreter warns
// (3.12 and later).
PyResult<void> watch_forks_here() {
  if (fork_watch_pid == ::getpid()) return {};
  auto hexversion = QUON_TRY(module_attr("sys", "hexversion"));
  // -1 is also a possible number, so only a pending exception marks a failure.
  const long version = PyLong_AsLong(hexversion.get());
  if (version == -1 && PyErr_Occurred()) return fetch_err();
  // The major version is the top byte and the minor the next: 3.11.9 is 0x030B09F0 and returns
  // here, while 3.12.0 is 0x030C00F0 and goes on. Pre-releases of 3.12 pass as well.
  if (version < 0x030C0000) return {};
  resume_when_pending = version >= 0x030D0000;
  auto register_at_fork = QUON_TRY(module_attr("os", "register_at_fork"));
  PyRef before = PyRef::steal(PyCFunction_New(&before_test_fork_def, nullptr));
  PyRef after = PyRef::steal(PyCFunction_New(&after_test_fork_def, nullptr));
  if (!before || !after) return fetch_err();
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  // No callback is given for the child: one forked by a test gets no threads back, and a named
  // child of Forker::fork starts its own.
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:O}", "before", before.get(), "after_in_parent", after.get()));
  if (!no_args || !kwargs) return fetch_err();
  QUON_TRY(call(register_at_fork.get(), no_args.get(), kwargs.get()));
  // Set last, so that a failure above leaves the process unregistered and a later call tries
  // again.
  fork_watch_pid = ::getpid();
  return {};
}

class O3WorkerHooks final : public run::WorkerHooks {
 public:
  // The positions must match NAMES in start_vassal. All five have the same type, so a swap on one
  // side compiles and sends a hook to the wrong callable.
  O3WorkerHooks(std::array<PyRef, 5> methods, std::shared_ptr<SensorSlot> sensor)
      : init_(std::move(methods[0])),
        close_(std::move(methods[1])),
        start_task_(std::move(methods[2])),
        run_task_(std::move(methods[3])),
        finish_batch_(std::move(methods[4])),
        forker_(std::move(sensor)) {}

  infra::Result<pid_t> fork(std::string name, std::optional<db::Span> span) override {
    return forker_.fork(std::move(name), std::move(span));
  }
  infra::Result<void> run_in_thread(std::string name, std::function<void()> body) override {
    return forker_.run_in_thread(std::move(name), std::move(body));
  }

  EngineResult<void> init_worker(uint64_t worker_num) override {
    Gil gil;
    // Done before the package's init_worker, so a fork made during that call is already covered.
    if (auto watched = watch_forks_here(); !watched) return fail<void>(std::move(watched.error()));
    PyRef args = PyRef::steal(Py_BuildValue("(K)", static_cast<unsigned long long>(worker_num)));
    if (!args) return std::unexpected(py_failure());
    return call_dropping(init_.get(), args.get());
  }
  EngineResult<void> close_worker() override {
    Gil gil;
    return call_dropping(close_.get());
  }
  EngineResult<void> finish_batch() override {
    Gil gil;
    return call_dropping(finish_batch_.get());
  }

  EngineResult<std::string> start_test(const jobs::WorkerTask& task, db::Span span) override {
    Gil gil;
    SessionO3* sensor = sensor_slot();
    if (sensor == nullptr) return std::unexpected(no_sensor());
    auto item = make_pytest_item(task);
    if (!item) return fail<std::string>(std::move(item.error()));
    PyRef args = PyRef::steal(PyTuple_Pack(1, item->get()));
    if (!args) return std::unexpected(py_failure());
    auto slug = call(start_task_.get(), args.get());
    // The package is asked for the slug before the span is opened, so an exception or a result
    // that is not a str leaves no open span behind.
    if (!slug) return fail<std::string>(std::move(slug.error()));
    if (!PyUnicode_Check(slug->get())) {
      return fail<std::string>(arg_error("start_worker_task", "result", "str", slug->get()));
    }
    auto text = to_text(slug->get());
    if (!text) return fail<std::string>(std::move(text.error()));
    if (auto opened = open_span(*sensor, std::move(span), std::move(*text)); !opened) {
      return fail<std::string>(std::move(opened.error()));
    }
    rearm_class_hooks();
    return std::string();
  }

  EngineResult<run::TestRunOutput> run_test(const jobs::WorkerTask& task, std::optional<std::string> next) override {
    Gil gil;
    SessionO3* sensor = sensor_slot();
    if (sensor == nullptr) return std::unexpected(no_sensor());
    // Relies on start_test having left the test's span as the sensor's current one; the same
    // object goes to the package as the third argument.
    PyRef span = sensor->current_span();
    if (!span) return std::unexpected(live::Error::other("run_test: no open test span"));
    auto item = make_pytest_item(task);
    if (!item) return fail<run::TestRunOutput>(std::move(item.error()));
    PyRef next_obj;
    if (next) {
      auto s = make_str(*next);
      if (!s) return fail<run::TestRunOutput>(std::move(s.error()));
      next_obj = std::move(*s);
    } else {
      // Without a next test the package receives None, so the call has three arguments either way.
      next_obj = PyRef::borrow(Py_None);
    }
    PyRef args = PyRef::steal(PyTuple_Pack(3, item->get(), next_obj.get(), span.get()));
    if (!args) return std::unexpected(py_failure());
    auto run = call(run_task_.get(), args.get());
    if (!run) return fail<run::TestRunOutput>(std::move(run.error()));
    auto result = drive_task(std::move(*run));
    if (!result) return fail<run::TestRunOutput>(std::move(result.error()));
    auto payload = to_bytes(result->get());
    if (!payload) return fail<run::TestRunOutput>(std::move(payload.error()));
    auto frame = sensor->finish_span_impl(std::nullopt);
    if (!frame) return fail<run::TestRunOutput>(std::move(frame.error()));
    // Two layers are checked: the outer result carries a Python exception, the inner optional may
    // be empty without one. The output needs the frame's span, so both end as errors.
    if (!*frame) return std::unexpected(live::Error::other("run_test: the test span gave no frame"));
    return run::TestRunOutput{std::move(*payload), std::move((*frame)->span)};
  }

 private:
  SessionO3* sensor_slot() { return sensor_or_null(forker_.sensor()); }

  SharedPyRef init_, close_, start_task_, run_task_, finish_batch_;
  Forker forker_;
};

}  // namespace

// May be called besides init_worker: once the callbacks are registered, a second call in the same
// process returns at the pid test.
PyResult<void> watch_test_forks() { return watch_forks_here(); }

SharedPyRef::~SharedPyRef() {
  // Once the interpreter is finalized its lock can no longer be taken, so the reference is then
  // left alone. An empty holder returns without touching the lock.
  if (obj_ == nullptr || !Py_IsInitialized()) return;
  Gil gil;
  Py_DECREF(obj_);
}

// ---- Forker

infra::Result<pid_t> Forker::fork(std::string name, std::optional<db::Span> span) {
  // Read before the fork, because in the child getpid() gives the child's own number.
  const pid_t parent = getpid();
  long pid = 0;
  {
    // Parent and child both come back from os.fork inside this scope and both release the lock at
    // its end; the child takes it again to open its span. Where watch_forks_here has registered
    // its callbacks, this fork runs them too.
    Gil gil;
    auto r = module_attr("os", "fork");
    if (r) r = call(r->get());
    if (!r) return std::unexpected(infra::Error::other(from_py_err(std::move(r.error())).to_string()));
    pid = PyLong_AsLong(r->get());
    if (pid == -1 && PyErr_Occurred()) {
      return std::unexpected(infra::Error::other(py_failure().to_string()));
    }
  }
  // The parent leaves with the child's pid. An unnamed child leaves with 0 and gets none of the
  // set-up below.
  if (pid != 0 || name.empty()) return static_cast<pid_t>(pid);
  tracer::Tracer& t = tracer::Tracer::instance();
  std::optional<db::Span> row = t.setup_post_fork(std::move(name), {{"parent_pid", std::to_string(parent)}});
  SessionO3* sensor = sensor_or_null(sensor_);
  if (sensor != nullptr) sensor->post_fork();
  // The caller's span replaces the row from setup_post_fork, which is called in either case for
  // its work on the tracer.
  if (span) row = std::move(span);
  if (row && sensor != nullptr) {
    Gil gil;
    if (auto opened = open_span(*sensor, std::move(*row), std::nullopt); !opened) {
      PyRef v = opened.error().value();
      QUON_LOG_ERROR(HOOKS_LOG_TARGET, "Failed to start post-fork span: {}",
                     v ? exception_display(v.get()) : std::string("?"));
      // Returning an error would let the child go on in the parent's code as a second copy. _exit
      // also skips the exit handlers and stdio buffers inherited from the parent.
      _exit(1);
    }
  }
  // Only the forking thread exists in a child, so the tracer's threads are started anew, and only
  // after the tracer, sensor and span are set up.
  t.start_threads();
  t.start_pty_logger();
  return 0;
}

infra::Result<void> Forker::run_in_thread(std::string name, std::function<void()> body) {
  Gil gil;
  // Run on the spot: the inner function lets QUON_TRY leave early with a Python error, and the one
  // check after it converts that error for the engine.
  auto started = [&]() -> PyResult<void> {
    auto thread_cls = QUON_TRY(module_attr("threading", "Thread"));
    auto target = QUON_TRY(make_thread_func(std::move(body)));
    auto name_obj = QUON_TRY(make_str(name));
    PyRef kwargs = PyRef::steal(PyDict_New());
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!kwargs || !empty) return fetch_err();
    if (PyDict_SetItemString(kwargs.get(), "target", target.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "name", name_obj.get()) < 0)
      return fetch_err();
    auto thread = QUON_TRY(call(thread_cls.get(), empty.get(), kwargs.get()));
    // The thread is not joined, so `body` may still be running after this function returns;
    // whatever it captures has to live that long.
    QUON_TRY(call_method(thread.get(), "start"));
    return {};
  }();
  if (!started) return std::unexpected(infra::Error::other(from_py_err(std::move(started.error())).to_string()));
  return {};
}

// ---- O3SessionHooks

EngineResult<void> O3SessionHooks::preload() {
  if (django_settings_.empty()) return {};
  Gil gil;
  QUON_LOG_INFO(HOOKS_LOG_TARGET, "Detected DJANGO_SETTINGS_MODULE={}, applying Django test loader patch",
                django_settings_);
  // Written through os.environ because that mapping is filled when `os` is imported: a C setenv
  // would not show in it, while assigning an item updates both.
  auto environ = module_attr("os", "environ");
  if (!environ) return fail<void>(std::move(environ.error()));
  auto value = make_str(django_settings_);
  if (!value) return fail<void>(std::move(value.error()));
  if (PyObject_SetItem(environ->get(), PyRef::steal(PyUnicode_FromString("DJANGO_SETTINGS_MODULE")).get(),
                       value->get()) < 0)
    return std::unexpected(py_failure());
  SessionO3* sensor = sensor_or_null(sensor_);
  if (sensor == nullptr) return std::unexpected(no_sensor());
  db::Span row = db::Span::create("program.load", "django_preload");
  row.flags = tracer::SpanFlags().with_coverage(1).bits();
  if (auto opened = open_span(*sensor, std::move(row), std::nullopt); !opened) {
    return fail<void>(std::move(opened.error()));
  }
  {
    // The session lock is held only to change the flag. django.setup runs the project's imports,
    // and anything there that took the same lock would otherwise block.
    auto g = lock_session(sensor->session());
    g->block_deferred_analysis(true);
  }
  auto setup = module_attr("django", "setup");
  // A failed lookup and a failed call both stay in `setup` and are examined only after the flag is
  // cleared, so neither path leaves deferred analysis blocked.
  if (setup) setup = call(setup->get());
  {
    auto g = lock_session(sensor->session());
    g->block_deferred_analysis(false);
  }
  if (!setup) {
    // The set-up's error is converted first and is the one returned; the outcome of finishing the
    // span is dropped so that it cannot replace it.
    auto err = from_py_err(std::move(setup.error()));
    (void)sensor->finish_span_impl(tracer::SpanResult::FAILED);
    return std::unexpected(std::move(err));
  }
  if (auto f = sensor->finish_span_impl(tracer::SpanResult::OK); !f) return fail<void>(std::move(f.error()));
  return {};
}

EngineResult<std::shared_ptr<run::MasterHooks>> O3SessionHooks::start_master() {
  Gil gil;
  auto master = call_method(hooks_.get(), "start_master");
  if (!master) return fail<std::shared_ptr<run::MasterHooks>>(std::move(master.error()));
  auto finished = get_attr(master->get(), "master_item_finished");
  if (!finished) return fail<std::shared_ptr<run::MasterHooks>>(std::move(finished.error()));
  auto progress = get_attr(master->get(), "master_item_progress");
  if (!progress) return fail<std::shared_ptr<run::MasterHooks>>(std::move(progress.error()));
  return std::make_shared<O3MasterHooks>(std::move(*finished), std::move(*progress));
}

EngineResult<std::shared_ptr<run::WorkerHooks>> O3SessionHooks::start_vassal() {
  Gil gil;
  auto vassal = call_method(hooks_.get(), "start_vassal");
  if (!vassal) return fail<std::shared_ptr<run::WorkerHooks>>(std::move(vassal.error()));
  static constexpr const char* NAMES[] = {"init_worker", "close_worker", "start_worker_task", "run_worker_task",
                                          "finish_worker_batch"};
  std::array<PyRef, 5> methods;
  for (size_t i = 0; i < methods.size(); ++i) {
    auto m = get_attr(vassal->get(), NAMES[i]);
    if (!m) return fail<std::shared_ptr<run::WorkerHooks>>(std::move(m.error()));
    methods[i] = std::move(*m);
  }
  // Passes the slot and not the pointer in it, so hooks made before the sensor session still find
  // it once it is set.
  return std::make_shared<O3WorkerHooks>(std::move(methods), sensor_);
}

// ---- PoisonedSession

namespace {
live::Error poisoned() { return live::Error::other(std::string(POISONED)); }
}  // namespace

EngineResult<void> PoisonedSession::load(bool) { return std::unexpected(poisoned()); }
EngineResult<void> PoisonedSession::finish_collect(run::CollectedTestsResult) { return std::unexpected(poisoned()); }
// There is no way to report an error in this return type, so the plan is simply empty; run and
// close, which return nothing, log instead.
live::LoadPlan PoisonedSession::get_load_plan() { return {}; }
void PoisonedSession::run() { QUON_LOG_ERROR(HOOKS_LOG_TARGET, "run: {}", POISONED); }
void PoisonedSession::close() { QUON_LOG_ERROR(HOOKS_LOG_TARGET, "close: {}", POISONED); }
// Nonzero, so that a process ending in this state does not look like a successful run.
int32_t PoisonedSession::get_exit_status() { return 1; }
// Takes ownership of the session passed in, which is destroyed with the parameter, and fails like
// the others.
EngineResult<std::unique_ptr<run::TestSession>> PoisonedSession::finish_load_owned(std::unique_ptr<run::TestSession>) {
  return std::unexpected(poisoned());
}

}  // namespace quon::o3
