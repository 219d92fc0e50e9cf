// The engine session of a pytest run, made through the run layer's session
// builder: a master session on the node that wins the run's announce, a
// vassal on every other node (a late node whose run has finished ends its
// process with status 0 there).
//
// The builder's failure is raised through the error mapping (error_map.hpp).
// What the engine session shares with the sensor (the Python session) is
// handed back to be kept for the life of the process, as the sensor is.
#pragma once

#include <memory>

#include "py/py_session.hpp"
#include "py/py_session_config.hpp"
#include "pyapi.hpp"
#include "run/session_api.hpp"

namespace quon::o3 {

struct EngineBuilt {
  py::PySessionRef session_ref;
  std::unique_ptr<run::TestSession> session;
  bool is_master = false;
  std::shared_ptr<void> keep_alive;
};

// `tolerate_threads`: other threads alive in the master when it forks its
// vassal are tolerated (else `finish_load` fails naming them).
PyResult<EngineBuilt> build_engine_session(py::PySessionContext ctx, std::shared_ptr<run::IForker> forker,
                                           std::shared_ptr<run::SessionHooks> hooks, bool tolerate_threads = false);

// Keeps `obj` until the process ends.
void keep_for_process(std::shared_ptr<void> obj);

// What the local vassal's collection gave the master.
struct VassalCollected {
  size_t count = 0;                            // registered tests
  std::optional<std::vector<uint8_t>> report;  // the collect error report
  std::optional<std::vector<uint8_t>> notes;   // the records of its skips and warnings
};

// Waits for the local vassal's collection when `session` is a master
// session. Any other session: the error "wait_for_vassal_collect: not a
// master session". Called without the interpreter lock.
run::EngineResult<VassalCollected> wait_for_vassal(run::TestSession& session);

// The tests a master session's selection skipped as redundant; 0 for any
// other session.
uint64_t redundant_skipped(run::TestSession& session);

}  // namespace quon::o3
