// PytestItem and ThreadFunc: the two classes the hooks hand to the package.
#include "python.hpp"

#include <functional>
#include <new>
#include <string>

#include "session_hooks.hpp"

namespace quon::o3 {

namespace {

// ---- PytestItem: name, attempt, max_attempts, read-only.

struct PytestItemObject {
  PyObject_HEAD
  PyObject* name;
  // Kept as Python integers made once, so the getters only hand out new references.
  PyObject* attempt;
  PyObject* max_attempts;
};

// Instances of a heap type hold a reference to their type. The free function is read from the type
// first, and the type is released last, after the memory that belongs to it is gone.
void item_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<PytestItemObject*>(self);
  Py_XDECREF(o->name);
  Py_XDECREF(o->attempt);
  Py_XDECREF(o->max_attempts);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* item_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PytestItemObject*>(self)->name); }
PyObject* item_attempt(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PytestItemObject*>(self)->attempt); }
PyObject* item_max_attempts(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PytestItemObject*>(self)->max_attempts);
}

// With name "a.py::t", attempt 1 and max_attempts 3 this gives PytestItem('a.py::t', attempt=1/3).
PyObject* item_repr(PyObject* self) {
  auto* o = reinterpret_cast<PytestItemObject*>(self);
  return PyUnicode_FromFormat("PytestItem(%R, attempt=%R/%R)", o->name, o->attempt, o->max_attempts);
}

// The null setters are what make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef item_getsets[] = {
    {"name", item_name, nullptr, nullptr, nullptr},
    {"attempt", item_attempt, nullptr, nullptr, nullptr},
    {"max_attempts", item_max_attempts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot item_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(item_dealloc)},
    {Py_tp_getset, item_getsets},
    {Py_tp_repr, reinterpret_cast<void*>(item_repr)},
    {0, nullptr},
};
// Python code cannot construct an item, so the getters may count on the three fields that
// make_pytest_item fills; Py_NewRef does not accept null.
PyType_Spec item_spec = {"quon.sensor.o3.PytestItem", static_cast<int>(sizeof(PytestItemObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, item_slots};

// ---- ThreadFunc: a one-shot callable without arguments.

struct ThreadFuncObject {
  PyObject_HEAD
  std::function<void()>* body;  // null once taken
};

void func_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ThreadFuncObject*>(self);
  // Frees the body of an object that was never called; after a call the pointer is null and the
  // delete does nothing.
  delete o->body;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Arguments are checked before the body is taken, so a call rejected with TypeError does not use
// up the single run.
PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if ((args != nullptr && PyTuple_Size(args) != 0) || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "ThreadFunc takes no arguments");
    return nullptr;
  }
  auto* o = reinterpret_cast<ThreadFuncObject*>(self);
  // Taken while the interpreter lock is still held: once the lock is released another thread may
  // call the same object, and it must find null here.
  std::function<void()>* body = std::exchange(o->body, nullptr);
  if (body == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "ThreadFunc already called");
    return nullptr;
  }
  {
    // The body runs without the interpreter lock, so it must take the lock itself before touching
    // Python objects. Its captures are destroyed in this scope too, still without the lock.
    GilRelease release;
    (*body)();
    delete body;
  }
  Py_RETURN_NONE;
}

PyType_Slot func_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(func_call)},
    {0, nullptr},
};
PyType_Spec func_spec = {"quon.sensor.o3.ThreadFunc", static_cast<int>(sizeof(ThreadFuncObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, func_slots};

PyObject* item_type = nullptr;
PyObject* func_type = nullptr;

// The cast holds only if spec's basic size is sizeof(T) and T begins with PyObject_HEAD, so each
// spec must be paired with its own struct.
template <class T>
PyResult<T*> alloc(PyType_Spec& spec, PyObject*& type) {
  auto obj = QUON_TRY(alloc_object(spec, type));
  return reinterpret_cast<T*>(obj);
}

}  // namespace

PyResult<PyRef> make_pytest_item(const jobs::WorkerTask& task) {
  auto name = QUON_TRY(make_str(task.name));
  PyRef attempt = PyRef::steal(PyLong_FromLong(task.attempt));
  PyRef max_attempts = PyRef::steal(PyLong_FromLong(task.max_attempts));
  // Both integers are checked before the item is allocated, so a failure here leaves no
  // half-filled object behind.
  if (!attempt || !max_attempts) return fetch_err();
  auto obj = QUON_TRY(alloc<PytestItemObject>(item_spec, item_type));
  // release() hands each reference over to the item, and item_dealloc drops it.
  obj->name = name.release();
  obj->attempt = attempt.release();
  obj->max_attempts = max_attempts.release();
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

PyResult<PyRef> make_thread_func(std::function<void()> body) {
  auto obj = QUON_TRY(alloc<ThreadFuncObject>(func_spec, func_type));
  obj->body = new (std::nothrow) std::function<void()>(std::move(body));
  // Owned before the null check, so the error return also releases the new object; func_dealloc
  // copes with a null body.
  PyRef ref = PyRef::steal(reinterpret_cast<PyObject*>(obj));
  if (obj->body == nullptr) return std::unexpected(PyErr::make(PyExc_MemoryError, "ThreadFunc"));
  return ref;
}

}  // namespace quon::o3
