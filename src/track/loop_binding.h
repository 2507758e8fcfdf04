// Binding pieces the complex tracking loops of module track share (include
// after common/py/binding.h).
//
//   {"steps", (PyCFunction)(void (*)(void))track_py::loop_steps<T, costas_steps,
//    costas_steps_max_out>, METH_VARARGS | METH_KEYWORDS, "..."},
//   {"steps_max_out", track_py::steps_max_out<T, costas_steps_max_out>, METH_NOARGS, "..."},
#pragma once

#include "common/py/binding.h"

namespace track_py {

// steps(x, out=None) of a complex loop: x as complex64 processed flat; out (or
// a new array) holds at least max(len(x), bound) elements; the core runs
// without the GIL with out's full size as capacity; the result is trimmed to
// what it wrote (a view of out when out was given).
template <class T, auto Steps, auto Bound>
PyObject *loop_steps(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    const size_t bound = Bound(c);
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_COMPLEX64, bound > n ? bound : n) ||
        !qv_py::keep_input_apart(x, out_obj))
        return nullptr;
    size_t produced;
    {
        qv_py::Unlocked<T> unlocked(self);
        produced = Steps(c, qv_py::data<qv_cf32>(x), n, out.data<qv_cf32>(), out.capacity());
    }
    return out.finish(produced);
}

// steps_max_out(): the core's bound (0: as many outputs as inputs).
template <class T, auto Bound> PyObject *steps_max_out(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    return PyLong_FromSize_t(Bound(call.core()));
}

}  // namespace track_py
