// SpanO3 and the sensor session's span operations.
#include "span_o3.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "live/live_session.hpp"
#include "sensor_session.hpp"
#include "span_result_o3.hpp"
#include "tracer/trace_context.hpp"

namespace quon::o3 {

namespace {

struct SpanObject {
  PyObject_HEAD
  SpanState state;
};

PyObject* span_type = nullptr;

SpanState& span_state_of(PyObject* self) { return reinterpret_cast<SpanObject*>(self)->state; }

void span_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  span_state_of(self).~SpanState();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* span_get_name(PyObject* self, void*) {
  core::CoverageSpan* c = span_state_of(self).coverage_span();
  if (c == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(c->name.data(), static_cast<Py_ssize_t>(c->name.size()));
}

PyObject* span_get_result(PyObject* self, void*) {
  auto r = tracer::to_py(span_state_of(self).result);
  return span_result_to_py(r ? *r : tracer::PySpanResult::INTERNAL_ERROR);
}

int span_set_result(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  auto r = span_result_from_py(value);
  if (!r) {
    arg_error("SpanO3.result", "result", "SpanResult", value).restore();
    return -1;
  }
  SpanState& s = span_state_of(self);
  const auto result = static_cast<tracer::SpanResult>(static_cast<uint8_t>(*r));
  bool found = true;
  {
    std::optional<py::PySessionRef::Guard> g;
    if (s.session) g.emplace(lock_session(*s.session));
    s.result = result;
    if (core::CoverageSpan* c = s.coverage_span()) c->result = result;
    found = tracer::TraceContext::set_span_result_at(s.frame_num, result);
  }
  if (!found) SessionO3::log_python_backtrace(log::WARNING);
  return 0;
}

PyObject* span_set_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"error", nullptr};
  PyObject* error = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_error", const_cast<char**>(keywords), &error)) return nullptr;
  if (!PyUnicode_Check(error)) return arg_error("set_error", "error", "str", error).restore();
  auto text = to_text(error);
  if (!text) return std::move(text.error()).restore();
  tracer::TraceContext::set_span_error_at(span_state_of(self).frame_num, std::move(*text));
  Py_RETURN_NONE;
}

PyObject* span_is_coverage_empty(PyObject* self, PyObject*) {
  SpanState& s = span_state_of(self);
  std::optional<py::PySessionRef::Guard> g;
  if (s.session) g.emplace(lock_session(*s.session));
  return PyBool_FromLong(s.coverage_empty() ? 1 : 0);
}

PyObject* span_add_called_spans(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"typ", "name_flags", nullptr};
  PyObject *typ = nullptr, *name_flags = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_called_spans", const_cast<char**>(keywords), &typ,
                                   &name_flags))
    return nullptr;
  if (!PyUnicode_Check(typ)) return arg_error("add_called_spans", "typ", "str", typ).restore();
  if (!PyList_Check(name_flags)) return arg_error("add_called_spans", "name_flags", "list", name_flags).restore();
  auto kind = to_text(typ);
  if (!kind) return std::move(kind.error()).restore();
  SpanState& s = span_state_of(self);
  if (!s.session) return PyErr::make(PyExc_RuntimeError, "SpanO3 has no session").restore();
  // The pairs are read before the lock is taken: reading an item may run
  // Python code (a sequence's `__getitem__`, an int's `__index__`) that
  // changes the list, so the items are held in a tuple of their own.
  PyRef items = PyRef::steal(PySequence_Tuple(name_flags));
  if (!items) return nullptr;
  std::vector<std::pair<std::string, uint32_t>> spans;
  for (Py_ssize_t i = 0; i < PyTuple_Size(items.get()); ++i) {
    PyObject* pair = PyTuple_GetItem(items.get(), i);
    PyRef name_obj = PyRef::steal(PySequence_GetItem(pair, 0));
    if (!name_obj) return nullptr;
    PyRef flags_obj = PyRef::steal(PySequence_GetItem(pair, 1));
    if (!flags_obj) return nullptr;
    auto name = to_text(name_obj.get());
    if (!name) return std::move(name.error()).restore();
    auto flags = to_u64(flags_obj.get());
    if (!flags) return std::move(flags.error()).restore();
    spans.emplace_back(std::move(*name), static_cast<uint32_t>(*flags));
  }
  auto g = lock_session(*s.session);
  core::CoverageSpan* own = s.coverage_span();
  if (own == nullptr) return PyErr::make(PyExc_RuntimeError, "add_called_spans: the span has no coverage").restore();
  for (const auto& [name, flags] : spans)
    own->collector.add_called_span(g->inner().get_span(*kind, name, tracer::SpanFlags(flags)));
  Py_RETURN_NONE;
}

PyGetSetDef span_getset[] = {
    {"name", span_get_name, nullptr, nullptr, nullptr},
    {"result", span_get_result, span_set_result, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef span_methods[] = {
    {"add_called_spans", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(span_add_called_spans)),
     METH_VARARGS | METH_KEYWORDS, "add_called_spans($self, typ, name_flags)\n--\n\n"},
    {"is_coverage_empty", span_is_coverage_empty, METH_NOARGS, "is_coverage_empty($self)\n--\n\n"},
    {"set_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(span_set_error)),
     METH_VARARGS | METH_KEYWORDS, "set_error($self, error)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot span_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(span_dealloc)},
    {Py_tp_getset, span_getset},
    {Py_tp_methods, span_methods},
    {0, nullptr},
};
PyType_Spec span_spec = {"quon.sensor.o3.SpanO3", static_cast<int>(sizeof(SpanObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, span_slots};

}  // namespace

bool SpanState::coverage_empty() {
  core::CoverageSpan* c = coverage_span();
  return c == nullptr || !c->collector.has_dependencies();
}

PyResult<PyRef> make_span_o3(SpanState state) {
  PyObject* obj = QUON_TRY(alloc_object(span_spec, span_type));
  new (&span_state_of(obj)) SpanState(std::move(state));
  return PyRef::steal(obj);
}

SpanState* span_state(PyObject* obj) {
  if (span_type == nullptr || obj == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(span_type))
    return nullptr;
  return &span_state_of(obj);
}

// ---- The session's span operations.

PyResult<PyRef> SessionO3::start_span_impl(db::Span row, std::optional<std::string> slug) {
  SpanState state;
  state.session = session_;
  state.flags = tracer::SpanFlags(static_cast<uint32_t>(row.flags));
  state.previous = probes_->active_collector;
  state.previous_unit = probes_->active_unit;
  const auto mode = state.flags.coverage();
  if (!mode) return std::unexpected(PyErr::make(PyExc_ValueError, mode.error().to_string()));
  if (*mode != 0) {
    auto g = lock_session(session_);
    live::Session& live = g->inner();
    probes_->rearm_all();
    if (*mode == 1) {
      auto span = live.start_coverage_span(row, state.flags);
      if (!span) return std::unexpected(PyErr::make(PyExc_ValueError, span.error().to_string()));
      state.coverage = *span;
    } else {
      state.provisional.emplace(live.start_provisional_span(row));
    }
  }
  const bool test = row.type == "test";
  auto frame = tracer::TraceContext::start_span(std::move(row), std::move(slug));
  state.frame_num = frame.value_or(SIZE_MAX);
  // The collector switch waits until the object exists: SpanState moves.
  auto obj = QUON_TRY(make_span_o3(std::move(state)));
  if (*mode != 0) {
    auto g = lock_session(session_);
    core::DepsCollector* collector = &span_state(obj.get())->coverage_span()->collector;
    probes_->active_collector = collector;
    probes_->active_unit = nullptr;
    SpanState& started = *span_state(obj.get());
    started.previous_rewritten = std::exchange(rewritten_files_, {});
    started.renames_at_start = file_renames_;
    // What a test used of the modules that ran without probes is unknown:
    // all of them.
    if (test)
      for (core::CoverageSpan* s : preimported_spans_) collector->add_called_span(s);
  }
  std::lock_guard lk(spans_mu_);
  open_spans_[std::this_thread::get_id()].push_back(obj);
  return obj;
}

PyResult<std::optional<tracer::SpanFrame>> SessionO3::finish_span_impl(std::optional<tracer::SpanResult> result) {
  auto g = lock_session(session_);
  PyRef obj;
  {
    std::lock_guard lk(spans_mu_);
    auto it = open_spans_.find(std::this_thread::get_id());
    if (it != open_spans_.end() && !it->second.empty()) {
      obj = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) open_spans_.erase(it);
    }
  }
  if (!obj) return std::unexpected(PyErr::make(PyExc_RuntimeError, "No open span to finish"));
  SpanState& s = *span_state(obj.get());
  if (result) {
    auto py = tracer::to_py(*result);
    PyRef value = PyRef::steal(span_result_to_py(py ? *py : tracer::PySpanResult::INTERNAL_ERROR));
    if (!value) return fetch_err();
    if (PyObject_SetAttrString(obj.get(), "result", value.get()) < 0) return fetch_err();
  }
  probes_->active_collector = s.previous;
  probes_->active_unit = s.previous_unit;
  if (s.flags.coverage().value_or(0) != 0) {
    rewritten_files_ = file_renames_ == s.renames_at_start ? std::move(s.previous_rewritten) : RewrittenFiles{};
  }
  live::Session& live = g->inner();
  std::optional<tracer::SpanFrame> frame = live.finish_span(std::nullopt);
  if (!frame) return std::optional<tracer::SpanFrame>();
  if (s.coverage_span() != nullptr) {
    const uint8_t mode = s.flags.coverage().value_or(0);
    const bool empty = s.coverage_empty();
    if (mode >= 2) {
      if (empty) {
        s.provisional.reset();
        return frame;
      }
      core::CoverageSpan* kept = live.finish_provisional_span(std::move(*s.provisional));
      s.provisional.reset();
      s.coverage = kept;
      if (s.previous != nullptr) s.previous->add_called_span(kept);
    }
    if (!empty) {
      if (live.config.always_coverage) s.coverage->collector.dedup();
      // What a fixture's set-up ran belongs to the test it was set up for
      // too: a fixture's span goes to the master once per worker, from its
      // first set-up, so a later set-up of a fixture of the same name (in
      // another module, with other code) would be known to no one. A value
      // it computed and cached while setting up (a cached property) is read
      // by the test with no code running.
      const bool merged = frame->span.type == "fixture" && s.previous != nullptr;
      if (merged) {
        const core::DepsCollector& from = s.coverage->collector;
        for (core::CodeUnit* u : from.units) s.previous->units.insert(u);
        for (core::CodeUnit* u : from.units_recursive) s.previous->units_recursive.insert(u);
        for (core::SymbolCore* x : from.symbols) s.previous->symbols.insert(x);
        for (core::CoverageSpan* c : from.called_spans) s.previous->called_spans.insert(c);
      }
      // An entry probe that fired for the fixture recorded its unit (and
      // its class's) in the fixture's units, which the collector that is
      // active again now holds: firing it again would record nothing new, so
      // it stays disarmed until the next collector starts. Probe lists of
      // always-on coverage are not merged: there every probe fires again.
      if (!merged || live.config.always_coverage) probes_->rearm_all();
    }
  }
  return frame;
}

void SessionO3::add_called_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags) {
  auto g = lock_session(session_);
  core::CoverageSpan* span = g->inner().get_span(typ, name, flags);
  if (probes_->active_collector != nullptr) {
    probes_->active_collector->add_called_span(span);
    return;
  }
  QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Cannot record called span {}: no active collector", *span);
}

void SessionO3::keep_test_state(std::string_view name) {
  auto g = lock_session(session_);
  core::DepsCollector* from = probes_->active_collector;
  if (from == nullptr) {
    QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Cannot keep the state of test {}: no active collector", name);
    return;
  }
  core::CoverageSpan* span = g->inner().get_span(core::TEST_STATE_SPAN_TYPE, name, tracer::SpanFlags(0));
  core::DepsCollector& to = span->collector;
  for (core::CodeUnit* u : from->units) to.units.insert(u);
  for (core::CodeUnit* u : from->units_recursive) to.units_recursive.insert(u);
  for (core::SymbolCore* s : from->symbols) to.symbols.insert(s);
  for (core::CoverageSpan* s : from->called_spans) to.called_spans.insert(s);
  // Reusable like a fixture's span: a later run that skips the test keeps
  // it from this baseline.
  span->result = tracer::SpanResult::OK;
  if (to.has_dependencies()) to.covered = true;
}

PyResult<PyRef> SessionO3::state_reads() {
  std::vector<UnitReads*> units;
  // Triples of a unit whose names changed: released after the lock.
  std::vector<PyRef> stale;
  std::vector<std::string_view> names;
  size_t count = 0;
  {
    auto g = lock_session(session_);
    const core::DepsCollector* from = probes_->active_collector;
    if (from == nullptr) {
      return std::unexpected(
          PyErr::make(PyExc_RuntimeError, "No span records what runs: the state it reads is unknown"));
    }
    auto add = [&](const core::CodeUnit* u) {
      const core::ModuleCore& m = *u->module->inner;
      UnitReads& r = unit_reads_[u];
      if (!r.known || r.uses != u->uses.size() || r.assigns != u->assigns.size() ||
          r.globals != m.symtable.defs.size()) {
        r.known = true;
        r.uses = u->uses.size();
        r.assigns = u->assigns.size();
        r.globals = m.symtable.defs.size();
        r.module = m.name;
        r.unit = u->collector.name;
        // Each name once per unit (a unit may use and assign it, through
        // symbols of several scopes). A global of the unit's module (an
        // imported name too), not a builtin or an attribute: read, or
        // changed in place (`_SEEN.add(name)`, which reads nothing of it yet
        // decides what later readers find).
        names.clear();
        auto note = [&](const core::SymbolCore* x) {
          if (m.symtable.find(x->name) == nullptr) return;
          if (std::find(names.begin(), names.end(), x->name) != names.end()) return;
          names.push_back(x->name);
        };
        for (const core::SymbolCore* x : u->uses) note(x);
        for (const core::SymbolCore* x : u->assigns) note(x);
        r.names.assign(names.begin(), names.end());
        for (PyRef& t : r.triples) stale.push_back(std::move(t));
        r.triples.clear();
        r.made = false;
      }
      units.push_back(&r);
      count += r.names.size();
    };
    for (const core::CodeUnit* u : from->units) add(u);
    // A unit entered and used as a whole gave its names already.
    for (const core::CodeUnit* u : from->units_recursive)
      if (!from->units.contains(u)) add(u);
  }
  // The same module, name and unit texts come back test after test: one
  // string each, kept for the session.
  auto text = [&](std::string_view t) -> PyResult<PyObject*> {
    auto it = read_texts_.find(t);
    if (it == read_texts_.end()) {
      auto made = QUON_TRY(make_str(t));
      it = read_texts_.emplace(std::string(t), std::move(made)).first;
    }
    return it->second.get();
  };
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!out) return fetch_err();
  Py_ssize_t i = 0;
  for (UnitReads* r : units) {
    if (!r->made) {
      std::vector<PyRef> made;
      made.reserve(r->names.size());
      PyObject* m = QUON_TRY(text(r->module));
      PyObject* u = QUON_TRY(text(r->unit));
      for (std::string_view name : r->names) {
        PyObject* n = QUON_TRY(text(name));
        PyObject* triple = PyTuple_Pack(3, m, n, u);
        if (triple == nullptr) return fetch_err();
        made.push_back(PyRef::steal(triple));
      }
      r->triples.reserve(made.size());
      for (PyRef& t : made) r->triples.push_back(std::move(t));
      r->made = true;
    }
    for (const PyRef& t : r->triples) {
      Py_INCREF(t.get());
      PyList_SetItem(out.get(), i++, t.get());
    }
  }
  return out;
}

void* SessionO3::MappedPages::do_allocate(size_t bytes, size_t) {
  // Page-aligned, which is every alignment a pool asks for.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void SessionO3::MappedPages::do_deallocate(void* p, size_t bytes, size_t) { munmap(p, bytes); }

void SessionO3::mark_child_unfollowed(std::string_view reason) {
  auto g = lock_session(session_);
  // The notes of a fork (python/quon: "a process forked by the test", "a
  // process forked by a Python child") are the children that run the code of
  // a process of the run: named by the project's files, their test runs again
  // when one changes.
  live::Session& live = g->inner();
  std::string name(core::UNFOLLOWED_CHILD_SPAN_NAME);
  if (reason.starts_with("a process forked by ") && !live.tree_key.empty()) {
    name = core::UNFOLLOWED_FORK_SPAN_PREFIX;
    name += live.tree_key;
  }
  core::CoverageSpan* span = live.get_span(core::UNFOLLOWED_CHILD_SPAN_TYPE, name, tracer::SpanFlags(0));
  // It records nothing of its own, yet it must count as used.
  span->collector.covered = true;
  if (probes_->active_collector == nullptr) {
    QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Cannot record a process that ran without the sensor ({}): no active collector",
                   reason);
    return;
  }
  probes_->active_collector->add_called_span(span);
  QUON_LOG_WARN(SENSOR_LOG_TARGET, "A Python process started by {} ran without the sensor ({}): it is selected {}",
                probes_->active_collector->name, reason,
                name == core::UNFOLLOWED_CHILD_SPAN_NAME ? "on every run" : "whenever a file of the project changes");
}

}  // namespace quon::o3
