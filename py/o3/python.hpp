// <Python.h> for the extension, whichever CPython's headers it is built
// against: one binary serves 3.10 to 3.13 through the limited API of 3.10.
//
// Some 3.12 headers (3.12.1 among them) spell Py_RETURN_NONE, Py_RETURN_TRUE,
// Py_RETURN_FALSE and Py_RETURN_NOTIMPLEMENTED as a bare `return Py_None`
// even under the limited API, because these objects are immortal from 3.12
// on. Built against them, the module would hand out a reference to None it
// never took on every such return: on 3.10 and 3.11 None's count then falls
// until the interpreter dies "deallocating None". Every file of the extension
// includes this header instead of <Python.h>, so each of these returns takes
// its reference.
#pragma once

#include <Python.h>

#include <cstdint>

#undef Py_RETURN_NONE
#undef Py_RETURN_TRUE
#undef Py_RETURN_FALSE
#undef Py_RETURN_NOTIMPLEMENTED
#define Py_RETURN_NONE return Py_NewRef(Py_None)
#define Py_RETURN_TRUE return Py_NewRef(Py_True)
#define Py_RETURN_FALSE return Py_NewRef(Py_False)
#define Py_RETURN_NOTIMPLEMENTED return Py_NewRef(Py_NotImplemented)

// Reference counts that leave immortal objects alone. From 3.12 on, None,
// True, False, the small ints, interned strings and the built-in types
// (TypeError among them) are immortal: their count is 0xFFFFFFFF in its low
// 32 bits, and the interpreter neither counts nor releases references to an
// object whose low 32 bits read negative. The 3.10 headers' Py_INCREF adds
// one to the whole count, which turns such an object's low half into 0: the
// interpreter then takes it for mortal, and 3.13 (which takes a reference to
// a built-in type for each instance it makes, and never gives it back) grows
// the count of TypeError with every TypeError raised in the program from
// then on. These are the checks the newer headers compile into a module of
// the 3.10 limited API: an increment that saturates at the immortal value,
// and a decrement that skips an immortal object. On 3.10 and 3.11 they
// differ only for counts of 2**31 and more.
static inline void quon_py_incref(PyObject* op) {
  if (static_cast<uint32_t>(op->ob_refcnt) == 0xFFFFFFFFu) return;
  ++op->ob_refcnt;
}
static inline void quon_py_decref(PyObject* op) {
  if (static_cast<int32_t>(op->ob_refcnt) < 0) return;
  if (--op->ob_refcnt == 0) _Py_Dealloc(op);
}
static inline void quon_py_xincref(PyObject* op) {
  if (op != nullptr) quon_py_incref(op);
}
static inline void quon_py_xdecref(PyObject* op) {
  if (op != nullptr) quon_py_decref(op);
}
static inline PyObject* quon_py_newref(PyObject* op) {
  quon_py_incref(op);
  return op;
}
static inline PyObject* quon_py_xnewref(PyObject* op) {
  quon_py_xincref(op);
  return op;
}

// The headers' inline helpers (Py_XINCREF, Py_NewRef and the others) were
// compiled with their own Py_INCREF: each is replaced, not only the two
// basic ones. Py_CLEAR and Py_SETREF expand Py_DECREF where they are used.
#undef Py_INCREF
#undef Py_DECREF
#undef Py_XINCREF
#undef Py_XDECREF
#undef Py_NewRef
#undef Py_XNewRef
#define Py_INCREF(op) quon_py_incref(_PyObject_CAST(op))
#define Py_DECREF(op) quon_py_decref(_PyObject_CAST(op))
#define Py_XINCREF(op) quon_py_xincref(_PyObject_CAST(op))
#define Py_XDECREF(op) quon_py_xdecref(_PyObject_CAST(op))
#define Py_NewRef(op) quon_py_newref(_PyObject_CAST(op))
#define Py_XNewRef(op) quon_py_xnewref(_PyObject_CAST(op))
