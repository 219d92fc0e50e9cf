// The extension's own layer over CPython's stable ABI (the limited API of
// 3.10, so that one binary serves 3.10 to 3.13).
//
// - `PyRef`: an owned strong reference, released when it goes out of scope.
//   Copying takes another reference. Every operation on it needs the
//   interpreter lock, like the object it holds.
// - `PyErr`: a Python exception taken out of the interpreter (`fetch`) or
//   prepared and not yet raised (`PyErr::make`), as an error value; `restore`
//   raises it again. `PyResult<T>` is `infra::Expected<T, PyErr>`.
// - `Gil` holds the interpreter lock for its scope from any thread;
//   `GilRelease` lets other threads run Python for its scope.
// - Calling and reading helpers that report failures as `PyErr`:
//   `import_module`, `get_attr`, `call`, `to_text`, `to_int`.
// - `make_type`: a heap type from a `PyType_Spec`, optionally with bases.
// - `raise_os_error`: the standard conversion of an operating-system error
//   into the `OSError` family (the subclass follows the errno).
//
//   PyResult<PyRef> path = module_attr("sys", "path");
//   if (!path) return std::move(path.error()).restore();   // null, exception set
//
// Nothing here is thread-safe beyond what the interpreter lock gives.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/error.hpp"

// Whether this thread holds the interpreter lock. Not in the limited API,
// but every CPython from 3.4 on exports it.
extern "C" int PyGILState_Check(void);

namespace quon::o3 {

// A thread that wakes while the interpreter finalizes (a daemon thread
// leaving a blocking call, or waiting for the lock) is ended by the
// interpreter from inside `PyEval_RestoreThread`: `pthread_exit` unwinds its
// stack, and the destructors of the frames of ours on it run without the
// interpreter lock, while the main thread frees objects and collects
// garbage. A reference dropped there would race with it, and releasing a
// thread state that is not current is fatal; the interpreter leaks such a
// thread's own frames, and these leak their references the same way.
inline bool holds_gil() { return PyGILState_Check() != 0; }

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null stays null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() {
    if (obj_ != nullptr && holds_gil()) Py_DECREF(obj_);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Gives up ownership: the caller now holds the reference.
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  // A new reference for the caller; this one keeps its own.
  PyObject* new_ref() const {
    Py_XINCREF(obj_);
    return obj_;
  }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

class PyErr {
 public:
  // Takes the interpreter's current exception, normalised, with its
  // traceback attached. When none is set (a C API misuse), a SystemError
  // saying so stands in for it.
  static PyErr fetch();
  // An exception of `type` with the single argument `message`, made when it
  // is raised or its value is first needed.
  static PyErr make(PyObject* type, std::string message);
  // An exception object that already exists.
  static PyErr from_value(PyRef value);

  // Raises the exception in the interpreter; returns null for the caller to
  // pass on.
  PyObject* restore() &&;

  // The exception's type (borrowed).
  PyObject* type() const;
  // Whether the exception is an instance of `exc_type` (or of a subclass).
  bool matches(PyObject* exc_type) const;
  // The exception object, made now when it was prepared lazily. Null only
  // when making it failed (then the interpreter's error is cleared).
  PyRef value();
  // The prepared message of `make`, empty otherwise.
  const std::string& message() const { return message_; }

 private:
  PyErr() = default;
  PyRef type_;
  PyRef value_;  // null while prepared lazily
  std::string message_;
};

template <class T>
using PyResult = infra::Expected<T, PyErr>;

// The current exception as an error result.
inline std::unexpected<PyErr> fetch_err() { return std::unexpected(PyErr::fetch()); }

// Holds the interpreter lock for its scope; callable from any thread,
// including one that holds it already.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() {
    if (holds_gil()) PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock (held by this thread) for its scope.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  // Not noexcept: the interpreter may end the thread in here while it
  // finalizes, and that unwinding must pass through.
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Keeps the calling thread's pending exception (if any) across its scope:
// whatever the scope's own work raised is dropped and the pending one is
// set again at its end. For hooks that run inside the program's calls.
class KeptError {
 public:
  KeptError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~KeptError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, tb_);
  }
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// A new str from UTF-8 text.
PyResult<PyRef> make_str(std::string_view text);
PyResult<PyRef> import_module(const char* name);
PyResult<PyRef> get_attr(PyObject* obj, const char* name);
// An attribute of a module, importing the module.
PyResult<PyRef> module_attr(const char* module, const char* name);
// obj(*args) where `args` is a tuple (null: no arguments).
PyResult<PyRef> call(PyObject* callable, PyObject* args = nullptr, PyObject* kwargs = nullptr);
PyResult<PyRef> call_method(PyObject* obj, const char* name, PyObject* args = nullptr);
// The qualified name of the object's type ("?" when it cannot be read).
std::string type_name(PyObject* obj);
// The `__qualname__` of a type ("?" when it cannot be read).
std::string qualname(PyObject* type);
// The UTF-8 text of a str (a TypeError for anything else).
PyResult<std::string> to_text(PyObject* obj);
// str(obj) as UTF-8 text.
PyResult<std::string> str_of(PyObject* obj);
// The items of a sequence of str. A str itself is refused with TypeError
// "expected a sequence of str, not a str"; anything that is not a sequence,
// or an item that is not a str, fails with the conversion's TypeError.
PyResult<std::vector<std::string>> to_text_list(PyObject* seq);
// An int that fits in 64 unsigned bits (TypeError / OverflowError).
PyResult<uint64_t> to_u64(PyObject* obj);
// The bytes of a bytes-like object (bytes, bytearray, or a sequence of ints
// 0 to 255), as `bytes(obj)` reads them.
PyResult<std::vector<uint8_t>> to_bytes(PyObject* obj);

// TypeError "<func>() argument '<arg>' must be <expected>, not <type of got>".
PyErr arg_error(const char* func, const char* arg, const char* expected, PyObject* got);

// Adds the object to the module under `name` (a new reference for the
// module): 0, or -1 with an exception set.
int add_object(PyObject* module, const char* name, PyObject* obj);
// Adds the function of `def` (one entry, kept for the process) bound to the
// module.
int add_function(PyObject* module, PyMethodDef* def);

// The class of code objects, read once from the `types` module (the limited
// API has no code-object check); null with an exception set when it cannot
// be read.
PyObject* code_type();

// A heap type made from `spec` (bases: null, a type, or a tuple of types).
PyResult<PyRef> make_type(PyType_Spec& spec, PyObject* bases = nullptr);

// A new, uninitialised instance (its own reference) of the heap type made
// from `spec` on first use and kept in `type` for the process.
PyResult<PyObject*> alloc_object(PyType_Spec& spec, PyObject*& type);

// Raises the operating-system error as OSError(errno, message) (the
// interpreter picks the subclass, FileNotFoundError for ENOENT and so on), or
// OSError(message) when the error carries no errno. Returns null.
PyObject* raise_os_error(const infra::Error& err);
PyErr os_error(const infra::Error& err);

}  // namespace quon::o3
