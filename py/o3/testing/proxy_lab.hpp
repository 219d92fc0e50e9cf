// Test hooks for the source rewrites and the registry and class hooks (part
// of `_o3_testhooks`): a project module loaded into a Python session of its
// own, with a registry tracker and class hooks over the probe lab's collector
// state, as the sensor session has them.
#pragma once

#include "python.hpp"

#include <memory>
#include <utility>

#include "py/binary_loader.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"

namespace quon::o3::testing {

// A Python session over a context for the project `root`, and its live loader.
PyResult<std::pair<std::unique_ptr<py::PySession>, py::PyBinaryLoaderPtr>> session_at(const char* root);

// The source module `name` of `session`, found or loaded as the interpreter
// would import it.
PyResult<py::PySourceModule*> source_module(py::PySession& session, const char* name);

// The hooks, ended by a null entry, to be added to the module's table.
extern PyMethodDef proxy_lab_hooks[];

// Adds the module functions the rewritten code imports (`_quon_r_dict`,
// `_quon_r_expr`, `_quon_hook_class`, `QuonProxyBase`): 0 or -1.
int add_instrumentation_names(PyObject* module);

}  // namespace quon::o3::testing
