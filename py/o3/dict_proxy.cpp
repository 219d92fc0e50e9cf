#include "dict_proxy.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include "infra/log.hpp"

namespace quon::o3 {

namespace {

// The methods of every proxy class. `base_cls` and the access functions are
// the class's own globals.
constexpr const char* PROXY_SOURCE = R"(def __getitem__(self, key):
    return _quon_dx_member_get(base_cls, self, key)

def get(self, key, default=None):
    return _quon_dx_member_get_default(base_cls, self, key, default)

def __contains__(self, key):
    return _quon_dx_member_contains(base_cls, self, key)

def items(self):
    _quon_dx_full(self)
    return base_cls.items(self)

def keys(self):
    _quon_dx_full(self)
    return base_cls.keys(self)

def values(self):
    _quon_dx_full(self)
    return base_cls.values(self)

def __iter__(self):
    _quon_dx_full(self)
    return base_cls.__iter__(self)

@property
def __class__(self):
    return base_cls

def __reduce_ex__(self, protocol):
    if base_cls is dict:
        return (dict, (), None, None, iter(self.items()))
    rv = base_cls.__reduce_ex__(self, protocol)
    proxy = type(self)
    if type(rv) is not tuple or not rv:
        return rv
    if rv[0] is proxy:
        return (base_cls,) + rv[1:]
    if len(rv) > 1 and type(rv[1]) is tuple and rv[1] and rv[1][0] is proxy:
        return (rv[0], (base_cls,) + rv[1][1:]) + rv[2:]
    return rv
)";

constexpr const char* PROXY_METHODS[] = {"__getitem__", "get",      "__contains__", "items",
                                         "keys",        "values",   "__iter__",     "__class__",
                                         "__reduce_ex__"};

// ---- The access functions.

// The parent type's own method `name` (an interned name made once).
PyObject* unbound(PyObject* parent, const char* text, PyObject*& name) {
  if (name == nullptr) {
    name = PyUnicode_InternFromString(text);
    if (name == nullptr) return nullptr;
  }
  return PyObject_GetAttr(parent, name);
}

PyObject* getitem_name = nullptr;
PyObject* contains_name = nullptr;
PyObject* get_name = nullptr;

// Whether `parent` reads entries as `dict` does (its lookup, membership and
// `get` are dict's own, as for OrderedDict and defaultdict): then dict's own
// functions serve, without a method lookup and call per read. Remembered per
// type (the proxy classes keep their dict types alive).
bool reads_as_dict(PyObject* parent) {
  static std::unordered_map<PyObject*, bool> known;
  if (auto it = known.find(parent); it != known.end()) return it->second;
  static void* dict_subscript = PyType_GetSlot(&PyDict_Type, Py_mp_subscript);
  static void* dict_contains = PyType_GetSlot(&PyDict_Type, Py_sq_contains);
  auto* type = reinterpret_cast<PyTypeObject*>(parent);
  bool same = PyType_GetSlot(type, Py_mp_subscript) == dict_subscript &&
              PyType_GetSlot(type, Py_sq_contains) == dict_contains;
  if (same) {
    PyRef get = PyRef::steal(PyObject_GetAttrString(parent, "get"));
    PyRef dict_get = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "get"));
    if (!get || !dict_get) PyErr_Clear();
    same = get && get.get() == dict_get.get();
  }
  known.emplace(parent, same);
  return same;
}

// parent.__getitem__(slf, key)
PyObject* parent_getitem(PyObject* parent, PyObject* slf, PyObject* key) {
  if (reads_as_dict(parent)) {
    auto subscript = reinterpret_cast<binaryfunc>(PyType_GetSlot(&PyDict_Type, Py_mp_subscript));
    return subscript(slf, key);
  }
  PyRef getitem = PyRef::steal(unbound(parent, "__getitem__", getitem_name));
  if (!getitem) return nullptr;
  return PyObject_CallFunctionObjArgs(getitem.get(), slf, key, nullptr);
}

PyObject* dx_full(PyObject*, PyObject* registry) {
  if (!PyDict_Check(registry)) return arg_error("_quon_dx_full", "registry", "dict", registry).restore();
  if (RegistryTracker* t = RegistryTracker::active()) t->record_full_access(registry);
  Py_RETURN_NONE;
}

bool check_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t n) {
  if (nargs != n) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fn, n, nargs);
    return false;
  }
  if (!PyType_Check(args[0])) {
    std::move(arg_error(fn, "parent", "type", args[0])).restore();
    return false;
  }
  return true;
}

PyObject* dx_member_get(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_args("_quon_dx_member_get", args, nargs, 3)) return nullptr;
  PyObject* value = parent_getitem(args[0], args[1], args[2]);
  if (value == nullptr) return nullptr;
  if (RegistryTracker* t = RegistryTracker::active()) t->record_element_access(value);
  return value;
}

PyObject* dx_member_contains(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_args("_quon_dx_member_contains", args, nargs, 3)) return nullptr;
  int present;
  if (reads_as_dict(args[0])) {
    present = PyDict_Contains(args[1], args[2]);
  } else {
    PyRef contains = PyRef::steal(unbound(args[0], "__contains__", contains_name));
    if (!contains) return nullptr;
    PyRef found = PyRef::steal(PyObject_CallFunctionObjArgs(contains.get(), args[1], args[2], nullptr));
    if (!found) return nullptr;
    present = PyObject_IsTrue(found.get());
  }
  if (present < 0) return nullptr;
  if (present == 0) Py_RETURN_FALSE;
  RegistryTracker* t = RegistryTracker::active();
  if (t != nullptr && t->tracked_count() != 0) {
    // The stored value, read without running a lookup of the project's own.
    PyObject* value = PyDict_Check(args[1]) ? PyDict_GetItemWithError(args[1], args[2]) : nullptr;
    if (value == nullptr && PyErr_Occurred()) return nullptr;
    if (value != nullptr) t->record_element_access(value);
  }
  Py_RETURN_TRUE;
}

PyObject* dx_member_get_default(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_args("_quon_dx_member_get_default", args, nargs, 4)) return nullptr;
  PyObject* value;
  if (reads_as_dict(args[0])) {
    value = PyDict_GetItemWithError(args[1], args[2]);
    if (value == nullptr && PyErr_Occurred()) return nullptr;
    value = Py_NewRef(value != nullptr ? value : args[3]);
  } else {
    PyRef get = PyRef::steal(unbound(args[0], "get", get_name));
    if (!get) return nullptr;
    value = PyObject_CallFunctionObjArgs(get.get(), args[1], args[2], args[3], nullptr);
    if (value == nullptr) return nullptr;
  }
  if (RegistryTracker* t = RegistryTracker::active()) t->record_element_access(value);
  return value;
}

// METH_FASTCALL functions in a method table.
template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef access_defs[] = {
    {"_quon_dx_member_get", fastcall(dx_member_get), METH_FASTCALL,
     "_quon_dx_member_get(parent, slf, key)\n--\n\n"
     "Single-key member access: call `parent.__getitem__(self, key)`, record the\n"
     "returned value as a registry member access, return value."},
    {"_quon_dx_member_get_default", fastcall(dx_member_get_default), METH_FASTCALL,
     "_quon_dx_member_get_default(parent, slf, key, default)\n--\n\n`dict.get(key, default)` analogue."},
    {"_quon_dx_member_contains", fastcall(dx_member_contains), METH_FASTCALL,
     "_quon_dx_member_contains(parent, slf, key)\n--\n\n"
     "`key in dict` analogue: record membership of the retrieved value when present."},
    {"_quon_dx_full", dx_full, METH_O,
     "_quon_dx_full(registry)\n--\n\n"
     "Full-enumeration access: record the first tracked parent before delegating."},
};

// The compiled method source and the four functions, made once per process.
struct ProxyParts {
  PyRef code;
  PyRef functions[4];
};

PyResult<const ProxyParts*> proxy_parts() {
  static ProxyParts* parts = nullptr;
  if (parts != nullptr) return parts;
  auto p = std::make_unique<ProxyParts>();
  p->code = PyRef::steal(Py_CompileString(PROXY_SOURCE, "<quon-dict-proxy>", Py_file_input));
  if (!p->code) return fetch_err();
  for (size_t i = 0; i < 4; ++i) {
    p->functions[i] = PyRef::steal(PyCFunction_New(&access_defs[i], nullptr));
    if (!p->functions[i]) return fetch_err();
  }
  parts = p.release();
  return parts;
}

// Whether instances can have their class switched: a heap type that is not
// immutable (a class made by Python code).
bool is_mutable_heap_type(PyObject* type) {
  constexpr unsigned long IMMUTABLE_TYPE = 1UL << 8;  // Py_TPFLAGS_IMMUTABLETYPE, 3.10 and later
  const unsigned long flags = PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type));
  return (flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & IMMUTABLE_TYPE) == 0;
}

// Whether a subclass of `type` can be made without running project code: its
// metaclass is `type` and no class of its MRO but `object` defines
// `__init_subclass__`.
PyResult<bool> subclass_is_quiet(PyObject* type) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(type)) != reinterpret_cast<PyObject*>(&PyType_Type)) return false;
  auto mro = get_attr(type, "__mro__");
  if (!mro) return std::unexpected(std::move(mro.error()));
  if (!PyTuple_Check(mro->get())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_Size(mro->get()); ++i) {
    PyObject* cls = PyTuple_GetItem(mro->get(), i);
    if (cls == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    auto dict = get_attr(cls, "__dict__");
    if (!dict) return std::unexpected(std::move(dict.error()));
    PyRef key = PyRef::steal(PyUnicode_FromString("__init_subclass__"));
    if (!key) return fetch_err();
    const int has = PySequence_Contains(dict->get(), key.get());
    if (has != 0) {
      if (has < 0) return fetch_err();
      return false;
    }
  }
  return true;
}

// The dict types whose instances are copied into a proxy (their class cannot
// be switched and their constructors run no project code).
PyResult<bool> is_copyable_type(PyObject* type) {
  if (type == reinterpret_cast<PyObject*>(&PyDict_Type)) return true;
  for (const char* name : {"OrderedDict", "defaultdict"}) {
    auto t = module_attr("collections", name);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->get() == type) return true;
  }
  return false;
}

PyResult<PyRef> make_proxy_class(PyObject* dict_type) {
  auto parts = proxy_parts();
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (is_mutable_heap_type(dict_type)) {
    auto quiet = subclass_is_quiet(dict_type);
    if (!quiet) return std::unexpected(std::move(quiet.error()));
    if (!*quiet) {
      return std::unexpected(PyErr::make(PyExc_TypeError, "its class has a metaclass or __init_subclass__ of its own"));
    }
  }
  auto base = proxy_base_type();
  if (!base) return std::unexpected(std::move(base.error()));
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "base_cls", dict_type) < 0) return fetch_err();
  static const char* const NAMES[] = {"_quon_dx_member_get", "_quon_dx_member_get_default",
                                      "_quon_dx_member_contains", "_quon_dx_full"};
  for (size_t i = 0; i < 4; ++i) {
    if (PyDict_SetItemString(globals.get(), NAMES[i], (*parts)->functions[i].get()) < 0) return fetch_err();
  }
  PyRef ran = PyRef::steal(PyEval_EvalCode((*parts)->code.get(), globals.get(), globals.get()));
  if (!ran) return fetch_err();
  PyRef ns = PyRef::steal(PyDict_New());
  if (!ns) return fetch_err();
  for (const char* method : PROXY_METHODS) {
    PyObject* fn = PyDict_GetItemString(globals.get(), method);
    if (fn == nullptr) {
      auto name = qualname(dict_type);
      return std::unexpected(PyErr::make(
          PyExc_SystemError,
          "DictProxy for `" + name + "`: method `" + method + "` missing — `def " + method + "` did not bind"));
    }
    if (PyDict_SetItemString(ns.get(), method, fn) < 0) return fetch_err();
  }
  PyRef slots = PyRef::steal(PyTuple_New(0));
  if (!slots || PyDict_SetItemString(ns.get(), "__slots__", slots.get()) < 0) return fetch_err();
  for (const char* attr : {"__module__", "__qualname__"}) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(dict_type, attr));
    if (!v) return fetch_err();
    if (PyDict_SetItemString(ns.get(), attr, v.get()) < 0) return fetch_err();
  }
  auto name = get_attr(dict_type, "__name__");
  if (!name) return std::unexpected(std::move(name.error()));
  PyRef bases = PyRef::steal(PyTuple_Pack(2, dict_type, *base));
  if (!bases) return fetch_err();
  PyRef args = PyRef::steal(PyTuple_Pack(3, name->get(), bases.get(), ns.get()));
  if (!args) return fetch_err();
  auto cls = call(reinterpret_cast<PyObject*>(&PyType_Type), args.get());
  if (!cls) return cls;
  if (!PyType_Check(cls->get())) return std::unexpected(PyErr::make(PyExc_TypeError, "type() did not make a class"));
  return cls;
}

// A new proxy holding the registry's entries (and instance attributes).
PyResult<PyRef> copy_into_proxy(PyObject* cls, PyObject* registry) {
  auto defaultdict = module_attr("collections", "defaultdict");
  if (!defaultdict) return std::unexpected(std::move(defaultdict.error()));
  PyRef args;
  if (PyObject_IsInstance(registry, defaultdict->get()) == 1) {
    auto factory = get_attr(registry, "default_factory");
    if (!factory) return std::unexpected(std::move(factory.error()));
    args = PyRef::steal(PyTuple_Pack(2, factory->get(), registry));
  } else {
    args = PyRef::steal(PyTuple_Pack(1, registry));
  }
  if (!args) return fetch_err();
  auto proxy = call(cls, args.get());
  if (!proxy) return proxy;
  if (PyObject_HasAttrString(registry, "__dict__")) {
    PyRef attrs = PyRef::steal(PyObject_GetAttrString(registry, "__dict__"));
    PyRef target = PyRef::steal(PyObject_GetAttrString(proxy->get(), "__dict__"));
    if (!attrs || !target) return fetch_err();
    if (PyDict_Check(attrs.get()) && PyDict_Size(attrs.get()) > 0 && PyDict_Update(target.get(), attrs.get()) < 0) {
      return fetch_err();
    }
  }
  return proxy;
}

// Logs why the registry stays as it is and hands its elements to the live
// session; returns the registry.
PyRef keep_registry(RegistryTracker& tracker, PyObject* registry, const std::string& why) {
  QUON_LOG_DEBUG(REGISTRY_LOG_TARGET, "Registry of type {} not proxied: {}", type_name(registry), why);
  tracker.give_up(registry);
  return PyRef::borrow(registry);
}

std::string error_text(PyErr& err) {
  PyRef value = err.value();
  if (!value) return "(no error text)";
  auto text = str_of(value.get());
  return type_name(value.get()) + ": " + (text ? *text : "?");
}

}  // namespace

PyResult<PyRef> get_dict_proxy(RegistryTracker& tracker, PyObject* dict_type) {
  if (PyObject* cls = tracker.proxy_class(dict_type)) return PyRef::borrow(cls);
  auto cls = make_proxy_class(dict_type);
  if (!cls) return cls;
  tracker.add_proxy_class(dict_type, *cls);
  return cls;
}

PyResult<PyRef> r_dict(RegistryTracker& tracker, PyObject* registry) {
  if (!PyDict_Check(registry)) return PyRef::borrow(registry);
  auto base = proxy_base_type();
  if (!base) return std::unexpected(std::move(base.error()));
  const int proxied = PyObject_IsInstance(registry, *base);
  if (proxied < 0) return fetch_err();
  if (proxied == 1 || !tracker.should_proxy_dict(registry)) return PyRef::borrow(registry);

  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(registry));
  const bool in_place = is_mutable_heap_type(type);
  if (!in_place) {
    auto copyable = is_copyable_type(type);
    if (!copyable) return std::unexpected(std::move(copyable.error()));
    if (!*copyable) return keep_registry(tracker, registry, "a dict type whose class cannot be switched");
    // The caller's own reference is the only one: nobody can tell the copy
    // from the registry.
    if (Py_REFCNT(registry) > 1) return keep_registry(tracker, registry, "the registry is shared");
  }
  auto cls = get_dict_proxy(tracker, type);
  if (!cls) {
    QUON_LOG_WARN(REGISTRY_LOG_TARGET, "Cannot make a proxy class for registry type {}: {}", qualname(type),
                  error_text(cls.error()));
    return keep_registry(tracker, registry, "no proxy class");
  }
  if (in_place) {
    if (PyObject_SetAttrString(registry, "__class__", cls->get()) < 0) {
      PyErr err = PyErr::fetch();
      QUON_LOG_WARN(REGISTRY_LOG_TARGET, "Cannot proxy registry of type {}: {}", qualname(type), error_text(err));
      return keep_registry(tracker, registry, "class switch refused");
    }
    return PyRef::borrow(registry);
  }
  auto proxy = copy_into_proxy(cls->get(), registry);
  if (!proxy) {
    QUON_LOG_WARN(REGISTRY_LOG_TARGET, "Cannot proxy registry of type {}: {}", qualname(type),
                  error_text(proxy.error()));
    return keep_registry(tracker, registry, "copy failed");
  }
  return proxy;
}

}  // namespace quon::o3
