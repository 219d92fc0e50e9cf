// ObservedCall: a method that calls a function and then hands the same
// arguments to an observer, with no Python frame of its own.
//
// The package observes the program's logging records by replacing
// `logging.Logger.callHandlers` with `ObservedCall(original, observe)`. A
// wrapper written in Python would put its frame between the logger and the
// handlers, where the program sees it: formatters that walk
// `sys._getframe()` to name the calling code (they skip the logging
// package's frames, not ours), `Handler.handleError`'s call stack and the
// tracebacks of exceptions raised by a handler. Called from C, the original
// and the observer each run from the caller's frame, as the original alone
// would.
//
// - `ObservedCall(func, observer)`: both callables. A call with any
//   arguments returns what `func` returns or raises what it raises; after
//   it, whatever its outcome, `observer` is called with the same arguments
//   and its result or exception is dropped (the exception of `func`, if
//   any, is kept aside meanwhile and raised afterwards).
// - As a class attribute it binds like a function: read from an instance it
//   is a bound copy whose calls pass that instance first; read from the
//   class it is itself.
// - `ObservedCall.filtering(func, filter)`: a call returns
//   `filter(func(...))`, or what `func` returned when `filter` raises (its
//   exception is dropped); what `func` raises goes on unchanged, with no
//   frame of ours in its traceback. The package hands the program's
//   `importlib.util.spec_from_file_location` results to the sensor so.
// - `__wrapped__` is `func`; other attributes it lacks (`__name__`,
//   `__qualname__`, `__doc__`, `__module__`) are `func`'s.
#include "pyapi.hpp"
#include "python.hpp"
#include "registered.hpp"

namespace quon::o3 {

namespace {

struct ObservedCallObject {
  PyObject_HEAD
  PyObject* func;
  PyObject* observer;
  PyObject* bound;  // the instance it was read from, or null
  bool filters;     // the observer takes the result and gives the call's
};

ObservedCallObject* as_observed(PyObject* self) { return reinterpret_cast<ObservedCallObject*>(self); }

PyObject* observed_type = nullptr;

PyObject* make_observed(PyTypeObject* type, PyObject* func, PyObject* observer, PyObject* bound, bool filters) {
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc_fn(type, 0);
  if (self == nullptr) return nullptr;
  ObservedCallObject* o = as_observed(self);
  o->func = Py_NewRef(func);
  o->observer = Py_NewRef(observer);
  o->bound = Py_XNewRef(bound);
  o->filters = filters;
  return self;
}

// The two callables of a constructor call named `what`, the second named
// `second`.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* what, const char* second,
                    bool filters) {
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", what);
    return nullptr;
  }
  PyObject* func = nullptr;
  PyObject* observer = nullptr;
  if (!PyArg_UnpackTuple(args, what, 2, 2, &func, &observer)) return nullptr;
  if (!PyCallable_Check(func)) {
    arg_error(what, "func", "callable", func).restore();
    return nullptr;
  }
  if (!PyCallable_Check(observer)) {
    arg_error(what, second, "callable", observer).restore();
    return nullptr;
  }
  return make_observed(type, func, observer, nullptr, filters);
}

PyObject* observed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct(type, args, kwargs, "ObservedCall", "observer", false);
}

PyObject* observed_filtering(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return construct(reinterpret_cast<PyTypeObject*>(cls), args, kwargs, "filtering", "filter", true);
}

// Raised by an object the garbage collector cleared (only reachable from
// finalizers run during that collection).
PyObject* raise_cleared() {
  PyErr_SetString(PyExc_RuntimeError, "ObservedCall was cleared");
  return nullptr;
}

PyObject* observed_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  ObservedCallObject* o = as_observed(self);
  if (o->func == nullptr || o->observer == nullptr) return raise_cleared();
  PyRef call_args = PyRef::borrow(args);
  if (o->bound != nullptr) {
    const Py_ssize_t n = PyTuple_Size(args);
    call_args = PyRef::steal(PyTuple_New(n + 1));
    if (!call_args) return nullptr;
    PyTuple_SetItem(call_args.get(), 0, Py_NewRef(o->bound));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(call_args.get(), i + 1, Py_NewRef(PyTuple_GetItem(args, i)));
  }
  // Both callables stay alive across the calls even if the program drops
  // this object meanwhile.
  PyRef func = PyRef::borrow(o->func);
  PyRef observer = PyRef::borrow(o->observer);
  PyObject* result = PyObject_Call(func.get(), call_args.get(), kwargs);
  if (o->filters) {
    if (result == nullptr) return nullptr;
    PyObject* filtered = PyObject_CallFunctionObjArgs(observer.get(), result, nullptr);
    if (filtered == nullptr) {
      PyErr_Clear();
      return result;
    }
    Py_DECREF(result);
    return filtered;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* seen = PyObject_Call(observer.get(), call_args.get(), kwargs);
  if (seen == nullptr) PyErr_Clear();
  Py_XDECREF(seen);
  PyErr_Restore(type, value, tb);
  return result;
}

PyObject* observed_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  ObservedCallObject* o = as_observed(self);
  if (obj == nullptr || obj == Py_None || o->bound != nullptr) return Py_NewRef(self);
  if (o->func == nullptr || o->observer == nullptr) return raise_cleared();
  return make_observed(Py_TYPE(self), o->func, o->observer, obj, o->filters);
}

PyObject* observed_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  PyObject* func = as_observed(self)->func;
  return func != nullptr ? PyObject_GetAttr(func, name) : raise_cleared();
}

PyObject* observed_wrapped(PyObject* self, void*) {
  PyObject* func = as_observed(self)->func;
  return func != nullptr ? Py_NewRef(func) : raise_cleared();
}

PyObject* observed_doc(PyObject* self, void*) {
  PyObject* func = as_observed(self)->func;
  return func != nullptr ? PyObject_GetAttrString(func, "__doc__") : raise_cleared();
}

PyObject* observed_self(PyObject* self, void*) {
  PyObject* bound = as_observed(self)->bound;
  if (bound == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "__self__");
    return nullptr;
  }
  return Py_NewRef(bound);
}

PyObject* observed_repr(PyObject* self) {
  ObservedCallObject* o = as_observed(self);
  if (o->func == nullptr) return PyUnicode_FromString("<cleared ObservedCall>");
  if (o->bound == nullptr) return PyObject_Repr(o->func);
  PyRef name = PyRef::steal(PyObject_GetAttrString(o->func, "__qualname__"));
  if (!name) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<bound method of %R>", o->bound);
  }
  return PyUnicode_FromFormat("<bound method %S of %R>", name.get(), o->bound);
}

int observed_traverse(PyObject* self, visitproc visit, void* arg) {
  ObservedCallObject* o = as_observed(self);
  Py_VISIT(o->func);
  Py_VISIT(o->observer);
  Py_VISIT(o->bound);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int observed_clear(PyObject* self) {
  ObservedCallObject* o = as_observed(self);
  Py_CLEAR(o->func);
  Py_CLEAR(o->observer);
  Py_CLEAR(o->bound);
  return 0;
}

void observed_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  observed_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyGetSetDef observed_getsets[] = {
    {"__wrapped__", observed_wrapped, nullptr, nullptr, nullptr},
    {"__doc__", observed_doc, nullptr, nullptr, nullptr},
    {"__self__", observed_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef observed_methods[] = {
    {"filtering", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(observed_filtering)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "filtering(func, filter)\n--\n\nCalls return filter(func(...)), or func's result when filter raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot observed_slots[] = {
    {Py_tp_methods, observed_methods},
    {Py_tp_new, reinterpret_cast<void*>(observed_new)},
    {Py_tp_call, reinterpret_cast<void*>(observed_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(observed_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(observed_getattro)},
    {Py_tp_getset, observed_getsets},
    {Py_tp_repr, reinterpret_cast<void*>(observed_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(observed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(observed_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(observed_dealloc)},
    {0, nullptr},
};
PyType_Spec observed_spec = {"quon.sensor.o3.ObservedCall", static_cast<int>(sizeof(ObservedCallObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, observed_slots};

}  // namespace

int register_observed_call(PyObject* module) {
  if (observed_type == nullptr) {
    auto t = make_type(observed_spec);
    if (!t) {
      std::move(t.error()).restore();
      return -1;
    }
    observed_type = t->release();
  }
  return add_object(module, "ObservedCall", observed_type);
}

}  // namespace quon::o3
