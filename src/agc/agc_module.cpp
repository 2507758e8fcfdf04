// Module agc: the Python face of the AGC core.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "agc/agc_core.h"

namespace {

// Compile-time bundle of the core's C entry points, passed as T to every qv_py template and macro
// below; longest_signal holds the signal name "level_db" for those templates.
struct AGCTraits {
    using core_t = agc;
    static constexpr auto destroy = agc_destroy;
    static constexpr auto state_bytes = agc_state_bytes;
    static constexpr auto get_state = agc_get_state;
    static constexpr auto set_state = agc_set_state;
    static constexpr auto set_telemetry = agc_set_telemetry;
    static constexpr auto redirect_telemetry = agc_redirect_telemetry;
    static constexpr const char *longest_signal = "level_db";
};
using T = AGCTraits;

// Only the object header is set here; qv_py::ready_type fills in the name, docs, tables and init
// in PyInit_agc before the type is used.
PyTypeObject AGCType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Constructor: parses the optional ref_db, loop_bw and alpha, creates the core and installs it
// through the Init guard. Each failure returns -1 as tp_init requires, and install runs only after
// agc_create has succeeded.
int AGC_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"ref_db", "loop_bw", "alpha", nullptr};
    // These defaults match the signature in the type's docstring, so change both together.
    double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
    // The leading | makes all three doubles optional, given by position or by keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char **>(kwlist), &ref_db,
                                     &loop_bw, &alpha))
        return -1;
    agc *c = agc_create(ref_db, loop_bw, alpha);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "agc_create returned NULL");
        return -1;
    }
    return init.install(c);
}

PyObject *AGC_step(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    agc *c = call.core();
    // PyComplex_AsCComplex also accepts real numbers. It reports failure as a real part of -1.0,
    // so PyErr_Occurred is what tells an error from a genuine -1.0 sample.
    Py_complex z = PyComplex_AsCComplex(arg);
    if (z.real == -1.0 && PyErr_Occurred()) return nullptr;
    qv_cf32 y;
    {
        // The Producing guard lives only inside this block, so it has ended before the Python
        // result is built.
        qv_py::Producing<T> producing(qv_py::as_obj<T>(self), c);
        // The double parts are narrowed to float for qv_cf32, so any precision beyond float is
        // dropped.
        y = agc_step(c, qv_cf32{(float)z.real, (float)z.imag});
    }
    return PyComplex_FromDoubles(y.re, y.im);
}

PyObject *AGC_steps(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    agc *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    // x is converted to complex64 as needed; n counts every element, so an array of any shape is
    // processed as one flat run.
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    size_t n = qv_py::size(x);
    // y is either out, checked by exact_out for complex64 and exactly n elements, or whatever
    // exact_out supplies; a null Ref ends the call.
    qv_py::Ref y = qv_py::exact_out(out_obj, NPY_COMPLEX64, n);
    if (!y) return nullptr;
    // Sample by sample, so out=x runs in place; an out that overlaps x at an
    // offset would read outputs back as inputs.
    if (qv_py::data<qv_cf32>(y) != qv_py::data<qv_cf32>(x) && !qv_py::keep_input_apart(x, out_obj))
        return nullptr;
    {
        // The GIL stays held, but a call that released it may be producing
        // into the same context on another thread.
        qv_py::Producing<T> producing(qv_py::as_obj<T>(self), c);
        // A single agc_steps call covers all n samples; x and y are the same buffer when out is x.
        agc_steps(c, qv_py::data<qv_cf32>(x), qv_py::data<qv_cf32>(y), n);
    }
    // release hands the Ref's reference to the caller as the return value.
    return y.release();
}

// reset goes through qv_py::no_args instantiated with agc_reset. The keyword method is cast
// through void(*)(void) so it fits PyCFunction without a function-cast warning.
PyMethodDef AGC_methods[] = {
    {"reset", qv_py::no_args<T, agc_reset>, METH_NOARGS,
         QV_DOC("reset($self, /)",
                "Return the loop to its initial state.")},
    {"step", AGC_step, METH_O,
         QV_DOC("step($self, x, /)",
                "Level one complex sample; returns the output sample.")},
    {"steps", (PyCFunction)(void (*)(void))AGC_steps, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
     "Level a complex64 block (any shape, processed flat). One loop update "
     "per chunk of `decim` samples, gain ramped linearly across each chunk; the chunks start "
     "afresh in every call, so a stream gives the same output however it is cut only when "
     "every block but the last is a multiple of `decim` long (cut elsewhere, the gain updates "
     "fall at other samples), and step() differs from steps() as well. out, when given, "
     "must be a complex64 array of exactly x's size (x itself works in place). Keeps the "
     "interpreter lock for the whole call, as every call of this module does: other threads "
     "wait until the block is done.")},
    QV_TELEMETRY_METHOD(T),
    QV_STATE_METHODS(T),
    QV_LIFECYCLE_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// Attribute table: gain_db and applied_gain_db are read-only, and the latter is read through
// agc_get_applied_gain_db; every QV_RW entry is writable.
PyGetSetDef AGC_getset[] = {
    QV_RO(T, "gain_db", gain_db, "Gain db."),
    QV_RO_FN(T, "applied_gain_db", agc_get_applied_gain_db,
             "Applied gain, dB: 20*log10 of the linear gain the most recent sample saw. gain_db is "
             "the command already advanced for the next sample; the two agree at convergence and "
             "are both 0.0 after create and reset."),
    QV_RW(T, "ref_db", ref_db, "Ref db."),
    QV_RW(T, "loop_bw", loop_bw, "Loop bw."),
    QV_RW(T, "alpha", alpha, "Alpha."),
    QV_RW(T, "decim", decim,
          "Envelope decimation: the detector and loop filter run once per chunk of this many "
          "samples, >= 1 (typically 8, 16 or 32)."),
    QV_RW(T, "clip_db", clip_db, "Clip db."),
    QV_RW(T, "gain_update_period", gain_update_period, "Gain update period."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Module-level function with no instance. Because "dddd" has no |, all four arguments are
// required, and the count from agc_settling_samples comes back as a Python int.
PyObject *settling_samples(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    double loop_bw, alpha, err, tol;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", const_cast<char **>(kwlist), &loop_bw,
                                     &alpha, &err, &tol))
        return nullptr;
    return PyLong_FromUnsignedLongLong(agc_settling_samples(loop_bw, alpha, err, tol));
}

PyMethodDef module_methods[] = {
    {"settling_samples", (PyCFunction)(void (*)(void))settling_samples,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("settling_samples($module, /, loop_bw, alpha, gain_err_db, tol_db)",
     "Design-time query, an int: samples until the loop gain is within tol_db of a step of gain_err_db "
     "dB (positive means a quiet input, the slow direction). Allocates and iterates a loop; 0 "
     "for invalid arguments or no settling within 16/loop_bw samples.")},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares a module that keeps global state and cannot be re-initialised per
// interpreter. Only module_methods are attached here; init_module adds the AGC type.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "agc",
    "Automatic gain control: a log-domain feedback AGC (AGC) that drives signal power toward a "
    "reference level.",
    -1, module_methods,
};

}  // namespace

// The AGC type is readied first and null is returned if that fails, so the module is never created
// without its type; init_module then creates the module and adds the type under the name AGC.
PyMODINIT_FUNC PyInit_agc(void) {
    if (qv_py::ready_type<T>(&AGCType, {"agc.AGC",
                                        QV_DOC("AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)",
                                        "Log-domain feedback AGC over complex64 samples; alpha in (0, 1]. "
                                        "A NaN or infinite sample counts as the largest power "
                                        "it knows (a huge one weighs in at its own) and drops "
                                        "the gain: at the defaults one such sample keeps the "
                                        "output of steps() more than 1% off for about 9,100 "
                                        "samples. Clean non-finite input upstream."),
                                        AGC_methods, AGC_getset, AGC_init}) < 0)
        return nullptr;
    return qv_py::init_module(&module_def, {{"AGC", &AGCType}});
}
