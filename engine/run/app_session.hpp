// AppSession: the engine side of a Python process started by a test (a
// script or a module run as a program) that runs under the sensor.
//
// It joins the run as an app client of the master's hub (QUON_MASTER_ADDR,
// the session secret, the W3C trace context and baggage in the environment,
// which the test's process put there through `get_subproc_init`), takes the
// run options and the job from the master's hello reply, configures the
// tracer ("app", terminal capture always off), and builds the process's
// Python session, which keeps the reply's module hashes as the modules the
// master already holds (`PySession::master_module_hashes`). At `close` the coverage of the entry point's code units
// and of the process span goes to the master, keyed by the span of the test that started the process
// (the baggage entry "quon.span_key"); without that entry nothing is sent.
//
//   auto app = AppSession::create(std::move(ctx), "script.py");   // before the entry point runs
//   ... the sensor records into the session's module and span collectors ...
//   app->close(entry_module);                                     // never fails; a send error is logged
//
// Errors of `create`: the scheduler client's (connect, hello), MasterDown
// "waiting for process hello reply" when the master closes before replying,
// "no data in process hello reply", "reading process hello reply: ..." and
// "parsing process hello reply: ...". Nothing is left behind by a failure.
//
// `create` runs with the interpreter lock held (the Python session is made
// here); `close` without it, taking the Python-session lock only for the
// aggregation and the compression, never while it sends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deps_collector.hpp"
#include "hub/traits.hpp"
#include "live/error.hpp"
#include "py/py_module_ref.hpp"
#include "py/py_session.hpp"
#include "py/py_session_config.hpp"

namespace quon::run {

inline constexpr std::string_view APP_SESSION_LOG_TARGET = "quon_engine::run::app_session";

class AppSession {
 public:
  static live::Result<std::unique_ptr<AppSession>> create(py::PySessionContext ctx, std::string entrypoint);
  // A connection already made (tests, and `create` after connecting).
  static live::Result<std::unique_ptr<AppSession>> create_over(py::PySessionContext ctx, std::string entrypoint,
                                                               std::unique_ptr<hub::ClientConn> conn);
  ~AppSession();

  const std::optional<std::string>& span_key() const { return span_key_; }
  py::PySessionRef session_ref() { return py::PySessionRef(&mutex_); }
  core::DepsCollector& collector() { return collector_; }

  // Sends the coverage of the entry module's code units and of `process`
  // (the process span's collector: what ran outside the entry module's
  // body, all of a `-c` command's or a script read from standard input,
  // which have no module) to the master, nothing without a span key; closes
  // the thread's trace context and stops the tracer's threads. Either may be
  // null.
  void close(const py::PyModuleRef* entry_module, const core::DepsCollector* process);
  void close(const py::PyModuleRef& entry_module) { close(&entry_module, nullptr); }

 private:
  AppSession() = default;

  std::optional<std::string> span_key_;
  std::unique_ptr<py::PySession> session_;
  py::PySessionRef::Mutex mutex_;
  core::DepsCollector collector_;
  std::mutex conn_mu_;
  std::unique_ptr<hub::ClientConn> conn_;
  std::mutex scratch_mu_;
  std::vector<uint8_t> scratch_;
};

}  // namespace quon::run
