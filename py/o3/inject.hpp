// Bytecode probe injection: what the running interpreter's `dis` module says
// about its opcodes (`InjectImports`), and the assembly of an instrumented
// code object from a plain one.
//
// An instrumented code object carries, after its compiled constants, the keys
// of its probes in location order (ints; on 3.12 each after its flag), the
// builtin name of the callback, the code object as it was and the marker
// "__quon_instrumented__", and among its names "__builtins__" (the probe
// sequences read the callback from the frame's builtins, and skip it where it
// is missing: see bytecode/rewriter.hpp); its stack is 3 deeper. Every
// constant it adds is one that `marshal` accepts. A code object
// that only had nested code objects replaced keeps its bytecode and gets the
// new constants only. Code objects are never changed in place: every result is
// a new object made by `replace`.
//
// Probes can be armed on CPython 3.10 to 3.12. `InjectImports` is built on
// 3.13 as well (its `_inline_cache_entries` is a mapping by opcode name
// there), and instrumenting then fails with "not implemented: Unsupported
// Python version for trampolines" before anything is made.
#pragma once

#include "python.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bytecode/rewriter.hpp"
#include "probe.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

// The builtin name under which injected calls find `trace_callback`.
inline constexpr const char* PROBE_CALLBACK_NAME = "_quon_probe";

struct InjectImports {
  Opcodes ops;
  PyRef trace_callback;
  PyRef callback_name;  // str
  int python_minor = 0;

  // Reads the opcode facts from `dis`. `callback` is what injected calls
  // call, under the builtin name `name` (which this sets unless
  // `set_builtin` is false: where no code is instrumented); null:
  // `trace_callback` of this module, as `make_probe_call` makes it.
  static PyResult<InjectImports> create(PyObject* callback = nullptr, const char* name = PROBE_CALLBACK_NAME,
                                        bool set_builtin = true);
};

// The value of `opmap[name]` as a byte, 0 when missing; a value that is not a
// byte is an error.
PyResult<uint8_t> get_opt_opcode(PyObject* opmap, const char* name);

// `co_lines()` of a code object as line entries; with `positions` (3.11 and
// later), `co_positions()` instead: an entry per run of code units of one
// position, with its end line and columns.
PyResult<std::vector<LineEntry>> decode_line_table(PyObject* code, bool positions = false);

// What both the probes' places and the rewrite read of a code object: its
// bytecode and its line table, read once for the two. Empty (no `co_code`)
// until `read_code_facts`. On 3.12 and later the lines are those of the
// location table, decoded once (`positions`, which the rewrite keeps), as
// `co_lines()` joins them; before, `co_lines()` itself (3.11 does not join
// runs of one line, and its rewrite reads the positions on its own).
struct CodeFacts {
  PyRef co_code;  // bytes
  std::vector<LineEntry> lines;
  std::optional<std::vector<LineEntry>> positions;
};
PyResult<void> read_code_facts(PyObject* code, CodeFacts& facts, int python_minor);

// Where probes go in `code`: the first instruction of each source line. The
// second form reads the facts into `facts` unless they are there already.
PyResult<std::vector<LineEntry>> inject_locations(const InjectImports& ii, PyObject* code, std::string_view where);
PyResult<std::vector<LineEntry>> inject_locations(const InjectImports& ii, PyObject* code, CodeFacts& facts,
                                                  std::string_view where);

// The instrumented copy of `code` with one probe call in front of the
// instruction at each of `offsets` (`probes[i]` for offsets[i]), and `consts`
// as its compiled constants. Arms every probe. `facts`, when read, are
// `code`'s.
PyResult<PyRef> instrument_injections(const InjectImports& ii, PyObject* code, const std::vector<uint32_t>& offsets,
                                      const std::vector<Probe*>& probes, std::vector<PyRef> consts,
                                      CodeFacts facts = {});

// `code` with new constants and nothing else changed.
PyResult<PyRef> replace_consts(PyObject* code, const std::vector<PyRef>& consts);

// Walks `code`'s constants depth first. For every nested code object
// `child(index, nested)` returns its replacement (or an error); then, when
// `plan` returns locations for `code` itself, `make_probe(i, location)` makes
// the i-th probe and the code is rewritten. Without locations, `code` keeps
// its bytecode (new constants only when a child changed). `locations` reads
// the code's facts into its second argument when it needs them; the rewrite
// then uses what it read.
struct InstrumentPlan {
  std::function<PyResult<PyRef>(size_t index, PyObject* nested)> child;
  std::function<PyResult<std::vector<LineEntry>>(PyObject* code, CodeFacts& facts)> locations;
  std::function<PyResult<Probe*>(size_t i, const LineEntry& location)> make_probe;
};
PyResult<PyRef> instrument_code(const InjectImports& ii, PyObject* code, const InstrumentPlan& plan);

// A constructor (`__init__`, `__new__`) with a single entry probe for `unit`
// (flags: entry and constructor, plus `extra_flags`) in front of its first
// line; its nested code objects stay as they are. Without any location it is
// returned unchanged, with the warning "No injection locations found for ctor
// at <pos>".
PyResult<PyRef> instrument_ctor(const InjectImports& ii, ProbeState& state, PyObject* code, core::CodeUnit* unit,
                                uint8_t extra_flags = 0);

// One line per code object, depth first: "<label> CodeObject: File \"<file>\",
// line <l>, col <c> until line <l>, col <c>".
PyResult<std::string> dump_code_tree(PyObject* code);

}  // namespace quon::o3
