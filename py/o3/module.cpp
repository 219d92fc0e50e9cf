// Entry point of the extension module quon.sensor.o3.
#include <Python.h>

#include "span_result.hpp"

namespace {

PyModuleDef o3_module = {
    PyModuleDef_HEAD_INIT,
    "quon.sensor.o3",                                   // m_name
    "The quon sensor: program graph, probes and test selection.",  // m_doc
    -1,                                                 // m_size
    nullptr,                                            // m_methods
    nullptr,                                            // m_slots
    nullptr,                                            // m_traverse
    nullptr,                                            // m_clear
    nullptr,                                            // m_free
};

// Each adds its classes or functions to the module: 0, or -1 with a Python
// exception set.
using Registration = int (*)(PyObject* module);
constexpr Registration registrations[] = {
    quon::o3::register_span_result,
};

}  // namespace

PyMODINIT_FUNC PyInit_o3(void) {
  PyObject* module = PyModule_Create(&o3_module);
  if (module == nullptr) return nullptr;
  for (Registration add : registrations) {
    if (add(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}
