// Module delay: the Python face of the mirrored-ring delay line. Every call is
// a copy of at most one window, so the interpreter lock is kept throughout.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "delay/delay_core.h"

namespace {

// Gathers the core's destroy and state functions under fixed names for the qv_py templates that
// take T.
struct DelayTraits {
    using core_t = delay;
    static constexpr auto destroy = delay_destroy;
    static constexpr auto state_bytes = delay_state_bytes;
    static constexpr auto get_state = delay_get_state;
    static constexpr auto set_state = delay_set_state;
};
using T = DelayTraits;

// Only the object header is set here; ready_type in PyInit_delay fills in the rest.
PyTypeObject DelayCf64Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int Delay_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"num_taps", nullptr};
    PyObject *taps_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char **>(kwlist), &taps_obj))
        return -1;
    // Default when num_taps is omitted, as the type's docstring says.
    size_t num_taps = 1;
    if (taps_obj && qv_py::from_py(taps_obj, &num_taps) < 0) return -1;
    delay *c = delay_create(num_taps);
    // Any NULL from delay_create is reported as MemoryError.
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "delay_create returned NULL");
        return -1;
    }
    return init.install(c);
}

// Copies the real and imaginary parts field by field into the core's complex type.
inline qv_cf64 to_cf64(const Py_complex &z) { return qv_cf64{z.real, z.imag}; }

PyObject *Delay_push(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    static const char *kwlist[] = {"x", nullptr};
    Py_complex x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "D", const_cast<char **>(kwlist), &x))
        return nullptr;
    delay_push(c, to_cf64(x));
    Py_RETURN_NONE;
}

// Takes x by position only, unlike push, which also accepts the keyword.
PyObject *Delay_write(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    Py_complex x;
    if (!PyArg_ParseTuple(args, "D", &x)) return nullptr;
    delay_write(c, to_cf64(x));
    Py_RETURN_NONE;
}

PyObject *Delay_ptr(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    static const char *kwlist[] = {"count", "out", nullptr};
    // The default asks for the whole window; a smaller count gives only the newest entries.
    Py_ssize_t count = (Py_ssize_t)delay_num_taps(c);
    PyObject *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char **>(kwlist), &count,
                                     &out_obj))
        return nullptr;
    // A negative count, taken unsigned, asks for the whole window.
    const size_t n = (size_t)count;
    qv_py::BoundedOut out;
    // The room asked of out is exactly the count delay_ptr will return, so an out of that size is
    // enough.
    if (!out.open(out_obj, NPY_COMPLEX128, delay_ptr_max_out(c, n))) return nullptr;
    // finish is given the number of entries delay_ptr copied.
    return out.finish(delay_ptr(c, n, out.data<qv_cf64>(), out.capacity()));
}

PyObject *Delay_push_ptr(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    static const char *kwlist[] = {"x", "out", nullptr};
    Py_complex x;
    PyObject *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "D|O", const_cast<char **>(kwlist), &x, &out_obj))
        return nullptr;
    // The out check comes first: a refused call pushes nothing.
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_COMPLEX128, delay_push_ptr_max_out(c))) return nullptr;
    // Copies min(num_taps, out capacity) entries after the push.
    return out.finish(delay_push_ptr(c, out.data<qv_cf64>(), out.capacity(), to_cf64(x)));
}

PyObject *Delay_ptr_max_out(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    Py_ssize_t n;
    // A negative n, taken unsigned, becomes huge, so the answer is num_taps, as with ptr's
    // default.
    if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
    return PyLong_FromSize_t(delay_ptr_max_out(c, (size_t)n));
}

// METH_NOARGS passes an unused second argument, left unnamed.
PyObject *Delay_push_ptr_max_out(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    delay *c = call.core();
    return PyLong_FromSize_t(delay_push_ptr_max_out(c));
}

// Casts a three-argument function through void(*)(void) into the PyCFunction slot and supplies the
// matching keyword-call flags.
#define QV_KW(fn) (PyCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// The state and lifecycle entries come from macros driven by the traits in T; the list ends with
// the all-null sentinel Python requires.
PyMethodDef Delay_methods[] = {
    {"push", QV_KW(Delay_push),
     QV_DOC("push($self, /, x)", "Push one complex sample; it becomes window entry 0.")},
    {"write", (PyCFunction)Delay_write, METH_VARARGS,
     QV_DOC("write($self, x, /)", "The same as push(x).")},
    {"ptr", QV_KW(Delay_ptr),
     QV_DOC("ptr($self, /, count=-1, out=None)",
     "The newest min(count, num_taps) samples as complex128, newest first (a negative count, "
     "the default, gives the whole window). out, when given, must be a writable C-contiguous complex128 "
     "array with at least ptr_max_out(count) elements; the result is a view of it.")},
    {"push_ptr", QV_KW(Delay_push_ptr),
     QV_DOC("push_ptr($self, /, x, out=None)",
     "push(x), then the whole window as ptr() gives it. out, when given, needs at least "
     "num_taps elements; when it is refused nothing is pushed.")},
    {"ptr_max_out", (PyCFunction)Delay_ptr_max_out, METH_VARARGS,
     QV_DOC("ptr_max_out($self, n, /)",
            "Elements ptr(n) returns, min(n, num_taps).")},
    {"push_ptr_max_out", Delay_push_ptr_max_out, METH_NOARGS,
     QV_DOC("push_ptr_max_out($self, /)",
            "Elements push_ptr returns, num_taps.")},
    {"reset", qv_py::no_args<T, delay_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)", "Zero the history.")},
    QV_STATE_METHODS(T),
    QV_LIFECYCLE_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes are read-only views of the core's getters.
PyGetSetDef Delay_getset[] = {
    QV_RO_FN(T, "num_taps", delay_num_taps, "Window length in samples, as created."),
    QV_RO_FN(T, "capacity", delay_capacity,
             "Ring size: 1 when num_taps <= 1, else the smallest power of two >= num_taps."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An m_size of -1 gives the module no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "delay",
    "Fractional and integer sample delay: a delay line (DelayCf64) with a windowed tap view "
    "for building matched filters and correlators.",
    -1, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_delay(void) {
    // The type is readied with its name, docstring, method and getter tables and initializer; a
    // failure returns NULL before the module is created.
    if (qv_py::ready_type<T>(&DelayCf64Type,
                             {"delay.DelayCf64",
                              QV_DOC("DelayCf64(num_taps=1)",
                              "Complex128 delay line whose window of the num_taps newest samples "
                              "is one contiguous run, newest first. Every call keeps the "
                              "interpreter lock."),
                              Delay_methods, Delay_getset, Delay_init}) < 0)
        return nullptr;
    // Creates the module and adds the readied type under the name DelayCf64.
    return qv_py::init_module(&module_def, {{"DelayCf64", &DelayCf64Type}});
}
