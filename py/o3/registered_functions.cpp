// The registered module functions.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "class_hook.hpp"
#include "dict_proxy.hpp"
#include "error_map.hpp"
#include "probe.hpp"
#include "py/module_uses.hpp"
#include "pyapi.hpp"
#include "registered.hpp"
#include "registry_tracker.hpp"
#include "run/worker.hpp"
#include "select_tests.hpp"
#include "sensor_methods.hpp"

namespace quon::o3 {

namespace {

// The shared failure exit of the functions that injected source calls: it sets the exception and
// gives null, so a caller can return its result directly.
PyObject* no_session() {
  PyErr_SetString(PyExc_RuntimeError, "SessionO3 not installed");
  return nullptr;
}

// Whether `obj` is an int with at most `bits` bits and not negative.
bool fits_unsigned(PyObject* obj, long bits) {
  // bool is a subclass of int, so PyLong_Check alone would let True through as 1.
  if (!PyLong_Check(obj) || PyBool_Check(obj)) return false;
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!zero) return false;
  // The comparison gives 1 for a negative value and -1 when it fails. Both are refused, and a
  // pending exception is cleared so that the caller can raise its own TypeError.
  const int negative = PyObject_RichCompareBool(obj, zero.get(), Py_LT);
  if (negative != 0) {
    PyErr_Clear();
    return false;
  }
  // bit_length ignores the sign, which is why negatives are turned away first. With `bits` 32,
  // 2**32 - 1 has 32 bits and passes, 2**32 has 33 and does not; 0 has none and passes. Counting
  // bits also works for the 128-bit hashes, which are wider than the integers
  // PyLong_AsUnsignedLongLong yields.
  PyRef n = PyRef::steal(PyObject_CallMethod(obj, "bit_length", nullptr));
  const long count = n ? PyLong_AsLong(n.get()) : -1;
  if (count < 0) {
    PyErr_Clear();
    return false;
  }
  return count <= bits;
}

// Checks both arguments before the run starts. `trace` has to be a real bool, so 1 is refused, and
// `workers` left out or None reaches run_select_tests as an empty optional.
PyObject* select_tests(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"workers", "trace", nullptr};
  PyObject *workers = Py_None, *trace = Py_False;
  // "O" accepts an object of whatever type and gives a borrowed reference: the checks below can
  // then name the wrong argument themselves, and nothing has to be released on the way out.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:select_tests", const_cast<char**>(keywords), &workers, &trace)) {
    return nullptr;
  }
  if (workers != Py_None && !fits_unsigned(workers, 64)) {
    return arg_error("select_tests", "workers", "None or a non-negative int", workers).restore();
  }
  if (!PyBool_Check(trace)) return arg_error("select_tests", "trace", "bool", trace).restore();
  std::optional<uint64_t> count;
  if (workers != Py_None) {
    auto n = to_u64(workers);
    if (!n) return std::move(n.error()).restore();
    count = *n;
  }
  // Comparing addresses is enough, since `trace` passed PyBool_Check and True and False are single
  // objects.
  return run_select_tests(count, trace == Py_True);
}

// Hands `elem` back unchanged, so the call can stand where the element's expression stood; the
// tracking is a side effect. The arguments are checked before the tracker is looked up, so a wrong
// type raises TypeError even while there is no session.
PyObject* r_expr(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"elem", "module_hash", "local_index", nullptr};
  PyObject *elem, *module_hash, *local_index;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_quon_r_expr", const_cast<char**>(keywords), &elem, &module_hash,
                                   &local_index)) {
    return nullptr;
  }
  if (!fits_unsigned(module_hash, 128)) {
    return arg_error("_quon_r_expr", "module_hash", "an unsigned 128-bit int", module_hash).restore();
  }
  if (!fits_unsigned(local_index, 8 * sizeof(size_t))) {
    return arg_error("_quon_r_expr", "local_index", "an unsigned machine-word int", local_index).restore();
  }
  RegistryTracker* tracker = RegistryTracker::active();
  if (tracker == nullptr) return no_session();
  auto hash = module_hash_from_py(module_hash);
  if (!hash) return std::move(hash.error()).restore();
  // The largest 64-bit index, 2**64 - 1, is also what this call returns on failure, so only
  // PyErr_Occurred can tell the two apart.
  const unsigned long long index = PyLong_AsUnsignedLongLong(local_index);
  if (PyErr_Occurred()) return nullptr;
  tracker->wrap_registry_elem(elem, *hash, index);
  // The arguments are borrowed from the caller, so the returned element needs a reference of its
  // own.
  return Py_NewRef(elem);
}

PyObject* r_dict(PyObject*, PyObject* registry) {
  RegistryTracker* tracker = RegistryTracker::active();
  if (tracker == nullptr) return no_session();
  // The qualified name selects the two-argument r_dict of the enclosing namespace rather than this
  // module function.
  auto r = quon::o3::r_dict(*tracker, registry);
  if (!r) return std::move(r.error()).restore();
  return r->release();
}

// Used for the class statement itself; `cls` is passed on without a check here, while the path and
// the line number are checked first.
PyObject* hook_class(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cls", "mod_path", "lineno", nullptr};
  PyObject *cls, *mod_path, *lineno;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_quon_hook_class", const_cast<char**>(keywords), &cls, &mod_path,
                                   &lineno)) {
    return nullptr;
  }
  if (!PyUnicode_Check(mod_path)) return arg_error("_quon_hook_class", "mod_path", "str", mod_path).restore();
  if (!fits_unsigned(lineno, 32)) {
    return arg_error("_quon_hook_class", "lineno", "a non-negative int", lineno).restore();
  }
  ClassHooks* hooks = ClassHooks::active();
  if (hooks == nullptr) return no_session();
  // The cast cannot cut anything off: fits_unsigned has limited the line number to 32 bits.
  return hooks->hook(cls, mod_path, static_cast<uint32_t>(PyLong_AsUnsignedLong(lineno))).release();
}

// The hook that follows a decorator: `self` is (mod_path, lineno), checked
// when it was made.
PyObject* hook_after_decorator(PyObject* self, PyObject* cls) {
  // The hooks are looked up on each call, not when the callable was made, so it works with
  // whatever session is active when the decorator has run.
  ClassHooks* hooks = ClassHooks::active();
  if (hooks == nullptr) return no_session();
  // Both tuple items are borrowed; the tuple outlives the call because the function object holds
  // it as its `self`. No conversion check is needed, as hook_class_at let only a 32-bit value in.
  const auto lineno = static_cast<uint32_t>(PyLong_AsUnsignedLong(PyTuple_GetItem(self, 1)));
  return hooks->hook(cls, PyTuple_GetItem(self, 0), lineno, false).release();
}

// Has to have static storage: a function object made by PyCFunction_NewEx keeps a pointer to its
// definition, not a copy.
PyMethodDef hook_after_decorator_def = {"_quon_hook_class_at", hook_after_decorator, METH_O,
                                        "_quon_hook_class_at(cls)\n--\n\n"};

// Only makes the callable and needs no session for that; a missing session shows when the callable
// is applied to a class. All checks of the path and the line happen here, since
// hook_after_decorator relies on them.
PyObject* hook_class_at(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mod_path", "lineno", nullptr};
  PyObject *mod_path, *lineno;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_quon_hook_class_at", const_cast<char**>(keywords), &mod_path,
                                   &lineno)) {
    return nullptr;
  }
  if (!PyUnicode_Check(mod_path)) return arg_error("_quon_hook_class_at", "mod_path", "str", mod_path).restore();
  if (!fits_unsigned(lineno, 32)) {
    return arg_error("_quon_hook_class_at", "lineno", "a non-negative int", lineno).restore();
  }
  PyRef where = PyRef::steal(PyTuple_Pack(2, mod_path, lineno));
  if (!where) return nullptr;
  // The function object takes its own reference to `where` and passes it as `self` on each call,
  // so the one held here can go at return.
  return PyCFunction_NewEx(&hook_after_decorator_def, where.get(), nullptr);
}

// Reads the layout backwards from the end of the constants. For (None, 1, original, marker) n is
// 4: item 3 is compared with the marker and item 2 is returned. Constants without the marker at
// the end give None, not an error.
PyObject* get_original_code(PyObject*, PyObject* code) {
  PyObject* type = code_type();
  if (type == nullptr) return nullptr;
  // An exact type comparison is enough, because Python does not allow subclasses of the code type.
  if (reinterpret_cast<PyObject*>(Py_TYPE(code)) != type) {
    return arg_error("get_original_code", "code", "code", code).restore();
  }
  PyRef consts = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts) return nullptr;
  if (!PyTuple_Check(consts.get())) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_Size(consts.get());
  // The marker and the original take two places, so a shorter tuple cannot hold both, and n - 2
  // below never turns negative.
  if (n < 2) Py_RETURN_NONE;
  PyObject* last = PyTuple_GetItem(consts.get(), n - 1);
  // The str check has to come first: PyUnicode_CompareWithASCIIString expects a str, and a last
  // constant can be of another type.
  if (!PyUnicode_Check(last) || PyUnicode_CompareWithASCIIString(last, INSTRUMENTED_MARKER) != 0) Py_RETURN_NONE;
  // The item is borrowed from `consts`, which is released on return; the new reference is taken
  // before that.
  return Py_NewRef(PyTuple_GetItem(consts.get(), n - 2));
}

PyObject* send_test_progress(PyObject*, PyObject* payload) {
  if (!PyBytes_Check(payload)) {
    PyErr_SetString(PyExc_TypeError, "send_test_progress() takes bytes");
    return nullptr;
  }
  // Points into the bytes object itself without a copy, which is valid as long as the caller's
  // reference keeps `payload` alive, that is for the whole call.
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(payload));
  const auto size = static_cast<size_t>(PyBytes_Size(payload));
  auto sent = run::send_test_progress(std::span<const uint8_t>(data, size));
  if (!sent) return to_py_err(sent.error()).restore();
  // Nothing sent is an ordinary answer and becomes False; only a failure to send raises.
  return PyBool_FromLong(*sent ? 1 : 0);
}

// METH_NOARGS passes null as the second argument, so it is left unnamed. The name is decoded as
// UTF-8, and bytes that are not valid UTF-8 raise UnicodeDecodeError.
PyObject* claim_next_test(PyObject*, PyObject*) {
  auto next = run::claim_next_test();
  if (!next) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(next->data(), static_cast<Py_ssize_t>(next->size()));
}

// The grammar of the running interpreter, 3.10 to 3.13; -1 when it cannot be told.
int interpreter_minor() {
  // Worked out on the first call and kept, a failure included: after one -1 each later call gives
  // -1 too.
  static int minor = [] {
    auto info = module_attr("sys", "version_info");
    if (!info) return -1;
    PyRef v = PyRef::steal(PySequence_GetItem(info->get(), 1));
    const long m = v ? PyLong_AsLong(v.get()) : -1;
    if (m < 0) return -1;
    // Versions outside the range take the nearest grammar: a minor of 14 becomes 13.
    return static_cast<int>(std::clamp(m, 10L, 13L));
  }();
  return minor;
}

// Writes `values` (a dict of local names) into a frame's locals. 3.13's
// `f_locals` writes through (PEP 667); before it `f_locals` is a copy that
// PyFrame_LocalsToFast (outside the limited API) writes back.
PyObject* set_frame_locals(PyObject*, PyObject* args) {
  // Writes the values into the `f_locals` mapping and, before 3.13, has the interpreter copy that
  // mapping back into the frame's fast locals.
  PyObject* frame = nullptr;
  PyObject* values = nullptr;
  // "O!" makes the parser itself refuse a `values` that is no dict, which PyDict_Next below
  // depends on.
  if (!PyArg_ParseTuple(args, "OO!:set_frame_locals", &frame, &PyDict_Type, &values)) return nullptr;
  // The limited API does not expose the frame type object, so it is taken from the `types` module.
  auto frame_type = module_attr("types", "FrameType");
  if (!frame_type) return std::move(frame_type.error()).restore();
  const int is_frame = PyObject_IsInstance(frame, frame_type->get());
  if (is_frame < 0) return nullptr;
  if (is_frame == 0) {
    PyErr_SetString(PyExc_TypeError, "set_frame_locals() takes a frame");
    return nullptr;
  }
  using LocalsToFast = void (*)(PyObject*, int);
  // Looked up by name at run time and only once, so the module loads even where the symbol does
  // not exist. A null matters only where the write-back is needed.
  static const auto to_fast = reinterpret_cast<LocalsToFast>(dlsym(RTLD_DEFAULT, "PyFrame_LocalsToFast"));
  // An unknown version (-1) is handled like the older ones, with the write-back.
  const bool writes_through = interpreter_minor() >= 13;
  if (!writes_through && to_fast == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "set_frame_locals(): PyFrame_LocalsToFast is not available");
    return nullptr;
  }
  // Before 3.13 the frame keeps this same dict and refreshes it from its fast locals at each read
  // of `f_locals`. Reading the attribute again between the writes and the write-back would
  // therefore lose the new values.
  PyRef locals = PyRef::steal(PyObject_GetAttrString(frame, "f_locals"));
  if (!locals) return nullptr;
  Py_ssize_t pos = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(values, &pos, &name, &value)) {
    // PyObject_SetItem rather than the dict call, because 3.13 gives a proxy for a function's
    // frame. If a write fails midway, the earlier names are already set in the frame on 3.13,
    // while on older versions they have reached only the copy.
    if (PyObject_SetItem(locals.get(), name, value) < 0) return nullptr;
  }
  if (!writes_through) {
    // The 0 means that variables missing from the dict keep their values instead of being unset.
    // The function returns nothing, so an error shows only through PyErr_Occurred.
    to_fast(frame, 0);
    if (PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NONE;
}

// PySet_Add may fill a frozenset only while it is new and no other code has seen it, which holds
// until the return. Repeated names collapse into one. On failure the partly filled set is released
// and null returned with the exception set.
PyObject* frozenset_of(const std::vector<std::string>& names) {
  PyRef set = PyRef::steal(PyFrozenSet_New(nullptr));
  if (!set) return nullptr;
  for (const std::string& name : names) {
    PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!s || PySet_Add(set.get(), s.get()) < 0) return nullptr;
  }
  return set.release();
}

// Accepts a file's bytes or a str and gives a tuple of four frozensets. Only an argument of
// another type raises; the other failures handled below end in None.
PyObject* module_uses(PyObject*, PyObject* source) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  const bool decoded = PyUnicode_Check(source);
  if (decoded) {
    // The UTF-8 text is cached in the str object and belongs to it, so it is not freed here and
    // stays valid while `source` lives.
    data = PyUnicode_AsUTF8AndSize(source, &size);
    if (data == nullptr) {
      // Lone surrogates: no source the interpreter compiles either.
      PyErr_Clear();
      Py_RETURN_NONE;
    }
  } else if (PyBytes_Check(source)) {
    char* bytes = nullptr;
    // Because a size is asked for, bytes with embedded zeros are accepted; with a null size
    // pointer they would raise ValueError.
    if (PyBytes_AsStringAndSize(source, &bytes, &size) < 0) return nullptr;
    data = bytes;
  } else {
    return arg_error("module_uses", "source", "bytes or str", source).restore();
  }
  const int minor = interpreter_minor();
  if (minor < 0) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  auto uses = py::module_uses(std::string_view(data, static_cast<size_t>(size)), decoded, py::ast::Version{minor});
  if (!uses) Py_RETURN_NONE;
  // What cannot be handed over (no memory left) is unknown, as a source
  // that does not parse: the caller then takes every name as changed.
  PyRef tuple = PyRef::steal(PyTuple_New(4));
  // Fixes the order of the sets in the returned tuple, the same order the docstring lists; callers
  // can tell the sets apart only by position.
  const std::vector<std::string>* parts[] = {&uses->in_functions, &uses->at_module_level, &uses->attributes,
                                             &uses->declared_global};
  // The condition tests `tuple` as well, so dropping it after a failure ends the loop and leads to
  // the single failure exit below.
  for (Py_ssize_t i = 0; tuple && i < 4; ++i) {
    PyObject* set = frozenset_of(*parts[i]);
    if (set == nullptr) {
      // Releasing the tuple also releases the sets already placed in it.
      tuple = PyRef();
    } else {
      // PyTuple_SetItem takes over the reference to `set`, so it is not released here.
      PyTuple_SetItem(tuple.get(), i, set);
    }
  }
  if (!tuple) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return tuple.release();
}

// The tables are static because function objects keep pointers to their entries. In a docstring,
// the part up to the `--` line is what CPython offers as `__text_signature__`, and the rest
// becomes `__doc__`.
PyMethodDef trace_callback_def[] = {
    {"trace_callback", trace_callback_impl, METH_O, "trace_callback(probe)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// A function with keywords has three parameters, unlike PyCFunction. The step through `void (*)()`
// keeps compilers from warning about the mismatch, and METH_KEYWORDS makes the interpreter call it
// with all three.
PyMethodDef select_tests_def[] = {
    {"select_tests", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(select_tests)),
     METH_VARARGS | METH_KEYWORDS, "select_tests(workers=None, trace=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef r_expr_def[] = {
    {"_quon_r_expr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(r_expr)), METH_VARARGS | METH_KEYWORDS,
     "_quon_r_expr(elem, module_hash, local_index)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef r_dict_def[] = {
    {"_quon_r_dict", r_dict, METH_O, "_quon_r_dict(registry)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef hook_class_def[] = {
    {"_quon_hook_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_class)),
     METH_VARARGS | METH_KEYWORDS,
     "_quon_hook_class(cls, mod_path, lineno)\n--\n\n"
     "Hook every class definition in an instrumented module. Decides whether and how\n"
     "to instrument a constructor, mirroring the logic that used to live in\n"
     "`quon.sensor.classes._quon_hook_class`."},
    {"_quon_hook_class_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_class_at)),
     METH_VARARGS | METH_KEYWORDS,
     "_quon_hook_class_at(mod_path, lineno)\n--\n\n"
     "The hook a decorated class statement applies after each of its decorators:\n"
     "a callable that instruments the class's own constructor in place, so that\n"
     "the next decorator sees the code that will run."},
    {nullptr, nullptr, 0, nullptr},
};
// register_send_test_progress picks these entries by position, so an entry added here also needs a
// line there.
PyMethodDef send_test_progress_def[] = {
    {"send_test_progress", send_test_progress, METH_O,
     "send_test_progress(payload)\n--\n\n"
     "Sends what the test running on this worker reported so far to the master,\n"
     "ahead of its finish. False, with nothing sent, when no test of a worker runs\n"
     "in this process (a child the test forked, the master, a plain run)."},
    {"claim_next_test", claim_next_test, METH_NOARGS,
     "claim_next_test()\n--\n\n"
     "The name of the test this worker runs after the running one, which no\n"
     "steal takes from then on; None when none is queued, or when no test of a\n"
     "worker runs in this process. Called as the test's teardown starts."},
    {"set_frame_locals", set_frame_locals, METH_VARARGS,
     "set_frame_locals(frame, values, /)\n--\n\n"
     "Sets the frame's local variables named in the dict `values`, as the\n"
     "frame's own code would have bound them."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef module_uses_def[] = {
    {"module_uses", module_uses, METH_O,
     "module_uses(source)\n--\n\n"
     "The uses of names in a module's source (bytes of a file, or str), by the\n"
     "grammar of the running interpreter: frozensets of the global names its\n"
     "functions use otherwise than to read what they hold, the same for its\n"
     "module-level code, the attribute names so used, and the names declared\n"
     "global; None for a source that does not parse."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef get_original_code_def[] = {
    {"get_original_code", get_original_code, METH_O,
     "get_original_code(code)\n--\n\n"
     "Look up the original (pre-instrumentation) code object stashed by\n"
     "`BytecodeInstrumentor`. Layout: `co_consts[-1] == INSTRUMENTED_MARKER`,\n"
     "`co_consts[-2] == original code`. Returns None for uninstrumented code.\n\n"
     "Exposed to Python so integrations (cloudpickle, numba) can serialize /\n"
     "JIT-compile the pristine bytecode without referencing the marker literal\n"
     "themselves."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_trace_callback(PyObject* module) { return add_function(module, trace_callback_def); }
int register_select_tests(PyObject* module) { return add_function(module, select_tests_def); }
int register_r_expr(PyObject* module) { return add_function(module, r_expr_def); }
int register_r_dict(PyObject* module) { return add_function(module, r_dict_def); }
// Adds the two entries one by one and stops at the first failure, with the exception left set for
// the module entry.
int register_hook_class(PyObject* module) {
  if (add_function(module, hook_class_def) < 0) return -1;
  return add_function(module, hook_class_def + 1);
}
int register_get_original_code(PyObject* module) { return add_function(module, get_original_code_def); }
int register_module_uses(PyObject* module) { return add_function(module, module_uses_def); }
int register_send_test_progress(PyObject* module) {
  if (add_function(module, send_test_progress_def) < 0) return -1;
  if (add_function(module, send_test_progress_def + 1) < 0) return -1;
  return add_function(module, send_test_progress_def + 2);
}

}  // namespace quon::o3
