/*
 * Implements a Python type that forwards attribute access to a wrapped module and records the
 * reads as dependencies. `wrap_dynamic_import` finds the session's record of the module and passes
 * source modules to `make_object_proxy`, which maps each name to the symbol a read should record.
 * After that, reads consult the two maps, while assignments and deletions change the module and
 * then the maps. Each proxy owns its C++ state through a raw pointer that `proxy_dealloc` frees.
 * The session lock guards the maps; attribute reads and writes on the module happen outside it.
 */
#include "object_proxy.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/module.hpp"
#include "infra/log.hpp"
#include "live/scope.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

// The keys of `by_key` are bare addresses. The `PyRef` stored beside each symbol keeps the name
// object alive, since a freed address could be reused by another string and match the wrong
// symbol.
struct ProxyState {
  ProxyState(ProbeState& p, py::PySessionRef s, PyRef t) : probes(&p), session(s), target(std::move(t)) {}

  ProbeState* probes;
  py::PySessionRef session;
  PyRef target;
  // Interned name objects and their texts, each with the symbol a read
  // records (null: none).
  std::unordered_map<PyObject*, std::pair<PyRef, live::Symbol*>> by_key;
  // Serves name objects that are equal to a key of `by_key` but not identical, such as one built
  // at run time. Both maps must be changed together.
  std::unordered_map<std::string, live::Symbol*> by_name;
  std::string module_name;
  live::FileModule* module = nullptr;  // the session's record of the module
};

// Python allocates this memory and no C++ constructor runs, so it holds a plain pointer. The
// memory comes zeroed and `state` stays null until `make_object_proxy` sets it, which is why the
// collector's functions test it.
struct ProxyObject {
  PyObject_HEAD
  ProxyState* state;
};

// Does no null check: it is for slots that run on a finished proxy, whose `state` is set.
ProxyState& state_of(PyObject* self) { return *reinterpret_cast<ProxyObject*>(self)->state; }

// Null until `object_proxy_type` first succeeds; the reference is then kept for the rest of the
// process.
PyObject* proxy_type = nullptr;

// The entry for a name: by identity, else by text. Null when unknown.
live::Symbol** find_entry(ProxyState& s, PyObject* name, bool* found) {
  *found = false;
  // The map's keys are interned, as are the names in compiled code, so an ordinary `module.name`
  // read ends here without decoding text. The result points at the map's slot, which keeps a known
  // name with a null symbol apart from an unknown name.
  if (auto it = s.by_key.find(name); it != s.by_key.end()) {
    *found = true;
    return &it->second.second;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  // A name with lone surrogates has no UTF-8 form. It counts as unknown and the error is cleared,
  // since the module still has to answer the read.
  if (text == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (auto it = s.by_name.find(std::string(text, static_cast<size_t>(size))); it != s.by_name.end()) {
    *found = true;
    return &it->second;
  }
  return nullptr;
}

void handle_read_access(ProxyState& s, live::Symbol* symbol) {
  // A null symbol marks a known name that records nothing, such as a dunder, so it must not reach
  // the warning below.
  if (symbol == nullptr) return;
  if (core::DepsCollector* c = s.probes->active_collector) {
    c->add_symbol_read(symbol->core);
    return;
  }
  QUON_LOG_WARN(OBJECT_PROXY_LOG_TARGET, "Cannot record access to symbol, no active collector: {}",
                symbol->full_name());
}

// A read of the module's whole namespace (`module.__dict__`, `vars(module)`,
// `dir(module)`): whoever holds it may read any of its names, so every
// top-level symbol the analysis knows is read, the one standing for the
// names bound under computed names too.
void handle_namespace_read(ProxyState& s) {
  core::DepsCollector* c = s.probes->active_collector;
  if (c == nullptr) {
    QUON_LOG_WARN(OBJECT_PROXY_LOG_TARGET, "Cannot record access to entire object, no active collector: {}",
                  s.module_name);
    return;
  }
  for (live::Symbol* symbol : s.module->scope.defs.values()) c->add_symbol_read(symbol->core);
}

bool is_namespace_name(PyObject* name) { return PyUnicode_CompareWithASCIIString(name, "__dict__") == 0; }

// False with ReferenceError once the collector cleared the proxy.
bool has_target(ProxyState& s) {
  if (s.target) return true;
  PyErr_SetString(PyExc_ReferenceError, "the proxied object is gone");
  return false;
}

// Both attribute slots call this first, because the lookup and the interning after it need a real
// str.
bool check_name(PyObject* name) {
  if (PyUnicode_Check(name)) return true;
  PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", type_name(name).c_str());
  return false;
}

// Records first and reads afterwards, so the dependency is noted even when the read then raises
// AttributeError.
PyObject* proxy_getattro(PyObject* self, PyObject* name) {
  if (!check_name(name)) return nullptr;
  ProxyState& s = state_of(self);
  if (!has_target(s)) return nullptr;
  {
    // The lock ends with this block, before the module is asked, because a module-level
    // `__getattr__` can run arbitrary Python code, reads through other proxies included.
    auto guard = lock_session(s.session);
    bool found = false;
    if (live::Symbol** symbol = find_entry(s, name, &found)) {
      handle_read_access(s, *symbol);
    } else if (is_namespace_name(name)) {
      handle_namespace_read(s);
    }
  }
  // Always the module's current value: the maps only say what to record.
  return PyObject_GetAttr(s.target.get(), name);
}

// A null `value` is how Python asks this slot for a deletion. If the module refuses the change,
// the maps stay as they were.
int proxy_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!check_name(name)) return -1;
  ProxyState& s = state_of(self);
  if (!has_target(s)) return -1;
  if ((value != nullptr ? PyObject_SetAttr(s.target.get(), name, value) : PyObject_DelAttr(s.target.get(), name)) < 0) {
    return -1;
  }
  // PyUnicode_InternInPlace may swap `key` for the canonical object and drop the reference it was
  // given, so it gets one of its own; `key_ref` then owns whichever object came out.
  PyObject* key = Py_NewRef(name);
  PyUnicode_InternInPlace(&key);
  PyRef key_ref = PyRef::steal(key);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) return -1;
  std::string name_text(text, static_cast<size_t>(size));
  auto guard = lock_session(s.session);
  if (value == nullptr) {
    s.by_key.erase(key);
    s.by_name.erase(name_text);
    return 0;
  }
  bool found = false;
  // An existing entry keeps its symbol: after `f` is replaced by a mock, reads of `f` still record
  // it. A new name goes in with a null symbol, so `dir()` lists it but reading it records nothing.
  find_entry(s, key, &found);
  if (!found) {
    s.by_key.insert_or_assign(key, std::pair{key_ref, nullptr});
    s.by_name.insert_or_assign(std::move(name_text), nullptr);
  }
  return 0;
}

// Takes the names from the maps and needs no target, so it also answers on a cleared proxy. They
// come in hash order; the built-in `dir()` sorts them.
PyObject* proxy_dir(PyObject* self, PyObject*) {
  ProxyState& s = state_of(self);
  auto guard = lock_session(s.session);
  handle_namespace_read(s);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [text, symbol] : s.by_name) {
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) return nullptr;
    PyUnicode_InternInPlace(&str);
    // PyList_Append takes a reference of its own, so this one must still be dropped on each turn.
    PyRef item = PyRef::steal(str);
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* proxy_repr(PyObject* self) {
  ProxyState& s = state_of(self);
  return has_target(s) ? PyObject_Repr(s.target.get()) : nullptr;
}

// An instance of a heap type holds a reference to that type, so the type is visited along with the
// module.
int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
  ProxyState* s = reinterpret_cast<ProxyObject*>(self)->state;
  if (s != nullptr) Py_VISIT(s->target.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// Breaks cycles by dropping the module alone. The state and its maps stay until `proxy_dealloc`,
// so a slot called in between still finds valid memory.
int proxy_clear(PyObject* self) {
  ProxyState* s = reinterpret_cast<ProxyObject*>(self)->state;
  if (s != nullptr) {
    PyRef target = std::move(s->target);  // released after the field is empty
  }
  return 0;
}

// Untracking comes first so that the collector cannot visit the object while its state goes away.
// The type is read before the memory is freed and released last, as the instance held a reference
// to it.
void proxy_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ProxyObject*>(self)->state;
  reinterpret_cast<ProxyObject*>(self)->state = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// `dir()` looks `__dir__` up on the type and lands here, while reading `proxy.__dir__` as an
// attribute goes through `proxy_getattro` to the module.
PyMethodDef proxy_methods[] = {
    {"__dir__", proxy_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot proxy_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(proxy_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(proxy_setattro)},
    {Py_tp_methods, proxy_methods},
    {Py_tp_repr, reinterpret_cast<void*>(proxy_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(proxy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(proxy_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(proxy_dealloc)},
    {0, nullptr},
};
// The type takes part in garbage collection because a module can refer back to its own proxy.
// Without the BASETYPE flag it cannot be subclassed, so `object_proxy_target` may compare exact
// types.
PyType_Spec proxy_spec = {"quon.sensor.o3.PyObjectProxy", sizeof(ProxyObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, proxy_slots};

// `__name__` passes and `__x` does not; the bare `__` passes too, its two characters serving as
// both start and end.
bool is_dunder(std::string_view name) { return name.size() >= 2 && name.starts_with("__") && name.ends_with("__"); }

}  // namespace

PyResult<PyObject*> object_proxy_type() {
  if (proxy_type == nullptr) {
    auto t = QUON_TRY(make_type(proxy_spec));
    proxy_type = t.release();
  }
  return proxy_type;
}

PyObject* object_proxy_target(PyObject* obj) {
  if (proxy_type == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(proxy_type)) return nullptr;
  const ProxyState* s = reinterpret_cast<ProxyObject*>(obj)->state;
  return s != nullptr ? s->target.get() : nullptr;
}

PyResult<PyRef> make_object_proxy(ProbeState& probes, py::PySessionRef session, PyObject* obj,
                                  py::PySourceModule& module) {
  auto type = QUON_TRY(object_proxy_type());
  auto dict = QUON_TRY(get_attr(obj, "__dict__"));
  if (!PyDict_Check(dict.get())) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "__dict__ of a dynamically imported object is not a dict"));
  }
  // Held by a unique_ptr while the maps are filled, so the early returns below free it together
  // with its references.
  auto state = std::make_unique<ProxyState>(probes, session, PyRef::borrow(obj));
  // The record must already have its `file_module`. The proxy keeps a bare pointer to it, so it
  // has to outlive the proxy.
  live::FileModule& fm = *module.file_module;
  state->module_name = std::string(module.name());
  state->module = &fm;
  {
    auto guard = lock_session(session);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        auto r = PyRef::steal(PyObject_Repr(key));
        auto text = r ? str_of(r.get()) : PyResult<std::string>(std::string("?"));
        if (!r) PyErr_Clear();
        QUON_LOG_WARN(OBJECT_PROXY_LOG_TARGET, "non-string attribute name found in object __dict__: {}",
                      text ? *text : "?");
        continue;
      }
      auto text = QUON_TRY(to_text(key));
      // Module machinery (dunder names) and the sensor's own names record
      // nothing; every other known symbol does, an immutable one too: its
      // value can change with the source.
      live::Symbol* symbol = nullptr;
      // Names such as `__name__` or `_quon_x` still get map entries, with a null symbol: `dir()`
      // lists them and reading them stays silent.
      const bool machinery = is_dunder(text) || text.starts_with("_quon_");
      // The debug message needs the name to be missing from both tables. One that only `symtable`
      // knows is not reported, but its symbol stays null as well.
      if (live::Symbol* const* found = fm.scope.defs.get(std::string_view(text))) {
        if (!machinery) symbol = *found;
      } else if (!machinery && module.core()->symtable.find(text) == nullptr) {
        QUON_LOG_DEBUG(OBJECT_PROXY_LOG_TARGET, "Live module member not detected statically: {}.{}", state->module_name,
                       text);
      }
      PyObject* interned = Py_NewRef(key);
      PyUnicode_InternInPlace(&interned);
      PyRef key_ref = PyRef::steal(interned);
      state->by_key.insert_or_assign(interned, std::pair{key_ref, symbol});
      state->by_name.insert_or_assign(std::move(text), symbol);
    }
  }
  // If the allocation fails, the unique_ptr still owns the maps and frees them; ownership moves to
  // the Python object only once that exists.
  auto* self = reinterpret_cast<ProxyObject*>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (self == nullptr) return fetch_err();
  self->state = state.release();
  return PyRef::steal(reinterpret_cast<PyObject*>(self));
}

PyResult<PyRef> wrap_dynamic_import(ProbeState& probes, py::PySessionRef session, bool collect, PyObject* module) {
  if (!collect) return PyRef::borrow(module);
  auto name_obj = QUON_TRY(get_attr(module, "__name__"));
  auto name = QUON_TRY(str_of(name_obj.get()));
  // `origin` drives the lookup below; `origin_text` serves the trace message alone.
  std::optional<std::string> origin;
  std::string origin_text;
  {
    PyRef spec = PyRef::steal(PyObject_GetAttrString(module, "__spec__"));
    PyRef o = spec ? PyRef::steal(PyObject_GetAttrString(spec.get(), "origin")) : PyRef();
    auto text = o ? to_text(o.get()) : fetch_err();
    if (text) {
      origin = *text;
      origin_text = "Ok(" + *text + ")";
    } else {
      PyRef v = text.error().value();
      auto e = v ? str_of(v.get()) : PyResult<std::string>(std::string("?"));
      origin_text = "Err(" + (e ? *e : std::string("?")) + ")";
    }
  }
  QUON_LOG_TRACE(OBJECT_PROXY_LOG_TARGET, "Wrapping dynamically imported module: {} from {}", name, origin_text);
  py::PySourceModule* source = nullptr;
  {
    // The lock covers the lookup and the flag, and ends before `make_object_proxy` is called, as
    // that function takes it itself.
    auto guard = lock_session(session);
    py::PySession& s = *guard;
    std::optional<py::PyModuleRef> found;
    std::string error;
    if (origin) {
      // A path the session cannot match is no error here: `found` stays empty and the lookup by
      // name decides. A missing or unreadable origin takes the same way.
      auto r = s.get_module_by_path(s.workspace().resolve_path(std::string_view(*origin)), nullptr);
      if (r) found = *r;
    }
    if (!found) {
      auto init = core::ModuleInit::create(name, s.inner().root_env);
      if (!init) return std::unexpected(PyErr::make(PyExc_ImportError, init.error().to_string()));
      auto r = s.get_module_by_name(*init);
      if (!r) return std::unexpected(PyErr::make(PyExc_ImportError, r.error().to_string()));
      found = *r;
    }
    source = found->as_source();
    // Without a source record there are no top-level symbols for a read to record, so a proxy
    // would add nothing.
    if (source == nullptr) return PyRef::borrow(module);
    source->core()->flags |= 1;
  }
  return make_object_proxy(probes, session, module, *source);
}

}  // namespace quon::o3
