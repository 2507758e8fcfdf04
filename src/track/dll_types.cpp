// Dll of module track: the delay-locked code loop. steps() runs without the
// GIL; every other call holds it.
#include "common/py/binding.h"

#include "track/dll_core.h"
#include "track/track_types.h"

namespace {

// Bundles the core calls under T so the qv_py templates and macros below (Init, Call, Unlocked,
// ready_type, the state, telemetry and lifecycle methods) can reach them. state_size_ok accepts
// only a size equal to dll_state_bytes_v13 for this object.
struct DllTraits {
    using core_t = dll;
    static constexpr auto destroy = dll_destroy;
    static constexpr auto state_bytes = dll_state_bytes;
    static constexpr auto get_state = dll_get_state;
    static constexpr auto set_state = dll_set_state;
    static constexpr auto set_telemetry = dll_set_telemetry;
    static constexpr auto redirect_telemetry = dll_redirect_telemetry;
    static constexpr const char *longest_signal = "locked";
    // Version-13 blobs, shorter by the aid's partial energies, still load.
    static bool state_size_ok(const dll *d, size_t n) { return n == dll_state_bytes_v13(d); }
};
using T = DllTraits;
using qv_py::Ref;

// Only the object header is set here; ready_type in track_dll_type fills in the rest of this
// static type.
PyTypeObject DllType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Format for PyErr_Format: %S takes the str() of the offending element and %zd its flat index.
// Traced through the hint, c = 1 gives (1 - 1) // 2 = 0 and c = -1 gives (1 + 1) // 2 = 1.
constexpr const char *kChipValues =
    "code values must be 0 or 1 (0 is chip +1, 1 is chip -1), got %S at index %zd; "
    "a +1/-1 code c converts with (1 - c) // 2";

// The code as one byte per chip, 0 or 1. Any other value is refused: the
// byte conversion would keep only bit 0, so a +1/-1 code (the usual way to
// write one) became all -1 chips and the loop never locked. Integer, bool and
// float arrays of 0 and 1 are taken, and so are text digits, which numpy
// first reads as integers (its conversion errors propagate).
Ref chip_bytes(PyObject *code_obj) {
    // Flags of 0 take any array-like without forcing a dtype, so the check below sees the values
    // as they were given.
    Ref code(PyArray_FROM_OF(code_obj, 0));
    if (!code) return Ref();
    // Text arrays are forced to int64 first, so the comparisons below test numbers rather than
    // strings.
    if (PyArray_ISSTRING(code.arr())) {
        code = Ref(PyArray_FROM_OTF(code.get(), NPY_INT64, NPY_ARRAY_FORCECAST));
        if (!code) return Ref();
    }
    // A bool array can hold only false and true, which become 0 and 1, so it skips the check.
    if (!PyArray_ISBOOL(code.arr())) {
        Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
        if (!zero || !one) return Ref();
        // Builds (code == 0) | (code == 1) elementwise. Each step runs only if the one before it
        // succeeded, so the first failure leaves its own Python error set and flags empty. For
        // example, 1.0 passes and later becomes byte 1, while 0.5 and -1 fail.
        Ref is0(PyObject_RichCompare(code.get(), zero.get(), Py_EQ));
        Ref is1(is0 ? PyObject_RichCompare(code.get(), one.get(), Py_EQ) : nullptr);
        Ref valid(is1 ? PyNumber_Or(is0.get(), is1.get()) : nullptr);
        // A contiguous bool copy can be read by flat index, and index i then matches element i of
        // the C-order ravel used for the message.
        Ref flags(valid ? PyArray_FROM_OTF(valid.get(), NPY_BOOL, NPY_ARRAY_IN_ARRAY) : nullptr);
        if (!flags) return Ref();
        const npy_bool *ok = qv_py::data<npy_bool>(flags);
        // Stops at the first invalid element. If fetching that element fails, its error is the one
        // left set instead of the ValueError; either way an empty Ref comes back.
        for (size_t i = 0, n = qv_py::size(flags); i < n; ++i) {
            if (ok[i]) continue;
            Ref flat(PyArray_Ravel(code.arr(), NPY_CORDER));
            Ref bad(flat ? PySequence_GetItem(flat.get(), (Py_ssize_t)i) : nullptr);
            if (bad) PyErr_Format(PyExc_ValueError, kChipValues, bad.get(), (Py_ssize_t)i);
            return Ref();
        }
    }
    // Every value is 0 or 1 by now, so the forced cast to uint8 keeps each exactly, and the result
    // is contiguous for dll_create to read.
    return Ref(PyArray_FROM_OTF(code.get(), NPY_UINT8, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
}

// Builds the core from the checked code bytes and the parsed options. Only code is required; sps
// and segments are parsed as unsigned long long and cast to size_t.
int Dll_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"code", "sps",     "init_chip", "bn", "zeta",
                                   "spacing", "segments", nullptr};
    PyObject *code_obj;
    unsigned long long sps = 2, segments = 1;
    double init_chip = 0.0, bn = 0.01, zeta = 0.707, spacing = 0.5;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KddddK", const_cast<char **>(kwlist), &code_obj,
                                     &sps, &init_chip, &bn, &zeta, &spacing, &segments))
        return -1;
    // The byte array is held in a Ref until dll_create has returned, since the core is given a
    // pointer into it.
    Ref code = chip_bytes(code_obj);
    if (!code) return -1;
    dll *c = dll_create(qv_py::data<uint8_t>(code), qv_py::size(code), (size_t)sps,
                        (size_t)segments, init_chip, bn, zeta, spacing);
    // Any null result from the core is raised as MemoryError.
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "dll_create returned NULL");
        return -1;
    }
    return init.install(c);
}

// Converts x to complex64 and sizes out by dll_steps_max_out for len(x). It runs the core with the
// interpreter lock released, then trims out to the number of prompts produced.
PyObject *Dll_steps(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    dll *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    const size_t need = dll_steps_max_out(c, n);
    // The byte size need * sizeof(qv_cf32) must fit in Py_ssize_t; a larger need raises
    // MemoryError before any output is opened.
    if (need > (size_t)PY_SSIZE_T_MAX / sizeof(qv_cf32)) return PyErr_NoMemory();
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_COMPLEX64, need) || !qv_py::keep_input_apart(x, out_obj))
        return nullptr;
    size_t produced;
    {
        // The lock is released only for dll_steps, which touches only raw buffers. x and out stay
        // referenced across it, so the memory stays valid.
        qv_py::Unlocked<T> unlocked(self);
        produced = dll_steps(c, qv_py::data<qv_cf32>(x), n, out.data<qv_cf32>(), out.capacity());
    }
    // produced counts prompts written, which never exceeds the capacity passed to dll_steps.
    return out.finish(produced);
}

// With no argument n stays 0; parse_count handles converting and checking a given count.
PyObject *Dll_steps_max_out(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    PyObject *n_obj = nullptr;
    if (!PyArg_ParseTuple(args, "|O:steps_max_out", &n_obj)) return nullptr;
    size_t n = 0;
    if (n_obj && !qv_py::parse_count(n_obj, &n)) return nullptr;
    return PyLong_FromSize_t(dll_steps_max_out(call.core(), n));
}

// Both bn and zeta are required; the core call reports nothing back.
PyObject *Dll_configure(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char **>(kwlist), &bn, &zeta))
        return nullptr;
    dll_configure(call.core(), bn, zeta);
    Py_RETURN_NONE;
}

// The methods that take one float and report nothing.
template <void (*Fn)(dll *, double)> PyObject *one_double(PyObject *self, PyObject *arg) {
    // PyFloat_AsDouble signals failure as -1.0 with an error set. A genuine -1.0 argument
    // therefore still reaches Fn, because PyErr_Occurred is false for it.
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    double v = PyFloat_AsDouble(arg);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    Fn(call.core(), v);
    Py_RETURN_NONE;
}

// ref_snr_db defaults to 0.0, which dll_configure_lock treats as unset and derives as 10
// log10(max(64 n, 2048) - 1). With n_looks 1 that is 10 log10(2047), about 33.1 dB. n_looks 0
// counts as 1, and pfa outside (0, 1) or n_looks above 2^31 - 1 raises ValueError.
PyObject *Dll_configure_lock(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"pfa", "n_looks", "ref_snr_db", nullptr};
    double pfa, ref_snr_db = 0.0;
    unsigned long long n_looks;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dK|d", const_cast<char **>(kwlist), &pfa,
                                     &n_looks, &ref_snr_db))
        return nullptr;
    int rc = dll_configure_lock(call.core(), (size_t)n_looks, pfa, ref_snr_db);
    if (rc != 0) return qv_py::raise_rc(PyExc_ValueError, "configure_lock failed", rc);
    Py_RETURN_NONE;
}

// All six arguments are required. The verify counts are cut to 32 bits and passed as int, and
// dll_configure_lock_raw raises any value below 1 to 1, so n_up 0 acts as 1.
PyObject *Dll_configure_lock_raw(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha",
                                   "n_up",      "n_down",      nullptr};
    double up, down, alpha;
    unsigned long long n_looks;
    unsigned long n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddKdkk", const_cast<char **>(kwlist), &up, &down,
                                     &n_looks, &alpha, &n_up, &n_down))
        return nullptr;
    dll_configure_lock_raw(call.core(), (size_t)n_looks, (int)(uint32_t)n_up,
                           (int)(uint32_t)n_down, up, down, alpha);
    Py_RETURN_NONE;
}

// Aid off for P <= 0. P below 2 (NaN included), P above DLL_MAX_SYMBOL_PERIOD, or fewer than 2
// segments gives QV_ERR_INVALID, and a failed allocation gives QV_ERR_NOMEM; both become
// ValueError. For example, P = 10 with 4 segments gives a window of min(9, 16) = 9 partials and 10
// hypotheses. The ring is 64, the first power of two at least 2 * (10 + 9 + 1) = 40, and the loop
// filter is reconfigured for t = 10 / 4 = 2.5 periods.
PyObject *Dll_set_symbol_period(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    double p = PyFloat_AsDouble(arg);
    if (p == -1.0 && PyErr_Occurred()) return nullptr;
    int rc = dll_set_symbol_period(call.core(), p);
    if (rc != 0) return qv_py::raise_rc(PyExc_ValueError, "set_symbol_period failed", rc);
    Py_RETURN_NONE;
}

// The thresholds are kept and only the counts change. A count that is 0 after truncation to 32
// bits, such as 0 or 2^32, is refused with ValueError.
PyObject *Dll_set_lock_verify(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"n_up", "n_down", nullptr};
    unsigned long n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "kk", const_cast<char **>(kwlist), &n_up, &n_down))
        return nullptr;
    int rc = dll_set_lock_verify(call.core(), (int)(uint32_t)n_up, (int)(uint32_t)n_down);
    if (rc != 0) return qv_py::raise_rc(PyExc_ValueError, "set_lock_verify failed", rc);
    Py_RETURN_NONE;
}

// The core clears the sum and count on each take, so two calls in a row give the mean and then
// NaN.
PyObject *Dll_take_error_mean(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    return PyFloat_FromDouble(dll_take_error_mean(call.core()));
}

PyObject *Dll_reset(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    dll_reset(call.core());
    Py_RETURN_NONE;
}

// The double cast lets functions with keyword or one-argument signatures sit in the PyCFunction
// slot. Each entry's flags tell Python which signature to call them with.
#define KW METH_VARARGS | METH_KEYWORDS
#define FN(f) (PyCFunction)(void (*)(void))(f)

// Ends with the all-null entry that marks the end of a method table.
PyMethodDef Dll_methods[] = {
    {"steps", FN(Dll_steps), KW,
     QV_DOC("steps($self, /, x, out=None)",
     "Despread a complex64 block (processed flat) without the interpreter lock; returns the complex64 prompts it completed: one per code period, or "
     "`segments` partials per period. out, when given, needs at least steps_max_out(len(x)) "
     "elements. A NaN or infinite sample, or one above about 1.8e19 (its power overflows "
     "float32), is passed over: the period, partial or symbol window holding it leaves the "
     "loop, the code clock and the lock test as they were, and its prompt comes out as "
     "computed.")},
    {"steps_max_out", FN(Dll_steps_max_out), METH_VARARGS,
     QV_DOC("steps_max_out($self, n=0, /)",
            "Room one steps() call of n samples needs (0 for n = 0).")},
    QV_TELEMETRY_METHOD(T),
    {"configure", FN(Dll_configure), KW,
     QV_DOC("configure($self, /, bn, zeta)",
            "New loop bandwidth and damping; the integrator is kept.")},
    {"set_rate_aid", FN(one_double<dll_set_rate_aid>), METH_O,
     QV_DOC("set_rate_aid($self, rate_aid, /)",
            "Fractional code-rate bias, applied from the next loop update.")},
    {"configure_lock", FN(Dll_configure_lock), KW,
     QV_DOC("configure_lock($self, /, pfa, n_looks, ref_snr_db=0.0)",
            "Lock test of n_looks looks at false-alarm rate pfa per decision; the lock is "
            "dropped and the statistic restarts.")},
    {"configure_lock_raw", FN(Dll_configure_lock_raw), KW,
     QV_DOC("configure_lock_raw($self, /, up_thresh, down_thresh, n_looks, alpha, n_up, n_down)",
            "The lock test as given; the lock is dropped and the statistic restarts.")},
    {"set_symbol_period", FN(Dll_set_symbol_period), METH_O,
     QV_DOC("set_symbol_period($self, partials_per_symbol, /)",
            "Symbol-period aid on (P >= 2, segments >= 2) or off (P <= 0). With the aid the "
            "loop steers once per symbol window of the best timing hypothesis, and each look "
            "of the lock test is one symbol window, taken on the boundary of the best "
            "hypothesis known when the window begins.")},
    {"set_lock_verify", FN(Dll_set_lock_verify), KW,
     QV_DOC("set_lock_verify($self, /, n_up, n_down)",
            "New verify counts (>= 1); the lock is dropped.")},
    {"set_code_phase", FN(one_double<dll_set_code_phase>), METH_O,
     QV_DOC("set_code_phase($self, chips, /)",
            "Move the prompt to this code phase (the short way round).")},
    {"take_error_mean", FN(Dll_take_error_mean), METH_NOARGS,
     QV_DOC("take_error_mean($self, /)",
            "Mean discriminator output since the last take (NaN for none).")},
    {"reset", FN(Dll_reset), METH_NOARGS, QV_DOC("reset($self, /)", "Back to the start state.")},
    // The aid's window is part of the blob, so its size follows the period.
    QV_STATE_METHODS_NOTE(T, " A blob taken with the symbol-period aid on needs "
                             "set_symbol_period() with the same period on this object first, "
                             "and one taken with the aid off needs it off here: otherwise "
                             "ValueError."),
    QV_LIFECYCLE_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// Adapts the void dll_set_bn to the int-returning setter that set_fn takes, always reporting
// success.
int set_bn(dll *d, double bn) {
    dll_set_bn(d, bn);
    return 0;
}
// Reduces the core's int lock flag to bool, so any nonzero value reads as locked.
bool locked(const dll *d) { return dll_get_locked(d) != 0; }

// bn is the only writable attribute; the rest are read-only through QV_RO_FN. The table ends with
// an all-null entry.
PyGetSetDef Dll_getset[] = {
    {"bn", qv_py::get_fn<T, dll_get_bn>, qv_py::set_fn<T, set_bn, double>,
     "Loop noise bandwidth, cycles per loop update; setting it keeps zeta and the integrator.",
     nullptr},
    QV_RO_FN(T, "code_phase", dll_get_code_phase, "Prompt code phase, chips."),
    QV_RO_FN(T, "code_rate", dll_get_code_rate,
             "Code rate the loop applies, in nominal rates (1.0 = nominal), rate aid excluded."),
    QV_RO_FN(T, "last_error", dll_get_last_error, "Last discriminator output, [-1, 1]."),
    QV_RO_FN(T, "lock_stat", dll_get_lock_stat,
             "Last code-lock statistic R = sqrt(2 sum|p|^2 / noise_est) over n_looks looks, each "
             "look's power referred to its replica's energy: on noise R^2 is chi-square with "
             "2 n_looks degrees of freedom at any samples per chip, with the symbol-period aid "
             "too (measured within 1.4 times pfa at 0.01 and 0.001)."),
    QV_RO_FN(T, "noise_est", dll_get_noise_est,
             "Noise reference: average noise-tap power per look, referred to a replica of full "
             "energy (sigma^2 / N on white noise of power sigma^2 per sample)."),
    QV_RO_FN(T, "segments", dll_get_segments, "Partial prompts per code period."),
    QV_RO_FN(T, "symbol_window", dll_get_symbol_window,
             "Partials per symbol-aid window (0 with the aid off)."),
    QV_RO_FN(T, "locked", locked, "Code-lock decision."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Returns null when ready_type reports a negative status, and otherwise the address of the static
// DllType with its methods, attributes and init installed.
PyTypeObject *track_dll_type() {
    if (qv_py::ready_type<T>(&DllType,
                             {"track.Dll",
                              QV_DOC("Dll(code, sps=2, init_chip=0.0, bn=0.01, zeta=0.707, "
                                     "spacing=0.5, segments=1)",
                              "Delay-locked loop over a 0/1 spreading code at sps "
                              "samples per chip; emits the despread prompt once per code period, "
                              "or `segments` partial prompts per period.\n\n"
                              "code: one chip per element (any shape, taken flat), 0 for chip "
                              "+1 and 1 for chip -1, as an integer, bool or float array (or "
                              "sequence). Any other value raises ValueError; a +1/-1 code c "
                              "converts with (1 - c) // 2.\n\n"
                              "Code clock: a 32-bit phase advancing trunc(2^32/N) 2^-32 periods "
                              "per sample, N = sps * len(code). It starts slow by the dropped "
                              "fraction, at most N/2^32 of the nominal rate (with 1023 chips "
                              "9.3e-10 at sps 4, 9.6e-5 at sps 1000, 0.20% at sps 10000, 2.34% "
                              "at sps 100000), and the loop steers it in whole steps of sps * "
                              "len(code)^2 / 2^32 chips per period. At the default bandwidth, on "
                              "a clean signal, the loop finds that rate within hundreds of "
                              "periods and then holds the clean prompt up to steps of about 1/8 "
                              "chip (1023 chips up to sps 500); until it has, the code lags, by "
                              "0.11 chip at a step of 1/128 chip (1023 chips at sps 32) and by "
                              "0.4 to 0.5 chip at 1/14 to 1/8 (sps 300 to 500). Beyond about "
                              "1/10 chip the signal may be lost.\n\n"
                              "One large finite sample (1e5 against a unit signal, say) drops "
                              "`locked` until the noise reference, an average over about 1/alpha "
                              "looks (1024 by default), has forgotten it: about 4,700 looks per "
                              "factor 10 in its magnitude. Clip such samples upstream."),
                              Dll_methods, Dll_getset, Dll_init}) < 0)
        return nullptr;
    return &DllType;
}
