// The test-only module `_o3_testhooks`: reaches the extension's internals
// that Python code otherwise meets only through the sessions, so that tests
// can run them on every interpreter. Not installed, not part of the package.
//
//   to_py_err(kind, *fields)        raises the mapping of a made engine error
//   from_py_err(fn)                 fn() raises: (kind name, engine error text)
//   through_engine(fn)              fn()'s exception, to an engine error and back
//   carried(fn, when)               fn()'s exception kept in a `Py` error, raised again
//   from_py_err_on_thread(fn)       from_py_err on a thread without the lock
//   drop_carried_on_thread(fn)      a `Py` error released on a thread without the lock
//   session_imports()               the 43 members of SessionImports, in order
#include <Python.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/error.hpp"
#include "error_map.hpp"
#include "hub/error.hpp"
#include "pyapi.hpp"
#include "session_imports.hpp"

namespace quon::o3 {
namespace {

const char* kind_name(live::Error::Kind k) {
  using K = live::Error::Kind;
  switch (k) {
    case K::Io: return "Io";
    case K::MasterDown: return "MasterDown";
    case K::Errno: return "Errno";
    case K::Py: return "Py";
    case K::Other: return "Other";
    case K::Module: return "Module";
    case K::Signaled: return "Signaled";
    case K::InitFailed: return "InitFailed";
    case K::Encoding: return "Encoding";
    case K::MsgBus: return "MsgBus";
  }
  return "?";
}

// The text field `i` of the arguments (a TypeError when it is no str).
PyResult<std::string> text_arg(PyObject* args, Py_ssize_t i) {
  PyObject* v = PyTuple_GetItem(args, i);
  if (v == nullptr) return fetch_err();
  return to_text(v);
}

// An engine error of the named kind from the remaining arguments:
//   Io(message, when) MasterDown(when) Errno(errno, when) Other(msg, *causes)
//   Module(name) Signaled() InitFailed() Encoding(message) MsgBus(msg, *contexts)
PyResult<live::Error> make_error(const std::string& kind, PyObject* args) {
  const Py_ssize_t n = PyTuple_Size(args);
  auto text = [&](Py_ssize_t i) { return text_arg(args, i); };
  if (kind == "Io") {
    auto msg = text(1), when = text(2);
    if (!msg || !when) return std::unexpected(std::move(!msg ? msg.error() : when.error()));
    return live::Error::io(infra::Error::not_found(*msg), *when);
  }
  if (kind == "MasterDown") {
    auto when = text(1);
    if (!when) return std::unexpected(std::move(when.error()));
    return live::Error::master_down(*when);
  }
  if (kind == "Errno") {
    auto code = to_u64(PyTuple_GetItem(args, 1));
    auto when = text(2);
    if (!code || !when) return std::unexpected(std::move(!code ? code.error() : when.error()));
    return live::Error::from_errno(static_cast<int>(*code), *when);
  }
  if (kind == "Other" || kind == "MsgBus") {
    // The innermost message last: wrap from the end.
    auto last = text(n - 1);
    if (!last) return std::unexpected(std::move(last.error()));
    api::GeneralError g(*last);
    hub::Error h = hub::Error::other(*last);
    for (Py_ssize_t i = n - 2; i >= 1; --i) {
      auto ctx = text(i);
      if (!ctx) return std::unexpected(std::move(ctx.error()));
      g = std::move(g).context(*ctx);
      h = std::move(h).context(*ctx);
    }
    if (kind == "Other") return live::Error(std::move(g));
    return live::Error(std::move(h));
  }
  if (kind == "Module") {
    auto name = text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    return live::Error(live::ModuleError::not_found("get_child_module", *name));
  }
  if (kind == "Signaled") return live::Error::signaled();
  if (kind == "InitFailed") return live::Error::init_failed();
  if (kind == "Encoding") {
    auto msg = text(1);
    if (!msg) return std::unexpected(std::move(msg.error()));
    return live::Error::encoding(infra::Error::invalid_data(*msg));
  }
  return std::unexpected(PyErr::make(PyExc_ValueError, "unknown error kind: " + kind));
}

PyObject* hook_to_py_err(PyObject*, PyObject* args) {
  auto kind = text_arg(args, 0);
  if (!kind) return std::move(kind.error()).restore();
  auto err = make_error(*kind, args);
  if (!err) return std::move(err.error()).restore();
  return raise_engine_error(*err);
}

// Calls fn(); its exception, or none when it returned.
std::optional<PyErr> exception_of(PyObject* fn) {
  auto r = call(fn);
  if (r) return std::nullopt;
  return std::move(r.error());
}

PyObject* hook_from_py_err(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  live::Error e = from_py_err(std::move(*exc));
  return Py_BuildValue("(ss)", kind_name(e.kind()), e.to_string().c_str());
}

PyObject* hook_through_engine(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  return raise_engine_error(from_py_err(std::move(*exc)));
}

PyObject* hook_carried(PyObject*, PyObject* args) {
  PyObject* fn;
  const char* when;
  if (!PyArg_ParseTuple(args, "Os:carried", &fn, &when)) return nullptr;
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  return raise_engine_error(py_error(std::move(*exc), when));
}

PyObject* hook_from_py_err_on_thread(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  std::optional<live::Error> out;
  {
    GilRelease unlocked;
    std::thread t([&] { out = from_py_err(std::move(*exc)); });
    t.join();
  }
  return Py_BuildValue("(ss)", kind_name(out->kind()), out->to_string().c_str());
}

PyObject* hook_drop_carried_on_thread(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  std::optional<live::Error> e = py_error(std::move(*exc), "a test");
  {
    GilRelease unlocked;
    std::thread t([&] { e.reset(); });
    t.join();
  }
  Py_RETURN_NONE;
}

PyObject* hook_session_imports(PyObject*, PyObject*) {
  auto s = SessionImports::create();
  if (!s) return std::move(s.error()).restore();
  const auto members = s->members();
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(members.size()));
  if (t == nullptr) return nullptr;
  for (size_t i = 0; i < members.size(); ++i) PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), Py_NewRef(members[i]));
  return t;
}

PyMethodDef hooks[] = {
    {"to_py_err", hook_to_py_err, METH_VARARGS, nullptr},
    {"from_py_err", hook_from_py_err, METH_O, nullptr},
    {"through_engine", hook_through_engine, METH_O, nullptr},
    {"carried", hook_carried, METH_VARARGS, nullptr},
    {"from_py_err_on_thread", hook_from_py_err_on_thread, METH_O, nullptr},
    {"drop_carried_on_thread", hook_drop_carried_on_thread, METH_O, nullptr},
    {"session_imports", hook_session_imports, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testhooks_module = {
    PyModuleDef_HEAD_INIT, "_o3_testhooks", "Test hooks into quon.sensor.o3's internals.", 0, hooks,
    nullptr,               nullptr,         nullptr,                                        nullptr,
};

}  // namespace
}  // namespace quon::o3

PyMODINIT_FUNC PyInit__o3_testhooks(void) { return PyModule_Create(&quon::o3::testhooks_module); }
