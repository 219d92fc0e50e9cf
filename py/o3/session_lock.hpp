// Taking the Python-session lock from a thread that holds the interpreter
// lock.
//
// The Python-session lock is held across calls into Python (the live loader
// imports through the interpreter), so its holder may be waiting for the
// interpreter lock. A thread that holds the interpreter lock and blocked on
// the session lock would then wait forever. `lock_session` lets the
// interpreter run other threads while it waits: it takes the lock at once
// when it is free or already held by this thread, and otherwise releases the
// interpreter lock for the wait. Callers hold none of the sensor's own
// mutexes (they come after the session lock in the lock order), and hold the
// interpreter lock.
#pragma once

#include "python.hpp"

#include "py/py_session.hpp"

namespace quon::o3 {

inline py::PySessionRef::Guard lock_session(const py::PySessionRef& session) {
  if (auto g = session.try_lock()) return std::move(*g);
  PyThreadState* saved = PyEval_SaveThread();
  auto g = session.lock();
  PyEval_RestoreThread(saved);
  return g;
}

}  // namespace quon::o3
