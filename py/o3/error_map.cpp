/*
 * Carries failures across the border between the engine and Python in both directions. Towards
 * Python, the error's kind picks the exception class and the text. Towards the engine, an
 * exception is either flattened to text, with its traceback, or kept as an object that a later
 * conversion hands back. The text helpers clear any Python error they cause themselves, so
 * describing one failure does not leave another pending.
 */
#include "error_map.hpp"

#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <variant>

#include "api/error.hpp"
#include "infra/errno_text.hpp"

namespace quon::o3 {

namespace {

// The message of an `Io` error: its source's own text.
PyErr io_to_py(const live::Error::Io& e) { return PyErr::make(PyExc_OSError, e.source.to_string()); }

// Takes a reference of its own, so the engine error keeps its hold on the exception and can be
// converted again.
PyErr carried_to_py(const live::Error::Py& e) {
  if (e.exc == nullptr) return PyErr::make(PyExc_SystemError, "engine error without its Python exception");
  return PyErr::from_value(PyRef::borrow(static_cast<PyObject*>(e.exc.get())));
}

// The traceback in the interpreter's printed form, or the reason it could not
// be had.
infra::Expected<std::string, std::string> format_traceback(PyObject* tb) {
  // The lambda gathers every failing step into one result, so a single place below turns the
  // failure into text.
  auto printed = [&]() -> PyResult<std::string> {
    auto string_io = QUON_TRY(module_attr("io", "StringIO"));
    auto sio = QUON_TRY(call(string_io.get()));
    if (PyTraceBack_Print(tb, sio.get()) < 0) return fetch_err();
    auto value = QUON_TRY(call_method(sio.get(), "getvalue"));
    return to_text(value.get());
  };
  auto text = printed();
  if (text) return std::move(*text);
  PyRef failure = text.error().value();
  return failure ? exception_display(failure.get()) : std::string("<unknown error>");
}

// The debug form of an object: its repr.
std::string repr_of(PyObject* obj) {
  PyRef r = PyRef::steal(PyObject_Repr(obj));
  if (r) {
    if (auto t = to_text(r.get())) return *t;
  }
  // A raising __repr__ leaves its exception set, which would otherwise surface in some later,
  // unrelated call.
  PyErr_Clear();
  return "<repr failed>";
}

}  // namespace

std::string exception_display(PyObject* value) {
  std::string out = type_name(value);
  PyRef s = PyRef::steal(PyObject_Str(value));
  // ValueError("bad") gives "ValueError: bad"; when str() or the text conversion fails, control
  // falls through to the placeholder.
  if (s) {
    if (auto t = to_text(s.get())) return out + ": " + *t;
  }
  PyErr_Clear();
  return out + ": <exception str() failed>";
}

PyErr to_py_err(const live::Error& err) {
  using K = live::Error::Kind;
  // std::get throws when the variant holds another alternative, so each case must name the type
  // that its kind stores.
  const auto& v = err.value();
  switch (err.kind()) {
    case K::MsgBus: return PyErr::make(PyExc_OSError, std::get<live::Error::MsgBus>(v).text);
    case K::Io: return io_to_py(std::get<live::Error::Io>(v));
    case K::MasterDown:
      return PyErr::make(PyExc_RuntimeError,
                         fmt::format("Master is Down when {}", std::get<live::Error::MasterDown>(v).when));
    case K::Errno: {
      const auto& e = std::get<live::Error::Errno>(v);
      return PyErr::make(PyExc_RuntimeError, fmt::format("Error in {}: {}", e.when, infra::errno_text(e.source)));
    }
    case K::Py: return carried_to_py(std::get<live::Error::Py>(v));
    case K::Other: return PyErr::make(PyExc_RuntimeError, std::get<api::GeneralError>(v).to_string());
    case K::Module:
      return PyErr::make(PyExc_ImportError,
                         fmt::format("Module error: {}", std::get<live::ModuleError>(v).to_string()));
    case K::Signaled:
    case K::InitFailed: return PyErr::make(PyExc_KeyboardInterrupt, "Process was killed");
    case K::Encoding: return PyErr::make(PyExc_ValueError, std::get<live::Error::Encoding>(v).source.to_string());
  }
  // The switch has no default label, which lets a compiler warn about an unhandled kind; a value
  // that no case returns for ends here.
  return PyErr::make(PyExc_SystemError, err.to_string());
}

PyObject* raise_engine_error(const live::Error& err) { return to_py_err(err).restore(); }

live::Error from_py_err(PyErr err) {
  Gil gil;
  // Released inside the lock, whatever path is taken.
  PyErr exc = std::move(err);
  if (exc.matches(PyExc_KeyboardInterrupt)) return live::Error::signaled();
  PyRef value = exc.value();
  if (!value) return live::Error::other(qualname(exc.type()) + ": <exception str() failed>");
  std::string display = exception_display(value.get());
  PyRef tb = PyRef::steal(PyException_GetTraceback(value.get()));
  // An exception that was never raised has no traceback, so its display text is the whole message.
  if (!tb || tb.get() == Py_None) return live::Error::other(std::move(display));
  auto text = format_traceback(tb.get());
  if (text) return live::Error::other(fmt::format("{}: {}", display, *text));
  return live::Error::other(
      fmt::format("{} (failed to format traceback: {}; {})", display, text.error(), repr_of(tb.get())));
}

// Unlike from_py_err, this takes no lock up front: the caller must already hold the interpreter
// lock.
live::Error py_error(PyErr err, std::string when) {
  PyRef value = err.value();
  if (!value) return live::Error::other("Python error when " + when + ": " + err.message());
  std::string message = exception_display(value.get());
  // The exception's one reference moves into the shared pointer, whose last copy may go on a
  // thread without the lock; hence the deleter takes it.
  std::shared_ptr<void> carried(value.release(), [](void* obj) {
    if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing to release into
    Gil gil;
    Py_DECREF(static_cast<PyObject*>(obj));
  });
  return live::Error::py(std::move(carried), std::move(message), std::move(when));
}

}  // namespace quon::o3
