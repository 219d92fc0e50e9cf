// PyObjectProxy: what a dynamically imported project module is replaced by
// (`wrap_dynamic_import`), so that a test reaching a module only through
// `importlib.import_module` or `__import__` still depends on the members it
// reads.
//
// Every attribute access goes to the module (`__getattribute__`, so dunder
// names too); a read of a member that the source analysis knows as a
// top-level symbol of the module records a symbol read in the active
// dependency collector (a warning "Cannot record access to symbol, no active
// collector: <module>.<name>" without one). The value returned is always the
// module's current one: `unittest.mock.patch` on the module, lazily set
// members and rebinding by other code show through the proxy. The proxy's
// name maps (made from the module's `__dict__` when wrapping, changed by
// assignments and deletions through the proxy) only decide which symbol a
// name records; a member added later by other means records nothing.
// A read of the whole namespace (`__dict__`, so `vars()` too, and `dir()`)
// records a read of every top-level symbol of the module, the one standing
// for names bound under computed names included: the dict lets its holder
// read any member. Assignment and deletion go to the module first; `dir()`
// lists the names of the maps; `repr()` is the module's.
//
// The proxy refers to the collector state and the Python session, which must
// outlive it (the sensor session owns both). All with the interpreter lock;
// reads, assignments, deletions and `dir()` hold the Python-session lock while
// they touch the maps and record.
#pragma once

#include "python.hpp"

#include "probe.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

inline constexpr std::string_view OBJECT_PROXY_LOG_TARGET = "quon_o3::object_proxy";

// The class (made once per process; borrowed); Python code cannot call it.
PyResult<PyObject*> object_proxy_type();

// A proxy of `obj` (the module imported as `module`).
PyResult<PyRef> make_object_proxy(ProbeState& probes, py::PySessionRef session, PyObject* obj,
                                  py::PySourceModule& module);

// The module a proxy stands for (borrowed), or null when `obj` is no proxy
// (or its module is gone).
PyObject* object_proxy_target(PyObject* obj);

// `wrap_dynamic_import`: `module` itself when `collect` is off or the module
// is a binary one; otherwise its proxy, with the module marked dynamically
// imported (bit 1 of its core's flags). A module the Python session cannot
// find is ImportError with the lookup's text.
PyResult<PyRef> wrap_dynamic_import(ProbeState& probes, py::PySessionRef session, bool collect, PyObject* module);

}  // namespace quon::o3
