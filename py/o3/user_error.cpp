/*
 * Lazily creates and caches an exception type; failures travel as a PyResult until registration
 * turns them into a pending exception and -1.
 */
#include "user_error.hpp"

namespace quon::o3 {

namespace {
// The once-cell. Only touched with the interpreter lock held.
PyObject* user_error_type = nullptr;
}  // namespace

PyResult<PyObject*> quon_user_error_type() {
  if (user_error_type != nullptr) return user_error_type;
  PyObject* t = PyErr_NewException("quon.sensor.o3.QuonUserError", PyExc_Exception, nullptr);
  if (t == nullptr) {
    PyErr cause = PyErr::fetch();
    PyErr err = PyErr::make(PyExc_RuntimeError, "Failed to initialize new exception type.");
    PyRef value = err.value();
    PyRef cause_value = cause.value();
    // PyException_SetCause steals the cause's reference, hence release() for it but get() for the
    // exception.
    if (value && cause_value) PyException_SetCause(value.get(), cause_value.release());
    return std::unexpected(std::move(err));
  }
  // Reached only on success, so after a failure the next call tries again.
  user_error_type = t;
  return user_error_type;
}

int register_quon_user_error(PyObject* module) {
  auto t = quon_user_error_type();
  if (!t) {
    std::move(t.error()).restore();
    return -1;
  }
  // Adds its own reference; the cell keeps the original.
  return PyModule_AddObjectRef(module, "QuonUserError", *t);
}

}  // namespace quon::o3
