// TestSessionO3: the package's handle on one pytest run.
//
//   TestSessionO3(*, early_config, session_hooks)
//
// The constructor (test_session_o3_init.cpp) reads the plugin's options from
// `early_config.known_args_namespace`, loads the role, makes sure the local
// daemon runs (QuonUserError when it cannot), builds the session context,
// resolves the test and ignored paths, builds the engine session (master or
// vassal) through the session builder, and makes the sensor session.
//
// The methods (test_session_o3.cpp) are the run's phases, forwarded to the
// engine session behind the object's mutex (load, finish_load,
// finish_collect, get_collect_filter, wait_for_vassal_collect, run,
// get_exit_status, close), the sensor's methods, and read-only facts about
// the run. The mutex is not re-entrant: a package callback that runs while a
// phase holds it must not call another phase (the sensor methods and
// properties take no mutex).
//
// While `finish_load` runs, and for good after it failed, the engine session
// is a `PoisonedSession`: every phase then raises RuntimeError
// "session poisoned".
#pragma once

#include "python.hpp"

#include <memory>
#include <mutex>

#include "py/py_session_config.hpp"
#include "run/session_api.hpp"
#include "sensor_methods.hpp"

namespace quon::o3 {

// Keeps alive what the engine session shares with the sensor (the Python
// session); held for the life of the process, as the sensor is.
using EngineKeepAlive = std::shared_ptr<void>;

struct TestSessionObject {
  SensorObject base;
  std::mutex* mu;
  std::unique_ptr<run::TestSession>* session;
  bool is_master_node;
};

// What the constructor builds before the Python object exists.
struct BuiltTestSession {
  SessionO3* sensor;
  std::unique_ptr<run::TestSession> session;
  bool is_master_node;
};

// The session context that pytest's early configuration makes: the role
// (the local daemon made ready unless offline), the context with the
// interpreter's facts, the working directory on the import path, the
// options applied to the run options and the command-line overrides, and the
// test and ignored paths resolved (package roots of the test paths put on
// the import path). Nothing of the engine is built.
PyResult<py::PySessionContext> read_test_session_options(PyObject* early_config);
// The whole construction: the options, then the engine session and the sensor.
PyResult<BuiltTestSession> build_test_session(PyObject* early_config, PyObject* session_hooks);

// The type, made once (registered as TestSessionO3).
PyResult<PyObject*> test_session_type();
// AppSessionO3's type (app_session_o3.cpp), made once.
PyResult<PyObject*> app_session_type();

}  // namespace quon::o3
