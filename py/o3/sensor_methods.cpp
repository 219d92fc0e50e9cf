// The sensor's Python methods: argument conversion, then the session call.
#include "sensor_methods.hpp"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "db/span.hpp"
#include "error_map.hpp"
#include "sensor_session.hpp"
#include "span_result_o3.hpp"
#include "tracer/trace_context.hpp"

namespace quon::o3 {

namespace {

using PyCFn = PyCFunction;
// Functions that take keywords have three parameters, while PyCFunction has two. The METH_KEYWORDS
// flag in the method table makes CPython call them with three again, so use this cast only for
// entries that carry that flag. Going through void (*)() keeps compilers from warning about
// mismatched function types.
template <class F>
PyCFn as_cfn(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The session of `self`, or null with RuntimeError "SessionO3 not installed".
SessionO3* sensor_of(PyObject* self) {
  SessionO3* s = reinterpret_cast<SensorObject*>(self)->sensor;
  // The exception is already set when this returns null, so callers return nullptr at once without
  // adding an error of their own.
  if (s == nullptr) PyErr_SetString(PyExc_RuntimeError, "SessionO3 not installed");
  return s;
}

// Turns a session result into the C API convention: an error is restored as the pending Python
// exception and null goes back, while success becomes a new reference to None.
PyObject* none_or(PyResult<void> r) {
  if (!r) return std::move(r.error()).restore();
  Py_RETURN_NONE;
}

// Like none_or for calls that yield an object. release() gives the reference up to the
// interpreter, so the PyRef does not drop it on return.
PyObject* ref_or(PyResult<PyRef> r) {
  if (!r) return std::move(r.error()).restore();
  return r->release();
}

// An int in 0..255.
std::optional<uint8_t> small_int(const char* func, const char* arg, PyObject* v) {
  // bool is a subclass of int in Python, so without the second test True would pass as 1.
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    // An int too big for a long gives -1 with OverflowError pending. The range test then fails and
    // the error is cleared before the argument error replaces it. For 300 nothing is pending and
    // the clear does no harm.
    const long n = PyLong_AsLong(v);
    if (n >= 0 && n <= 255) return static_cast<uint8_t>(n);
    PyErr_Clear();
  }
  arg_error(func, arg, "an int from 0 to 255", v).restore();
  return std::nullopt;
}

// The session's answer is a plain truth value with no error channel, so the one exception raised
// here is the one for a missing session.
PyObject* m_should_instrument(PyObject* self, PyObject* spec) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(s->should_instrument(spec) ? 1 : 0);
}

PyObject* m_get_config_fingerprint(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(make_str(s->config_fingerprint()));
}

// Checks and converts every argument before the session is asked to start anything, so a bad call
// leaves no half-started span. The arguments after `name` are keyword-only, which the `$` in the
// format string enforces.
PyObject* m_start_span(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"typ", "name", "slug", "fixture_scope", "coverage", "sub_span", nullptr};
  // The parser leaves a variable untouched when its argument is omitted, so these initial values
  // are the defaults. A null scope_obj or coverage_obj means "not given" and ends as 0, whereas an
  // explicit None reaches small_int and is refused.
  PyObject *typ, *name, *slug = Py_None, *scope_obj = nullptr, *coverage_obj = nullptr, *sub_span = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:start_span", const_cast<char**>(keywords), &typ, &name,
                                   &slug, &scope_obj, &coverage_obj, &sub_span))
    return nullptr;
  if (!PyUnicode_Check(typ)) return arg_error("start_span", "typ", "str", typ).restore();
  if (!PyUnicode_Check(name)) return arg_error("start_span", "name", "str", name).restore();
  if (slug != Py_None && !PyUnicode_Check(slug)) return arg_error("start_span", "slug", "None or str", slug).restore();
  uint8_t scope = 0, coverage = 0;
  if (scope_obj != nullptr) {
    auto v = small_int("start_span", "fixture_scope", scope_obj);
    if (!v) return nullptr;
    scope = *v;
  }
  if (coverage_obj != nullptr) {
    auto v = small_int("start_span", "coverage", coverage_obj);
    if (!v) return nullptr;
    coverage = *v;
  }
  // Only a real bool is accepted, not any truthy object. The identity test against Py_True further
  // down depends on this.
  if (!PyBool_Check(sub_span)) return arg_error("start_span", "sub_span", "bool", sub_span).restore();
  // small_int has already limited coverage to a byte, so this catches 4 to 255 with a ValueError,
  // while 256 or a str has failed earlier with the argument error.
  if (coverage > 3) return PyErr::make(PyExc_ValueError, "start_span: coverage must be 0 to 3").restore();
  // The lookup comes after the argument checks, so a call with wrong types reports those even when
  // no session is installed.
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto t = to_text(typ), n = to_text(name);
  if (!t) return std::move(t.error()).restore();
  if (!n) return std::move(n.error()).restore();
  // Left empty for None, so the session can tell a missing slug from an empty string.
  std::optional<std::string> slug_text;
  if (slug != Py_None) {
    auto v = to_text(slug);
    if (!v) return std::move(v.error()).restore();
    slug_text = std::move(*v);
  }
  tracer::SpanFlags flags = tracer::SpanFlags().with_coverage(coverage);
  // Scopes outside 16 to 20 are accepted but not stored: the default 0, or a value such as 5,
  // leaves the flags without a fixture scope and raises nothing.
  if (scope >= 16 && scope <= 20) flags = flags.with_fixture_scope(scope);
  // True is a singleton, so comparing pointers is enough after the bool check. OR-ing the bit into
  // the existing bits keeps the coverage and scope set just before.
  if (sub_span == Py_True) flags = tracer::SpanFlags(flags.bits() | tracer::SpanFlags::SUB_SPAN);
  db::Span row = db::Span::create(std::move(*t), std::move(*n));
  row.flags = flags.bits();
  return ref_or(s->start_span_impl(std::move(row), std::move(slug_text)));
}

// The argument is required, but it may be None, which reaches the session as an empty optional
// instead of a result.
PyObject* m_finish_span(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"result", nullptr};
  PyObject* result;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:finish_span", const_cast<char**>(keywords), &result))
    return nullptr;
  std::optional<tracer::SpanResult> r;
  if (result != Py_None) {
    auto py = span_result_from_py(result);
    if (!py) return arg_error("finish_span", "result", "None or SpanResult", result).restore();
    // The value crosses from the Python-facing result to the tracer's enum by its number, so both
    // must keep the same numbering. Reordering one of them alone would record wrong results
    // without any compile error.
    r = static_cast<tracer::SpanResult>(static_cast<uint8_t>(*py));
  }
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto f = s->finish_span_impl(r);
  if (!f) return std::move(f.error()).restore();
  Py_RETURN_NONE;
}

PyObject* m_set_current_span_attrib(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"key", "value", nullptr};
  PyObject *key, *value;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_current_span_attrib", const_cast<char**>(keywords), &key,
                                   &value))
    return nullptr;
  if (!PyUnicode_Check(key)) return arg_error("set_current_span_attrib", "key", "str", key).restore();
  if (!PyUnicode_Check(value)) return arg_error("set_current_span_attrib", "value", "str", value).restore();
  // The session serves here only as proof that one is installed. The attribute itself is set
  // through the static TraceContext call below, not through the session object.
  if (sensor_of(self) == nullptr) return nullptr;
  auto k = to_text(key), v = to_text(value);
  if (!k) return std::move(k.error()).restore();
  if (!v) return std::move(v.error()).restore();
  tracer::TraceContext::set_current_span_attrib(std::move(*k), std::move(*v));
  Py_RETURN_NONE;
}

// Returns a pair: the object the session produced for the load, and the module hash as a Python
// int, in the form that module_hash_arg accepts when it is passed back to the AST hook methods.
PyObject* m_start_module_load(PyObject* self, PyObject* module_or_spec) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto r = s->start_module_load(module_or_spec);
  if (!r) return std::move(r.error()).restore();
  auto hash = module_hash_to_py(r->second);
  if (!hash) return std::move(hash.error()).restore();
  // PyTuple_Pack takes its own references, so the two local owners can release theirs as usual.
  return PyTuple_Pack(2, r->first.get(), hash->get());
}

PyObject* m_register_package(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "path", nullptr};
  PyObject *name, *path;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:register_package", const_cast<char**>(keywords), &name, &path))
    return nullptr;
  if (!PyUnicode_Check(name)) return arg_error("register_package", "name", "str", name).restore();
  PyRef fs = PyRef::steal(PyOS_FSPath(path));
  // PyOS_FSPath lets str and bytes through unchanged and calls __fspath__ on other objects, so a
  // bytes path succeeds there and has to be refused by the str check. The null test must come
  // first, since a failed call leaves nothing to inspect.
  if (!fs || !PyUnicode_Check(fs.get())) {
    // Drops the error PyOS_FSPath may have set, so that every bad path is reported with the same
    // message.
    PyErr_Clear();
    return arg_error("register_package", "path", "str or path-like", path).restore();
  }
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto n = to_text(name), p = to_text(fs.get());
  if (!n) return std::move(n.error()).restore();
  if (!p) return std::move(p.error()).restore();
  return none_or(s->register_package(*n, std::filesystem::path(*p)));
}

PyObject* m_instrument_module_code(PyObject* self, PyObject* code) {
  PyObject* ct = code_type();
  if (ct == nullptr) return nullptr;
  // The type is tested before the session is looked up, so passing something like a source string
  // reports the argument and does not reach the instrumentation.
  if (PyObject_TypeCheck(code, reinterpret_cast<PyTypeObject*>(ct)) == 0)
    return arg_error("instrument_module_code", "py_code", "code", code).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(s->instrument_module_code(code));
}

PyObject* m_finish_module_load(PyObject* self, PyObject* mod_dict) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // None from Python becomes a null pointer, which is how the session is told that there is no
  // module dictionary.
  return none_or(s->finish_module_load(mod_dict == Py_None ? nullptr : mod_dict));
}

PyObject* m_mark_untraced(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"reason", "module_or_spec", nullptr};
  PyObject *reason, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:mark_untraced", const_cast<char**>(keywords), &reason, &target))
    return nullptr;
  if (!PyUnicode_Check(reason)) return arg_error("mark_untraced", "reason", "str", reason).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto r = to_text(reason);
  if (!r) return std::move(r.error()).restore();
  // An omitted target and an explicit None both arrive as Py_None and are passed on as null.
  return none_or(s->mark_untraced(target == Py_None ? nullptr : target, *r));
}

PyObject* m_mark_preimported(PyObject* self, PyObject* module) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return none_or(s->mark_preimported(module));
}

// Calls `obj.name(args...)`; a new reference or null with the error set.
PyObject* call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
  PyRef fn = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!fn) return nullptr;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    // PyTuple_SetItem steals a reference while the arguments are borrowed from the caller, so each
    // needs one of its own first. Without this the tuple's release would drop references that
    // belong to the caller.
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);
  }
  return PyObject_Call(fn.get(), tuple.get(), nullptr);
}

// A module body runs from here with no Python frame between the import
// machinery's and the module's own: warnings attributed with a stack level
// and frames looked up from import-time code see what they would see under
// the plain loader.
PyObject* m_exec_module(PyObject*, PyObject* args) {
  PyObject *loader, *module;
  if (!PyArg_ParseTuple(args, "OO:exec_module", &loader, &module)) return nullptr;
  // The loader prepares the run and says what to call. If start_exec raises, the body does not run
  // and finish_exec is not called.
  PyRef plan = PyRef::steal(call_method(loader, "start_exec", {module}));
  if (!plan) return nullptr;
  // The shape is checked in full before any item is used, because start_exec is Python code and
  // may return anything. PyObject_Call also requires its arguments to be a tuple.
  if (!PyTuple_Check(plan.get()) || PyTuple_Size(plan.get()) != 2 || !PyTuple_Check(PyTuple_GetItem(plan.get(), 1))) {
    PyErr_SetString(PyExc_TypeError, "start_exec must return a (callable, args tuple) pair");
    return nullptr;
  }
  // Both items are borrowed from `plan`, which has to stay alive until the body has returned.
  PyObject* body = PyTuple_GetItem(plan.get(), 0);
  PyObject* body_args = PyTuple_GetItem(plan.get(), 1);
  PyRef ran = PyRef::steal(PyObject_Call(body, body_args, nullptr));
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!ran) {
    // Fetching takes the error out of the interpreter, so that finish_exec can run with no
    // exception pending. Normalizing guarantees an exception instance to hand over, and the
    // traceback is attached by hand because fetching returns it apart from the instance.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  }
  // Runs whether the body succeeded or raised, so the loader can close what start_exec opened. It
  // gets the exception instance on failure and None on success.
  PyRef finished = PyRef::steal(call_method(loader, "finish_exec", {module, value != nullptr ? value : Py_None}));
  if (!ran) {
    // The body's own error goes on; one of the sensor's would hide it.
    if (!finished) PyErr_Clear();
    // Takes over the three references from PyErr_Fetch, so they must not be released here. After a
    // successful body they are still null and this branch is not reached.
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  // With a body that succeeded, an error from finish_exec is not hidden: it becomes the error of
  // the import.
  if (!finished) return nullptr;
  Py_RETURN_NONE;
}

PyObject* m_log(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"record", "exc_dump", nullptr};
  PyObject *record, *exc_dump = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:log", const_cast<char**>(keywords), &record, &exc_dump))
    return nullptr;
  if (exc_dump != Py_None && !PyUnicode_Check(exc_dump))
    return arg_error("log", "exc_dump", "None or str", exc_dump).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  std::optional<std::string> dump;
  if (exc_dump != Py_None) {
    auto d = to_text(exc_dump);
    if (!d) return std::move(d.error()).restore();
    dump = std::move(*d);
  }
  // The view points into `dump`, which lives until this function returns. The string is copied out
  // of the Python object first, and the view stays empty when no dump was given, as opposed to a
  // dump of zero length.
  return none_or(s->log(record, dump ? std::optional<std::string_view>(*dump) : std::nullopt));
}

PyObject* m_add_called_span(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"typ", "name", "fixture_scope", nullptr};
  PyObject *typ, *name, *scope_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:add_called_span", const_cast<char**>(keywords), &typ, &name,
                                   &scope_obj))
    return nullptr;
  // Uses the same checks and the same order as m_start_span: argument types first, then the
  // session, then the text conversion.
  if (!PyUnicode_Check(typ)) return arg_error("add_called_span", "typ", "str", typ).restore();
  if (!PyUnicode_Check(name)) return arg_error("add_called_span", "name", "str", name).restore();
  uint8_t scope = 0;
  if (scope_obj != nullptr) {
    auto v = small_int("add_called_span", "fixture_scope", scope_obj);
    if (!v) return nullptr;
    scope = *v;
  }
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto t = to_text(typ), n = to_text(name);
  if (!t) return std::move(t.error()).restore();
  if (!n) return std::move(n.error()).restore();
  // A fixture named by a test that never set it up (the test was skipped
  // before its fixtures ran) is known here first: its scope comes along, so
  // the baseline keeps it.
  tracer::SpanFlags flags;
  if (scope >= 16 && scope <= 20) flags = flags.with_fixture_scope(scope);
  // This session call returns no result to check, so every error this method can raise comes from
  // the argument handling or the missing session.
  s->add_called_span(*t, *n, flags);
  Py_RETURN_NONE;
}

PyObject* m_keep_test_state(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) return arg_error("keep_test_state", "name", "str", name).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto n = to_text(name);
  if (!n) return std::move(n.error()).restore();
  s->keep_test_state(*n);
  Py_RETURN_NONE;
}

PyObject* m_state_reads(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(s->state_reads());
}

PyObject* m_mark_child_unfollowed(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"reason", nullptr};
  PyObject* reason;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:mark_child_unfollowed", const_cast<char**>(keywords), &reason))
    return nullptr;
  if (!PyUnicode_Check(reason)) return arg_error("mark_child_unfollowed", "reason", "str", reason).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto r = to_text(reason);
  if (!r) return std::move(r.error()).restore();
  s->mark_child_unfollowed(*r);
  Py_RETURN_NONE;
}

PyObject* m_install_hooks(PyObject* self, PyObject* hook) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return none_or(s->install_hooks(hook));
}

PyObject* m_uninstall_hooks(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return none_or(s->uninstall_hooks());
}

PyObject* m_import_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // The arguments go on unparsed, so the session's hook applies the import signature itself.
  // CPython passes a null kwargs when the call has no keywords.
  return ref_or(s->import_hook(args, kwargs));
}

PyObject* m_on_import(PyObject* self, PyObject* args) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  PyObject *name = nullptr, *callback = nullptr;
  // "U" demands a str and yields the object itself as a borrowed reference, without converting it.
  // The callback is not tested for being callable here.
  if (!PyArg_ParseTuple(args, "UO:on_import", &name, &callback)) return nullptr;
  return none_or(s->on_import(name, callback));
}

PyObject* m_record_import(PyObject* self, PyObject* module) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  s->record_import(module);
  Py_RETURN_NONE;
}

PyObject* m_record_module_run(PyObject* self, PyObject* module) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  s->record_module_run(module);
  Py_RETURN_NONE;
}

// The `module_hash` argument of `func`: an unsigned 128-bit int, else
// TypeError (set) and none.
std::optional<core::ModuleHash> module_hash_arg(const char* func, PyObject* hash_obj) {
  if (PyLong_Check(hash_obj) && !PyBool_Check(hash_obj)) {
    // The conversion fails for negative numbers and for 2**128 or more, so those end in the same
    // TypeError as a value that is not an int at all.
    if (auto hash = module_hash_from_py(hash_obj)) return *hash;
  }
  PyErr_Clear();
  arg_error(func, "module_hash", "an unsigned 128-bit int", hash_obj).restore();
  return std::nullopt;
}

// A list of int of `values`.
PyObject* index_list(const std::vector<uint64_t>& values) {
  // The new list has empty slots until the loop fills them. An early return is still clean,
  // because the PyRef frees the partly filled list and list deallocation accepts empty slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* n = PyLong_FromUnsignedLongLong(values[i]);
    if (n == nullptr) return nullptr;
    // PyList_SetItem steals `n`, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), n);
  }
  return list.release();
}

PyObject* m_inject_ast_hooks(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ast", "module_hash", nullptr};
  PyObject *tree, *hash_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:inject_ast_hooks", const_cast<char**>(keywords), &tree, &hash_obj))
    return nullptr;
  // The hash is validated before the session is looked up. On failure module_hash_arg has already
  // set the TypeError, so null is enough.
  auto hash = module_hash_arg("inject_ast_hooks", hash_obj);
  if (!hash) return nullptr;
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto ignored = s->inject_ast_hooks(tree, *hash);
  if (!ignored) return std::move(ignored.error()).restore();
  // The result is a list of ints, the same form that m_ignore_registry_elements reads as `indices`
  // next to a module hash.
  return index_list(*ignored);
}

PyObject* m_ast_hooks_key(PyObject* self, PyObject* hash_obj) {
  auto hash = module_hash_arg("ast_hooks_key", hash_obj);
  if (!hash) return nullptr;
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto key = s->ast_hooks_key(*hash);
  if (!key) return std::move(key.error()).restore();
  // Built from pointer and length, so the key needs no terminating zero. The bytes must be valid
  // UTF-8, otherwise this returns null with a decoding error set.
  return PyUnicode_FromStringAndSize(key->data(), static_cast<Py_ssize_t>(key->size()));
}

PyObject* m_ignore_registry_elements(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"module_hash", "indices", nullptr};
  PyObject *hash_obj, *list;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ignore_registry_elements", const_cast<char**>(keywords), &hash_obj,
                                   &list))
    return nullptr;
  auto hash = module_hash_arg("ignore_registry_elements", hash_obj);
  if (!hash) return nullptr;
  if (!PyList_Check(list)) return arg_error("ignore_registry_elements", "indices", "a list of int", list).restore();
  std::vector<uint64_t> indices;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    // -1 cast to unsigned is both the error marker and the largest valid index, so the next test
    // also asks whether an error is pending. 2**64 - 1 converts to that value with no error and is
    // kept; -1 and 2**64 set OverflowError and are refused.
    const unsigned long long v = PyLong_Check(item) ? PyLong_AsUnsignedLongLong(item) : (unsigned long long)-1;
    if (!PyLong_Check(item) || (v == (unsigned long long)-1 && PyErr_Occurred())) {
      PyErr_Clear();
      return arg_error("ignore_registry_elements", "indices", "a list of int", list).restore();
    }
    indices.push_back(v);
  }
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // Reached only after the whole list has been converted, so one bad item means that none of the
  // indices are applied.
  s->ignore_registry_elements(*hash, indices);
  Py_RETURN_NONE;
}

PyObject* m_code_cache_dir(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto dir = s->code_cache_dir();
  // No cache directory is a normal answer and gives None, not an exception.
  if (!dir) Py_RETURN_NONE;
  const std::string& raw = dir->native();
  // Decodes with the filesystem encoding and its error handler, so on POSIX a path with
  // undecodable bytes still becomes a str that Python can turn back into the same path.
  return PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
}

PyObject* m_needs_ast_hooks(PyObject* self, PyObject* hash_obj) {
  auto hash = module_hash_arg("needs_ast_hooks", hash_obj);
  if (!hash) return nullptr;
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  auto r = s->needs_ast_hooks(*hash);
  if (!r) return std::move(r.error()).restore();
  return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* m_wrap_dynamic_import(PyObject* self, PyObject* module) {
  // Refuses anything that is not a module, though instances of module subclasses pass.
  if (!PyModule_Check(module)) return arg_error("wrap_dynamic_import", "py_module", "module", module).restore();
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(s->wrap_dynamic_import(module));
}

// What `importlib.import_module` and `importlib.reload` become while the
// dynamic-import hooks are installed: built-in functions bound to the session
// object, so that no Python frame of ours stands between the caller and the
// import (tracebacks, warnings' stack levels and frames stay the program's).
PyObject* h_import_module(PyObject* self, PyObject* args, PyObject* kwargs) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(s->dynamic_import(args, kwargs));
}

PyObject* h_reload(PyObject* self, PyObject* module) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return ref_or(s->dynamic_reload(module));
}

// PyCFunction_New keeps a pointer to the definition instead of copying it, so both definitions
// have to be static. The docstring part before the `--` line is what Python's introspection shows
// as the signature.
PyMethodDef IMPORT_MODULE_DEF = {"import_module", as_cfn(h_import_module), METH_VARARGS | METH_KEYWORDS,
                                 "import_module(name, package=None)\n--\n\nImport a module."};
PyMethodDef RELOAD_DEF = {"reload", h_reload, METH_O, "reload(module)\n--\n\nReload the module and return it."};

PyObject* m_install_dynamic_import_hooks(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // Binding `self` makes the function hold a reference to the session object, which therefore
  // lives at least as long as anyone keeps the function. h_import_module and h_reload get it back
  // as their `self`.
  PyRef import_module = PyRef::steal(PyCFunction_New(&IMPORT_MODULE_DEF, self));
  if (!import_module) return nullptr;
  PyRef reload = PyRef::steal(PyCFunction_New(&RELOAD_DEF, self));
  if (!reload) return nullptr;
  // The two local references are dropped on return, so the session must take its own to whatever
  // it keeps installed.
  return none_or(s->install_dynamic_import_hooks(import_module.get(), reload.get()));
}

PyObject* m_uninstall_dynamic_import_hooks(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return none_or(s->uninstall_dynamic_import_hooks());
}

// The Python name differs from the setting behind it: this reports the `track_caches` flag of the
// session's configuration, read anew on each access.
PyObject* g_collect_caches(PyObject* self, void*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(s->config().track_caches ? 1 : 0);
}

PyObject* g_distributed_coverage(PyObject* self, void*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // Comes from the project settings, unlike the two neighbouring getters, which read the session
  // configuration.
  return PyBool_FromLong(s->project_settings().distributed_coverage ? 1 : 0);
}

PyObject* g_workers_per_node(PyObject* self, void*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(s->config().parallel_config.workers_per_node);
}

}  // namespace

PyObject* m_get_subproc_init(PyObject* self, PyObject*) {
  SessionO3* s = sensor_of(self);
  if (s == nullptr) return nullptr;
  // The lambda limits how long the session lock is held: the guard ends with it, before any Python
  // object is created. Allocating containers can trigger garbage collection and so run arbitrary
  // Python code, which should not happen under the lock.
  infra::Result<live::Session::SubprocInit> init = [&] {
    auto g = lock_session(s->session());
    return g->inner().get_subproc_init();
  }();
  if (!init) return PyErr::make(PyExc_RuntimeError, init.error().to_string()).restore();
  PyRef fds = PyRef::steal(PyList_New(0));
  PyRef env = PyRef::steal(PyDict_New());
  if (!fds || !env) return nullptr;
  // Only the descriptor numbers are copied into the list. Nothing here duplicates or closes the
  // descriptors.
  for (int32_t fd : init->fds) {
    PyRef n = PyRef::steal(PyLong_FromLong(fd));
    if (!n || PyList_Append(fds.get(), n.get()) < 0) return nullptr;
  }
  for (const auto& [k, v] : init->env) {
    auto value = make_str(v);
    if (!value) return std::move(value.error()).restore();
    // The dictionary takes its own references to key and value, so `value` can be released at the
    // end of each pass. The key is read as a C string and ends at its first zero byte.
    if (PyDict_SetItemString(env.get(), k.c_str(), value->get()) < 0) return nullptr;
  }
  // "O" adds a reference for the tuple, which balances the release by the two PyRefs. With "N" the
  // references would be given away and released twice.
  return Py_BuildValue("(OO)", fds.get(), env.get());
}

// The flags must match each function's C signature: METH_O passes the argument itself, METH_NOARGS
// passes null, and METH_VARARGS with METH_KEYWORDS needs the as_cfn cast. The signature text is
// for introspection only. Parsing follows the keyword arrays and format strings in the functions,
// so change both together. The null entry ends the walk in sensor_method.
PyMethodDef SENSOR_METHODS[] = {
    {"get_subproc_init", m_get_subproc_init, METH_NOARGS, "get_subproc_init($self)\n--\n\n"},
    {"should_instrument", m_should_instrument, METH_O, "should_instrument($self, spec)\n--\n\n"},
    {"get_config_fingerprint", m_get_config_fingerprint, METH_NOARGS, "get_config_fingerprint($self)\n--\n\n"},
    {"start_span", as_cfn(m_start_span), METH_VARARGS | METH_KEYWORDS,
     "start_span($self, typ, name, *, slug=None, fixture_scope=0, coverage=0, sub_span=False)\n--\n\n"},
    {"finish_span", as_cfn(m_finish_span), METH_VARARGS | METH_KEYWORDS, "finish_span($self, result)\n--\n\n"},
    {"set_current_span_attrib", as_cfn(m_set_current_span_attrib), METH_VARARGS | METH_KEYWORDS,
     "set_current_span_attrib($self, key, value)\n--\n\n"},
    {"start_module_load", m_start_module_load, METH_O, "start_module_load($self, module_or_spec)\n--\n\n"},
    {"register_package", as_cfn(m_register_package), METH_VARARGS | METH_KEYWORDS,
     "register_package($self, name, path)\n--\n\n"},
    {"instrument_module_code", m_instrument_module_code, METH_O, "instrument_module_code($self, py_code)\n--\n\n"},
    {"finish_module_load", m_finish_module_load, METH_O, "finish_module_load($self, mod_dict)\n--\n\n"},
    {"mark_untraced", as_cfn(m_mark_untraced), METH_VARARGS | METH_KEYWORDS,
     "mark_untraced($self, reason, module_or_spec=None)\n--\n\n"},
    {"mark_preimported", m_mark_preimported, METH_O, "mark_preimported($self, module, /)\n--\n\n"},
    {"exec_module", m_exec_module, METH_VARARGS, "exec_module($self, loader, module, /)\n--\n\n"},
    {"log", as_cfn(m_log), METH_VARARGS | METH_KEYWORDS, "log($self, record, exc_dump=None)\n--\n\n"},
    {"add_called_span", as_cfn(m_add_called_span), METH_VARARGS | METH_KEYWORDS,
     "add_called_span($self, typ, name, *, fixture_scope=0)\n--\n\n"},
    {"mark_child_unfollowed", as_cfn(m_mark_child_unfollowed), METH_VARARGS | METH_KEYWORDS,
     "mark_child_unfollowed($self, reason)\n--\n\n"},
    {"keep_test_state", m_keep_test_state, METH_O, "keep_test_state($self, name, /)\n--\n\n"},
    {"state_reads", m_state_reads, METH_NOARGS, "state_reads($self)\n--\n\n"},
    {"install_hooks", m_install_hooks, METH_O, "install_hooks($self, import_hook)\n--\n\n"},
    {"uninstall_hooks", m_uninstall_hooks, METH_NOARGS, "uninstall_hooks($self)\n--\n\n"},
    {"import_hook", as_cfn(m_import_hook), METH_VARARGS | METH_KEYWORDS, "import_hook($self, *args, **kwargs)\n--\n\n"},
    {"record_import", m_record_import, METH_O, "record_import($self, module)\n--\n\n"},
    {"on_import", m_on_import, METH_VARARGS, "on_import($self, name, callback, /)\n--\n\n"},
    {"record_module_run", m_record_module_run, METH_O, "record_module_run($self, module)\n--\n\n"},
    {"inject_ast_hooks", as_cfn(m_inject_ast_hooks), METH_VARARGS | METH_KEYWORDS,
     "inject_ast_hooks($self, ast, module_hash)\n--\n\n"},
    {"needs_ast_hooks", m_needs_ast_hooks, METH_O, "needs_ast_hooks($self, module_hash, /)\n--\n\n"},
    {"ast_hooks_key", m_ast_hooks_key, METH_O, "ast_hooks_key($self, module_hash, /)\n--\n\n"},
    {"ignore_registry_elements", as_cfn(m_ignore_registry_elements), METH_VARARGS | METH_KEYWORDS,
     "ignore_registry_elements($self, module_hash, indices)\n--\n\n"},
    {"code_cache_dir", m_code_cache_dir, METH_NOARGS, "code_cache_dir($self)\n--\n\n"},
    {"wrap_dynamic_import", m_wrap_dynamic_import, METH_O, "wrap_dynamic_import($self, py_module)\n--\n\n"},
    {"install_dynamic_import_hooks", m_install_dynamic_import_hooks, METH_NOARGS,
     "install_dynamic_import_hooks($self)\n--\n\n"},
    {"uninstall_dynamic_import_hooks", m_uninstall_dynamic_import_hooks, METH_NOARGS,
     "uninstall_dynamic_import_hooks($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only: assigning to one from Python raises
// AttributeError.
PyGetSetDef SENSOR_GETSETS[] = {
    {"collect_caches", g_collect_caches, nullptr, nullptr, nullptr},
    {"distributed_coverage", g_distributed_coverage, nullptr, nullptr, nullptr},
    {"workers_per_node", g_workers_per_node, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the method table of a type from its own entries and shared ones. An entry with a function
// is copied as it stands; one with a null ml_meth is just a name, replaced by the entry of that
// name in SENSOR_METHODS, and a name not found there adds nothing. Callers leave out the
// terminator, since its null name would be looked up too.
PyMethodDef* method_table(std::initializer_list<PyMethodDef> entries) {
  // Not freed, on purpose of lifetime: method descriptors keep pointers into this array for as
  // long as the type exists. The vector must not grow after data() is handed out, as that could
  // move the entries.
  auto* table = new std::vector<PyMethodDef>();
  for (const PyMethodDef& e : entries) {
    if (e.ml_meth != nullptr) {
      table->push_back(e);
    } else if (const PyMethodDef* m = sensor_method(e.ml_name)) {
      table->push_back(*m);
    }
  }
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

// Creates a heap type from the given parts. The slot array may be local because it is read while
// the type is being made, but `methods` and `getsets` must outlive the type, whose descriptors
// point into them.
PyResult<PyRef> make_session_type(const char* name, size_t size, const char* doc, newfunc tp_new, destructor dealloc,
                                  PyMethodDef* methods, PyGetSetDef* getsets) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getsets},
      {0, nullptr},
  };
  // With the default flags alone the type cannot be subclassed from Python and its instances are
  // not tracked by the cyclic garbage collector. The 0 before the flags is the item size: all
  // instances have the same fixed size.
  PyType_Spec spec = {name, static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT, slots};
  return make_type(spec);
}

// Linear search by exact name. The result points into the static table, so it stays valid for the
// life of the process; null means no such method. `name` itself must not be null.
const PyMethodDef* sensor_method(const char* name) {
  for (const PyMethodDef* m = SENSOR_METHODS; m->ml_name != nullptr; ++m)
    if (std::strcmp(m->ml_name, name) == 0) return m;
  return nullptr;
}

PyResult<core::ModuleHash> module_hash_from_py(PyObject* value) {
  // Calls int.to_bytes(16, "big"), which is unsigned by default, so negative values and those of
  // 2**128 or more raise OverflowError. The first byte is the most significant: 1 becomes fifteen
  // zero bytes followed by 0x01.
  PyRef bytes = PyRef::steal(PyObject_CallMethod(value, "to_bytes", "is", 16, "big"));
  if (!bytes) return fetch_err();
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return fetch_err();
  core::ModuleHash h;
  // to_bytes is looked up on the object, so a subclass may return another length. The copy below
  // reads exactly the size of the hash and relies on this check.
  if (len != static_cast<Py_ssize_t>(h.hash.size()))
    return std::unexpected(PyErr::make(PyExc_OverflowError, "module hash"));
  std::memcpy(h.hash.data(), data, h.hash.size());
  return h;
}

// The inverse of module_hash_from_py. It folds the bytes into two 64-bit halves, most significant
// first, and joins them as (hi << 64) | lo with Python ints, since no C integer type used here
// holds 128 bits. With byte 7 equal to 1, byte 15 equal to 2 and the rest zero, hi is 1, lo is 2
// and the result is 2**64 + 2.
PyResult<PyRef> module_hash_to_py(const core::ModuleHash& hash) {
  unsigned long long hi = 0, lo = 0;
  for (size_t i = 0; i < 8; ++i) hi = (hi << 8) | hash.hash[i];
  for (size_t i = 8; i < 16; ++i) lo = (lo << 8) | hash.hash[i];
  PyRef h = PyRef::steal(PyLong_FromUnsignedLongLong(hi));
  PyRef l = PyRef::steal(PyLong_FromUnsignedLongLong(lo));
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  // The three objects are checked together. If one could not be made, the PyRefs release the
  // others.
  if (!h || !l || !shift) return fetch_err();
  PyRef up = PyRef::steal(PyNumber_Lshift(h.get(), shift.get()));
  if (!up) return fetch_err();
  PyRef out = PyRef::steal(PyNumber_Or(up.get(), l.get()));
  if (!out) return fetch_err();
  return out;
}

}  // namespace quon::o3
