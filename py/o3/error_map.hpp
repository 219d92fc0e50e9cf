// The two conversions between engine errors and Python exceptions.
//
// `to_py_err` gives the exception a Python-visible method raises for an
// engine error (`live::Error`), prepared but not raised:
//
//   MsgBus      OSError            the hub error's text
//   Io          OSError            the I/O error's text (the operation text dropped)
//   MasterDown  RuntimeError       "Master is Down when <when>"
//   Errno       RuntimeError       "Error in <when>: <ENAME>: <description>"
//   Py          the carried exception itself, unchanged
//   Other       RuntimeError       the whole chain, causes after ": "
//   Module      ImportError        "Module error: <module error>"
//   Signaled    KeyboardInterrupt  "Process was killed"
//   InitFailed  KeyboardInterrupt  "Process was killed"
//   Encoding    ValueError         the decoding error's text
//
// Every exception made here has exactly one argument, its message.
//
// `from_py_err` turns an exception raised by a Python callback into an
// engine error: a KeyboardInterrupt (or subclass) becomes `Signaled`; any
// other becomes `Other` with "<type qualname>: <str(exc)>", followed by
// ": <traceback as the interpreter prints it>" when it has one. It takes the
// interpreter lock itself and releases the exception on every path, so any
// thread may call it. The two are not inverse: a Python exception that
// crosses the engine comes back as a RuntimeError with that text.
//
// `py_error` keeps a Python exception inside an engine error (`Py`) so that
// it can be raised again unchanged; the error may be dropped on any thread.
#pragma once

#include <string>

#include "live/error.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

PyErr to_py_err(const live::Error& err);
live::Error from_py_err(PyErr err);

// Raises `to_py_err(err)`; returns null.
PyObject* raise_engine_error(const live::Error& err);

// `Py` carrying the exception (normalised now); its message is the
// exception's "<type qualname>: <str(exc)>".
live::Error py_error(PyErr err, std::string when);

// "<type qualname>: <str(exc)>", or "<type qualname>: <exception str() failed>".
std::string exception_display(PyObject* value);

}  // namespace quon::o3
