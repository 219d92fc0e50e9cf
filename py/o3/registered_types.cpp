// The registered classes other than SpanResult.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "dict_proxy.hpp"
#include "object_proxy.hpp"
#include "pyapi.hpp"
#include "registered.hpp"
#include "test_session_o3.hpp"

namespace quon::o3 {

namespace {

// Made on the first registration and kept for the process.
PyObject* span_type_type = nullptr;
// Set by register_proxy_base or proxy_base_type, whichever runs first; both go through this
// pointer, so the process has a single QuonProxyBase.
PyObject* proxy_base = nullptr;

// Makes the type on the first call and adds the cached one on later calls. `cache` is a reference
// to the static pointer, so the assignment below outlasts the call.
int add_type(PyObject* module, const char* name, PyObject*& cache, PyType_Spec& spec,
             int (*fill)(PyObject*) = nullptr) {
  if (cache == nullptr) {
    auto t = make_type(spec);
    if (!t) {
      std::move(t.error()).restore();
      return -1;
    }
    // The cache is set only after `fill` succeeds: a half-filled class is dropped with `t`, and
    // the next registration starts afresh.
    if (fill != nullptr && fill(t->get()) < 0) return -1;
    cache = t->release();
  }
  return add_object(module, name, cache);
}

// ---- SpanType: the span type names, in the package's order.

constexpr std::array<std::pair<const char*, std::string_view>, 10> SPAN_TYPES = {{
    {"PYTEST_SESSION", "py.test_session"},
    {"PY_IMPORT", "py.import"},
    {"FIXTURE", "fixture"},
    {"TEST", "test"},
    {"TEST_CALL", "test.call"},
    {"TEST_SETUP", "test.setup"},
    {"TEARDOWN", "test.teardown"},
    {"TEST_GEN", "test.gen"},
    {"PROGRAM_LOAD", "program.load"},
    {"CACHE", "cache"},
}};

// Sets each name as a class attribute, so that SpanType.TEST_CALL is the plain str "test.call".
int fill_span_type(PyObject* cls) {
  for (const auto& [name, text] : SPAN_TYPES) {
    auto value = make_str(text);
    if (!value || PyObject_SetAttrString(cls, name, value->get()) < 0) {
      // A failed make_str carries its error in the result and has to be restored, while a failed
      // attribute write has already set the exception.
      if (!value) std::move(value.error()).restore();
      return -1;
    }
  }
  return 0;
}

PyType_Slot span_type_slots[] = {{0, nullptr}};
// Calling SpanType() raises TypeError, but the type is not marked immutable, since fill_span_type
// still has to set its attributes.
PyType_Spec span_type_spec = {"quon.sensor.o3.SpanType", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              span_type_slots};

// ---- The proxy classes.

// No instance data of its own, so it can be the second base of a dict
// subclass.
PyType_Slot proxy_base_slots[] = {{0, nullptr}};
// The size 0 takes over the base's instance size, and without Py_TPFLAGS_BASETYPE Python would
// refuse to subclass it.
PyType_Spec proxy_base_spec = {"quon.sensor.o3.QuonProxyBase", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                               proxy_base_slots};

}  // namespace

// Turns the error held in the result into a pending Python exception, as the -1 return requires.
int register_app_session(PyObject* module) {
  auto type = quon::o3::app_session_type();
  if (!type) {
    std::move(type.error()).restore();
    return -1;
  }
  return add_object(module, "AppSessionO3", *type);
}
int register_test_session(PyObject* module) {
  auto type = quon::o3::test_session_type();
  if (!type) {
    std::move(type.error()).restore();
    return -1;
  }
  return add_object(module, "TestSessionO3", *type);
}
int register_span_type(PyObject* module) {
  return add_type(module, "SpanType", span_type_type, span_type_spec, fill_span_type);
}
int register_object_proxy(PyObject* module) {
  auto type = object_proxy_type();
  if (!type) {
    std::move(type.error()).restore();
    return -1;
  }
  return add_object(module, "PyObjectProxy", *type);
}
int register_proxy_base(PyObject* module) { return add_type(module, "QuonProxyBase", proxy_base, proxy_base_spec); }

// Can be called before registration, as it makes the type when needed. The static pointer keeps
// its reference, so the caller must not release the result. A failed make leaves the pointer null
// and the next call tries again.
PyResult<PyObject*> proxy_base_type() {
  if (proxy_base == nullptr) {
    auto t = QUON_TRY(make_type(proxy_base_spec));
    proxy_base = t.release();
  }
  return proxy_base;
}

}  // namespace quon::o3
