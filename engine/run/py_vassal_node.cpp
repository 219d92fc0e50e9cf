/*
 * Carries out the vassal's operations on one Python session. Methods that touch the session take
 * session_.lock() and keep the guard while they use what inner() returns. Control of the tracer's
 * threads works on process-wide state and takes no session lock.
 */
#include "run/py_vassal_node.hpp"

#include "core/compress.hpp"
#include "env/deployment.hpp"
#include "graph_serde/serde_session.hpp"
#include "scheduler/reports.hpp"
#include "scheduler/sysinfo.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

bool PyVassalNode::threaded_workers() {
  auto g = session_.lock();
  return g->inner().config.threaded;
}

std::shared_ptr<WorkerSession> PyVassalNode::worker_session() {
  auto g = session_.lock();
  // The callback captures its own PySessionRef instead of this node, so it can run without the
  // node. Each call takes the lock anew and holds it for as long as the returned shared_ptr lives.
  py::PySessionRef ref = session_;
  return std::make_shared<LiveWorkerSession>(g->inner(),
                                             [ref] { return std::make_shared<py::PySessionRef::Guard>(ref.lock()); });
}

live::Result<void> PyVassalNode::detect_external_packages() {
  auto g = session_.lock();
  g->detect_external_packages();
  return {};
}

infra::Result<Bytes> PyVassalNode::compressed_graph() {
  auto g = session_.lock();
  graph_serde::SerializeSession ser;
  return core::compress(g->inner().graph, ser, core::CompressType::Zstd);
}

void PyVassalNode::log_report(const scheduler::SessionReport& report) {
  auto g = session_.lock();
  // ws refers into the session, so the guard stays held until the report is logged. Without a
  // workspace or a root project the default timezone stands.
  const auto& ws = g->inner().config.workspace;
  std::string_view tz = env::DEFAULT_TIMEZONE;
  if (ws && ws->root_project()) tz = ws->root_project()->config.project.timezone;
  scheduler::log_session_report(report, tz);
}

void PyVassalNode::close_session() {
  {
    // The inner scope releases the session before the tracer's threads are stopped.
    auto g = session_.lock();
    g->inner().close(tracer::SpanResult::OK);
  }
  // The process ends right after this: what its tracer holds (the vassal's
  // last lines, and all it logged when its sender had not sent yet) is
  // inserted before, as a worker does at its end.
  stop_process_tracer_threads();
}

void PyVassalNode::stop_tracer_threads() { stop_process_tracer_threads(); }

void PyVassalNode::stop_tracer_threads_for_fork() {
  // A process with no current tracer has nothing to stop.
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads(tracer::HeldRows::Keep);
}

void PyVassalNode::start_tracer_threads() { start_process_tracer_threads(); }

void PyVassalNode::log_system_info() {
  auto g = session_.lock();
  scheduler::system_info::log_system_info(g->inner().config.parallel_config);
}

}  // namespace quon::run
