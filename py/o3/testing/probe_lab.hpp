// Test hooks for bytecode probes (part of `_o3_testhooks`): instrument code
// objects with one unit per code object and drive the collector state.
#pragma once

#include <Python.h>

namespace quon::o3::testing {

// The hooks, ended by a null entry, to be added to the module's table.
extern PyMethodDef probe_lab_hooks[];

}  // namespace quon::o3::testing
