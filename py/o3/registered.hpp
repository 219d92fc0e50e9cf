// The classes and functions the module entry registers besides `SpanResult`
// and `QuonUserError`, each added to the module under its Python name:
//
//   AppSessionO3, TestSessionO3   session classes (constructors not built yet)
//   SpanType                      the span type names, plain str attributes
//   PyObjectProxy                 the dynamic-import proxy class (no constructor)
//   trace_callback(probe)
//   select_tests(workers=None, trace=False)
//   _quon_r_expr(elem, module_hash, local_index)
//   _quon_r_dict(registry)
//   QuonProxyBase                 empty, subclassable class (registries are never proxied)
//   _quon_hook_class(cls, mod_path, lineno)
//   get_original_code(code)
//
// Each function's docstring starts with its text signature. Arguments are
// converted (a TypeError naming the argument) before anything else happens.
// The functions called from instrumented code need the sensor session and
// raise RuntimeError "SessionO3 not installed" while there is none; the
// session constructors, `trace_callback` and `select_tests` raise
// NotImplementedError "<name> is not available yet" until the engine session
// and sensor are wired in. `get_original_code` is complete.
//
// Each `register_*` returns 0, or -1 with a Python exception set. Type
// objects are made once per process and kept.
#pragma once

#include "python.hpp"

namespace quon::o3 {

int register_app_session(PyObject* module);
int register_test_session(PyObject* module);
int register_span_type(PyObject* module);
int register_object_proxy(PyObject* module);
int register_trace_callback(PyObject* module);
int register_select_tests(PyObject* module);
int register_r_expr(PyObject* module);
int register_r_dict(PyObject* module);
int register_proxy_base(PyObject* module);
int register_hook_class(PyObject* module);
int register_get_original_code(PyObject* module);

// NotImplementedError "<name> is not available yet"; returns null.
PyObject* raise_not_available(const char* name);

// The marker that ends the constants of an instrumented code object.
inline constexpr const char* INSTRUMENTED_MARKER = "__quon_instrumented__";

}  // namespace quon::o3
