// LoopFilter of module track: the proportional-integral loop filter on its
// own, for designing and checking loops from Python. Every call holds the GIL.
#include "common/py/binding.h"

#include "track/loop_binding.h"
#include "track/loop_filter_core.h"
#include "track/track_types.h"

namespace {

struct LoopFilterTraits {
    using core_t = loop_filter;
    static constexpr auto destroy = loop_filter_destroy;
    static constexpr auto state_bytes = loop_filter_state_bytes;
    static constexpr auto get_state = loop_filter_get_state;
    static constexpr auto set_state = loop_filter_set_state;
};
using T = LoopFilterTraits;

PyTypeObject LoopFilterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Fills a new object: Init<T> guards the object first, then up to three optional floats are parsed
// in the order bn, zeta, t. loop_filter_create returns null for values it refuses, which becomes a
// ValueError. Otherwise install hands the new core to the object and gives the return code.
int LoopFilter_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"bn", "zeta", "t", nullptr};
    // These defaults are the ones the type's docstring advertises; any argument left out keeps its
    // value here.
    double bn = 0.01, zeta = 0.707, t = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char **>(kwlist), &bn, &zeta, &t))
        return -1;
    loop_filter *c = loop_filter_create(bn, zeta, t);
    if (!c) {
        PyErr_SetString(PyExc_ValueError,
                        "bn must be >= 0, zeta > 0 and t > 0, and all three finite");
        return -1;
    }
    return init.install(c);
}

// Runs one update on a Python number. The Call<T> guard fails with an exception already set, so
// only nullptr is returned.
PyObject *LoopFilter_step(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    loop_filter *c = call.core();
    double x = PyFloat_AsDouble(arg);
    // -1.0 is also a valid error value, so only a pending exception marks a failed conversion.
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(loop_filter_step(c, x));
}

// Runs the filter over a whole array: x is taken as float64, y is either out or a new float64
// array of exactly n elements.
PyObject *LoopFilter_steps(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    loop_filter *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_FLOAT64);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    qv_py::Ref y = qv_py::exact_out(out_obj, NPY_FLOAT64, n);
    if (!y) return nullptr;
    // The update reads x[i] before writing out[i], so out may be x itself; any
    // other overlap would read values already written.
    if (PyArray_DATA(x.arr()) != PyArray_DATA(y.arr()) && !qv_py::keep_input_apart(x, out_obj))
        return nullptr;
    // Updates run in element order and carry the integrator from one to the next, so the result
    // matches n calls to step.
    loop_filter_steps(c, qv_py::data<double>(x), qv_py::data<double>(y), n);
    return y.release();
}

// All three arguments are required, and they go to the core unchecked, unlike in the constructor.
PyObject *LoopFilter_configure(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    loop_filter *c = call.core();
    double bn, zeta, t;
    if (!PyArg_ParseTuple(args, "ddd", &bn, &zeta, &t)) return nullptr;
    loop_filter_configure(c, bn, zeta, t);
    Py_RETURN_NONE;
}

// Method table in the layout ready_type expects, ending in the all-null sentinel.
PyMethodDef LoopFilter_methods[] = {
    {"step", LoopFilter_step, METH_O,
     QV_DOC("step($self, x, /)",
            "One update for loop error x: integ += ki*x; returns kp*x + integ. A NaN or "
            "infinite x counts as 0 (the integrator keeps its value and is returned), so one "
            "bad error does not leave the filter non-finite.")},
    {"steps", (PyCFunction)(void (*)(void))LoopFilter_steps, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "One update per float64 element of x (processed flat); returns the control "
            "values (a NaN or infinite element counts as 0, as in step). out, when given, "
            "must be a float64 array of exactly x's size and is returned (x itself works in "
            "place). Keeps the interpreter lock, unlike the steps of the carrier and timing "
            "loops.")},
    {"configure", LoopFilter_configure, METH_VARARGS,
     QV_DOC("configure($self, bn, zeta, t, /)",
            "New gains, integrator kept; no validation.")},
    {"reset", qv_py::no_args<T, loop_filter_reset>, METH_NOARGS,
         QV_DOC("reset($self, /)",
                "Set integ to 0; gains kept.")},
    QV_STATE_METHODS(T),
    QV_LIFECYCLE_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// Attribute table: only integ is writable, so gains change only through configure or the
// constructor.
PyGetSetDef LoopFilter_getset[] = {
    QV_RO(T, "kp", kp, "Proportional gain."),
    QV_RO(T, "ki", ki, "Integral gain."),
    QV_RO(T, "bn", bn, "Loop noise bandwidth, cycles per sample."),
    QV_RO(T, "zeta", zeta, "Damping factor."),
    QV_RO(T, "t", t, "Update period, samples."),
    QV_RW(T, "integ", integ, "Integrator: the running frequency or rate estimate; writable."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Readies the type through the traits and returns it, or returns nullptr when ready_type reports
// failure.
PyTypeObject *track_loop_filter_type() {
    if (qv_py::ready_type<T>(&LoopFilterType,
                             {"track.LoopFilter",
                              QV_DOC("LoopFilter(bn=0.01, zeta=0.707, t=1.0)",
                              "Second-order proportional-integral loop filter; bn the noise "
                              "bandwidth in cycles per sample, zeta the damping, t the update "
                              "period in samples."),
                              LoopFilter_methods, LoopFilter_getset, LoopFilter_init}) < 0)
        return nullptr;
    return &LoopFilterType;
}
