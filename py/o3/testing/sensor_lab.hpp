// Test hooks for the sensor session (part of `_o3_testhooks`): a sensor built
// without an engine session, over a Python session of its own.
//
//   lab = sensor_session(root, always_coverage=False)
//
// builds the session context for the project directory `root` (tracer
// defaults, an offline role), the Python session with its live loader, and a
// `SessionO3` over it, and returns a `SensorLab` object that carries every
// sensor method and property of the session classes plus these inspections:
//
//   lab.module_facts(name)    {"source", "flags", "hash", "load_time_ns",
//                              "imports" (sorted names), "probes"} of a
//                              registered module, or None
//   lab.span_facts(typ, name) the coverage span's collector: {"units" (sorted
//                              "module:line" of the units entered), "lines"
//                              ({module: sorted probed lines}), "called"
//                              (sorted span keys), "result"}, or None
//   lab.unit_facts(module, line)  the same for the collector of the unit at
//                              that line
//   lab.depth()               (open spans, import frames) of the calling thread
//   lab.current_spans()       [(type, name, flags)] of the calling thread's open
//                              tracer frames, outermost first
//   lab.resolve(module)       the name of the module record it resolves to
//   lab.post_fork(), lab.is_immutable(obj)   the session's operations
//   lab.drop_sensor(release_session=False)  destroys the sensor session;
//                              the Python session stays for the process
//                              (instrumented code may still run) unless
//                              `release_session`, as an app session's goes
//   active_sensor_is(lab)     whether lab's sensor is the active session
//
// The module also gets its own `SpanResult` class: the lab's spans take and
// give that one (the module links its own copy of the extension's classes).
// Python sessions and their arenas are kept for the process.
#pragma once

#include "python.hpp"

namespace quon::o3::testing {

// Adds `sensor_session`, `active_sensor_is` and `SpanResult` to the module.
int add_sensor_lab(PyObject* module);

}  // namespace quon::o3::testing
