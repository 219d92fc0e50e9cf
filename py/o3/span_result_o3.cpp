/*
 * Builds the Python class whose instances carry one outcome number, and a helper descriptor type
 * behind its class attributes. Registration creates both types, stores one descriptor per outcome
 * on the class and sets the process-wide pointers only once all of that has succeeded. Reading an
 * attribute then goes through its descriptor, which allocates a fresh result with the same number.
 * The two conversion functions move between that number and the C++ enum; before registration one
 * raises and the other finds no result.
 */
#include "span_result_o3.hpp"

#include <string>

namespace quon::o3 {

namespace {

using tracer::PY_SPAN_RESULT_COUNT;
using tracer::PySpanResult;

// Both kinds of objects hold one result number.
struct ResultObject {
  PyObject_HEAD
  uint8_t value;
};

// The class, and the type of the class attributes that build its instances.
// The extension is initialised once per process, so the types live in
// process-wide pointers that keep a reference for the life of the process.
PyTypeObject* span_result_type = nullptr;
PyTypeObject* attribute_type = nullptr;

// The allocator of a heap type also takes a reference to the type for each instance;
// result_dealloc gives it back.
PyObject* new_result(PyTypeObject* type, uint8_t value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<ResultObject*>(obj)->value = value;
  return obj;
}

void result_dealloc(PyObject* self) {
  // The type is read while self still exists, and its reference is dropped last, since this may be
  // the one keeping the type alive.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* result_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<ResultObject*>(self)->value); }

PyObject* result_repr(PyObject* self) {
  const auto name =
      tracer::py_span_result_name(static_cast<PySpanResult>(reinterpret_cast<ResultObject*>(self)->value));
  const std::string text = "SpanResult." + std::string(name);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* result_richcompare(PyObject* self, PyObject* other, int op) {
  // Python then tries the other operand; with no answer there, `<` raises TypeError and == falls
  // back to identity.
  if (!PyObject_TypeCheck(other, span_result_type) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = reinterpret_cast<ResultObject*>(self)->value == reinterpret_cast<ResultObject*>(other)->value;
  // For values 1 and 2 under !=, equal is false and (op == Py_EQ) is false, so the two match and
  // the answer is True.
  if (equal == (op == Py_EQ)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// A class attribute: every access returns a new instance with its number.
PyObject* attribute_get(PyObject* self, PyObject*, PyObject*) {
  return new_result(span_result_type, reinterpret_cast<ResultObject*>(self)->value);
}

PyType_Slot span_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(result_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(result_int)},
    {0, nullptr},
};

PyType_Spec span_result_spec = {
    "quon.sensor.o3.SpanResult", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    span_result_slots,
};

PyType_Slot attribute_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void*>(attribute_get)},
    {0, nullptr},
};

PyType_Spec attribute_spec = {
    "quon.sensor.o3.SpanResultAttribute",
    sizeof(ResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    attribute_slots,
};

}  // namespace

int register_span_result(PyObject* module) {
  if (span_result_type == nullptr) {
    PyObject* attr = PyType_FromSpec(&attribute_spec);
    if (attr == nullptr) return -1;
    PyObject* cls = PyType_FromSpec(&span_result_spec);
    if (cls == nullptr) {
      Py_DECREF(attr);
      return -1;
    }
    for (uint8_t n = 0; n < PY_SPAN_RESULT_COUNT; ++n) {
      PyObject* descr = new_result(reinterpret_cast<PyTypeObject*>(attr), n);
      const std::string name(tracer::py_span_result_name(static_cast<PySpanResult>(n)));
      // A null descriptor skips the call and counts as a failure. The class takes its own
      // reference, so the local one is dropped on both paths.
      const int rc = descr == nullptr ? -1 : PyObject_SetAttrString(cls, name.c_str(), descr);
      Py_XDECREF(descr);
      if (rc < 0) {
        Py_DECREF(cls);
        Py_DECREF(attr);
        return -1;
      }
    }
    attribute_type = reinterpret_cast<PyTypeObject*>(attr);
    span_result_type = reinterpret_cast<PyTypeObject*>(cls);
  }
  // The module takes its own reference. A repeated call skips the creation and adds the same class
  // again.
  return PyModule_AddObjectRef(module, "SpanResult", reinterpret_cast<PyObject*>(span_result_type));
}

PyObject* span_result_to_py(PySpanResult r) {
  if (span_result_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "SpanResult is not registered");
    return nullptr;
  }
  return new_result(span_result_type, static_cast<uint8_t>(r));
}

std::optional<PySpanResult> span_result_from_py(PyObject* obj) {
  if (span_result_type == nullptr || !PyObject_TypeCheck(obj, span_result_type)) return std::nullopt;
  return static_cast<PySpanResult>(reinterpret_cast<ResultObject*>(obj)->value);
}

}  // namespace quon::o3
