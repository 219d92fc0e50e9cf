#include "class_hook.hpp"

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "infra/log.hpp"
#include "registered.hpp"

namespace quon::o3 {

namespace {

ClassHooks* active_hooks = nullptr;

// The templates' sources. `simple_new` refuses arguments the way
// `object.__new__` does for a class without an `__init__` of its own. The
// class it is added to inherits `object.__new__`, but a class deriving from
// it may put another class's `__new__` next in line (a mixin before `int`,
// a metaclass mixin before `type`): that one gets the arguments.
constexpr const char* SIMPLE_NEW =
    "class _Wrapper:\n"
    "    def __new__(cls, *args, **kwargs):\n"
    "        new = super().__new__\n"
    "        if new is not object.__new__:\n"
    "            return new(cls, *args, **kwargs)\n"
    "        if (args or kwargs) and cls.__init__ is object.__init__:\n"
    "            raise TypeError(f\"{cls.__name__}() takes no arguments\")\n"
    "        return new(cls)\n";
constexpr const char* COMPLEX_NEW =
    "class _Wrapper:\n    def __new__(cls, *args, **kwargs):\n        return super().__new__(cls, *args, **kwargs)\n";
constexpr const char* OBJECT_INIT = "class _Wrapper:\n    def __init__(self, *args, **kwargs):\n        pass\n";
constexpr const char* GENERIC_INIT =
    "class _Wrapper:\n    def __init__(self, *args, **kwargs):\n        return super().__init__(*args, **kwargs)\n";

PyResult<PyRef> compile_template(PyObject* globals, const char* source, const char* method) {
  PyRef code = PyRef::steal(Py_CompileString(source, "<quon-ctor-template>", Py_file_input));
  if (!code) return fetch_err();
  PyRef locals = PyRef::steal(PyDict_New());
  if (!locals) return fetch_err();
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals, locals.get()));
  if (!ran) return fetch_err();
  PyObject* wrapper = PyDict_GetItemString(locals.get(), "_Wrapper");
  if (wrapper == nullptr) return std::unexpected(PyErr::make(PyExc_RuntimeError, "template missing class _Wrapper"));
  auto fn = QUON_TRY(get_attr(wrapper, method));
  // `__new__` is a staticmethod in the class dict; the attribute is the function.
  return get_attr(fn.get(), "__code__");
}

PyResult<void> check_class_freevar(PyObject* code, const char* name) {
  auto freevars = QUON_TRY(get_attr(code, "co_freevars"));
  PyObject* fv = freevars.get();
  if (!PyTuple_Check(fv) || PyTuple_Size(fv) != 1 ||
      PyUnicode_CompareWithASCIIString(PyTuple_GetItem(fv, 0), "__class__") != 0) {
    return std::unexpected(
        PyErr::make(PyExc_RuntimeError, std::string(name) + " template must have __class__ freevar"));
  }
  return {};
}

// The object's `__code__`: none without one, an error when it is not code.
PyResult<PyRef> code_of(PyObject* obj, PyObject* code_type) {
  if (!PyObject_HasAttrString(obj, "__code__")) return PyRef();
  auto code = QUON_TRY(get_attr(obj, "__code__"));
  if (PyObject_IsInstance(code.get(), code_type) != 1) {
    return std::unexpected(PyErr::make(PyExc_TypeError, "__code__ is not a code object"));
  }
  return code;
}

bool has_instrumented_marker(PyObject* code, PyObject* marker) {
  PyRef consts = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_Check(consts.get())) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PyTuple_Size(consts.get());
  if (n == 0) return false;
  PyObject* last = PyTuple_GetItem(consts.get(), n - 1);
  return last == marker || (PyUnicode_Check(last) && PyUnicode_CompareWithASCIIString(last, INSTRUMENTED_MARKER) == 0);
}

// `mapping.get(key)`, with None counting as absent (null).
PyRef dict_get(PyObject* mapping, const char* key) {
  PyRef v = PyRef::steal(PyMapping_GetItemString(mapping, key));
  if (!v) PyErr_Clear();
  if (v.get() == Py_None) return PyRef();
  return v;
}

// The part of the path after its last "/" without its trailing ".", "p" and "y".
std::string mod_basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  while (!base.empty() && (base.back() == '.' || base.back() == 'p' || base.back() == 'y')) base.pop_back();
  return base;
}

bool is_test_module(std::string_view path) {
  const std::string base = mod_basename(path);
  return base.size() >= 5 && (base.starts_with("test_") || base.ends_with("_test"));
}

PyResult<bool> truth(PyObject* obj) {
  const int t = PyObject_IsTrue(obj);
  if (t < 0) return fetch_err();
  return t == 1;
}

// getattr(obj, name, None): none when the attribute is missing.
PyResult<PyRef> attr_or_none(PyObject* obj, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
  PyErr_Clear();
  return PyRef();
}

// getattr(obj, "__isabstractmethod__", False), as a truth.
PyResult<bool> marked_abstract(PyObject* obj) {
  auto mark = QUON_TRY(attr_or_none(obj, "__isabstractmethod__"));
  return mark ? truth(mark.get()) : PyResult<bool>(false);
}

// `inspect.isabstract(cls)`, step by step (CPython 3.10-3.13), without
// importing inspect, and with it ast, dis and tokenize, into the program.
PyResult<bool> is_abstract_class(PyObject* cls, PyObject* abc_meta) {
  if (!PyType_Check(cls)) return false;
  if ((PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) & Py_TPFLAGS_IS_ABSTRACT) != 0) return true;
  const int abc = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(cls)), abc_meta);
  if (abc < 0) return fetch_err();
  if (abc == 0) return false;
  // ABCMeta.__new__ has finished: the flag told.
  if (auto done = QUON_TRY(attr_or_none(cls, "__abstractmethods__")); done) return false;
  // Still inside ABCMeta.__new__ (an __init_subclass__): its own abstract
  // methods, then those its bases name.
  auto own = QUON_TRY(get_attr(cls, "__dict__"));
  PyRef values = PyRef::steal(PyMapping_Values(own.get()));
  if (!values) return fetch_err();
  for (Py_ssize_t i = 0, n = PyList_Size(values.get()); i < n; ++i) {
    if (QUON_TRY(marked_abstract(PyList_GetItem(values.get(), i)))) return true;
  }
  auto bases = QUON_TRY(get_attr(cls, "__bases__"));
  PyRef base_iter = PyRef::steal(PyObject_GetIter(bases.get()));
  if (!base_iter) return fetch_err();
  while (PyRef base = PyRef::steal(PyIter_Next(base_iter.get()))) {
    auto names = QUON_TRY(attr_or_none(base.get(), "__abstractmethods__"));
    if (!names) continue;
    PyRef name_iter = PyRef::steal(PyObject_GetIter(names.get()));
    if (!name_iter) return fetch_err();
    while (PyRef name = PyRef::steal(PyIter_Next(name_iter.get()))) {
      PyRef value = PyRef::steal(PyObject_GetAttr(cls, name.get()));
      if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
        PyErr_Clear();
        continue;  // getattr(cls, name, None) is not abstract
      }
      if (QUON_TRY(marked_abstract(value.get()))) return true;
    }
    if (PyErr_Occurred()) return fetch_err();
  }
  if (PyErr_Occurred()) return fetch_err();
  return false;
}

// `module.name` when the program has imported `module` (and it got as far
// as defining `name`), kept in `cache` once found; none before that. A
// class derives from a class of a module only once that module made it, so
// asking before the program imports the module costs it no import.
PyResult<PyObject*> once_imported(PyRef& cache, const char* module, const char* name) {
  if (cache) return cache.get();
  PyObject* modules = PyImport_GetModuleDict();           // borrowed
  PyObject* mod = PyDict_GetItemString(modules, module);  // borrowed
  if (mod == nullptr) return nullptr;
  auto v = QUON_TRY(attr_or_none(mod, name));
  if (!v) return nullptr;
  cache = std::move(v);
  return cache.get();
}

// Class construction observed through the type's init slot. A class that
// needs a constructor made for it keeps its namespace, its signature and its
// constructors as the program wrote them: the hook replaces only the slot
// that `type.__call__` calls after `__new__`, fires the constructor probes of
// the class and of every hooked class it derives from, and goes on as the
// slot it replaced. Slot assignments of the program (`cls.__init__ = f`)
// recompute the slot and drop the hook; classes made later recompute theirs
// from their bases' namespaces and so never inherit it.
struct InitHook {
  initproc* slot = nullptr;     // the class's init slot
  initproc init = nullptr;      // the slot as it was
  PyObject* probe = nullptr;    // the class's own probe function (owned), or none
  std::vector<PyObject*> fire;  // the probes of the class and its hooked bases (owned)
};

// Keyed by class (a reference of its own), never freed: a hooked class may
// outlive the session, and its slot keeps calling `hooked_init`.
std::unordered_map<PyObject*, InitHook>& init_hooks() {
  static auto* hooks = new std::unordered_map<PyObject*, InitHook>();
  return *hooks;
}

// Where the type object keeps `tp_base` and `tp_init` (`tp_alloc` and
// `tp_new` follow it), in words: the layout of CPython 3.10 to 3.12 on 64-bit
// machines. Each use first checks the words against the slots the
// interpreter reports.
constexpr size_t TP_BASE_WORD = 32;
constexpr size_t TP_INIT_WORD = 37;
static_assert(sizeof(void*) == 8 && sizeof(Py_ssize_t) == 8 && sizeof(unsigned long) == 8);

initproc object_init_slot() { return reinterpret_cast<initproc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_init)); }

// The init slot of a class made by a class statement, or null where the
// type's layout is not the one above.
initproc* init_slot_of(PyObject* cls) {
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  if ((PyType_GetFlags(tp) & Py_TPFLAGS_HEAPTYPE) == 0) return nullptr;
  auto** words = reinterpret_cast<void**>(cls);
  if (words[TP_BASE_WORD] != PyType_GetSlot(tp, Py_tp_base) || words[TP_INIT_WORD] != PyType_GetSlot(tp, Py_tp_init) ||
      words[TP_INIT_WORD + 1] != PyType_GetSlot(tp, Py_tp_alloc) ||
      words[TP_INIT_WORD + 2] != PyType_GetSlot(tp, Py_tp_new)) {
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<initproc*>(&words[TP_INIT_WORD]);
}

// The hook of the object's class, or of the first hooked class of its MRO
// (a class made by C code copies its base's slot).
const InitHook* hook_of(PyObject* type) {
  auto& hooks = init_hooks();
  if (auto it = hooks.find(type); it != hooks.end()) return &it->second;
  PyRef mro = PyRef::steal(PyObject_GetAttrString(type, "__mro__"));
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); ++i) {
    if (auto it = hooks.find(PyTuple_GetItem(mro.get(), i)); it != hooks.end()) return &it->second;
  }
  return nullptr;
}

int hooked_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  const InitHook* hook = hook_of(type);
  if (hook == nullptr) {
    PyErr_SetString(PyExc_SystemError, "constructor hook of an unknown class");
    return -1;
  }
  for (PyObject* probe : hook->fire) {
    PyObject* r = PyObject_CallFunctionObjArgs(probe, self, nullptr);
    if (r == nullptr) return -1;
    Py_DECREF(r);
  }
  if (hook->init != object_init_slot()) return hook->init(self, args, kwds);
  // `object.__init__` in the slot: `object.__new__` left the refusal of
  // arguments to it, since the slot is no longer `object.__init__`.
  const bool excess =
      (args != nullptr && PyTuple_Size(args) > 0) || (kwds != nullptr && PyDict_Check(kwds) && PyDict_Size(kwds) > 0);
  if (excess && PyType_GetSlot(Py_TYPE(self), Py_tp_new) == PyType_GetSlot(&PyBaseObject_Type, Py_tp_new)) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    if (!name) return -1;
    PyErr_Format(PyExc_TypeError, "%.200U() takes no arguments", name.get());
    return -1;
  }
  return 0;
}

// Installs the init hook on `cls` with its own probe function (or none).
// False when the class's layout is not the known one.
PyResult<bool> install_init_hook(PyObject* cls, PyObject* probe) {
  initproc* slot = init_slot_of(cls);
  if (slot == nullptr) return false;
  auto& hooks = init_hooks();
  if (auto it = hooks.find(cls); it != hooks.end() && *slot == hooked_init) return true;
  InitHook hook;
  hook.slot = slot;
  hook.init = *slot;
  hook.probe = probe;
  Py_XINCREF(probe);
  if (probe != nullptr) {
    Py_INCREF(probe);
    hook.fire.push_back(probe);
  }
  auto mro = QUON_TRY(get_attr(cls, "__mro__"));
  if (PyTuple_Check(mro.get())) {
    for (Py_ssize_t i = 1; i < PyTuple_Size(mro.get()); ++i) {
      auto it = hooks.find(PyTuple_GetItem(mro.get(), i));
      if (it == hooks.end() || it->second.probe == nullptr) continue;
      Py_INCREF(it->second.probe);
      hook.fire.push_back(it->second.probe);
    }
  }
  if (hook.fire.empty()) return true;
  if (!hooks.contains(cls)) Py_INCREF(cls);
  hooks.insert_or_assign(cls, std::move(hook));
  *slot = hooked_init;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls));
  return true;
}

// A class with a constructor of its own, or one left alone, whose bases
// include a hooked class: making one fires their probes, as it does for a
// class that inherits their constructor.
PyResult<void> hook_for_bases(PyObject* cls) {
  if (!PyType_Check(cls) || init_hooks().empty()) return {};
  QUON_TRY(install_init_hook(cls, nullptr));
  return {};
}

}  // namespace

void rearm_class_hooks() {
  for (auto& [cls, hook] : init_hooks()) {
    if (*hook.slot == hooked_init) continue;
    // The program set or deleted `__init__` on the class or a base (a
    // patch that a test undid): the slot was made again from the namespaces.
    hook.init = *hook.slot;
    *hook.slot = hooked_init;
  }
}

PyResult<CtorTemplates> CtorTemplates::create() {
  CtorTemplates t;
  auto builtins = QUON_TRY(import_module("builtins"));
  t.globals = PyRef::steal(PyDict_New());
  if (!t.globals || PyDict_SetItemString(t.globals.get(), "__builtins__", builtins.get()) < 0) return fetch_err();
  struct Template {
    PyRef* field;
    const char* source;
    const char* method;
    const char* name;
  };
  const Template templates[] = {
      {&t.simple_new, SIMPLE_NEW, "__new__", "simple_new"},
      {&t.complex_new, COMPLEX_NEW, "__new__", "complex_new"},
      {&t.object_init, OBJECT_INIT, "__init__", nullptr},
      {&t.generic_init, GENERIC_INIT, "__init__", "generic_init"},
  };
  for (const Template& tpl : templates) {
    auto code = QUON_TRY(compile_template(t.globals.get(), tpl.source, tpl.method));
    if (tpl.name != nullptr) {
      QUON_TRY(check_class_freevar(code.get(), tpl.name));
    }
    *tpl.field = std::move(code);
  }
  struct Lookup {
    PyRef* field;
    const char* module;
    const char* name;
  };
  // unittest's TestCase and enum's EnumMeta are looked up once the program
  // has imported their modules (`once_imported`).
  const Lookup lookups[] = {
      {&t.function_type, "types", "FunctionType"},
      {&t.cell_type, "types", "CellType"},
      {&t.abc_meta, "abc", "ABCMeta"},
  };
  for (const Lookup& l : lookups) {
    auto v = QUON_TRY(module_attr(l.module, l.name));
    *l.field = std::move(v);
  }
  PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
  PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  for (auto [field, owner, name] :
       {std::tuple{&t.type_setattr, type, "__setattr__"}, std::tuple{&t.object_new, object, "__new__"},
        std::tuple{&t.object_init_fn, object, "__init__"}}) {
    auto v = QUON_TRY(get_attr(owner, name));
    *field = std::move(v);
  }
  auto marker = QUON_TRY(make_str(INSTRUMENTED_MARKER));
  t.marker = std::move(marker);
  auto hexversion = QUON_TRY(module_attr("sys", "hexversion"));
  const long version = PyLong_AsLong(hexversion.get());
  if (version == -1 && PyErr_Occurred()) return fetch_err();
  t.init_slots = version < 0x030D0000;
  return t;
}

ClassHooks::ClassHooks(CtorTemplates templates, CtorInstrumentor instrument)
    : t_(std::move(templates)), instrument_(std::move(instrument)) {
  active_hooks = this;
}

ClassHooks::~ClassHooks() {
  if (active_hooks == this) active_hooks = nullptr;
}

ClassHooks* ClassHooks::active() { return active_hooks; }

PyRef ClassHooks::hook(PyObject* cls, PyObject* mod_path, uint32_t lineno, bool templates) {
  if (auto r = try_hook(cls, mod_path, lineno, templates); !r) {
    PyRef value = r.error().value();
    auto text = value ? str_of(value.get()) : PyResult<std::string>(std::string("?"));
    auto path = to_text(mod_path);
    PyRef name = PyRef::steal(PyObject_GetAttrString(cls, "__name__"));
    auto name_text = name ? str_of(name.get()) : PyResult<std::string>(std::string("?"));
    if (!name) PyErr_Clear();
    QUON_LOG_WARN(CLASS_HOOK_LOG_TARGET, "Cannot hook class {}:{}: {}: {}", path ? *path : "?",
                  name_text ? *name_text : "?", value ? type_name(value.get()) : "?", text ? *text : "?");
    if (PyErr_Occurred()) PyErr_Clear();
  }
  return PyRef::borrow(cls);
}

PyResult<void> ClassHooks::try_hook(PyObject* cls, PyObject* mod_path_obj, uint32_t lineno, bool templates) {
  auto mod_path = QUON_TRY(to_text(mod_path_obj));
  // 1. unittest test cases; 2. abstract classes.
  if (!PyType_Check(cls)) return {};  // not a class: nothing to hook
  if (PyObject* test_case = QUON_TRY(once_imported(t_.test_case, "unittest.case", "TestCase"))) {
    const int is_test_case = PyObject_IsSubclass(cls, test_case);
    if (is_test_case < 0) return fetch_err();
    if (is_test_case == 1) return templates ? hook_for_bases(cls) : PyResult<void>{};
  }
  const bool is_abstract = QUON_TRY(is_abstract_class(cls, t_.abc_meta.get()));
  auto name_obj = QUON_TRY(get_attr(cls, "__name__"));
  auto name = QUON_TRY(to_text(name_obj.get()));
  // Left alone: only what its hooked bases need.
  auto keep = [&]() -> PyResult<void> { return templates ? hook_for_bases(cls) : PyResult<void>{}; };
  if (is_abstract) {
    QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "Skipping abstract class instrumentation: {}:{}", mod_path, name);
    return keep();
  }
  // 3.-6. test classes, compiled classes.
  if (name.size() >= 4 && name.starts_with("Test") && is_test_module(mod_path)) return keep();
  if (PyObject_HasAttrString(cls, "__pyx_vtable__") || (name.size() >= 4 && name.ends_with("Test"))) return keep();
  if (PyObject_HasAttrString(cls, "setup_method") || PyObject_HasAttrString(cls, "setup_class")) return keep();
  // Enum classes (any metaclass derived from the enum one) keep their own
  // member construction.
  if (PyObject* enum_meta = QUON_TRY(once_imported(t_.enum_meta, "enum", "EnumMeta"))) {
    const int is_enum = PyObject_IsInstance(cls, enum_meta);
    if (is_enum < 0) return fetch_err();
    if (is_enum == 1) return {};
  }

  // 7. the class's dict and module.
  auto cls_dict = QUON_TRY(get_attr(cls, "__dict__"));
  PyRef module = PyRef::steal(PyObject_GetAttrString(cls, "__module__"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
    PyErr_Clear();
  }
  auto code_type = QUON_TRY(module_attr("types", "CodeType"));

  // Whether `fn`'s code belongs to this class alone.
  auto is_unique_code = [&](PyObject* fn, PyObject* code) -> PyResult<bool> {
    PyRef fn_module = PyRef::steal(PyObject_GetAttrString(fn, "__module__"));
    if (!fn_module) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
      PyErr_Clear();
      return false;
    }
    if (!module) return false;
    const int same = PyObject_RichCompareBool(fn_module.get(), module.get(), Py_EQ);
    if (same < 0) return fetch_err();
    if (same == 0) return false;
    auto filename = QUON_TRY(get_attr(code, "co_filename"));
    const int same_file = PyObject_RichCompareBool(filename.get(), mod_path_obj, Py_EQ);
    if (same_file < 0) return fetch_err();
    if (same_file == 1) return true;
    if (dict_get(cls_dict.get(), "__dataclass_params__")) return true;
    if (PyObject_HasAttrString(cls, "__attrs_attrs__")) return true;
    // After a decorator the class's own hook comes later, and warns then.
    if (!templates) return false;
    PyRef fn_name = PyRef::steal(PyObject_GetAttrString(fn, "__name__"));
    auto fn_text = fn_name ? str_of(fn_name.get()) : PyResult<std::string>(std::string("?"));
    if (!fn_name) PyErr_Clear();
    auto file_text = str_of(filename.get());
    QUON_LOG_WARN(CLASS_HOOK_LOG_TARGET, "custom {}.{} func with suspected code object: {}\" != {}", name,
                  fn_text ? *fn_text : "?", file_text ? *file_text : "?", mod_path);
    return false;
  };
  // Instruments `fn`'s code in place; the new code is made before anything changes.
  auto instrument_in_place = [&](PyObject* fn, PyObject* code) -> PyResult<void> {
    auto instrumented = QUON_TRY(instrument_(code, lineno, name));
    if (PyObject_SetAttrString(fn, "__code__", instrumented.get()) < 0) return fetch_err();
    return {};
  };
  // Steps 8 and 9: an own constructor: done (true) when handled.
  auto own_ctor = [&](PyObject* fn, const char* which) -> PyResult<bool> {
    auto code = QUON_TRY(code_of(fn, code_type.get()));
    if (!code) return false;
    if (has_instrumented_marker(code.get(), t_.marker.get())) return true;
    auto unique = QUON_TRY(is_unique_code(fn, code.get()));
    if (!unique) return false;
    QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "Hooking class {}:{} with unique {}", mod_path, name, which);
    QUON_TRY(instrument_in_place(fn, code.get()));
    return true;
  };

  PyRef own_init = dict_get(cls_dict.get(), "__init__");
  if (own_init) {
    auto done = QUON_TRY(own_ctor(own_init.get(), "__init__"));
    if (done) return keep();
  }
  PyRef own_new = dict_get(cls_dict.get(), "__new__");
  PyRef own_new_fn;
  bool own_new_has_code = false;
  if (own_new) {
    own_new_fn = PyRef::steal(PyObject_GetAttrString(own_new.get(), "__func__"));
    if (!own_new_fn) {
      PyErr_Clear();
      own_new_fn = own_new;
    }
    auto code = QUON_TRY(code_of(own_new_fn.get(), code_type.get()));
    own_new_has_code = static_cast<bool>(code);
    auto done = QUON_TRY(own_ctor(own_new_fn.get(), "__new__"));
    if (done) return keep();
  }

  // 10. a constructor made from a template, once every decorator has run.
  if (!templates) return {};
  // Not for a class pytest may collect as tests wherever it was defined (a
  // base class of test classes imported into test modules): pytest refuses
  // to collect a class with a constructor of its own, and its subclasses.
  if (name.starts_with("Test")) return keep();
  std::string cls_module = "?";
  if (module && PyUnicode_Check(module.get())) {
    if (auto m = to_text(module.get())) cls_module = *m;
  }
  PyObject* tpl = nullptr;
  const char* ctor_name = nullptr;
  if (!own_new_has_code) {
    ctor_name = "__new__";
    auto inherited = QUON_TRY(get_attr(cls, "__new__"));
    if (inherited.get() == t_.object_new.get()) {
      tpl = t_.simple_new.get();
      QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "hooking class with simple __new__: {}.{}", cls_module, name);
    } else {
      tpl = t_.complex_new.get();
      QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "hooking class with complex __new__: {}.{}", cls_module, name);
    }
  } else if (!own_init) {
    ctor_name = "__init__";
    auto inherited = QUON_TRY(get_attr(cls, "__init__"));
    if (inherited.get() == t_.object_init_fn.get()) {
      tpl = t_.object_init.get();
      QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "hooking class with object.__init__: {}.{}", cls_module, name);
    } else {
      tpl = t_.generic_init.get();
      QUON_LOG_TRACE(CLASS_HOOK_LOG_TARGET, "hooking class with generic __init__: {}.{}", cls_module, name);
    }
  } else {
    return std::unexpected(
        PyErr::make(PyExc_RuntimeError, "Cannot hook class " + mod_path + ":" + name + " without __new__ or __init__"));
  }
  // Through the init slot: a probe function made from the template that does
  // nothing, which the slot hook calls with the new object.
  if (t_.init_slots && init_slot_of(cls) != nullptr) {
    tpl = t_.object_init.get();
  }
  // build_wrapper, then the instrumented code, then the class change.
  PyRef kwargs = PyRef::steal(
      Py_BuildValue("{s:O,s:I,s:s}", "co_filename", mod_path_obj, "co_firstlineno", lineno, "co_name", ctor_name));
  if (!kwargs) return fetch_err();
  auto replace = QUON_TRY(get_attr(tpl, "replace"));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  auto new_code = QUON_TRY(call(replace.get(), no_args.get(), kwargs.get()));
  PyRef closure = PyRef::borrow(Py_None);
  if (tpl != t_.object_init.get()) {
    PyRef cell_args = PyRef::steal(PyTuple_Pack(1, cls));
    auto cell = QUON_TRY(call(t_.cell_type.get(), cell_args.get()));
    closure = PyRef::steal(PyTuple_Pack(1, cell.get()));
    if (!closure) return fetch_err();
  }
  auto instrumented = QUON_TRY(instrument_(new_code.get(), lineno, name));
  PyRef name_str = PyRef::steal(PyUnicode_FromString(ctor_name));
  PyRef fn_args =
      PyRef::steal(PyTuple_Pack(5, instrumented.get(), t_.globals.get(), name_str.get(), Py_None, closure.get()));
  if (!fn_args) return fetch_err();
  auto wrapper = QUON_TRY(call(t_.function_type.get(), fn_args.get()));
  if (tpl == t_.object_init.get() && t_.init_slots) {
    auto slotted = QUON_TRY(install_init_hook(cls, wrapper.get()));
    if (slotted) return {};
  }
  PyRef set_args = PyRef::steal(PyTuple_Pack(3, cls, name_str.get(), wrapper.get()));
  QUON_TRY(call(t_.type_setattr.get(), set_args.get()));
  return {};
}

}  // namespace quon::o3
