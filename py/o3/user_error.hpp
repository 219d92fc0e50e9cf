// `QuonUserError`: the exception the package catches to tell a user-facing
// set-up problem (the local daemon cannot be made ready) from an internal
// error.
//
// Made once per process by the interpreter's new-exception service, with the
// dotted name "quon.sensor.o3.QuonUserError" (so `__module__` is
// "quon.sensor.o3"), base `Exception`, no docstring, and kept for the rest of
// the process. The module entry adds that same object as `QuonUserError`.
#pragma once

#include "python.hpp"

#include "pyapi.hpp"

namespace quon::o3 {

// The type (borrowed, lives for the process), made on the first call. When
// the interpreter refuses to make it: a RuntimeError "Failed to initialize
// new exception type." whose cause is the interpreter's error.
PyResult<PyObject*> quon_user_error_type();

// Adds the type to the module as "QuonUserError": 0, or -1 with an exception set.
int register_quon_user_error(PyObject* module);

}  // namespace quon::o3
