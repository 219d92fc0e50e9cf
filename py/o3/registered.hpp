// The classes and functions the module entry registers besides `SpanResult`
// and `QuonUserError`, each added to the module under its Python name:
//
//   AppSessionO3, TestSessionO3   the session classes (app_session_o3.cpp,
//                                 test_session_o3.hpp)
//   SpanType                      the span type names, plain str attributes
//   PyObjectProxy                 the dynamic-import proxy class (no constructor)
//   trace_callback(probe)         what instrumented code calls (probe.hpp)
//   select_tests(workers=None, trace=False)   the selection dry run (select_tests.hpp)
//   _quon_r_expr(elem, module_hash, local_index)   a registry element's value
//   _quon_r_dict(registry)        a registry dict (dict_proxy.hpp)
//   QuonProxyBase                 empty, subclassable class (registries are never proxied)
//   _quon_hook_class(cls, mod_path, lineno)   a class statement's hook (class_hook.hpp)
//   _quon_hook_class_at(mod_path, lineno)     the hook a decorated class statement
//                                 applies after each decorator: a callable of the class
//   get_original_code(code)       an instrumented code object's original, else None
//   module_uses(source)           the uses of names in a module's source
//                                 (py/module_uses.hpp), None when it does not parse
//   same_table(copy, value), same_namespace(namespace, noted),
//   same_bindings(namespace, noted), settled_keys(...), holds_tables(value),
//   group_reads(reads), follow_plans(...)   the checks of the worker's shared-state chain
//                                 (chain_checks.cpp)
//   ObservedCall(func, observer)  a method calling func, then observer, with no
//                                 Python frame of its own (observed_call.cpp)
//
// Each function's docstring starts with its text signature. Arguments are
// converted (a TypeError naming the argument) before anything else happens.
// `_quon_r_expr`, `_quon_r_dict` and the class hooks, which injected
// source calls, need the sensor session and raise RuntimeError "SessionO3 not
// installed" while there is none; `trace_callback` ignores a key that names
// no probe of the process.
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
int register_send_test_progress(PyObject* module);
int register_observed_call(PyObject* module);
int register_module_uses(PyObject* module);
int register_chain_checks(PyObject* module);

// The marker that ends the constants of an instrumented code object.
inline constexpr const char* INSTRUMENTED_MARKER = "__quon_instrumented__";

}  // namespace quon::o3
