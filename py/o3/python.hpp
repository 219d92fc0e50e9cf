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

#undef Py_RETURN_NONE
#undef Py_RETURN_TRUE
#undef Py_RETURN_FALSE
#undef Py_RETURN_NOTIMPLEMENTED
#define Py_RETURN_NONE return Py_NewRef(Py_None)
#define Py_RETURN_TRUE return Py_NewRef(Py_True)
#define Py_RETURN_FALSE return Py_NewRef(Py_False)
#define Py_RETURN_NOTIMPLEMENTED return Py_NewRef(Py_NotImplemented)
