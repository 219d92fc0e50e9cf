// Entry point of the extension module quon.sensor.o3: `PyInit_o3` builds the
// module and registers, in this order, every name Python code reaches
// directly. Everything else the module offers comes from objects these names
// make.
//
// The module is made once per process: a repeated initialisation in the same
// interpreter (after the module was dropped from sys.modules) returns the
// same module object; one from another interpreter of the process fails with
// ImportError, since the module's types belong to the first.
#include "python.hpp"

#include <cstdint>

#include "registered.hpp"
#include "source_codecs.hpp"
#include "span_result_o3.hpp"
#include "user_error.hpp"

namespace {

PyModuleDef o3_module = {
    PyModuleDef_HEAD_INIT,
    "o3",                          // m_name: the package places it as quon.sensor.o3
    "Python module entry point.",  // m_doc
    0,                             // m_size: no per-module state
    nullptr,                       // m_methods: the functions are added below
    nullptr,                       // m_slots
    nullptr,                       // m_traverse
    nullptr,                       // m_clear
    nullptr,                       // m_free
};

// Each adds one class or function: 0, or -1 with a Python exception set.
using Registration = int (*)(PyObject* module);
constexpr Registration registrations[] = {
    quon::o3::register_app_session,   quon::o3::register_test_session,    quon::o3::register_span_result,
    quon::o3::register_span_type,     quon::o3::register_object_proxy,    quon::o3::register_trace_callback,
    quon::o3::register_select_tests,  quon::o3::register_r_expr,          quon::o3::register_r_dict,
    quon::o3::register_proxy_base,    quon::o3::register_hook_class,      quon::o3::register_get_original_code,
    quon::o3::register_observed_call, quon::o3::register_quon_user_error, quon::o3::register_send_test_progress,
    quon::o3::register_module_uses,   quon::o3::register_chain_checks,
};

// The module once made, and the interpreter that made it. Only touched with
// the interpreter lock held.
PyObject* the_module = nullptr;
int64_t the_interpreter = -1;

}  // namespace

PyMODINIT_FUNC PyInit_o3(void) {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (the_module != nullptr) {
    if (interpreter != the_interpreter) {
      PyErr_SetString(PyExc_ImportError, "quon.sensor.o3 is already initialised in another interpreter");
      return nullptr;
    }
    return Py_NewRef(the_module);
  }
  PyObject* module = PyModule_Create(&o3_module);
  if (module == nullptr) return nullptr;
  for (Registration add : registrations) {
    if (add(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // From here the engine reads declared sources as this interpreter does.
  quon::o3::install_source_codecs();
  the_module = Py_NewRef(module);
  the_interpreter = interpreter;
  return module;
}
