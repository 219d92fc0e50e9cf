// Probes: what the injected calls hand to `trace_callback`.
//
// A probe names one code unit and knows where its NOP lies in the running
// bytecode (`Trampoline`). Its first execution disarms it: the callback writes
// JUMP_FORWARD over the NOP, so later executions skip the call. On 3.12,
// whose code objects hash their instructions, the NOP is a flag among the
// constants instead (see bytecode/rewriter.hpp): the instructions, and so the
// hash of code that sets and dicts hold, never change. Each hit is
// recorded into the active dependency collector; a module-level probe makes
// its unit's own collector the active one; an entry probe (the first of a code
// object) joins the re-arm list, and every collector change writes NOP back
// over those, so each collector learns which functions it called.
//
// Probes live in a process-wide table, not in the code objects: an injected
// call passes the probe's key, an int (a per-process tag and the table index),
// and finds the callback among the frame's builtins by name, skipping the
// call where it is missing. So an instrumented code object holds only
// constants that `marshal` and pickling by value accept, and a copy of it
// (`replace`, a marshal or pickle round trip) runs the same: in a process
// without the sensor as plain code, in this one with its probes firing for
// the same units, and the callback disarms the copy (found from the calling
// frame), the original and every copy that ran before together, so they
// stay equal whichever runs; a key of another
// process is ignored. A probe never writes into a code object that may be
// gone: it reaches its own code only through a weak reference.
//
// `ProbeState` is the collector state the probes share. The sensor session
// owns it and changes the collector on span start and end; it is never freed
// while probes refer to it, and `close` (when the session ends) turns its
// probes into plain jumps: code units may be gone by then. Everything here
// runs with the interpreter lock held; the callback takes the Python-session
// lock (when one is given) for its body, after the byte test that is its fast
// path.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytecode/rewriter.hpp"
#include "core/code_unit.hpp"
#include "core/deps_collector.hpp"
#include "live/live_session.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

// Flag bits of a probe.
inline constexpr uint8_t PROBE_ENTRY = 1;         // first probe of its code object, or a constructor probe
inline constexpr uint8_t PROBE_MODULE_LEVEL = 2;  // in the module's top-level code
inline constexpr uint8_t PROBE_CTOR = 4;          // constructor probe: no line hit
inline constexpr uint8_t PROBE_TRACE = 16;        // debug events for this probe

// Where a probe's state lies: its injected NOP in the `co_code` bytes and in
// the instruction array the interpreter executes (the same byte on 3.10), or
// on 3.12 its flag among the code's constants. While in the re-arm list a
// trampoline holds the code object (and so its bytes and constants) alive.
struct Trampoline {
  uint8_t* code_byte = nullptr;
  uint8_t* live_byte = nullptr;
  PyObject* consts = nullptr;  // the co_consts tuple holding the flag (3.12)
  uint32_t flag_index = 0;
  PyRef code;   // the code object (held only in the re-arm list)
  PyRef bytes;  // the co_code bytes
  // Only the live byte changes (3.11, a probe that is re-armed): `co_code`
  // keeps the armed NOP for the copies made from it.
  bool live_only = false;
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
  // Set when the owner ends: the probes' units may be gone.
  bool closed = false;

  // Makes `collector` active (none: nullptr) and re-arms every entry probe.
  void set_collector(core::DepsCollector* collector, core::CodeUnit* unit = nullptr);
  // Writes NOP back over every trampoline of the re-arm list and empties it.
  void rearm_all();
  // Ends the state: the re-arm list is emptied and every probe of it that
  // fires from now on only disarms itself.
  void close();
};

struct Probe {
  ProbeState* state = nullptr;
  core::CodeUnit* unit = nullptr;
  uint32_t offset = 0;    // source byte offset of the probed line (a constructor's unit start)
  uint32_t probe_id = 0;  // index in the module's probe_offsets
  uint8_t flags = 0;
  uint32_t index = 0;  // in the process's probe table
  // Where the probe was armed: valid only while `code_ref` is alive.
  uint8_t* code_byte = nullptr;
  uint8_t* live_byte = nullptr;
  PyObject* consts = nullptr;  // its code's co_consts, with its flag (3.12)
  uint32_t flag_index = 0;
  PyRef code_ref;           // weak reference to the code object that holds the probe
  uint32_t call_delta = 0;  // bytes from the sequence's start to its call
  uint8_t skip = 0;         // the NOP's argument
  uint32_t nop_offset = 0;  // the NOP's byte offset in its code (3.10, 3.11)
  // Weak references to the copies of its code that ran its probe: each
  // disarm and re-arm reaches them all, so that they stay equal to the
  // original whichever of them runs.
  std::vector<PyRef> copies;
};

// The value of an armed probe's flag on 3.12: an int whose hash is that of
// False, the disarmed value, so that the constants hash the same either way.
PyObject* probe_armed_flag();
// Whether the probe is armed where it was made (false once its code is gone).
bool probe_armed(const Probe& probe);

// A probe registered in its unit's module (its id is the module's probe count,
// and `offset` is appended to `probe_offsets`) and in the process's table.
// The table keeps it for the process: copies of its code may run on.
Probe& probe_new(ProbeState& state, core::CodeUnit* unit, uint32_t offset, uint8_t flags);

// The key an injected call passes for the probe.
uint64_t probe_key(const Probe& probe);
// The probe of a key, or null for anything else (an int of another process,
// of a size or tag not made here, not an int).
Probe* probe_of_key(PyObject* key);

// Locates the NOP at byte `offset` of the new code object `code` (whose
// `co_code` is `co_code`) and stores both addresses in the probe, with the
// sequence's `call_delta`; on 3.12 the flag at constant `flag_index` of
// `co_consts` (the code's constants) instead. Refuses interpreters other than
// 3.10 to 3.12: "not implemented: Unsupported Python version for
// trampolines".
PyResult<void> arm_probe(Probe& probe, PyObject* code, PyObject* co_code, PyObject* co_consts, uint32_t offset,
                         uint32_t call_delta, int python_minor, uint32_t flag_index);

// On 3.12: watches functions being made, so that probe sequences can report
// by making a function of their throwaway code (see bytecode/rewriter.hpp)
// instead of reading the callback through a name; false where the
// interpreter cannot (then the sequences call the callback). Once per
// process, before any code is instrumented.
bool watch_probe_functions(const Opcodes& ops);

// Keeps the copies of instrumented code that a program makes while an entry
// probe is disarmed (marshal, pickling by value, `types.CodeType`) reporting
// their first run in each collector, as the original does: on 3.12 through a
// code watcher, on 3.10 through an audit hook (installed once per process;
// `code` is any code object, `ops` the interpreter's opcodes).
void watch_code_copies(const Opcodes& ops, PyObject* code);

// The callback an armed probe's injected call runs.
void probe_fire(Probe& probe);
// How many times `probe_fire` ran in the process.
uint64_t probe_fires();

// The module function `trace_callback(probe)`: `probe` is a probe's key.
PyObject* trace_callback_impl(PyObject* module, PyObject* probe);

// The object the probes call by default: `trace_callback`, called through
// vectorcall (counted into no recursion depth, unlike a builtin function's
// call before 3.12), with `module` as its `__self__`, through which the
// calls the syntax-tree hooks add reach the module.
PyResult<PyRef> make_probe_call(PyObject* module);

// Sets the builtin `name`, which the injected calls call, to `callback`.
PyResult<void> set_probe_builtin(const char* name, PyObject* callback);

}  // namespace quon::o3
