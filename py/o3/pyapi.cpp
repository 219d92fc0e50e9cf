/*
 * Turns CPython's failure convention (null or -1 with an exception set) into error values and
 * back. The helpers call the C API and, on failure, move the pending exception into a `PyErr`,
 * which `QUON_TRY` passes up until a caller raises it again with `restore`. Successful results are
 * wrapped in `PyRef`, so early returns release what they hold. Apart from the type slots kept by
 * `alloc_object` and `code_type`, nothing is stored between calls.
 */
#include "pyapi.hpp"

namespace quon::o3 {

// Leaves no exception pending in the interpreter: the result owns it. In the early return there is
// nothing to release, because value and traceback are null whenever the type is.
PyErr PyErr::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    return make(PyExc_SystemError, "error return without exception set");
  }
  // A fetched value may be null or a bare argument instead of an exception instance; normalising
  // makes it an instance, which the traceback call below needs.
  PyErr_NormalizeException(&type, &value, &tb);
  // The fetched traceback is the error's, none included: before 3.12 the
  // object may still hold an older one, which `restore` would raise again
  // (the import machinery's frames, that the import function took out of
  // the traceback of a failed import but not out of the object its own
  // handlers had given them to).
  if (value != nullptr) PyException_SetTraceback(value, tb != nullptr ? tb : Py_None);
  // The exception object took its own reference to the traceback, so the fetched one is dropped
  // here, while type and value are handed to the `PyRef`s.
  Py_XDECREF(tb);
  PyErr e;
  e.type_ = PyRef::steal(type);
  e.value_ = PyRef::steal(value);
  return e;
}

// A null `value_` marks the lazy form. The interpreter's error state is not touched.
PyErr PyErr::make(PyObject* type, std::string message) {
  PyErr e;
  e.type_ = PyRef::borrow(type);
  e.message_ = std::move(message);
  return e;
}

PyErr PyErr::from_value(PyRef value) {
  PyErr e;
  // The type has to be read before `value` is moved from on the next line.
  e.type_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
  e.value_ = std::move(value);
  return e;
}

// In the lazy form the interpreter builds the exception from type and message. If the message
// cannot become a str, that failure is raised instead.
PyObject* PyErr::restore() && {
  if (!value_) {
    auto msg = make_str(message_);
    if (!msg) return std::move(msg.error()).restore();
    PyErr_SetObject(type_.get(), msg->get());
    return nullptr;
  }
  // `PyErr_Restore` takes over all three references and uses the traceback it is given, so the one
  // kept on the exception must be passed along or it would be lost.
  PyObject* tb = PyException_GetTraceback(value_.get());  // new reference or null
  if (tb == Py_None) Py_CLEAR(tb);
  PyErr_Restore(type_.release(), value_.release(), tb);
  return nullptr;
}

PyObject* PyErr::type() const { return type_.get(); }

// Compares types alone, so a lazy error is tested without creating its object.
bool PyErr::matches(PyObject* exc_type) const { return PyErr_GivenExceptionMatches(type_.get(), exc_type) != 0; }

// The created object is kept, so later calls and `restore` use the same one.
PyRef PyErr::value() {
  if (!value_) {
    auto msg = make_str(message_);
    if (msg) value_ = PyRef::steal(PyObject_CallFunctionObjArgs(type_.get(), msg->get(), nullptr));
    if (!value_) PyErr_Clear();
  }
  return value_;
}

// The length is passed explicitly: the view needs no terminator and may contain null characters.
// Invalid UTF-8 comes back as an error.
PyResult<PyRef> make_str(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) return fetch_err();
  return PyRef::steal(s);
}

PyResult<PyRef> import_module(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (m == nullptr) return fetch_err();
  return PyRef::steal(m);
}

PyResult<PyRef> get_attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v == nullptr) return fetch_err();
  return PyRef::steal(v);
}

PyResult<PyRef> module_attr(const char* module, const char* name) {
  auto m = QUON_TRY(import_module(module));
  return get_attr(m.get(), name);
}

PyResult<PyRef> call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  // Declared outside the branch so that the empty tuple lives until the call has returned.
  PyRef empty;
  if (args == nullptr) {
    empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return fetch_err();
    args = empty.get();
  }
  PyObject* r = PyObject_Call(callable, args, kwargs);
  if (r == nullptr) return fetch_err();
  return PyRef::steal(r);
}

PyResult<PyRef> call_method(PyObject* obj, const char* name, PyObject* args) {
  auto fn = QUON_TRY(get_attr(obj, name));
  return call(fn.get(), args);
}

std::string type_name(PyObject* obj) { return qualname(reinterpret_cast<PyObject*>(Py_TYPE(obj))); }

std::string qualname(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) return text;
  }
  // Also reached when `__qualname__` is not a str; any error from the lookup or encoding is
  // dropped, so callers get "?" and no pending exception.
  PyErr_Clear();
  return "?";
}

PyResult<std::string> to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "expected str, got " + type_name(obj)));
  }
  // Copying by size keeps embedded null characters; a str with lone surrogates has no UTF-8 form
  // and fails here.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return fetch_err();
  return std::string(data, static_cast<size_t>(size));
}

PyResult<std::string> str_of(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) return fetch_err();
  return to_text(s.get());
}

PyResult<std::vector<std::string>> to_text_list(PyObject* seq) {
  // A str would pass the sequence check below, and "abc" would turn into "a", "b", "c".
  if (PyUnicode_Check(seq))
    return std::unexpected(PyErr::make(PyExc_TypeError, "expected a sequence of str, not a str"));
  if (!PySequence_Check(seq)) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "expected a sequence of str, got " + type_name(seq)));
  }
  // The length is read once: items added during the loop are ignored, and a sequence that shrinks
  // fails in `PySequence_GetItem`.
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fetch_err();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return fetch_err();
    auto text = QUON_TRY(to_text(item.get()));
    out.push_back(std::move(text));
  }
  return out;
}

PyResult<std::vector<uint8_t>> to_bytes(PyObject* obj) {
  PyRef b = PyRef::steal(PyBytes_FromObject(obj));
  if (!b) return fetch_err();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.get(), &data, &size) < 0) return fetch_err();
  return std::vector<uint8_t>(data, data + size);
}

PyResult<uint64_t> to_u64(PyObject* obj) {
  if (!PyLong_Check(obj)) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "expected int, got " + type_name(obj)));
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The error marker is also the valid value 18446744073709551615, so only a pending exception
  // tells them apart. Negative ints and 2**64 or more fail with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_err();
  return static_cast<uint64_t>(v);
}

PyErr arg_error(const char* func, const char* arg, const char* expected, PyObject* got) {
  return PyErr::make(PyExc_TypeError,
                     std::string(func) + "() argument '" + arg + "' must be " + expected + ", not " + type_name(got));
}

int add_object(PyObject* module, const char* name, PyObject* obj) { return PyModule_AddObjectRef(module, name, obj); }

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  // The module becomes the function's `__self__` and its name the `__module__`. The function
  // refers to `def` without copying it.
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

PyResult<PyRef> make_type(PyType_Spec& spec, PyObject* bases) {
  PyObject* t = bases == nullptr ? PyType_FromSpec(&spec) : PyType_FromSpecWithBases(&spec, bases);
  if (t == nullptr) return fetch_err();
  return PyRef::steal(t);
}

// `type` is set only on success, so a failed creation is tried again on the next call. `tp_alloc`
// runs neither `__new__` nor `__init__`, leaving the setup of fields to the caller.
PyResult<PyObject*> alloc_object(PyType_Spec& spec, PyObject*& type) {
  if (type == nullptr) {
    auto t = QUON_TRY(make_type(spec));
    type = t.release();
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc_fn(tp, 0);
  if (obj == nullptr) return fetch_err();
  return obj;
}

PyErr os_error(const infra::Error& err) {
  if (err.os_code() == 0) return PyErr::make(PyExc_OSError, err.to_string());
  // Calling OSError with errno and message selects the subclass at once: code 2 (ENOENT) gives a
  // FileNotFoundError, whose type `from_value` then records.
  PyObject* value = PyObject_CallFunction(PyExc_OSError, "is", err.os_code(), err.to_string().c_str());
  if (value == nullptr) return PyErr::fetch();
  return PyErr::from_value(PyRef::steal(value));
}

PyObject* raise_os_error(const infra::Error& err) { return os_error(err).restore(); }

// Returns a borrowed reference; the cached one is never released. A failed lookup is not cached.
PyObject* code_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    auto t = module_attr("types", "CodeType");
    if (!t) return std::move(t.error()).restore();
    type = t->release();
  }
  return type;
}

}  // namespace quon::o3
