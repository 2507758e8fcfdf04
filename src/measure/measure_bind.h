// The binding files of module measure meet here.
//
// To add Python types or records to the module, a binding file (listed in
// this folder's CMakeLists.txt under the measure module) defines
//     int measure_bind_<name>(PyObject *module);
// which readies its types and records and adds them to the module
// (qv_py::ready_type, qv_py::ready_record, qv_py::add_types), returning 0, or
// -1 with the Python error set. Declare it below and list it once in
// measure_bindings (measure_module.cpp); bindings run in that order, so the
// module's attributes are added in that order.
#pragma once

#include "common/py/binding.h"

// int measure_bind_tone(PyObject *module);
int measure_bind_analysers(PyObject *module);
