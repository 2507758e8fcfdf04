// Module measure: the analysers' Python types and records (added by the
// binding files listed in measure_bindings) and the capture-planning
// functions. The planning functions are quick and keep the interpreter lock.
#define QV_PY_MODULE_MAIN
#include "measure/measure_bind.h"

#include "measure/spectral_core.h"

namespace {

// Binding files of the module, in the order their attributes are added; the
// list ends with nullptr (see measure_bind.h).
int (*const measure_bindings[])(PyObject *) = {
    measure_bind_analysers,
    nullptr,
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "measure",
    "ADC and tone-quality metrics: ToneMeasure, NPRMeasure and IMDMeasure return named "
    "records \xe2\x80\x94 ENOB, SFDR, SINAD, THD and more \xe2\x80\x94 from a single-tone, "
    "noise-power-ratio, or two-tone intermodulation capture.",
    -1, module_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_measure(void) {
    qv_py::Ref m(qv_py::init_module(&module_def, {}));
    if (!m) return nullptr;
    for (auto bind : measure_bindings) {
        if (bind && bind(m.get()) < 0) return nullptr;
    }
    return m.release();
}
