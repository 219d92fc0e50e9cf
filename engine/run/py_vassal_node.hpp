// PyVassalNode: the vassal's view of its node's session in production, over
// the process's one Python session. Every operation that touches the session
// takes its re-entrant lock for the duration of the call; the threaded-workers
// option is read afresh at each call.
//
//   auto node = std::make_shared<PyVassalNode>(session_ref);
//   Vassal v(node, factory, std::move(conn), forker, hooks, init, own_node, crash);
//
// The handle does not own the session: the engine session that made it keeps
// it alive for as long as the vassal runs.
#pragma once

#include "py/py_session.hpp"
#include "run/vassal.hpp"

namespace quon::run {

class PyVassalNode final : public VassalNode {
 public:
  explicit PyVassalNode(py::PySessionRef session) : session_(session) {}

  bool threaded_workers() override;
  // A `LiveWorkerSession` over the live session, locking the Python session.
  std::shared_ptr<WorkerSession> worker_session() override;
  live::Result<void> detect_external_packages() override;
  infra::Result<Bytes> compressed_graph() override;
  // With the root project's time zone.
  void log_report(const scheduler::SessionReport& report) override;
  void close_session() override;
  void stop_tracer_threads() override;
  void stop_tracer_threads_for_fork() override;
  void start_tracer_threads() override;
  void log_system_info() override;

 private:
  py::PySessionRef session_;
};

}  // namespace quon::run
