// Probes: the objects that injected calls hand to `trace_callback`.
//
// A probe names one code unit and knows where its NOP lies in the running
// bytecode (`Trampoline`). Its first execution disarms it: the callback writes
// JUMP_FORWARD over the NOP, so later executions skip the call. Each hit is
// recorded into the active dependency collector; a module-level probe makes
// its unit's own collector the active one; an entry probe (the first of a code
// object) joins the re-arm list, and every collector change writes NOP back
// over those, so each collector learns which functions it called.
//
// `ProbeState` is the collector state the probes share. The sensor session
// owns it and changes the collector on span start and end; it must outlive
// every probe that refers to it. Everything here runs with the interpreter
// lock held; the callback takes the Python-session lock (when one is given)
// for its body, after the byte test that is its fast path.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/code_unit.hpp"
#include "core/deps_collector.hpp"
#include "live/session.hpp"
#include "py/session.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

// Flag bits of a probe.
inline constexpr uint8_t PROBE_ENTRY = 1;         // first probe of its code object, or a constructor probe
inline constexpr uint8_t PROBE_MODULE_LEVEL = 2;  // in the module's top-level code
inline constexpr uint8_t PROBE_CTOR = 4;          // constructor probe: no line hit
inline constexpr uint8_t PROBE_TRACE = 16;        // debug events for this probe

// Where an injected NOP lies: in the `co_code` bytes and in the instruction
// array the interpreter executes (the same byte on 3.10). While in the re-arm
// list a trampoline holds the code object and the bytes alive.
struct Trampoline {
  uint8_t* code_byte = nullptr;
  uint8_t* live_byte = nullptr;
  PyRef code;   // the code object (held only in the re-arm list)
  PyRef bytes;  // the co_code bytes
};

struct ProbeState {
  std::optional<py::PySessionRef> session_lock;
  core::DepsCollector* active_collector = nullptr;
  core::CodeUnit* active_unit = nullptr;
  std::vector<Trampoline> rearm;
  // Hits go to the collector's per-file probe lists when set, else to `live`.
  bool always_coverage = false;
  live::Session* live = nullptr;
  // Hits of non-module probes while no collector was active.
  uint64_t no_collector_hits = 0;

  // Makes `collector` active (none: nullptr) and re-arms every entry probe.
  void set_collector(core::DepsCollector* collector, core::CodeUnit* unit = nullptr);
  // Writes NOP back over every trampoline of the re-arm list and empties it.
  void rearm_all();
};

struct Probe {
  ProbeState* state = nullptr;
  core::CodeUnit* unit = nullptr;
  uint32_t offset = 0;    // source byte offset of the probed line (a constructor's unit start)
  uint32_t probe_id = 0;  // index in the module's probe_offsets
  uint8_t flags = 0;
  uint8_t* code_byte = nullptr;
  uint8_t* live_byte = nullptr;
  PyRef code_ref;  // weak reference to the code object that holds the probe
  PyRef bytes;     // the co_code bytes whose byte `code_byte` addresses
};

// A probe registered in its unit's module: its id is the module's probe count,
// and `offset` is appended to `probe_offsets`.
Probe probe_new(ProbeState& state, core::CodeUnit* unit, uint32_t offset, uint8_t flags);

// The `ProbeO3` object for a probe (the class is made on first use).
PyResult<PyRef> wrap_probe(Probe probe);
// The probe inside a `ProbeO3` object, or null for any other object.
Probe* probe_of(PyObject* obj);

// Locates the NOP at byte `offset` of the new code object `code` (whose
// `co_code` is `co_code`) and stores both addresses in the probe. Refuses
// interpreters other than 3.10 to 3.12: "not implemented: Unsupported Python
// version for trampolines".
PyResult<void> arm_probe(Probe& probe, PyObject* code, PyObject* co_code, uint32_t offset, int python_minor);

// The callback an armed probe's injected call runs.
void probe_fire(Probe& probe);

// The module function `trace_callback(probe)`.
PyObject* trace_callback_impl(PyObject* module, PyObject* probe);

}  // namespace quon::o3
