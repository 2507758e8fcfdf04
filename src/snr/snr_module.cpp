// Module snr: the Python face of the SNR estimators. The estimators are quick
// single or double passes, so the interpreter lock is kept throughout.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "snr/snr_core.h"

namespace {

using qv_py::Ref;

// Converts soft to complex64 and sign_bits to uint8 before calling the estimator, so both
// arguments can be any array-like numpy accepts. The two lengths are passed separately and need
// not match, because the estimator pairs only the first min(len(soft), len(sign_bits)) entries.
PyObject *da_db(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"soft", "sign_bits", nullptr};
    PyObject *soft_obj, *bits_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO", const_cast<char **>(kwlist), &soft_obj,
                                     &bits_obj))
        return nullptr;
    // A failed conversion leaves a Python exception set, and returning NULL passes it to the
    // caller; soft is converted first, so its error is the one reported when both are bad.
    Ref soft = qv_py::as_array(soft_obj, NPY_COMPLEX64);
    if (!soft) return nullptr;
    Ref bits = qv_py::as_array(bits_obj, NPY_UINT8);
    if (!bits) return nullptr;
    // An empty array is not an error here: the core returns NaN when nothing pairs, and that NaN
    // comes back as a Python float.
    return PyFloat_FromDouble(snr_data_aided_db(qv_py::data<qv_cf32>(soft), qv_py::size(soft),
                                                qv_py::data<uint8_t>(bits), qv_py::size(bits)));
}

// Blind counterpart of da_db: it needs only the symbols, so there is a single conversion.
PyObject *m2m4_db(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"x", nullptr};
    PyObject *x_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), &x_obj))
        return nullptr;
    Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    return PyFloat_FromDouble(snr_m2m4_db(qv_py::data<qv_cf32>(x), qv_py::size(x)));
}

// The window is parsed with the "K" format as an unsigned long long and cast to size_t, so any
// non-negative Python int is accepted here and the core clamps its reach.
PyObject *da_db_series(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"soft", "sign_bits", "window", nullptr};
    PyObject *soft_obj, *bits_obj;
    unsigned long long window;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOK", const_cast<char **>(kwlist), &soft_obj,
                                     &bits_obj, &window))
        return nullptr;
    Ref soft = qv_py::as_array(soft_obj, NPY_COMPLEX64);
    if (!soft) return nullptr;
    Ref bits = qv_py::as_array(bits_obj, NPY_UINT8);
    if (!bits) return nullptr;
    // The output length follows soft alone: symbols past the last sign bit still get an entry,
    // which the core fills with NaN.
    const size_t n = qv_py::size(soft);
    // A zero-length soft gives an empty float64 array; the core then writes nothing and the empty
    // array is returned as it is.
    Ref out = qv_py::new_array(n, NPY_FLOAT64);
    if (!out) return nullptr;
    // For example, window 4 gives h = 2, so entry 10 covers symbols 8 to 12, five in all; entry 0
    // is clipped to symbols 0 to 2.
    snr_data_aided_db_series(qv_py::data<qv_cf32>(soft), n, qv_py::data<uint8_t>(bits),
                             qv_py::size(bits), (size_t)window, qv_py::data<double>(out));
    // release() gives the single reference to the caller instead of dropping it when out goes out
    // of scope.
    return out.release();
}

// Same flow as da_db_series without the sign array, so every entry of out is a windowed M2M4
// estimate.
PyObject *m2m4_db_series(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"x", "window", nullptr};
    PyObject *x_obj;
    unsigned long long window;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OK", const_cast<char **>(kwlist), &x_obj,
                                     &window))
        return nullptr;
    Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    Ref out = qv_py::new_array(n, NPY_FLOAT64);
    if (!out) return nullptr;
    snr_m2m4_db_series(qv_py::data<qv_cf32>(x), n, (size_t)window, qv_py::data<double>(out));
    return out.release();
}

// The function is cast through void (*)(void) into the PyCFunction slot. METH_KEYWORDS makes
// Python call it with (self, args, kwargs), which matches the three-parameter signature.
#define QV_KW(fn) (PyCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// The table ends with an all-null entry, which is how Python finds its end.
PyMethodDef module_methods[] = {
    {"snr_data_aided_db", QV_KW(da_db),
     QV_DOC("snr_data_aided_db($module, /, soft, sign_bits)",
     "Data-aided Es/N0 in dB of complex64 symbols `soft` whose transmitted signs are known: "
     "`sign_bits` holds one bit per byte (bit 0 read; 0 is +1, 1 is -1). Uses the first "
     "min(len(soft), len(sign_bits)) pairs and the in-phase part as the signal. NaN when "
     "there is nothing to estimate (no pairs, zero residual). Keeps the interpreter lock.")},
    {"snr_m2m4_db", QV_KW(m2m4_db),
     QV_DOC("snr_m2m4_db($module, /, x)",
     "Blind M2M4 Es/N0 in dB of constant-modulus complex64 symbols (BPSK, QPSK, M-PSK) in "
     "circular Gaussian noise: +inf for a noiseless block, -inf for pure noise, NaN for an "
     "empty or all-zero block. Keeps the interpreter lock.")},
    {"snr_data_aided_db_series", QV_KW(da_db_series),
     QV_DOC("snr_data_aided_db_series($module, /, soft, sign_bits, window)",
     "Data-aided estimate per symbol (float64, one per element of soft) over a centred "
     "window of `window` symbols (one wider when even), shortened at the ends of the block; "
     "NaN from the first symbol without a sign bit on. Costs about len(soft) * window, all of "
     "it with the interpreter lock held.")},
    {"snr_m2m4_db_series", QV_KW(m2m4_db_series),
     QV_DOC("snr_m2m4_db_series($module, /, x, window)",
     "M2M4 estimate per symbol (float64, one per element of x) over a centred window of "
     "`window` symbols (one wider when even), shortened at the ends of the block. Keeps the "
     "interpreter lock.")},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps no per-module state and cannot be re-initialised
// in sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "snr",
    "SNR estimation: data-aided and blind M2M4 Es/N0 estimators in dB for demodulated "
    "complex symbol streams, over a whole block or as a per-symbol series over a sliding "
    "window.",
    -1, module_methods,
};

}  // namespace

// The empty list means this module registers no types, only the four functions.
PyMODINIT_FUNC PyInit_snr(void) { return qv_py::init_module(&module_def, {}); }
