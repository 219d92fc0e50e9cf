#include "instrument_module.hpp"

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view INSTRUMENT_MODULE_LOG_TARGET = "quon_o3::instrument";

PyErr instrument_internal_error(std::string text) { return PyErr::make(PyExc_SystemError, "internal error: " + text); }

}  // namespace

PyResult<PyRef> instrument(const BytecodeInstrumentor& bi, PyObject* code, const py::CodeObject& node) {
  live::FileModule& fm = *bi.module->file_module;
  const size_t child_count = node.children.len();
  size_t seen = 0;
  bool overflow = false;

  InstrumentPlan plan;
  plan.child = [&](size_t k, PyObject* nested) -> PyResult<PyRef> {
    seen = k + 1;
    if (overflow) return PyRef::borrow(nested);
    if (k >= child_count) {
      overflow = true;
      PyRef first = PyRef::steal(PyObject_GetAttrString(code, "co_firstlineno"));
      long line = first ? PyLong_AsLong(first.get()) : -1;
      PyErr_Clear();
      QUON_LOG_DEBUG(INSTRUMENT_MODULE_LOG_TARGET,
                     "Python code object more children than we detected, n={}: {}, expected_child_line={}", k,
                     fm.format_range(node.range.start, node.range.end), line);
      if (log::enabled(log::DEBUG)) {
        bi.module->log_code_tree();
        auto tree = dump_code_tree(bi.root_code);
        if (tree) QUON_LOG_DEBUG(INSTRUMENT_MODULE_LOG_TARGET, "Python tree:\n{}", *tree);
      }
      return PyRef::borrow(nested);
    }
    return instrument(bi, nested, **node.children.get(k));
  };
  plan.locations = [&](PyObject* c, CodeFacts& facts) -> PyResult<std::vector<LineEntry>> {
    if (!bi.instrument_all && node.units.borrow()->empty()) return std::vector<LineEntry>{};
    auto locations = QUON_TRY(inject_locations(*bi.imports, c, facts, fm.source.path().native()));
    // An empty module still has an implicit `return None` on line 1 (3.10),
    // a line its source does not have: nothing there to probe.
    const size_t lines = fm.source.line_starts().size();
    std::erase_if(locations, [&](const LineEntry& e) { return e.lineno && (*e.lineno == 0 || *e.lineno > lines); });
    return locations;
  };
  plan.make_probe = [&](size_t i, const LineEntry& loc) -> PyResult<Probe*> {
    const auto& starts = fm.source.line_starts();
    uint32_t line = *loc.lineno;
    if (line == 0 || line > starts.size())
      return std::unexpected(
          instrument_internal_error(fmt::format("line {} is beyond the source's {} lines", line, starts.size())));
    uint32_t offset = starts[line - 1];
    core::CodeUnit* unit = node.unit_at_pos(offset);
    if (unit == nullptr)
      return std::unexpected(
          PyErr::make(PyExc_RuntimeError, fmt::format("Cannot find code unit for {}", fm.format_pos(offset))));
    uint8_t flags = i == 0 ? PROBE_ENTRY : 0;
    if (&node == bi.module->code_object) {
      flags |= PROBE_MODULE_LEVEL;
    } else if (const auto& units = *node.units.borrow(); i == 0 && !units.empty() && unit != units.front() &&
                                                         (units.front()->flags & core::CodeUnit::CLASS) != 0) {
      // A class body runs once, as part of its class statement: its first
      // probe is no call of the class's code. Where the body's first probed
      // line is a member's (3.12 gives the class line's prologue no probe),
      // an entry probe would record that member as called by the class, and
      // every change of the member would reach whatever the class statement
      // ran at import time.
      flags = 0;
    }
    return &probe_new(*bi.state, unit, offset, flags);
  };
  auto result = instrument_code(*bi.imports, code, plan);
  if (result && (overflow || seen != child_count)) {
    // The compiler made its code objects otherwise than one per function of
    // the source: equal code on one line shares one constant (3.10, 3.12),
    // a generic class or function runs inside one of its type parameters
    // (3.12), code it proves dead has none. Matched by position, the probes
    // of every later code object would name the units of another function,
    // and an edit of a function could leave out the tests calling it: the
    // module runs without probes instead, and every test reaching it runs.
    for (size_t i = 0; i < child_count; ++i) {
      const py::CodeObject* c = *node.children.get(i);
      QUON_LOG_DEBUG(INSTRUMENT_MODULE_LOG_TARGET, "Expected code object #{}: {}", i,
                     fm.format_range(c->range.start, c->range.end));
    }
    return std::unexpected(PyErr::make(
        PyExc_RuntimeError, fmt::format("{}: {} nested code objects where the source has {}",
                                        fm.format_range(node.range.start, node.range.end), seen, child_count)));
  }
  return result;
}

}  // namespace quon::o3
