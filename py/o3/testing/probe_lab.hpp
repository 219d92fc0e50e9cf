// Test hooks for bytecode probes (part of `_o3_testhooks`): instrument code
// objects with one unit per code object and drive the collector state.
#pragma once

#include "python.hpp"

#include <string>
#include <vector>

#include "inject.hpp"
#include "probe.hpp"
#include "pyapi.hpp"

namespace quon::o3::testing {

// The builtin name the labs' probes call: this module carries its own copy of
// the probe table, apart from quon.sensor.o3's.
inline constexpr const char* LAB_CALLBACK_NAME = "_quon_lab_probe";

// The lab's collector state and opcode facts (its callback is the hooks'
// `probe_callback`).
ProbeState& lab_state();
PyResult<InjectImports*> lab_imports();

// The hooks, ended by a null entry, to be added to the module's table.
extern PyMethodDef probe_lab_hooks[];

// A new list of the texts, sorted (null with an exception set on failure).
PyObject* sorted_str_list(std::vector<std::string> items);

}  // namespace quon::o3::testing
