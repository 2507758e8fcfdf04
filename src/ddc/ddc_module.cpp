// Module ddc: the Python face of the down-converters. DDC and MatchedDDC sit
// over the complex-input core, Ddcr and MatchedDdcr over the real-input one;
// a matched type differs from its plain twin only in construction.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "ddc/ddc_core.h"

namespace {

using qv_py::Ref;

// The twins' core calls, selected by input kind, so every method is written once.
struct DdcTraits {
    using core_t = ddc;
    using in_t = qv_cf32;
    // Array type that as_array converts a block input to; it matches in_t, so data<in_t> reads the
    // converted buffer directly as ddc_execute's complex samples.
    static constexpr int in_dtype = NPY_COMPLEX64;
    // Message raised by install when the core's create returns NULL, and by size_arg for an
    // out-of-range integer; the core also returns NULL when a part fails to build, and that case
    // gets this message too.
    static constexpr const char *invalid =
        "DDC: invalid parameter (need rate > 0, 0 <= beta <= 1, span >= 1, pulse_sps > 0, "
        "num_phases a power of two >= 2)";
    // Each alias is a plain function pointer to the complex core, so the templates below call
    // T::create, T::execute and so on and compile once per input kind.
    static constexpr auto create = ddc_create;
    static constexpr auto create_matched = ddc_create_matched;
    static constexpr auto destroy = ddc_destroy;
    static constexpr auto state_bytes = ddc_state_bytes;
    static constexpr auto get_state = ddc_get_state;
    static constexpr auto set_state = ddc_set_state;
    static constexpr auto reset = ddc_reset;
    static constexpr auto execute = ddc_execute;
    static constexpr auto execute_ctrl = ddc_execute_ctrl;
    static constexpr auto execute_ctrl_push = ddc_execute_ctrl_push;
    static constexpr auto execute_max_out = ddc_execute_max_out;
    static constexpr auto execute_ctrl_max_out = ddc_execute_ctrl_max_out;
    static constexpr auto execute_ctrl_push_max_out = ddc_execute_ctrl_push_max_out;
    static constexpr auto get_norm_freq = ddc_get_norm_freq;
    static constexpr auto set_norm_freq = ddc_set_norm_freq;
    static constexpr auto get_rate = ddc_get_rate;
    static constexpr auto get_clipped = ddc_get_clipped;
    static constexpr auto get_narrow_pulse = ddc_get_narrow_pulse;
    // Converts one Python value for execute_ctrl_push. PyComplex_AsCComplex reports failure as
    // real part -1.0, so a genuine -1+0j is told apart only by PyErr_Occurred. Both parts are then
    // narrowed from double to float32.
    static int sample(PyObject *v, qv_cf32 *x) {
        Py_complex z = PyComplex_AsCComplex(v);
        if (z.real == -1.0 && PyErr_Occurred()) return -1;
        *x = qv_cf32{(float)z.real, (float)z.imag};
        return 0;
    }
};

// Same calls for the real-input core: block input is converted to float32 and one pushed sample is
// a float, so the halfband in front of the mixer takes real values.
struct DdcrTraits {
    using core_t = ddcr;
    using in_t = float;
    static constexpr int in_dtype = NPY_FLOAT32;
    static constexpr const char *invalid =
        "Ddcr: invalid parameter (need 0 < rate < 0.5, 0 <= beta <= 1, span >= 1, pulse_sps > 0, "
        "num_phases a power of two >= 2)";
    static constexpr auto create = ddcr_create;
    static constexpr auto create_matched = ddcr_create_matched;
    static constexpr auto destroy = ddcr_destroy;
    static constexpr auto state_bytes = ddcr_state_bytes;
    static constexpr auto get_state = ddcr_get_state;
    static constexpr auto set_state = ddcr_set_state;
    static constexpr auto reset = ddcr_reset;
    static constexpr auto execute = ddcr_execute;
    static constexpr auto execute_ctrl = ddcr_execute_ctrl;
    static constexpr auto execute_ctrl_push = ddcr_execute_ctrl_push;
    static constexpr auto execute_max_out = ddcr_execute_max_out;
    static constexpr auto execute_ctrl_max_out = ddcr_execute_ctrl_max_out;
    static constexpr auto execute_ctrl_push_max_out = ddcr_execute_ctrl_push_max_out;
    static constexpr auto get_norm_freq = ddcr_get_norm_freq;
    static constexpr auto set_norm_freq = ddcr_set_norm_freq;
    static constexpr auto get_rate = ddcr_get_rate;
    static constexpr auto get_clipped = ddcr_get_clipped;
    static constexpr auto get_narrow_pulse = ddcr_get_narrow_pulse;
    // PyFloat_AsDouble also signals failure with -1.0, so the same PyErr_Occurred check keeps an
    // input of -1.0 valid; the value is then narrowed to float32.
    static int sample(PyObject *v, float *x) {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return -1;
        *x = (float)d;
        return 0;
    }
};

// Text of the UserWarning that init_matched issues after construction whenever the core reports
// narrow_pulse; it is never raised as an error unless the warning filters turn it into one.
constexpr const char *narrow_pulse_warning =
    "pulse=\"iandd\" with pulse_sps < 4: the rectangle is one symbol wide, so its matched filter "
    "is a 2-3 tap sum here and barely opens the eye (measured on the timing loop this feeds: lock "
    "statistic -0.34 at 2 samples/symbol against +0.95 at 4). Use pulse_sps >= 4, or "
    "pulse=\"rrc\".";

// ---- construction ----

template <class T> int install(qv_py::Init<T> &init, typename T::core_t *c) {
    // A NULL core covers every refusal from create and create_matched, whether a bad argument or a
    // part that failed to build, so all of them reach Python as ValueError with the traits'
    // message.
    if (!c) {
        PyErr_SetString(PyExc_ValueError, T::invalid);
        return -1;
    }
    // Only a non-NULL core reaches init.install, and its result becomes the __init__ result.
    return init.install(c);
}

// __init__ for DDC and Ddcr: both arguments are optional doubles, and any range check is left to
// T::create.
template <class T> int init_plain(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"norm_freq", "rate", nullptr};
    // Defaults match the documented signatures; rate 0.25 also lies inside Ddcr's (0, 0.5), so
    // calling Ddcr() with no arguments builds.
    double norm_freq = 0.0, rate = 0.25;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dd", const_cast<char **>(kwlist), &norm_freq,
                                     &rate))
        return -1;
    return install<T>(init, T::create(norm_freq, rate));
}

// span and num_phases: a negative or oversized Python integer would wrap into
// a plausible size, so anything outside 0 .. 2^64-1 is refused outright.
template <class T> int size_arg(PyObject *v, size_t *out) {
    // Only int objects pass, so a float span such as 8.0 is a TypeError rather than being
    // truncated; bool, as a subclass of int, passes as 0 or 1.
    if (!PyLong_Check(v)) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                     Py_TYPE(v)->tp_name);
        return -1;
    }
    // PyLong_AsUnsignedLongLong raises OverflowError for negative values and for values above
    // 2^64-1; that error is cleared below and replaced by the traits' ValueError, so callers see
    // one error kind for every bad size.
    unsigned long long x = PyLong_AsUnsignedLongLong(v);
    // (unsigned long long)-1 is also the legitimate value 2^64-1, so the error indicator, not the
    // value, decides failure.
    if (x == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, T::invalid);
        return -1;
    }
    *out = (size_t)x;
    return 0;
}

// __init__ for the matched types: parses the pulse description, maps the pulse name to the core
// constant, takes span and num_phases through size_arg, builds the core, installs it, then issues
// the narrow-pulse warning.
template <class T> int init_matched(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"norm_freq", "rate", "pulse", "beta", "span", "pulse_sps",
                                   "num_phases", nullptr};
    // Defaults give an RRC pulse with roll-off 0.35 at 2 output samples per symbol, as in the
    // documented signature.
    double norm_freq = 0.0, rate = 0.25, beta = 0.35, pulse_sps = 2.0;
    const char *pulse_name = "rrc";
    PyObject *span_obj = nullptr, *phases_obj = nullptr;
    // Every argument is optional. span and num_phases arrive as raw objects ("O") so size_arg can
    // refuse negatives and floats before the size_t conversion, and "s" requires a str without
    // embedded NUL for pulse.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddsdOdO", const_cast<char **>(kwlist),
                                     &norm_freq, &rate, &pulse_name, &beta, &span_obj,
                                     &pulse_sps, &phases_obj))
        return -1;
    // The pulse name is compared exactly, so "RRC" or "rrc " is refused here with the list of
    // accepted names.
    int pulse;
    if (strcmp(pulse_name, "iandd") == 0) {
        pulse = RC_PULSE_IANDD;
    } else if (strcmp(pulse_name, "rrc") == 0) {
        pulse = RC_PULSE_RRC;
    } else {
        PyErr_Format(PyExc_ValueError, "pulse must be one of \"iandd\", \"rrc\", got '%s'",
                     pulse_name);
        return -1;
    }
    // Used only when the keyword is absent, because span_obj and phases_obj stay nullptr then; the
    // phase default, 1024, is a power of two as the core requires.
    size_t span = 8, num_phases = 1024;
    if (span_obj && size_arg<T>(span_obj, &span) < 0) return -1;
    if (phases_obj && size_arg<T>(phases_obj, &num_phases) < 0) return -1;
    auto *c = T::create_matched(pulse, span, num_phases, norm_freq, rate, beta, pulse_sps);
    // install runs first so a NULL core is reported before get_narrow_pulse would dereference it.
    if (install<T>(init, c) < 0) return -1;
    // The object already holds its core here; if a warning filter turns the UserWarning into an
    // error, PyErr_WarnEx returns < 0 and __init__ fails, leaving the exception set.
    if (T::get_narrow_pulse(c) &&
        PyErr_WarnEx(PyExc_UserWarning, narrow_pulse_warning, 1) < 0)
        return -1;
    return 0;
}

// ---- execution ----

// An output bound the array library can allocate; SIZE_MAX means unbounded.
bool bound_ok(size_t need) {
    // Refuses a bound whose byte size would exceed PY_SSIZE_T_MAX. With 8-byte complex64 samples
    // and a 64-bit Py_ssize_t that is about 2^60 samples, and SIZE_MAX, the core's unbounded
    // marker, always lands here as MemoryError.
    if (need > (size_t)PY_SSIZE_T_MAX / sizeof(qv_cf32)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Block method: x is converted to the input dtype and read flat; the output is sized from the
// core's bound for n inputs, so with cap at least that bound the core consumes all of x in one
// call.
template <class T> PyObject *execute(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    Ref x = qv_py::as_array(x_obj, T::in_dtype);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    // The bound depends only on n here, because execute applies no rate control.
    const size_t need = T::execute_max_out(c, n);
    qv_py::BoundedOut out;
    if (!bound_ok(need) || !out.open(out_obj, NPY_COMPLEX64, need)) return nullptr;
    // The core reads its input while it writes outputs.
    if (!qv_py::keep_input_apart(x, out_obj)) return nullptr;
    size_t produced;
    {
        // The interpreter lock is released only around the core call. Argument parsing, array
        // conversion and the final wrapping all run with it held, and the core pointer and the x
        // reference stay valid across the call.
        qv_py::Unlocked<T> unlocked(self);
        produced = T::execute(c, qv_py::data<typename T::in_t>(x), n, out.data<qv_cf32>(),
                              out.capacity());
    }
    // finish wraps the first produced samples, as the docstring's "view of its first outputs"
    // describes.
    return out.finish(produced);
}

// Controlled block method: both controls are required doubles and apply to this call only. No out
// argument is accepted, so a fresh array is always allocated and no overlap check is needed.
template <class T> PyObject *execute_ctrl(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    static const char *kwlist[] = {"x", "rate_ctrl", "freq_ctrl", nullptr};
    PyObject *x_obj;
    double rate_ctrl, freq_ctrl;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", const_cast<char **>(kwlist), &x_obj,
                                     &rate_ctrl, &freq_ctrl))
        return nullptr;
    Ref x = qv_py::as_array(x_obj, T::in_dtype);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    // The bound takes rate_ctrl because the control raises the terminal resampler's rate and so
    // the number of outputs; it can come back SIZE_MAX for a very large control, which bound_ok
    // refuses.
    const size_t need = T::execute_ctrl_max_out(c, n, rate_ctrl);
    qv_py::BoundedOut out;
    if (!bound_ok(need) || !out.open(Py_None, NPY_COMPLEX64, need)) return nullptr;
    size_t produced;
    {
        qv_py::Unlocked<T> unlocked(self);
        produced = T::execute_ctrl(c, qv_py::data<typename T::in_t>(x), n, out.data<qv_cf32>(),
                                   out.capacity(), rate_ctrl, freq_ctrl);
    }
    return out.finish(produced);
}

// One-sample method: it keeps the interpreter lock and uses T::sample instead of an array
// conversion, so scalar Python numbers are accepted for x.
template <class T> PyObject *execute_ctrl_push(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    static const char *kwlist[] = {"x", "rate_ctrl", "freq_ctrl", "out", nullptr};
    PyObject *x_obj, *out_obj = Py_None;
    double rate_ctrl, freq_ctrl;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd|O", const_cast<char **>(kwlist), &x_obj,
                                     &rate_ctrl, &freq_ctrl, &out_obj))
        return nullptr;
    typename T::in_t x;
    if (T::sample(x_obj, &x) < 0) return nullptr;
    // Sizing out to the push bound on every call keeps the core's precondition that earlier pushes
    // were given their bounds, so no outputs are left owed to a later push.
    const size_t need = T::execute_ctrl_push_max_out(c, rate_ctrl);
    qv_py::BoundedOut out;
    if (!bound_ok(need) || !out.open(out_obj, NPY_COMPLEX64, need)) return nullptr;
    const size_t produced = T::execute_ctrl_push(c, out.data<qv_cf32>(), out.capacity(), x,
                                                 rate_ctrl, freq_ctrl);
    return out.finish(produced);
}

// Exposes the block bound so a caller can preallocate the out array passed to execute.
template <class T> PyObject *execute_max_out(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    unsigned long long n = 0;
    // The complex types require the block length; the real ones default to 0.
    const char *fmt = std::is_same_v<T, DdcTraits> ? "K:execute_max_out" : "|K:execute_max_out";
    if (!PyArg_ParseTuple(args, fmt, &n)) return nullptr;
    // The result can be SIZE_MAX, which Python receives as a large integer.
    return PyLong_FromSize_t(T::execute_max_out(c, (size_t)n));
}

// rate_ctrl defaults to 0.0, giving the bound for a push without rate control.
template <class T> PyObject *execute_ctrl_push_max_out(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    double rate_ctrl = 0.0;
    if (!PyArg_ParseTuple(args, "|d:execute_ctrl_push_max_out", &rate_ctrl)) return nullptr;
    return PyLong_FromSize_t(T::execute_ctrl_push_max_out(c, rate_ctrl));
}

// ---- properties ----

template <class T> PyObject *get_clipped(PyObject *self, void *) {
    // The core returns an int, turned here into a Python bool.
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    return PyBool_FromLong(T::get_clipped(c));
}

// The core sets this flag only when a matched object uses an integrate-and-dump pulse under 4
// samples per symbol, so plain objects always read False.
template <class T> PyObject *get_narrow_pulse(PyObject *self, void *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    return PyBool_FromLong(T::get_narrow_pulse(c));
}

// ---- tables ----

#define DDC_METHODS(T)                                                                             \
    {"execute", (PyCFunction)(void (*)(void))execute<T>, METH_VARARGS | METH_KEYWORDS,            \
     QV_DOC("execute($self, /, x, out=None)",                                                   \
            "Mix and convert a block (any shape, processed flat); returns the complex64 "          \
            "outputs. out, when given, is a complex64 array of at least the block's bound and "    \
            "the result is a view of its first outputs. Runs without the interpreter lock.")},    \
        {"execute_ctrl", (PyCFunction)(void (*)(void))execute_ctrl<T>,                             \
         METH_VARARGS | METH_KEYWORDS,                                                             \
         QV_DOC("execute_ctrl($self, /, x, rate_ctrl, freq_ctrl)",                                 \
         "The block as execute_ctrl_push takes it one sample at a time, with the terminal resampler's rate and the oscillator's frequency "    \
         "offset by the controls for this call only. Where a plain type's cascade ends in a "      \
         "resampler below rate 1, that is a direct-form filter, not execute's block filter: even " \
         "with both controls 0 the outputs differ from execute's in value, count and timing "     \
         "(DDC at rate 0.3: 12001 outputs from 40000 inputs against 11999, 5.35 output samples "   \
         "earlier). Elsewhere (halfbands or a CIC alone, rate 1 and above, the matched types) "    \
         "execute_ctrl(x, 0, 0) equals execute(x). Runs without the interpreter lock.")},         \
        {"execute_ctrl_push", (PyCFunction)(void (*)(void))execute_ctrl_push<T>,                   \
         METH_VARARGS | METH_KEYWORDS,                                                             \
         QV_DOC("execute_ctrl_push($self, /, x, rate_ctrl, freq_ctrl, out=None)",                  \
                "One input sample; returns the 0, 1 or more outputs it completes. Keeps the "      \
                "interpreter lock.")},                                                             \
        {"execute_ctrl_push_max_out", (PyCFunction)execute_ctrl_push_max_out<T>, METH_VARARGS,     \
         QV_DOC("execute_ctrl_push_max_out($self, rate_ctrl=0.0, /)",                              \
                "Most outputs one push can give.")},                                               \
        {"reset", (PyCFunction)qv_py::no_args<T, T::reset>, METH_NOARGS,                                              \
         QV_DOC("reset($self, /)",                                                                 \
                "Oscillator phase and all filter history back to the start; clears clipped.")},   \
        QV_STATE_METHODS(T), QV_LIFECYCLE_METHODS(T)

// DDC and MatchedDDC share this table. Their execute_max_out differs from the real types' only in
// requiring x_len.
PyMethodDef DDC_methods[] = {
    DDC_METHODS(DdcTraits),
    {"execute_max_out", (PyCFunction)execute_max_out<DdcTraits>, METH_VARARGS,
     QV_DOC("execute_max_out($self, x_len, /)",
            "Most outputs execute() can give for x_len inputs.")},
    {nullptr, nullptr, 0, nullptr},
};

// Ddcr and MatchedDdcr share this table; besides the optional x_len, it adds close, which frees
// the core object through qv_py::destroy.
PyMethodDef Ddcr_methods[] = {
    DDC_METHODS(DdcrTraits),
    {"execute_max_out", (PyCFunction)execute_max_out<DdcrTraits>, METH_VARARGS,
     QV_DOC("execute_max_out($self, x_len=0, /)",
            "Most outputs execute() can give for x_len inputs (0 for none).")},
    {"close", (PyCFunction)qv_py::destroy<DdcrTraits>, METH_NOARGS,
     QV_DOC("close($self, /)", "Free the core object; idempotent.")},
    {nullptr, nullptr, 0, nullptr},
};

// Attribute table shared by each plain type and its matched twin; the macro is expanded once per
// traits type so each accessor binds the right core.
#define DDC_GETSET(T)                                                                              \
    {                                                                                              \
        QV_SET_VOID(T, "norm_freq", T::get_norm_freq, T::set_norm_freq,                            \
                    "Oscillator frequency, cycles per sample at the mixer; setting keeps the "     \
                    "phase. Reads back the value set; the oscillator runs at the 32-bit "         \
                    "increment trunc(frac(f) 2**32), less than 2**-32 cycles per sample below."), \
            QV_RO_FN(T, "rate", T::get_rate, "Output rate / input rate."),                         \
            {"clipped", get_clipped<T>, nullptr,                                                   \
             "Whether a CIC stage has clipped since the last reset.", nullptr},                    \
            {"narrow_pulse", get_narrow_pulse<T>, nullptr,                                         \
             "True for a matched object with pulse \"iandd\" under 4 samples per symbol.",         \
             nullptr},                                                                             \
        {                                                                                          \
            nullptr, nullptr, nullptr, nullptr, nullptr                                            \
        }                                                                                          \
    }

// A matched type uses its plain twin's table, so their attributes are identical.
PyGetSetDef DDC_getset[] = DDC_GETSET(DdcTraits);
PyGetSetDef Ddcr_getset[] = DDC_GETSET(DdcrTraits);

// Only the object header is set here; ready_type fills in name, docstring, tables and init at
// module import.
PyTypeObject DDCType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DdcrType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MatchedDDCType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MatchedDdcrType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// m_size -1 declares the module as keeping no per-module state and refusing re-initialization, as
// the CPython module API defines.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "ddc",
    "Down-converters: mix a band to 0 Hz with a table oscillator and change the rate through a "
    "planned cascade of halfband, CIC and polyphase stages. DDC and MatchedDDC take complex64 "
    "input; Ddcr and MatchedDdcr take real float32 input, halve its rate first and move a quarter "
    "of the input rate to 0 Hz. The matched types end in a matched filter.",
    -1, nullptr,
};

// Where the plain cascade is flat and what a CIC stage takes, which nothing in
// the signatures tells; measured with tones through DDC and Ddcr.
#define CASCADE_DOC                                                                            \
    " Rates above 1/8 run halfbands and a polyphase resampler in float32: flat within 0.011"   \
    " dB up to 0.4 of the output rate (of the input rate above rate 1; 0.018 dB at rate 1, and" \
    " Ddcr within 0.02 dB), about -1 dB at 0.45, any input level. Rates up to 1/8 begin with a 4-stage CIC decimating by a power of two R (8" \
    " to 2048) with no droop compensation: fo cycles per output sample at rate r is scaled by" \
    " (sin(pi fo r R) / (R sin(pi fo r)))^4, at fo = 0.2 -1.45 dB for rate 0.1, -2.3 dB for "  \
    "1/8, -4.2 dB for 1/12; where the resampler after the CIC up-samples (R r above 1, e.g."   \
    " rate 1/12 or 0.01) the band ends sooner, at 0.5 / (R r) of the output rate (0.375 at"    \
    " rate 1/12). The CIC works in 16-bit fixed point: mixed components must stay "            \
    "within [-2, 2) (beyond, they saturate and clipped turns True) and are quantised in steps" \
    " of 2^-14, so keep the level near 1 (a tone of amplitude 0.001 leaves about 26 dB above " \
    "the quantisation noise, one under 6e-5 not at all), and after creation or reset() the "   \
    "first 3 to 30 outputs carry a start-up transient of magnitude up to about 2.8, even for " \
    "silent input."

}  // namespace

// Readies the four types, then registers them in the module. MatchedDDC and MatchedDdcr reuse the
// plain method and attribute tables and differ only in their init function and docstring.
PyMODINIT_FUNC PyInit_ddc(void) {
    using qv_py::ready_type;
    // The || chain stops at the first type that fails to ready, and the import then returns NULL
    // without registering any type.
    if (ready_type<DdcTraits>(&DDCType, {"ddc.DDC",
                                         QV_DOC("DDC(norm_freq=0.0, rate=0.25)",
                                                "Complex down-converter. A component at f "
                                                "cycles/sample leaves at f + norm_freq."
                                                CASCADE_DOC),
                                         DDC_methods, DDC_getset, init_plain<DdcTraits>}) < 0 ||
        ready_type<DdcrTraits>(&DdcrType,
                               {"ddc.Ddcr",
                                QV_DOC("Ddcr(norm_freq=0.0, rate=0.25)",
                                "Real-input down-converter; norm_freq in cycles per sample at half the input rate, rate the "
                                "total ratio in (0, 0.5). A real tone at f_c leaves the halfband at "
                                "2 f_c - 1/2. The cascade behind the halfband runs at twice the "
                                "rate, so the passband and input range are DDC's at 2 x rate: "
                                "flat above 1/16 (0.01 dB to 0.4 of the output rate), a CIC at "
                                "1/16 and below (-1.45 dB at 0.2 of the output rate for rate "
                                "0.05), where a real input must stay below amplitude 2 and the "
                                "first outputs carry the CIC's start-up transient."),
                                Ddcr_methods, Ddcr_getset, init_plain<DdcrTraits>}) < 0 ||
        ready_type<DdcTraits>(&MatchedDDCType,
                              {"ddc.MatchedDDC",
                               QV_DOC("MatchedDDC(norm_freq=0.0, rate=0.25, pulse='rrc', "
                                      "beta=0.35, span=8, pulse_sps=2.0, num_phases=1024)",
                               "Complex down-converter ending in a matched filter for an \"rrc\" or \"iandd\" pulse. "
                               "The filter bank includes the CIC droop compensator; at rates up "
                               "to 1/8 the CIC takes components within [-2, 2) and starts with a "
                               "transient (up to about 50 outputs) as in DDC."),
                               DDC_methods, DDC_getset, init_matched<DdcTraits>}) < 0 ||
        ready_type<DdcrTraits>(&MatchedDdcrType,
                               {"ddc.MatchedDdcr",
                                QV_DOC("MatchedDdcr(norm_freq=0.0, rate=0.25, pulse='rrc', "
                                       "beta=0.35, span=8, pulse_sps=2.0, num_phases=1024)",
                                "Real-input down-converter ending in a matched filter. The filter bank "
                                "includes the CIC droop compensator; at rates up to 1/16 the CIC "
                                "takes real input below amplitude 2 and starts with a transient "
                                "as in Ddcr."),
                                Ddcr_methods, Ddcr_getset, init_matched<DdcrTraits>}) < 0)
        return nullptr;
    // Registers each readied type under its public name in the new module.
    return qv_py::init_module(&module_def, {{"DDC", &DDCType},
                                            {"Ddcr", &DdcrType},
                                            {"MatchedDDC", &MatchedDDCType},
                                            {"MatchedDdcr", &MatchedDdcrType}});
}
