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

// Integers are taken as unsigned 64-bit without range check (a negative value
// wraps); bad values give the functions' neutral results, not exceptions.
PyObject *min_samples(PyObject *, PyObject *args, PyObject *kw) {
    // Keyword names follow the order of the format string, so each name binds to the matching
    // pointer.
    static const char *kwlist[] = {"fs", "target_rbw", "bits", "dynamic_range_db",
                                   "complex_input", nullptr};
    double fs, target_rbw, dynamic_range_db;
    unsigned long long bits;
    int complex_input;
    // The format reads three doubles with d, bits with K as unsigned long long, and complex_input
    // as a C int; on a parse failure nullptr is returned with Python's error already set.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddKdi", const_cast<char **>(kwlist), &fs,
                                     &target_rbw, &bits, &dynamic_range_db, &complex_input))
        return nullptr;
    // The count goes back as a Python int, 0 included for the refused inputs the docstring lists.
    return PyLong_FromUnsignedLongLong(
        measure_min_samples(fs, target_rbw, bits, dynamic_range_db, complex_input));
}

PyObject *rec_nfft(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"n", "pad", nullptr};
    unsigned long long n, pad;
    // Both arguments are required; pad 0 is passed through unchanged and measure_rec_nfft treats
    // it as 1.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char **>(kwlist), &n, &pad))
        return nullptr;
    return PyLong_FromUnsignedLongLong(measure_rec_nfft(n, pad));
}

PyObject *proc_gain(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"nfft", nullptr};
    unsigned long long nfft;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char **>(kwlist), &nfft))
        return nullptr;
    // The gain in dB is returned as a Python float.
    return PyFloat_FromDouble(measure_proc_gain(nfft));
}

PyObject *coherent_freq(PyObject *, PyObject *args, PyObject *kw) {
    // The Python keyword is N, bound to the C variable n.
    static const char *kwlist[] = {"fs", "f_target", "N", nullptr};
    double fs, f_target;
    unsigned long long n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddK", const_cast<char **>(kwlist), &fs,
                                     &f_target, &n))
        return nullptr;
    return PyFloat_FromDouble(qv_coherent_freq(fs, f_target, n));
}

// Stores a function taking (self, args, kw) in PyMethodDef's PyCFunction slot through a generic
// function-pointer cast; METH_KEYWORDS makes Python pass the keyword dict as the third argument.
#define QV_KW(fn) (PyCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// The table ends with an all-null entry, which Python uses to find where it stops.
PyMethodDef module_methods[] = {
    {"measure_min_samples", QV_KW(min_samples),
     QV_DOC("measure_min_samples($module, /, fs, target_rbw, bits, dynamic_range_db, "
            "complex_input)",
     "Samples (an int) a capture needs for resolution bandwidth `target_rbw` (Hz) at sample rate `fs` "
     "(Hz) with the analysers' automatic Kaiser window. target_rbw <= 0 asks for span/1000 "
     "(span fs when complex_input is non-zero, else fs/2); the window's sidelobes are set "
     "by dynamic_range_db when > 0, else 6.02*bits + 13.76 when bits > 0, else 120 dB. "
     "0 for bad values (fs not positive, values not finite, counts beyond 64 bits).")},
    {"measure_rec_nfft", QV_KW(rec_nfft),
     QV_DOC("measure_rec_nfft($module, /, n, pad)",
     "Transform length (an int) for frames of n samples zero-padded by `pad` (0 counts as 1): the "
     "smallest power of two >= n*pad, 1 when n*pad <= 1, 0 when no 64-bit power of two "
     "covers n*pad.")},
    {"measure_proc_gain", QV_KW(proc_gain),
     QV_DOC("measure_proc_gain($module, /, nfft)", "FFT processing gain 10*log10(nfft/2) in dB.")},
    {"qv_coherent_freq", QV_KW(coherent_freq),
     QV_DOC("qv_coherent_freq($module, /, fs, f_target, N)",
     "Coherent test frequency fs*J/N, with J coprime to the capture length N (whole "
     "cycles, every sample at a distinct phase). J is the coprime integer nearest to "
     "f_target's own bin J0 = round(f_target/fs*N) (halves away from zero, held within "
     "1..N-1), the one above J0 winning a tie, so it is not always the coprime J nearest "
     "f_target: fs 1000, f_target 99.6, N 1000 gives J0 100 and 101.0, though 99.0 is "
     "coprime and nearer. 0.0 when N < 2, fs is not finite and positive, or f_target is "
     "NaN.")},
    {nullptr, nullptr, 0, nullptr},
};

// m_size −1 gives the module no per-module state area, so it cannot be initialised separately per
// sub-interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "measure",
    "ADC and tone-quality metrics: ToneMeasure, NPRMeasure and IMDMeasure return named "
    "records \xe2\x80\x94 ENOB, SFDR, SINAD, THD and more \xe2\x80\x94 from a single-tone, "
    "noise-power-ratio, or two-tone intermodulation capture.",
    -1, module_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_measure(void) {
    // init_module builds the module from module_def; Ref holds the new reference until release
    // hands it on.
    qv_py::Ref m(qv_py::init_module(&module_def, {}));
    if (!m) return nullptr;
    // The loop also visits the closing nullptr, which the bind test skips; bindings run in list
    // order, so attributes are added in that order.
    for (auto bind : measure_bindings) {
        // A failing binding leaves its Python error set, and the init returns nullptr instead of
        // the module.
        if (bind && bind(m.get()) < 0) return nullptr;
    }
    // release passes the module's reference to the import machinery.
    return m.release();
}
