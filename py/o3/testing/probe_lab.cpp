// probe_instrument(code, module_level=False)  `code` and every nested code
//     object instrumented; each code object is one unit named by its
//     co_qualname (co_name on 3.10); a probe's offset is its line number.
//     With module_level, the top code's probes are module-level probes.
// probe_instrument_ctor(code, cls=None)  one constructor probe (flags 5)
// probe_begin(name)        a new active collector (entry probes re-arm)
// probe_clear()            no active collector
// probe_active()           name of the active collector, or None
// probe_hits()             lines the active collector recorded, in order
// probe_callees()          unit names the active collector entered, sorted
// probe_no_collector()     hits counted with no active collector
// probe_locations(code)    [(offset, line)] where probes would go
// probe_dump(code)         the debug code-tree dump
// probe_opcodes()          the facts InjectImports read from `dis`
// probe_bytes(key)         (code byte, live byte) of a probe (on 3.12 the
//                          bytes of its flag's state), None once its code is
//                          gone
// probe_keys(code)         the probe keys among the code's constants
// probe_info(key)          {"flags", "offset", "id"} of a probe, or None
// probe_callback(key)      the injected calls' callback
// probe_fires()            how many times probes fired in the process
// probe_roundtrip(code)    table and rewrite round trip: list of differences
#include "testing/probe_lab.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/record_store.hpp"
#include "infra/stable_alloc.hpp"
#include "inject.hpp"
#include "probe.hpp"
#include "pyapi.hpp"

namespace quon::o3::testing {
namespace {

PyObject* probe_callback(PyObject* self, PyObject* probe) { return trace_callback_impl(self, probe); }

PyMethodDef callback_def = {"probe_callback", probe_callback, METH_O, nullptr};

PyObject* probe_fires_count(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(probe_fires()); }

struct Lab {
  infra::StableAllocHandle arena_handle = infra::StableAlloc::create();
  infra::StableAlloc& arena = *arena_handle;
  core::RecordStore store{arena};
  core::ModuleCore module{arena};
  core::FileModuleCore file{arena};
  ProbeState state;
  std::deque<core::DepsCollector> collectors;
  std::optional<InjectImports> ii;
  PyRef callback;

  Lab() {
    module.name = "lab";
    file.inner = &module;
    state.always_coverage = true;
  }
};

Lab& lab() {
  static Lab* l = new Lab();  // kept for the process: probes refer to it
  return *l;
}

PyResult<InjectImports*> inject_imports() {
  Lab& l = lab();
  if (!l.ii) {
    if (!l.callback) {
      // Its `__self__` is this module, which the calls the syntax-tree
      // hooks add reach through it, as they reach quon.sensor.o3 through
      // the sensor's own callback.
      auto self = QUON_TRY(import_module("_o3_testhooks"));
      PyObject* cb = PyCFunction_New(&callback_def, self.get());
      if (cb == nullptr) return fetch_err();
      l.callback = PyRef::steal(cb);
    }
    auto ii = QUON_TRY(InjectImports::create(l.callback.get(), LAB_CALLBACK_NAME));
    l.ii = std::move(ii);
  }
  return &*l.ii;
}

PyResult<std::string> unit_name(PyObject* code) {
  auto name = QUON_TRY(get_attr(code, PyObject_HasAttrString(code, "co_qualname") ? "co_qualname" : "co_name"));
  return to_text(name.get());
}

PyResult<PyRef> instrument(InjectImports& ii, PyObject* code, bool module_level) {
  Lab& l = lab();
  auto name = QUON_TRY(unit_name(code));
  auto first = QUON_TRY(get_attr(code, "co_firstlineno"));
  core::CodeUnit* unit = core::append_unit(l.store, &l.file, {static_cast<uint32_t>(PyLong_AsLong(first.get()))},
                                           core::CodeUnit::FUNCTION);
  unit->collector.name = l.arena.intern_str(name);
  InstrumentPlan plan;
  plan.child = [&](size_t, PyObject* nested) { return instrument(ii, nested, false); };
  plan.locations = [&](PyObject* c, CodeFacts& facts) { return inject_locations(ii, c, facts, "lab"); };
  plan.make_probe = [&](size_t i, const LineEntry& loc) {
    uint8_t flags = i == 0 ? PROBE_ENTRY : 0;
    if (module_level) flags |= PROBE_MODULE_LEVEL;
    return &probe_new(l.state, unit, *loc.lineno, flags);
  };
  return instrument_code(ii, code, plan);
}

PyObject* probe_instrument(PyObject*, PyObject* args) {
  PyObject* code;
  int module_level = 0;
  if (!PyArg_ParseTuple(args, "O|p:probe_instrument", &code, &module_level)) return nullptr;
  auto ii = inject_imports();
  if (!ii) return std::move(ii.error()).restore();
  auto r = instrument(**ii, code, module_level != 0);
  if (!r) return std::move(r.error()).restore();
  return r->release();
}

// A constructor probe for `code`; with `cls`, the unit is linked to a class
// unit of that name, as the analysis links __init__ to its class.
PyObject* probe_instrument_ctor(PyObject*, PyObject* args) {
  PyObject* code;
  const char* cls = nullptr;
  if (!PyArg_ParseTuple(args, "O|z:probe_instrument_ctor", &code, &cls)) return nullptr;
  auto ii = inject_imports();
  if (!ii) return std::move(ii.error()).restore();
  Lab& l = lab();
  auto name = unit_name(code);
  if (!name) return std::move(name.error()).restore();
  core::CodeUnit* unit = core::append_unit(l.store, &l.file, {0}, core::CodeUnit::FUNCTION);
  unit->collector.name = l.arena.intern_str(*name);
  if (cls != nullptr) {
    unit->class_unit = core::append_unit(l.store, &l.file, {0}, core::CodeUnit::CLASS);
    unit->class_unit->collector.name = l.arena.intern_str(cls);
  }
  auto r = instrument_ctor(**ii, l.state, code, unit);
  if (!r) return std::move(r.error()).restore();
  return r->release();
}

PyObject* probe_begin(PyObject*, PyObject* name) {
  auto text = to_text(name);
  if (!text) return std::move(text.error()).restore();
  Lab& l = lab();
  core::DepsCollector& c = l.collectors.emplace_back(l.arena.intern_str(*text));
  l.state.set_collector(&c);
  Py_RETURN_NONE;
}

PyObject* probe_clear(PyObject*, PyObject*) {
  lab().state.set_collector(nullptr);
  Py_RETURN_NONE;
}

PyObject* probe_active(PyObject*, PyObject*) {
  core::DepsCollector* c = lab().state.active_collector;
  if (c == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(c->name.data(), static_cast<Py_ssize_t>(c->name.size()));
}

PyObject* probe_hits(PyObject*, PyObject*) {
  Lab& l = lab();
  PyRef list = PyRef::steal(PyList_New(0));
  core::DepsCollector* c = l.state.active_collector;
  const std::vector<uint32_t>* ids = c != nullptr ? c->file_probe_ordinals.get(&l.file) : nullptr;
  if (ids != nullptr) {
    for (uint32_t id : *ids) {
      PyRef line = PyRef::steal(PyLong_FromUnsignedLong(l.file.probe_offsets.at(id)));
      if (PyList_Append(list.get(), line.get()) < 0) return nullptr;
    }
  }
  return list.release();
}

PyObject* probe_callees(PyObject*, PyObject*) {
  Lab& l = lab();
  std::vector<std::string> names;
  if (core::DepsCollector* c = l.state.active_collector) {
    for (core::CodeUnit* u : l.file.units)
      if (c->units.contains(u)) names.emplace_back(u->collector.name);
  }
  return sorted_str_list(std::move(names));
}

PyObject* probe_no_collector(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(lab().state.no_collector_hits);
}

PyObject* probe_locations(PyObject*, PyObject* code) {
  auto ii = inject_imports();
  if (!ii) return std::move(ii.error()).restore();
  auto locs = inject_locations(**ii, code, "lab");
  if (!locs) return std::move(locs.error()).restore();
  PyRef list = PyRef::steal(PyList_New(0));
  for (const LineEntry& e : *locs) {
    PyRef t = PyRef::steal(Py_BuildValue("(II)", e.start, *e.lineno));
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* probe_dump(PyObject*, PyObject* code) {
  auto text = dump_code_tree(code);
  if (!text) return std::move(text.error()).restore();
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* probe_opcodes(PyObject*, PyObject*) {
  auto ii = inject_imports();
  if (!ii) return std::move(ii.error()).restore();
  const Opcodes& o = (*ii)->ops;
  return Py_BuildValue(
      "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "minor", (*ii)->python_minor, "nop", o.nop, "extended_arg",
      o.extended_arg, "load_const", o.load_const, "call", o.call, "call_caches", o.cache_entries[o.call],
      "precall_caches", o.cache_entries[o.precall], "resume", o.resume, "jumps",
      static_cast<int>(std::count_if(o.jump_kind.begin(), o.jump_kind.end(), [](uint8_t k) { return k != 0; })));
}

PyObject* probe_bytes(PyObject*, PyObject* key) {
  Probe* p = probe_of_key(key);
  if (p == nullptr) return arg_error("probe_bytes", "probe", "a probe key", key).restore();
  PyObject* code = p->code_ref ? PyWeakref_GetObject(p->code_ref.get()) : nullptr;
  if (code == nullptr || code == Py_None) Py_RETURN_NONE;
  // A flag (3.12) shows as the bytes of the same state.
  if (p->consts != nullptr) return probe_armed(*p) ? Py_BuildValue("(ii)", 9, 9) : Py_BuildValue("(ii)", 110, 110);
  return Py_BuildValue("(ii)", *p->code_byte, *p->live_byte);
}

// The probe keys among a code object's constants, in order.
PyObject* probe_keys(PyObject*, PyObject* code) {
  auto consts = get_attr(code, "co_consts");
  if (!consts) return std::move(consts.error()).restore();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_Size(consts->get()); ++i) {
    PyObject* c = PyTuple_GetItem(consts->get(), i);
    if (probe_of_key(c) != nullptr && PyList_Append(list.get(), c) < 0) return nullptr;
  }
  return list.release();
}

// {"flags", "offset", "id"} of a probe key, or None.
PyObject* probe_info(PyObject*, PyObject* key) {
  Probe* p = probe_of_key(key);
  if (p == nullptr) Py_RETURN_NONE;
  return Py_BuildValue("{s:i,s:I,s:I}", "flags", p->flags, "offset", p->offset, "id", p->probe_id);
}

// A position's number (line or column) as `co_positions()` gives it: None,
// or a negative value, is none.
PyResult<std::optional<uint32_t>> position_number(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  long n = PyLong_AsLong(v);
  if (n == -1 && PyErr_Occurred()) return fetch_err();
  if (n < 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// `co_positions()` as entries: what the interpreter reads of a location
// table, to check the extension's own reading against.
PyResult<std::vector<LineEntry>> decode_positions(PyObject* code) {
  auto positions = QUON_TRY(call_method(code, "co_positions"));
  PyRef iter = PyRef::steal(PyObject_GetIter(positions.get()));
  if (!iter) return fetch_err();
  std::vector<LineEntry> out;
  uint32_t offset = 0;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 4)
      return std::unexpected(PyErr::make(PyExc_TypeError, "co_positions() item is not a 4-tuple"));
    LineEntry e{offset, offset + 2, std::nullopt};
    e.lineno = QUON_TRY(position_number(PyTuple_GetItem(item.get(), 0)));
    e.end_lineno = QUON_TRY(position_number(PyTuple_GetItem(item.get(), 1)));
    e.col = QUON_TRY(position_number(PyTuple_GetItem(item.get(), 2)));
    e.end_col = QUON_TRY(position_number(PyTuple_GetItem(item.get(), 3)));
    offset += 2;
    out.push_back(e);
  }
  if (PyErr_Occurred()) return fetch_err();
  return out;
}

// What differs after decoding and re-encoding a code object's tables, and
// after rewriting it with no probes: a list of texts, empty when all agree.
PyObject* probe_roundtrip(PyObject*, PyObject* code) {
  auto ii = inject_imports();
  if (!ii) return std::move(ii.error()).restore();
  std::vector<std::string> problems;
  auto co_code = get_attr(code, "co_code");
  if (!co_code) return std::move(co_code.error()).restore();
  std::string_view bytes(PyBytes_AsString(co_code->get()), static_cast<size_t>(PyBytes_Size(co_code->get())));
  const bool positions = (*ii)->python_minor > 10;
  auto lines = decode_line_table(code, positions);
  if (!lines) return std::move(lines.error()).restore();
  // The lines the probes are placed by, as co_lines() gives them.
  CodeFacts facts;
  if (auto read = read_code_facts(code, facts, (*ii)->python_minor); !read) return std::move(read.error()).restore();
  auto co_lines = decode_line_table(code);
  if (!co_lines) return std::move(co_lines.error()).restore();
  if (facts.lines != *co_lines) problems.push_back("the lines the probes are placed by differ from co_lines()");
  std::optional<std::vector<LineEntry>> read_by_python;
  if (positions) {
    auto read = decode_positions(code);
    if (!read) return std::move(read.error()).restore();
    read_by_python = std::move(*read);
  }
  std::vector<ExceptionTableEntry> exceptions;
  std::string table;
  if ((*ii)->python_minor > 10) {
    auto t = get_attr(code, "co_exceptiontable");
    if (!t) return std::move(t.error()).restore();
    table.assign(PyBytes_AsString(t->get()), static_cast<size_t>(PyBytes_Size(t->get())));
    auto decoded = decode_exception_table(table);
    if (!decoded) {
      problems.push_back(decoded.error().to_string());
    } else {
      exceptions = *decoded;
      if (encode_exception_table(exceptions) != table) problems.push_back("exception table differs after a round trip");
    }
  }
  auto rewritten = rewrite_code((*ii)->ops, bytes, *lines, exceptions, {}, ProbeRefs{}, 0);
  if (!rewritten) {
    problems.push_back(rewritten.error().to_string());
  } else {
    if (rewritten->code != bytes) problems.push_back("code differs after a rewrite without probes");
    if ((*ii)->python_minor > 10 && encode_exception_table(rewritten->exceptions) != table)
      problems.push_back("exception table differs after a rewrite without probes");
    auto first = get_attr(code, "co_firstlineno");
    if (!first) return std::move(first.error()).restore();
    long long first_line = PyLong_AsLongLong(first->get());
    std::string lt = (*ii)->python_minor < 11 ? encode_line_table_py39_310(first_line, rewritten->lines)
                                              : encode_line_table_py311(first_line, rewritten->lines);
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:y#}", "co_linetable", lt.data(), static_cast<Py_ssize_t>(lt.size())));
    auto replace = get_attr(code, "replace");
    if (!replace) return std::move(replace.error()).restore();
    PyRef noargs = PyRef::steal(PyTuple_New(0));
    auto again = call(replace->get(), noargs.get(), kwargs.get());
    if (!again) return std::move(again.error()).restore();
    auto new_lines = decode_line_table(again->get(), positions);
    if (!new_lines) return std::move(new_lines.error()).restore();
    // Same line (and on 3.11+ the same position) for every instruction;
    // entry boundaries may merge.
    using Where = std::array<long, 4>;
    auto where_of = [](const std::vector<LineEntry>& t, size_t n) {
      std::vector<Where> out(n / 2, Where{-2, -2, -2, -2});
      auto num = [](const std::optional<uint32_t>& v) { return v ? long(*v) : -1L; };
      for (const LineEntry& e : t)
        for (uint32_t o = e.start; o < e.end && o / 2 < out.size(); o += 2)
          out[o / 2] = {num(e.lineno), num(e.end_lineno), num(e.col), num(e.end_col)};
      return out;
    };
    if (where_of(*lines, bytes.size()) != where_of(*new_lines, bytes.size()))
      problems.push_back("positions differ after re-encoding the line table");
    if (read_by_python && where_of(*lines, bytes.size()) != where_of(*read_by_python, bytes.size()))
      problems.push_back("the location table reads otherwise than co_positions()");
  }
  PyRef list = PyRef::steal(PyList_New(0));
  for (const std::string& p : problems) {
    auto s = make_str(p);
    if (!s || PyList_Append(list.get(), s->get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

ProbeState& lab_state() { return lab().state; }

PyObject* sorted_str_list(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& n : items) {
    auto s = make_str(n);
    if (!s) return std::move(s.error()).restore();
    if (PyList_Append(list.get(), s->get()) < 0) return nullptr;
  }
  return list.release();
}
PyResult<InjectImports*> lab_imports() { return inject_imports(); }

PyMethodDef probe_lab_hooks[] = {
    {"probe_roundtrip", probe_roundtrip, METH_O, nullptr},
    {"probe_instrument", probe_instrument, METH_VARARGS, nullptr},
    {"probe_instrument_ctor", probe_instrument_ctor, METH_VARARGS, nullptr},
    {"probe_begin", probe_begin, METH_O, nullptr},
    {"probe_clear", probe_clear, METH_NOARGS, nullptr},
    {"probe_active", probe_active, METH_NOARGS, nullptr},
    {"probe_hits", probe_hits, METH_NOARGS, nullptr},
    {"probe_callees", probe_callees, METH_NOARGS, nullptr},
    {"probe_no_collector", probe_no_collector, METH_NOARGS, nullptr},
    {"probe_locations", probe_locations, METH_O, nullptr},
    {"probe_dump", probe_dump, METH_O, nullptr},
    {"probe_opcodes", probe_opcodes, METH_NOARGS, nullptr},
    {"probe_bytes", probe_bytes, METH_O, nullptr},
    {"probe_keys", probe_keys, METH_O, nullptr},
    {"probe_info", probe_info, METH_O, nullptr},
    {"probe_callback", probe_callback, METH_O, nullptr},
    {"probe_fires", probe_fires_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quon::o3::testing
