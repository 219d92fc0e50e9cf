/*
 * Builds `SensorLab` objects, each a live sensor over its own Python session, and turns what the
 * sensor recorded into plain Python dicts, lists and tuples. `sensor_session` makes the context,
 * the session, its mutex and then the sensor; the session side goes into a list kept for the
 * process, while the Python object owns only the sensor. The facts methods take the session lock,
 * look a record up and pass its collector through `collector_facts`. The type's method table joins
 * the extension's sensor methods with the lab's own, so both work on one object. `drop_sensor`
 * ends the sensor first and the session only on request.
 */
#include "testing/sensor_lab.hpp"
#include "testing/probe_lab.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/module.hpp"
#include "env/role_config.hpp"
#include "error_map.hpp"
#include "live/file_module.hpp"
#include "live/live_session.hpp"
#include "probe.hpp"
#include "py/py_session.hpp"
#include "sensor_methods.hpp"
#include "sensor_session.hpp"
#include "session_ctx.hpp"
#include "span_result_o3.hpp"
#include "tracer/trace_access.hpp"

namespace quon::o3::testing {
namespace {

// What a lab owns besides its sensor: kept for the process.
struct LabSession {
  std::unique_ptr<py::PySession> session;
  // Holds a plain pointer to `session` and is declared after it, so it is destroyed first. The
  // sensor keeps this mutex's address, so a `LabSession` must not move once a sensor is built over
  // it.
  py::PySessionRef::Mutex mutex;
};

// The sensor methods in the type's table see this object as a `SensorObject`, so `base` has to
// stay the first member.
struct LabObject {
  SensorObject base;
  // Not owned: the entry in `kept_sessions` is the owner. Null once `drop_sensor` has released the
  // session.
  LabSession* lab;
};

// Null until the first `sensor_session` call makes the type, then held for the process.
PyObject* lab_type = nullptr;

// The probe callback of this module's own copy of the probes.
PyObject* own_callback(PyObject* self, PyObject* probe) { return trace_callback_impl(self, probe); }
// Static because the function object made from it keeps a pointer to this definition.
PyMethodDef own_callback_def = {"trace_callback", own_callback, METH_O, nullptr};

std::vector<std::unique_ptr<LabSession>>& kept_sessions() {
  // Allocated and never deleted, so no static destructor tears sessions down at process exit.
  // Holding `unique_ptr`s keeps each `LabSession` at its address when the vector grows.
  static auto* kept = new std::vector<std::unique_ptr<LabSession>>();
  return *kept;
}

LabObject* lab_of(PyObject* self) { return reinterpret_cast<LabObject*>(self); }

// Frees the sensor but not the `LabSession`, which stays in `kept_sessions` for instrumented code
// that may still run. After `drop_sensor` the sensor is null and the delete does nothing.
void lab_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete lab_of(self)->base.sensor;
  lab_of(self)->base.sensor = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. It is given back last, through `tp`,
  // because `self` is already freed.
  Py_DECREF(tp);
}

// Sorts its own copy, so results don't depend on the order of the engine's containers. Duplicates
// are kept, and a null return leaves a Python exception set.
PyObject* str_list(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size())));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// The live source module of a module record, or null.
live::FileModule* file_module_of(live::Session& live, const core::ModuleCore* core) {
  auto table = live.modules_by_hash.borrow();
  auto it = table->find(core->hash);
  return it == table->end() ? nullptr : it->second;
}

// Turns a source offset into a line number through the live module's text; 0 means the module has
// no live source module. The caller must hold the session lock.
uint32_t line_of(live::Session& live, core::FileModuleCore* module, uint32_t offset) {
  live::FileModule* fm = file_module_of(live, module->inner);
  return fm == nullptr ? 0 : fm->source.get_line_col(offset).first;
}

// The dict shared by `span_facts` and `unit_facts`. Call it with the session locked, since it
// reads the collector's records and the live module table.
PyObject* collector_facts(live::Session& live, const core::DepsCollector& c, tracer::SpanResult result) {
  std::vector<std::string> units, called;
  for (core::CodeUnit* u : c.units) {
    units.push_back(fmt::format("{}:{}", u->module->inner->name, line_of(live, u->module, u->start.value)));
  }
  for (core::CoverageSpan* s : c.called_spans) called.push_back(s->key());
  PyRef lines = PyRef::steal(PyDict_New());
  if (!lines) return nullptr;
  for (const auto& [module, ordinals] : c.file_probe_ordinals) {
    std::vector<long> ls;
    for (uint32_t o : ordinals) {
      // An ordinal is an index into the module's `probe_offsets`; one past the end is skipped.
      if (o < module->probe_offsets.size()) ls.push_back(line_of(live, module, module->probe_offsets[o]));
    }
    std::sort(ls.begin(), ls.end());
    ls.erase(std::unique(ls.begin(), ls.end()), ls.end());
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (long l : ls) {
      PyRef n = PyRef::steal(PyLong_FromLong(l));
      if (!n || PyList_Append(list.get(), n.get()) < 0) return nullptr;
    }
    std::string name(module->inner->name);
    if (PyDict_SetItemString(lines.get(), name.c_str(), list.get()) < 0) return nullptr;
  }
  // `N` hands over the new lists, while `O` takes a second reference to `lines`, whose `PyRef`
  // still drops its own on return.
  return Py_BuildValue("{s:N,s:O,s:N,s:i}", "units", str_list(units), "lines", lines.get(), "called", str_list(called),
                       "result", static_cast<int>(result));
}

PyObject* lab_module_facts(PyObject* self, PyObject* arg) {
  auto name = to_text(arg);
  if (!name) return std::move(name.error()).restore();
  auto g = lock_session(lab_of(self)->base.sensor->session());
  auto m = g->find_module(*name);
  if (!m) Py_RETURN_NONE;
  core::ModuleCore* c = m->core();
  std::vector<std::string> imports;
  for (core::ModuleCore* i : c->imported_mods) imports.emplace_back(i->name);
  long probes = 0;
  // Counts the probe offsets recorded so far; a module that is no source module reports 0.
  if (auto* src = m->as_source()) probes = static_cast<long>(src->file_module->core->probe_offsets.size());
  auto hash = module_hash_to_py(c->hash);
  if (!hash) return std::move(hash.error()).restore();
  return Py_BuildValue("{s:O,s:i,s:N,s:L,s:N,s:l}", "source", m->is_source() ? Py_True : Py_False, "flags",
                       static_cast<int>(c->flags), "hash", hash->release(), "load_time_ns",
                       static_cast<long long>(c->load_time.count()), "imports", str_list(imports), "probes", probes);
}

PyObject* lab_span_facts(PyObject* self, PyObject* args) {
  const char *typ, *name;
  if (!PyArg_ParseTuple(args, "ss:span_facts", &typ, &name)) return nullptr;
  auto g = lock_session(lab_of(self)->base.sensor->session());
  live::Session& live = g->inner();
  // Spans are keyed by the joined text, so type "test" and name "a" look up "test:a". An unknown
  // key gives None, not an exception.
  const std::string key = fmt::format("{}:{}", typ, name);
  auto* box = live.graph.spans.get(std::string_view(key));
  if (box == nullptr) Py_RETURN_NONE;
  core::CoverageSpan* s = box->get();
  return collector_facts(live, s->collector, s->result);
}

PyObject* lab_unit_facts(PyObject* self, PyObject* args) {
  const char* module;
  unsigned int line;
  if (!PyArg_ParseTuple(args, "sI:unit_facts", &module, &line)) return nullptr;
  auto g = lock_session(lab_of(self)->base.sensor->session());
  auto m = g->find_module(module);
  if (!m || m->as_source() == nullptr) Py_RETURN_NONE;
  live::FileModule* fm = m->as_source()->file_module;
  const auto& starts = fm->source.line_starts();
  if (line == 0 || line > starts.size()) Py_RETURN_NONE;
  // Looks up the offset of the line's first column, not of its first token.
  core::CodeUnit* u = fm->unit_at_pos(starts[line - 1]);
  if (u == nullptr) Py_RETURN_NONE;
  // The unit's collector comes without a span result, so `NOT_SET` fills that field of the shared
  // dict.
  return collector_facts(g->inner(), u->collector, tracer::SpanResult::NOT_SET);
}

PyObject* lab_depth(PyObject* self, PyObject*) {
  SessionO3* s = lab_of(self)->base.sensor;
  if (s == nullptr) return PyErr::make(PyExc_RuntimeError, "SessionO3 not installed").restore();
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(s->open_span_count()),
                       static_cast<Py_ssize_t>(s->import_depth()));
}

// The open tracer frames of the calling thread's context, outermost first:
// [(type, name, flags)].
PyObject* lab_current_spans(PyObject*, PyObject*) {
  // Copies the frames into C++ values first, so that no Python object is made while the trace
  // context is in use.
  auto frames = tracer::with_trace_context([](tracer::TraceContext& c) {
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    for (const auto& f : c.frames) out.emplace_back(f.span.type, f.span.name, f.span.flags);
    return out;
  });
  if (!frames) return PyErr::make(PyExc_RuntimeError, std::string(tracer::to_string(frames.error()))).restore();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [t, n, f] : *frames) {
    PyRef item = PyRef::steal(Py_BuildValue("(ssK)", t.c_str(), n.c_str(), static_cast<unsigned long long>(f)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The name of the module record an object resolves to.
PyObject* lab_resolve(PyObject* self, PyObject* obj) {
  SessionO3* s = lab_of(self)->base.sensor;
  if (s == nullptr) return PyErr::make(PyExc_RuntimeError, "SessionO3 not installed").restore();
  auto m = s->resolve_module_from_py(obj);
  if (!m) return std::move(m.error()).restore();
  const std::string_view name = m->name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* lab_post_fork(PyObject* self, PyObject*) {
  SessionO3* s = lab_of(self)->base.sensor;
  if (s == nullptr) return PyErr::make(PyExc_RuntimeError, "SessionO3 not installed").restore();
  s->post_fork();
  Py_RETURN_NONE;
}

PyObject* lab_is_immutable(PyObject* self, PyObject* obj) {
  SessionO3* s = lab_of(self)->base.sensor;
  if (s == nullptr) return PyErr::make(PyExc_RuntimeError, "SessionO3 not installed").restore();
  return PyBool_FromLong(s->is_immutable(obj) ? 1 : 0);
}

// With `release_session`, the Python session (and the arena of its records)
// goes too, as an app session's does when it is released.
PyObject* lab_drop_sensor(PyObject* self, PyObject* args) {
  int release = 0;
  if (!PyArg_ParseTuple(args, "|p:drop_sensor", &release)) return nullptr;
  // The sensor goes before the session because it refers to the session's mutex. Nulling the
  // pointer makes a second call harmless and lets methods such as `depth` raise RuntimeError.
  delete lab_of(self)->base.sensor;
  lab_of(self)->base.sensor = nullptr;
  if (release != 0) {
    auto& kept = kept_sessions();
    // Erasing the entry destroys the Python session. A later `drop_sensor(True)` still works after
    // a plain `drop_sensor()`, as `lab` is kept until here; once it is null, nothing matches.
    std::erase_if(kept, [&](const std::unique_ptr<LabSession>& l) { return l.get() == lab_of(self)->lab; });
    lab_of(self)->lab = nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef lab_extra_methods[] = {
    {"module_facts", lab_module_facts, METH_O, nullptr},
    {"span_facts", lab_span_facts, METH_VARARGS, nullptr},
    {"unit_facts", lab_unit_facts, METH_VARARGS, nullptr},
    {"depth", lab_depth, METH_NOARGS, nullptr},
    {"drop_sensor", lab_drop_sensor, METH_VARARGS, nullptr},
    {"current_spans", lab_current_spans, METH_NOARGS, nullptr},
    {"resolve", lab_resolve, METH_O, nullptr},
    {"post_fork", lab_post_fork, METH_NOARGS, nullptr},
    {"is_immutable", lab_is_immutable, METH_O, nullptr},
};

// Joins the sensor's methods and the lab's into one table, built once and never freed, because the
// type's method descriptors keep pointers into it.
std::vector<PyMethodDef>& lab_methods() {
  static auto* methods = [] {
    auto* v = new std::vector<PyMethodDef>();
    for (const PyMethodDef* m = SENSOR_METHODS; m->ml_name != nullptr; ++m) v->push_back(*m);
    for (const PyMethodDef& m : lab_extra_methods) v->push_back(m);
    // Both loops copy only real entries, so the null entry that ends the table is added here.
    v->push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return *methods;
}

// Makes the type on first use and returns a borrowed pointer. If making it fails, `lab_type` stays
// null and the next call tries again.
PyResult<PyObject*> the_lab_type() {
  if (lab_type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(lab_dealloc)},
        {Py_tp_methods, nullptr},
        {Py_tp_getset, SENSOR_GETSETS},
        {0, nullptr},
    };
    // Index 1 is the `Py_tp_methods` entry above; the two must be kept in step if slots are added
    // or moved.
    slots[1].pfunc = lab_methods().data();
    static PyType_Spec spec = {"_o3_testhooks.SensorLab", static_cast<int>(sizeof(LabObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto t = QUON_TRY(make_type(spec));
    lab_type = t.release();
  }
  return lab_type;
}

PyObject* sensor_session(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"root", "always_coverage", "subspans", nullptr};
  const char* root;
  int always_coverage = 0, subspans = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|pp:sensor_session", const_cast<char**>(keywords), &root,
                                   &always_coverage, &subspans))
    return nullptr;
  auto type = the_lab_type();
  if (!type) return std::move(type.error()).restore();
  auto ctx = create_session_ctx(false, std::nullopt, root, env::RoleConfig{});
  if (!ctx) return std::move(ctx.error()).restore();
  // Both options must be set before the context is moved into `PySession::create` below.
  ctx->session.config.always_coverage = always_coverage != 0;
  ctx->session.module_load_subspans = subspans != 0;
  auto lab = std::make_unique<LabSession>();
  auto session = py::PySession::create(std::move(*ctx));
  if (!session) return raise_engine_error(session.error());
  lab->session = std::move(*session);
  lab->mutex.session = lab->session.get();
  // The calls the syntax-tree hooks add reach quon.sensor.o3 through the
  // callback's `__self__`, as they do through the sensor's own callback.
  static PyObject* callback = nullptr;
  // One callback serves all labs. A failed import leaves it null, so a later call tries again.
  if (callback == nullptr) {
    auto o3 = import_module("quon.sensor.o3");
    if (!o3) return std::move(o3.error()).restore();
    callback = PyCFunction_New(&own_callback_def, o3->get());
    if (callback == nullptr) return nullptr;
  }
  auto sensor = SessionO3::create(py::PySessionRef(&lab->mutex), callback, LAB_CALLBACK_NAME);
  if (!sensor) return std::move(sensor.error()).restore();
  auto* tp = reinterpret_cast<PyTypeObject*>(*type);
  // The type refuses to be called from Python, so the object is allocated through the type's slot
  // directly.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) return nullptr;
  // The object takes the sensor only once allocation has succeeded. On earlier returns the locals
  // clean up in reverse order, the sensor before the `LabSession` it refers to.
  lab_of(obj)->base.sensor = sensor->release();
  lab_of(obj)->lab = lab.get();
  // Moving the `unique_ptr` leaves the `LabSession` where it is, so the pointer stored in `lab`
  // and the sensor's mutex address stay valid.
  kept_sessions().push_back(std::move(lab));
  return obj;
}

PyObject* active_sensor_is(PyObject*, PyObject* obj) {
  // Compares the exact type, since the cast in `lab_of` is unchecked. Before the first
  // `sensor_session` call there is no such type, so any argument is refused.
  if (lab_type == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(lab_type))
    return arg_error("active_sensor_is", "lab", "SensorLab", obj).restore();
  SessionO3* s = lab_of(obj)->base.sensor;
  // The null test matters after `drop_sensor`: without it, a dropped lab would match when no
  // session is active.
  return PyBool_FromLong(s != nullptr && active_session() == s ? 1 : 0);
}

// Static, as the module's functions keep pointers to these entries. The double cast fits the
// three-argument function to the table's two-argument type; `METH_KEYWORDS` makes Python call it
// with all three.
PyMethodDef lab_functions[] = {
    {"sensor_session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sensor_session)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"active_sensor_is", active_sensor_is, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with a Python exception set, on which the module's init gives up the whole
// module.
int add_sensor_lab(PyObject* module) {
  // Spans of the lab take and give this module's own SpanResult class.
  if (register_span_result(module) < 0) return -1;
  return PyModule_AddFunctions(module, lab_functions);
}

}  // namespace quon::o3::testing
