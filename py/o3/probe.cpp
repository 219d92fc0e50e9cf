#include "probe.hpp"

#include <map>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "bytecode/rewriter.hpp"
#include "infra/log.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view PROBE_TARGET = "quon_o3::probe";

// Where the interpreter's own instruction array starts inside a code object.
constexpr size_t LIVE_CODE_OFFSET_311 = 184;
constexpr size_t LIVE_CODE_OFFSET_312 = 192;

struct ProbeObject {
  PyObject_HEAD
  Probe probe;
};

PyObject* probe_type = nullptr;

// Issue counts of hits with no active collector, per module and offset.
std::map<std::pair<const core::FileModuleCore*, uint32_t>, uint64_t>& no_collector_counts() {
  static std::map<std::pair<const core::FileModuleCore*, uint32_t>, uint64_t> counts;
  return counts;
}

std::string position(const Probe& p) {
  const core::FileModuleCore* m = p.unit != nullptr ? p.unit->module : nullptr;
  std::string_view name = m != nullptr && m->inner != nullptr ? std::string_view(m->inner->name) : "?";
  return fmt::format("{}@{}", name, p.offset);
}

// Writes `value` at a live instruction byte only while it holds one of the two
// probe states: on 3.12 a tracer or sys.monitoring may have put an
// instrumented opcode there, which must stay.
void write_live(uint8_t* live, uint8_t value) {
  if (live != nullptr && (*live == OP_NOP || *live == OP_JUMP_FORWARD)) *live = value;
}

void set_bytes(uint8_t* code_byte, uint8_t* live_byte, uint8_t value) {
  if (code_byte != nullptr) *code_byte = value;
  if (live_byte != code_byte) write_live(live_byte, value);
}

void record_hit(ProbeState& state, const Probe& p, core::DepsCollector* collector) {
  if (state.always_coverage || state.live == nullptr) {
    collector->add_probe(p.unit->module, p.probe_id);
    return;
  }
  auto r = state.live->add_probe_hit(p.unit->module, p.probe_id);
  if (!r) QUON_LOG_ERROR(PROBE_TARGET, "{}: {}", position(p), r.error().to_string());
}

void probe_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<ProbeObject*>(self)->probe.~Probe();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* probe_method_trace_callback(PyObject* self, PyObject*) {
  probe_fire(reinterpret_cast<ProbeObject*>(self)->probe);
  Py_RETURN_NONE;
}

PyObject* probe_repr(PyObject* self) {
  const Probe& p = reinterpret_cast<ProbeObject*>(self)->probe;
  std::string text = fmt::format("<ProbeO3 #{} offset={} flags={}>", p.probe_id, p.offset, p.flags);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef probe_methods[] = {
    {"trace_callback", probe_method_trace_callback, METH_NOARGS, "trace_callback()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot probe_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_methods, probe_methods},
    {Py_tp_repr, reinterpret_cast<void*>(probe_repr)},
    {0, nullptr},
};
PyType_Spec probe_spec = {"quon.sensor.o3.ProbeO3", static_cast<int>(sizeof(ProbeObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, probe_slots};

PyResult<PyObject*> the_probe_type() {
  if (probe_type == nullptr) {
    auto t = make_type(probe_spec);
    if (!t) return std::unexpected(std::move(t.error()));
    probe_type = t->release();
  }
  return probe_type;
}

}  // namespace

void ProbeState::rearm_all() {
  for (Trampoline& t : rearm) set_bytes(t.code_byte, t.live_byte, OP_NOP);
  rearm.clear();
}

void ProbeState::set_collector(core::DepsCollector* collector, core::CodeUnit* unit) {
  rearm_all();
  active_collector = collector;
  active_unit = unit;
}

Probe probe_new(ProbeState& state, core::CodeUnit* unit, uint32_t offset, uint8_t flags) {
  Probe p;
  p.state = &state;
  p.unit = unit;
  p.offset = offset;
  p.flags = flags;
  std::optional<py::PySessionRef::Guard> guard;
  if (state.session_lock) guard.emplace(lock_session(*state.session_lock));
  auto& offsets = unit->module->probe_offsets;
  p.probe_id = static_cast<uint32_t>(offsets.size());
  offsets.push_back(offset);
  if (state.live != nullptr) state.live->probes_changed(unit->module);
  if (flags & PROBE_TRACE)
    QUON_LOG_DEBUG(PROBE_TARGET, "Add probe: {} unit #{} probe #{}", position(p), unit->ordinal, p.probe_id);
  return p;
}

PyResult<PyRef> wrap_probe(Probe probe) {
  auto type = the_probe_type();
  if (!type) return std::unexpected(std::move(type.error()));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(*type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(*type), 0);
  if (obj == nullptr) return fetch_err();
  new (&reinterpret_cast<ProbeObject*>(obj)->probe) Probe(std::move(probe));
  return PyRef::steal(obj);
}

Probe* probe_of(PyObject* obj) {
  if (probe_type == nullptr || obj == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(probe_type))
    return nullptr;
  return &reinterpret_cast<ProbeObject*>(obj)->probe;
}

PyResult<void> arm_probe(Probe& probe, PyObject* code, PyObject* co_code, uint32_t offset, int python_minor) {
  if (python_minor < 10 || python_minor > 12)
    return std::unexpected(
        PyErr::make(PyExc_NotImplementedError, "not implemented: Unsupported Python version for trampolines"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(co_code, &data, &len) < 0) return fetch_err();
  auto* code_byte = reinterpret_cast<uint8_t*>(data) + offset;
  if (offset >= static_cast<size_t>(len) || *code_byte != OP_NOP)
    return std::unexpected(
        PyErr::make(PyExc_SystemError, fmt::format("internal error: no probe NOP at code offset {}", offset)));
  uint8_t* live_byte = code_byte;
  if (python_minor > 10) {
    size_t base = python_minor == 11 ? LIVE_CODE_OFFSET_311 : LIVE_CODE_OFFSET_312;
    live_byte = reinterpret_cast<uint8_t*>(code) + base + offset;
    if (*live_byte != OP_NOP)
      return std::unexpected(PyErr::make(
          PyExc_SystemError, fmt::format("internal error: no probe NOP at live instruction offset {}", offset)));
  }
  PyObject* weak = PyWeakref_NewRef(code, nullptr);
  if (weak == nullptr) return fetch_err();
  probe.code_byte = code_byte;
  probe.live_byte = live_byte;
  probe.code_ref = PyRef::steal(weak);
  probe.bytes = PyRef::borrow(co_code);
  return {};
}

void probe_fire(Probe& p) {
  if (p.code_byte == nullptr || *p.code_byte != OP_NOP) return;
  ProbeState& state = *p.state;
  std::optional<py::PySessionRef::Guard> guard;
  if (state.session_lock) guard.emplace(lock_session(*state.session_lock));
  core::DepsCollector* collector = state.active_collector;
  set_bytes(p.code_byte, p.live_byte, OP_JUMP_FORWARD);
  const bool tracing = (p.flags & PROBE_TRACE) != 0;

  if (p.flags & PROBE_MODULE_LEVEL) {
    core::DepsCollector* own = &p.unit->collector;
    if (collector != own) {
      if (tracing) QUON_LOG_DEBUG(PROBE_TARGET, "{}: Entering unit #{}", position(p), p.unit->ordinal);
      state.set_collector(own, p.unit);
    }
    record_hit(state, p, own);
    return;
  }

  if (p.flags & PROBE_ENTRY) {
    // The code object is alive while its code runs; the list keeps it so
    // until the next collector change.
    PyObject* code = PyWeakref_GetObject(p.code_ref.get());
    if (code != nullptr && code != Py_None)
      state.rearm.push_back({p.code_byte, p.live_byte, PyRef::borrow(code), p.bytes});
  }
  if (collector == nullptr) {
    ++state.no_collector_hits;
    uint64_t n = ++no_collector_counts()[{p.unit->module, p.offset}];
    if (n == 1)
      QUON_LOG_WARN(PROBE_TARGET, "{}: No active collector during probe callback, unit=#{}", position(p),
                    p.unit->ordinal);
    return;
  }
  if (tracing)
    QUON_LOG_DEBUG(PROBE_TARGET, "{}: Probe hit from unit #{} during {}, covered=false first={}", position(p),
                   p.unit->ordinal, collector->name, (p.flags & PROBE_ENTRY) != 0);
  if (!(p.flags & PROBE_CTOR)) record_hit(state, p, collector);
  // A line of a method while its class's body runs (the class statement's
  // unit is the active one): the class statement binds the method's name to
  // what its def statement made, decorators applied. So the class counts as
  // assigning that name, and a change of what the class statement ran (a
  // decorator, the metaclass) reaches the name's readers, not only the
  // method's callers: `Widget.color.hooked`. What the method's body fills
  // when it runs is not the class statement's.
  if (!(p.flags & PROBE_ENTRY) && p.unit->class_unit != nullptr && p.unit->class_unit == state.active_unit) {
    for (core::SymbolCore* s : p.unit->assigns)
      if ((s->flags & core::SymbolCore::FILLED) == 0) collector->add_symbol_write(s);
  }
  if (p.flags & PROBE_ENTRY) {
    collector->add_callee(p.unit);
    if (p.unit->class_unit != nullptr) collector->add_callee(p.unit->class_unit);
  }
}

PyObject* trace_callback_impl(PyObject*, PyObject* arg) {
  Probe* p = probe_of(arg);
  if (p == nullptr) return arg_error("trace_callback", "probe", "ProbeO3", arg).restore();
  probe_fire(*p);
  Py_RETURN_NONE;
}

}  // namespace quon::o3
