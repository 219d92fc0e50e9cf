// Instrumenting a project module's code: the module's compiled code object and
// every nested code object are matched, in constant order, with the source
// analysis's code-object tree (`py::CodeObject`), and each code object whose
// node has code units of its own (every one, with `instrument_all`) gets a
// probe in front of the first instruction of each source line. A probe names
// the unit that holds the start of its line; the first probe of a code object
// is its entry probe, and the probes of the module's own code are module-level
// probes.
//
// More or fewer code objects than nodes (the compiler shares one constant
// between equal code on one line, adds a scope for type parameters, drops
// dead code): a RuntimeError, and the caller runs the module without
// probes. The caller empties the module's probe list first, so probe ids
// start at 0.
#pragma once

#include "python.hpp"

#include "inject.hpp"
#include "probe.hpp"
#include "py/module_record.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

struct BytecodeInstrumentor {
  const InjectImports* imports = nullptr;
  ProbeState* state = nullptr;
  py::PySourceModule* module = nullptr;
  PyObject* root_code = nullptr;  // for the debug tree dump
  bool instrument_all = false;
};

// The instrumented copy of `code`, whose analysed node is `node`.
PyResult<PyRef> instrument(const BytecodeInstrumentor& bi, PyObject* code, const py::CodeObject& node);

}  // namespace quon::o3
