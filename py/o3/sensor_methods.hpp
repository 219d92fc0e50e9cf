// The sensor's Python methods, shared by the classes that own a sensor
// session (`TestSessionO3`, `AppSessionO3`, and the test hooks' lab).
//
// Such a class lays its instances out with `SensorObject` first, so every
// method finds the session at the same place:
//
//   struct TestSessionObject { SensorObject base; ... };
//
// and takes the entries it offers, by name, from `sensor_method` and
// `sensor_getset`. Each method converts its arguments (a TypeError naming the
// argument) before anything else, then calls the session:
//
//   get_subproc_init()                 (fds to keep open, environment) for a child
//                                      process of the current span
//   should_instrument(spec)            bool
//   get_config_fingerprint()           str
//   start_span(typ, name, *, slug=None, fixture_scope=0, coverage=0, sub_span=False)
//                                      SpanO3; a fixture scope outside 16..20 is none,
//                                      a coverage mode above 3 a ValueError
//   finish_span(result)                None; result None or a SpanResult
//   set_current_span_attrib(key, value)
//   start_module_load(module_or_spec)  (SpanO3, module hash as an unsigned 128-bit int)
//   register_package(name, path)       path a str or path-like
//   instrument_module_code(py_code)    the instrumented code object
//   finish_module_load(mod_dict)       None is passed on as absent
//   mark_untraced(reason, module_or_spec=None)
//                                      the module (default: the one loading) ran
//                                      without the sensor's records
//   mark_preimported(module)           the project module ran before the sensor
//                                      started: every test uses it as a whole
//   exec_module(loader, module)        runs a module body with no Python frame of
//                                      its own: loader.start_exec(module) gives
//                                      (callable, args) that run the body, then
//                                      loader.finish_exec(module, error) is called
//                                      (error None after a body that ran through)
//   log(record, exc_dump=None)
//   add_called_span(typ, name, *, fixture_scope=0)
//                                      a fixture's scope (16-20) is kept with
//                                      its span when the span is new
//   mark_child_unfollowed(reason)      the code running now started a Python process
//                                      whose use of the project went unrecorded
//   keep_test_state(name)              what the running test recorded so far goes
//                                      into its state span, for the later tests
//                                      of the worker that share state with it
//   state_reads()                      [(module name, name, unit)]: the globals the
//                                      code the running test recorded names,
//                                      each once per unit
//   install_hooks(import_hook), uninstall_hooks()
//   import_hook(*args, **kwargs)       what the import returns
//   record_import(module)
//   record_module_run(module)
//   inject_ast_hooks(ast, module_hash) module_hash an unsigned 128-bit int; the
//                                      list of registry elements it handed on as
//                                      ignored (ast_hooks.hpp)
//   ast_hooks_key(module_hash)         what inject_ast_hooks depends on besides
//                                      the tree, as a str
//   ignore_registry_elements(module_hash, indices)
//                                      hands those elements on as ignored again
//                                      (a cached rewrite's replay)
//   code_cache_dir()                   the project's directory for rewritten
//                                      module code, or None
//   needs_ast_hooks(module_hash)       whether inject_ast_hooks would rewrite the
//                                      tree (when not, the rest of its work is done)
//   wrap_dynamic_import(py_module)     the module or its proxy
//   install_dynamic_import_hooks(), uninstall_dynamic_import_hooks()
//                                      importlib.import_module and importlib.reload
//                                      under the sensor (SessionO3::dynamic_import)
//
// Properties: collect_caches, distributed_coverage, workers_per_node (from the
// session's copy of the run configuration).
#pragma once

#include "python.hpp"

#include <initializer_list>
#include <vector>

#include "core/module.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

class SessionO3;

struct SensorObject {
  PyObject_HEAD
  SessionO3* sensor;  // null until the owner made it
};

// The method entry of that name, or null.
const PyMethodDef* sensor_method(const char* name);
// Every sensor method, ended by a null entry.
extern PyMethodDef SENSOR_METHODS[];
// The three properties, ended by a null entry.
extern PyGetSetDef SENSOR_GETSETS[];

// A method table kept for the process, ended by a null entry: each entry as
// given, except that an entry made by `sensor("name")` stands for the sensor
// method of that name.
constexpr PyMethodDef sensor(const char* name) { return {name, nullptr, 0, nullptr}; }
PyMethodDef* method_table(std::initializer_list<PyMethodDef> entries);

// A session class's type: its name (a literal), instance size, docstring,
// constructor, deallocator, methods and properties (both kept by the caller
// for the process).
PyResult<PyRef> make_session_type(const char* name, size_t size, const char* doc, newfunc tp_new, destructor dealloc,
                                  PyMethodDef* methods, PyGetSetDef* getsets);

// A module hash as a Python int, its 16 bytes read big-endian.
PyResult<PyRef> module_hash_to_py(const core::ModuleHash& hash);
// The reverse, for an int from 0 to 2**128 - 1 (OverflowError beyond).
PyResult<core::ModuleHash> module_hash_from_py(PyObject* value);

}  // namespace quon::o3
