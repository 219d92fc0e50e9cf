// Entry point of the extension module quon.sensor.o3.
#include <Python.h>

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

}  // namespace

PyMODINIT_FUNC PyInit_o3(void) { return PyModule_Create(&o3_module); }
