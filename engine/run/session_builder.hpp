// SessionBuilder: decides, once per process, whether this node is the master
// of the run or one of its vassals, and makes the matching engine session.
//
//   auto built = SessionBuilder::build(std::move(ctx), forker, hooks);
//   built->session   // MasterSession, or a Vassal on a node that lost the announce
//
// Every node runs the same command. The master opens its hub before anything
// can learn its address; a run over several nodes then announces the hub in
// the KV service (namespace 2, key: the session id; the announce is the
// item's metadata, `ParallelSession` in the compact encoding, with the hub's
// session secret). The first node whose conditional write lands is the
// master; a node that finds its own node index in the stored announce is a
// restarted master and announces again; every other node becomes a vassal of
// the announced master, or, when that session has already finished, ends
// its process with status 0. A single-node run never touches the KV service.
//
// Errors are the engine error's free-text variant with the contexts
// "creating parallel session", "creating kv client", "cannot serialize job
// announce", "Announcing session master", "Re-announcing session master",
// "refreshing vassal job announce", "deserializing refreshed job announce".
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "py/py_session_config.hpp"
#include "run/master_session.hpp"
#include "scheduler/parallel_config.hpp"

namespace quon::run {

// What the pytest session constructor gathered, plus the knobs tests use.
struct BuilderContext {
  explicit BuilderContext(py::PySessionContext py) : py(std::move(py)) {}

  // The run options (`py.session.config`), the job, the Python session's
  // configuration. The builder fills the run options' workspace from the
  // Python session's when it is absent.
  py::PySessionContext py;
  // Cleared when this process becomes a vassal.
  bool master = true;
  // Names the process for the tracer (tests without a tracer turn it off).
  bool configure_tracer = true;
  // The node's vassal view of the session; none: the Python session's
  // (`PyVassalNode`).
  std::function<std::shared_ptr<VassalNode>(py::PySessionRef)> make_vassal_node;
  VassalOptions vassal_options;
  // How long the own vassal has to connect to the master.
  std::chrono::milliseconds vassal_connect_timeout{10000};
  // See MasterContext.
  bool tolerate_threads_after_fork = false;
  bool send_cpu_lists = false;
  // Ends the process where a late node has nothing to do (status 0); none:
  // the real exit.
  std::function<void(int)> exit_process;
};

// The built session and the Python session it runs over. Keep `owner` for as
// long as the session, or anything it returns (the vassal of a fork), is used.
struct BuiltSession {
  std::shared_ptr<PySessionOwner> owner;
  std::unique_ptr<TestSession> session;
  py::PySessionRef session_ref() const { return owner->ref(); }
};

class SessionBuilder {
 public:
  // Decides the role and makes the session; on a vassal node whose session
  // has already finished, ends the process with status 0 instead.
  static EngineResult<BuiltSession> build(BuilderContext ctx, std::shared_ptr<IForker> forker,
                                          std::shared_ptr<SessionHooks> hooks);
  // The vassal side of a node that lost the announce: connects through
  // `factory`; when that fails, reads the announce again and ends the process
  // with status 0 if the session finished meanwhile.
  static EngineResult<BuiltSession> start_vassal_session(BuilderContext ctx,
                                                         std::shared_ptr<hub::ClientConnFactory> factory,
                                                         std::shared_ptr<IForker> forker,
                                                         std::shared_ptr<SessionHooks> hooks,
                                                         jobs::ParallelSession announce);
};

}  // namespace quon::run
