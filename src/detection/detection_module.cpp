// Module detection: the detection statistics, the lock detector LockDet and
// the sync-marker finder SyncFinder with its result record SyncHit.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "detection/detection_core.h"
#include "detection/lockdet_core.h"
#include "detection/syncword_core.h"

#include <tuple>

namespace {

// ---------------------------------------------------------------------------
// Statistics: every function takes all arguments, by position or keyword,
// int32 as a Python int within range and double as a float (or int).
template <class A> constexpr char arg_format = std::is_same_v<A, int32_t> ? 'i' : 'd';

// The primary template stays undefined. Only the specialisation below, which matches a pointer to
// a noexcept function, is usable, so binding a function that is not noexcept fails to compile.
template <auto Fn> struct Stat;
// Deduces the return type R and the parameter pack A from Fn's own signature. A new binding
// therefore needs no hand-written types, only a QV_STAT row.
template <class R, class... A, R (*Fn)(A...) noexcept> struct Stat<Fn> {
    // QV_STAT's static_assert checks its keyword list against this count.
    static constexpr size_t arity = sizeof...(A);
    // Builds a parse format with one character per parameter and parses every argument into a
    // value-initialised tuple. It then calls Fn with the tuple and converts its R result to a
    // Python object. The format has no '|', so every argument is required. Invalid values come
    // back as NaN or −1 in the result, not as a Python exception.
    static PyObject *call(PyObject *args, PyObject *kw, const char *const *kwlist) {
        // For det_pd(double, int32_t, double) this is "did"; for marcum_q(int32_t, double, double)
        // it is "idd".
        static constexpr char format[] = {arg_format<A>..., '\0'};
        // Value-initialisation starts every element at zero before parsing.
        std::tuple<A...> v{};
        // std::apply hands the tuple elements over as references, so &x... passes their addresses
        // in parameter order, one per format character.
        const int ok = std::apply(
            [&](auto &...x) {
                // The cast only matches the API's non-const char ** parameter type.
                return PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char **>(kwlist),
                                                   &x...);
            },
            v);
        // A parse failure leaves the Python exception set; returning nullptr raises it.
        if (!ok) return nullptr;
        // The same tuple, now filled, supplies Fn's arguments positionally.
        return qv_py::to_py(std::apply(Fn, v));
    }
};

// Defines py_<name> with a static keyword list. The static_assert subtracts the terminating
// nullptr from the array size and compares the result with the function's parameter count, so a
// missing or extra name fails at compile time. The names must also follow the C parameter order,
// because parsing fills the tuple by position.
#define QV_STAT(name, ...)                                                                 \
    PyObject *py_##name(PyObject *, PyObject *args, PyObject *kw) {                        \
        static const char *kwlist[] = {__VA_ARGS__, nullptr};                              \
        static_assert(sizeof kwlist / sizeof kwlist[0] - 1 == Stat<name>::arity);          \
        return Stat<name>::call(args, kw, kwlist);                                         \
    }

// Each row binds one statistics function; reordering its keyword names would silently swap
// arguments of the same type.
QV_STAT(marcum_q, "m", "a", "b")
QV_STAT(det_threshold, "pfa")
QV_STAT(det_pd, "snr", "dwell", "threshold")
QV_STAT(det_dwell, "snr", "pd_min", "pfa", "max_dwell")
QV_STAT(det_snr, "dwell", "pd_min", "pfa")
QV_STAT(det_threshold_noncoherent, "pfa", "n_noncoh")
QV_STAT(det_q_inv, "p")
QV_STAT(det_dwell_gauss, "mean", "var", "pd", "pfa")
QV_STAT(det_threshold_gauss, "mean", "pd", "pfa")
QV_STAT(det_ema_alpha, "snr_in_db", "snr_out_db")
QV_STAT(det_verify_count, "p_look", "p_target")
QV_STAT(det_verify_delay, "p_look", "n")
QV_STAT(det_threshold_f, "pfa", "n")
QV_STAT(det_pd_noncoherent, "snr", "n_coh", "n_noncoh", "threshold")
QV_STAT(det_n_noncoh, "snr", "n_coh", "pd_min", "pfa", "max_n_noncoh")
QV_STAT(det_threshold_power, "pfa")
QV_STAT(det_pd_power, "snr_power", "dwell", "power_threshold")
QV_STAT(det_dwell_power, "snr_power", "pd_min", "pfa", "max_dwell")
QV_STAT(det_snr_power, "dwell", "pd_min", "pfa")
QV_STAT(det_pfa_cell, "pfa", "n_cells")
QV_STAT(det_cn0_to_snr, "cn0_dbhz", "fs")
QV_STAT(det_snr_to_cn0, "snr", "fs")
QV_STAT(det_pd_cfar, "snr", "dwell", "threshold", "k", "leak", "leak_cells")

#define QV_STAT_ROW(name, doc)                                                             \
    {#name, (PyCFunction)(void (*)(void))py_##name, METH_VARARGS | METH_KEYWORDS, doc}

// ---------------------------------------------------------------------------
// LockDet.
struct LockDetTraits {
    using core_t = lockdet;
    // These traits are passed to qv_py::Init, qv_py::Call, ready_type and the QV_STATE_METHODS and
    // QV_LIFECYCLE_METHODS rows as the way into the lockdet core.
    static constexpr auto destroy = lockdet_destroy;
    // Only LockDet supplies the state trio; SyncFinderTraits gives destroy alone, and its method
    // table has no QV_STATE_METHODS row.
    static constexpr auto state_bytes = lockdet_state_bytes;
    static constexpr auto get_state = lockdet_get_state;
    static constexpr auto set_state = lockdet_set_state;
};

// Apart from its header, the type object starts zeroed; PyInit_detection passes ready_type its
// name, doc, methods, getset table and LockDet_init.
PyTypeObject LockDetType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Thresholds and counts as the constructor and configure() take them; counts
// wrap modulo 2^32 (0 becomes 1 in the core).
struct LockDetArgs {
    // The defaults matter only under the constructor's "|ddOO", where every argument is optional.
    // configure's "ddOO" requires all four, so it never sees them.
    double up = 1.0, down = 1.0;
    uint32_t n_up = 1, n_down = 1;

    // The caller chooses the format. The thresholds parse straight into doubles, while the counts
    // are taken as objects and converted by qv_py::from_py into uint32_t. The result is false on
    // any parse or conversion failure.
    bool parse(PyObject *args, PyObject *kw, const char *format) {
        // The names are also the keyword names shown in the constructor and configure docstrings.
        static const char *kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
        // These stay null when a count is omitted, which keeps that count's default.
        PyObject *nu = nullptr, *nd = nullptr;
        // The address order up, down, nu, nd must match both kwlist and the four format
        // characters.
        if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char **>(kwlist), &up, &down,
                                         &nu, &nd))
            return false;
        // The && short-circuits, so n_down is converted only after n_up succeeds. An absent object
        // skips its conversion.
        return (!nu || qv_py::from_py(nu, &n_up) == 0) && (!nd || qv_py::from_py(nd, &n_down) == 0);
    }
};

// The Init guard is taken before anything else. The core is created only after every argument
// parses, so a bad argument never reaches lockdet_create.
int LockDet_init(PyObject *self, PyObject *args, PyObject *kw) {
    using T = LockDetTraits;
    qv_py::Init<T> init(self);
    if (!init) return -1;
    LockDetArgs a;
    // With "|ddOO", LockDet() with no arguments builds a detector with thresholds 1.0 and counts
    // 1.
    if (!a.parse(args, kw, "|ddOO")) return -1;
    lockdet *c = lockdet_create(a.up, a.down, a.n_up, a.n_down);
    // A NULL core is reported as MemoryError.
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "lockdet_create returned NULL");
        return -1;
    }
    // The new core goes to install, whose int result becomes the __init__ status.
    return init.install(c);
}

// Under METH_O, arg is the single positional metric. The result is the core's decision after this
// look, returned as a Python int.
PyObject *LockDet_step(PyObject *self, PyObject *arg) {
    qv_py::Call<LockDetTraits> call(self);
    if (!call) return nullptr;
    lockdet *c = call.core();
    // PyFloat_AsDouble accepts floats and objects convertible to float.
    const double x = PyFloat_AsDouble(arg);
    // −1.0 is a legitimate metric, so failure is only recognised when an error is also set.
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(lockdet_step(c, x));
}

PyObject *LockDet_steps(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<LockDetTraits> call(self);
    if (!call) return nullptr;
    lockdet *c = call.core();
    PyObject *x_obj, *out_obj;
    // x is parsed and converted before out is checked, because out's required size n comes from x.
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    // Input of any shape and dtype convertible to float64 is read through one contiguous buffer of
    // qv_py::size(x) elements.
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_FLOAT64);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    // The output must hold exactly n int32 elements, matching the docstring's rule for out.
    qv_py::Ref y = qv_py::exact_out(out_obj, NPY_INT32, n);
    if (!y) return nullptr;
    // One core call covers all n looks. No Unlocked guard is taken here, unlike SyncFinder_find,
    // so the interpreter lock is held throughout.
    lockdet_steps(c, qv_py::data<double>(x), qv_py::data<int32_t>(y), n);
    // The output array itself is returned, whether it was passed in or newly made.
    return y.release();
}

// Uses the same parsing as the constructor without '|', so all four arguments must be given.
PyObject *LockDet_configure(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<LockDetTraits> call(self);
    if (!call) return nullptr;
    lockdet *c = call.core();
    LockDetArgs a;
    if (!a.parse(args, kw, "ddOO")) return nullptr;
    lockdet_configure(c, a.up, a.down, a.n_up, a.n_down);
    Py_RETURN_NONE;
}

// Turns the core's locked field into a bool for the read-only "locked" property; any nonzero value
// counts as locked.
bool lockdet_is_locked(lockdet *c) { return c->locked != 0; }

// The method table ends with the all-null sentinel CPython needs. reset goes through
// qv_py::no_args, which takes no arguments and calls lockdet_reset.
PyMethodDef LockDet_methods[] = {
    {"step", LockDet_step, METH_O,
     QV_DOC("step($self, x, /)",
            "One look of the lock metric; returns the decision after it (0 or 1).")},
    {"steps", (PyCFunction)(void (*)(void))LockDet_steps, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "One look per element of x (float64, processed flat); returns the decisions as "
            "int32. out, when given, must be an int32 array of exactly x's size. Keeps the "
            "interpreter lock.")},
    {"configure", (PyCFunction)(void (*)(void))LockDet_configure, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure($self, /, up_thresh, down_thresh, n_up, n_down)",
            "New thresholds and counts; clears the run in flight, keeps the decision.")},
    {"reset", qv_py::no_args<LockDetTraits, lockdet_reset>, METH_NOARGS, 
     QV_DOC("reset($self, /)", "Clear the run and the lock.")},
    QV_STATE_METHODS(LockDetTraits),
    QV_LIFECYCLE_METHODS(LockDetTraits),
    {nullptr, nullptr, 0, nullptr},
};

// The thresholds are read-write attributes; the counts, cnt and locked are read-only, so n_up and
// n_down change only through configure.
PyGetSetDef LockDet_getset[] = {
    QV_RW(LockDetTraits, "up_thresh", up_thresh, "declare side: hit when metric > up_thresh."),
    QV_RW(LockDetTraits, "down_thresh", down_thresh, "drop side: miss when metric < down_thresh."),
    QV_RO(LockDetTraits, "n_up", n_up, "consecutive hits required to declare (>= 1)."),
    QV_RO(LockDetTraits, "n_down", n_down, "consecutive misses required to drop (>= 1)."),
    QV_RO(LockDetTraits, "cnt", cnt,
          "Running consecutive-look verify counter: hits toward a declare while unlocked, "
          "misses toward a drop while locked."),
    QV_RO_FN(LockDetTraits, "locked", lockdet_is_locked, "Current decision (True = locked)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// SyncFinder and SyncHit. A syncword is immutable once made, so every method
// only reads it and searches may overlap (live_shared).
struct SyncFinderTraits {
    using core_t = syncword;
    // The search object exposes no state save or restore; destroy is its only trait.
    static constexpr auto destroy = syncword_destroy;
};

// Like LockDetType, this is prepared by ready_type in PyInit_detection.
PyTypeObject SyncFinderType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// This starts zeroed; ready_sync_hit treats a null tp_name as "not yet prepared".
PyTypeObject SyncHitType;

// These four fields must keep the order and count of the values make_record receives in
// SyncFinder_find, and the count 4 passed to ready_record.
PyStructSequence_Field SyncHit_fields[] = {
    {"found", "1 when a marker was found, else 0 (then every field is 0)."},
    {"offset", "Stream bit where the marker starts."},
    {"inverted", "1 when the stream holds the marker's complement there."},
    {"errors", "Bit errors at that offset, in the polarity reported."},
    {nullptr, nullptr},
};

// Both PyInit_detection and every find call this. After the first success tp_name is set, so later
// calls return 0 at once.
int ready_sync_hit() {
    if (SyncHitType.tp_name) return 0;
    return qv_py::ready_record(&SyncHitType, "tessora.detection.SyncHit",
                               "SyncHit(found, offset, inverted, errors): result of "
                               "SyncFinder.find.",
                               SyncHit_fields, 4);
}

// The marker is required. It is converted to a uint8 array and handed to syncword_create by
// pointer and length.
int SyncFinder_init(PyObject *self, PyObject *args, PyObject *kw) {
    using T = SyncFinderTraits;
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"marker", nullptr};
    PyObject *marker_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), &marker_obj))
        return -1;
    qv_py::Ref marker = qv_py::as_array(marker_obj, NPY_UINT8);
    if (!marker) return -1;
    syncword *c = syncword_create(qv_py::data<uint8_t>(marker), qv_py::size(marker));
    // A NULL from syncword_create is reported as the ValueError below, naming the marker rules.
    if (!c) {
        PyErr_SetString(PyExc_ValueError, "SyncFinder: the marker must be a non-empty array of "
                                          "0/1 bits, one per element");
        return -1;
    }
    return init.install(c);
}

// Uses shared access, and every Python API call stays outside the Unlocked block. Parsing,
// conversions and record preparation happen before the lock is dropped, and building the record
// happens after it is back.
PyObject *SyncFinder_find(PyObject *self, PyObject *args, PyObject *kw) {
    using T = SyncFinderTraits;
    qv_py::Call<T> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    syncword *c = call.core();
    static const char *kwlist[] = {"bits", "max_errors", nullptr};
    PyObject *bits_obj, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char **>(kwlist), &bits_obj,
                                     &max_obj))
        return nullptr;
    // max_errors defaults to 0 when omitted, which asks for an exact match.
    uint32_t max_errors = 0;
    // Conversion errors from from_py return at once, before any array conversion.
    if (max_obj && qv_py::from_py(max_obj, &max_errors) < 0) return nullptr;
    qv_py::Ref bits = qv_py::as_array(bits_obj, NPY_UINT8);
    if (!bits) return nullptr;
    // The record type is prepared here while the interpreter lock is still held.
    if (ready_sync_hit() < 0) return nullptr;
    syncword_hit hit;
    {
        // Only the core search runs without the interpreter lock. The bits Ref lives until the
        // function returns, so its data pointer stays valid inside this block.
        qv_py::Unlocked<T> unlocked(self);
        hit = syncword_find(c, qv_py::data<uint8_t>(bits), qv_py::size(bits), max_errors);
    }
    // Arguments follow the SyncHit field order: found, offset, inverted, errors.
    return qv_py::make_record(&SyncHitType, hit.found, hit.offset, hit.inverted, hit.errors);
}

// Here max_errors is required, not defaulted as in find. The core's probability is returned as a
// float, with the interpreter lock held.
PyObject *SyncFinder_pfa(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<SyncFinderTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    syncword *c = call.core();
    static const char *kwlist[] = {"max_errors", nullptr};
    PyObject *max_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), &max_obj))
        return nullptr;
    uint32_t max_errors;
    if (qv_py::from_py(max_obj, &max_errors) < 0) return nullptr;
    return PyFloat_FromDouble(syncword_pfa(c, max_errors));
}

// window_bits is taken as an object and converted to uint64_t; pfa parses directly as a double.
// The core's int result, −1 when no tolerance fits, becomes a Python int.
PyObject *SyncFinder_max_errors_for(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<SyncFinderTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    syncword *c = call.core();
    static const char *kwlist[] = {"window_bits", "pfa", nullptr};
    PyObject *window_obj;
    double pfa;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Od", const_cast<char **>(kwlist), &window_obj,
                                     &pfa))
        return nullptr;
    uint64_t window;
    if (qv_py::from_py(window_obj, &window) < 0) return nullptr;
    return PyLong_FromLong(syncword_max_errors_for(c, window, pfa));
}

// Getter for nbits; shared access allows it to run while finds are in progress.
PyObject *SyncFinder_get_nbits(PyObject *self, void *) {
    qv_py::Call<SyncFinderTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    syncword *c = call.core();
    return PyLong_FromSize_t(syncword_nbits(c));
}

// There is no QV_STATE_METHODS row, so SyncFinder offers only find, pfa, max_errors_for and the
// lifecycle methods.
PyMethodDef SyncFinder_methods[] = {
    {"find", (PyCFunction)(void (*)(void))SyncFinder_find, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("find($self, /, bits, max_errors=0)",
            "The first offset where the marker or its complement lies within max_errors bit "
            "errors, as a SyncHit (bits one per element, only bit 0 read). Runs without the "
            "interpreter lock.")},
    {"pfa", (PyCFunction)(void (*)(void))SyncFinder_pfa, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("pfa($self, /, max_errors)",
            "False-hit probability of one offset, either polarity (a float).")},
    {"max_errors_for", (PyCFunction)(void (*)(void))SyncFinder_max_errors_for,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("max_errors_for($self, /, window_bits, pfa)",
            "The largest tolerance (an int) whose false-frame probability over window_bits "
            "offsets stays within pfa; -1 when none does.")},
    QV_LIFECYCLE_METHODS(SyncFinderTraits),
    {nullptr, nullptr, 0, nullptr},
};

// nbits has a getter and no setter, so the marker length is read-only.
PyGetSetDef SyncFinder_getset[] = {
    {"nbits", SyncFinder_get_nbits, nullptr, "Marker length in bits.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
PyMethodDef module_methods[] = {
    QV_STAT_ROW(marcum_q,
                "marcum_q($module, m, a, b)\n--\n\nGeneralised Marcum Q function Q_m(a, b), m >= 1; "
                "defined for every finite a and b (NaN for a NaN argument), within [0, 1]. "
                "Relative error measured over 10,225 points from Q = 1 to below the smallest "
                "double against a Poisson sum carried to 14 digits: for m <= 1e4, 1.5e-10 or "
                "better for a <= 300 and, where Q >= 1e-30, growing with a to 3e-7 at a = 1e4 "
                "and 2e-5 just below a = 65536 (absolute error up to 1.2e-5 there); in the tail "
                "below Q = 1e-30, down to 1e-300, 6.5e-13 from a = 300 on. For larger m the "
                "error grows with m whatever Q, to 1.1e-5 at most (a = 0: 2e-10 at m = 1e4, "
                "3e-8 at 1e6, 6e-6 at 1e8, 7e-6 at m = 2**31 - 1). From a = 65536 on: 4.4e-13 "
                "where Q >= 1e-3, 4e-12 down to 1e-30, 3.6e-12 below (checked up to a = 2e5). "
                "A tail value a double holds keeps its digits: far in the upper tail the sum is "
                "taken from its largest term in scaled form."),
    QV_STAT_ROW(det_threshold,
                "det_threshold($module, pfa)\n--\n\nEnvelope threshold sqrt(-2 ln pfa); NaN "
                "unless 0 < pfa < 1."),
    QV_STAT_ROW(det_pd,
                "det_pd($module, snr, dwell, threshold)\n--\n\nDetection probability of a "
                "coherent sum of dwell samples at amplitude SNR snr."),
    QV_STAT_ROW(det_dwell,
                "det_dwell($module, snr, pd_min, pfa, max_dwell)\n--\n\nSmallest dwell in "
                "1..max_dwell reaching pd_min, or -1."),
    QV_STAT_ROW(det_snr,
                "det_snr($module, dwell, pd_min, pfa)\n--\n\nSmallest amplitude SNR reaching "
                "pd_min at this dwell."),
    QV_STAT_ROW(det_threshold_noncoherent,
                "det_threshold_noncoherent($module, pfa, n_noncoh)\n--\n\nEnvelope threshold of "
                "n_noncoh non-coherently summed looks."),
    QV_STAT_ROW(det_q_inv,
                "det_q_inv($module, p)\n--\n\nUpper-tail normal quantile eta with Q(eta) = p."),
    QV_STAT_ROW(det_dwell_gauss,
                "det_dwell_gauss($module, mean, var, pd, pfa)\n--\n\nLooks a Gaussian statistic "
                "must average, or -1."),
    QV_STAT_ROW(det_threshold_gauss,
                "det_threshold_gauss($module, mean, pd, pfa)\n--\n\nDeclare threshold of that "
                "Gaussian statistic."),
    QV_STAT_ROW(det_ema_alpha,
                "det_ema_alpha($module, snr_in_db, snr_out_db)\n--\n\nExponential-average "
                "coefficient in (0, 1]."),
    QV_STAT_ROW(det_verify_count,
                "det_verify_count($module, p_look, p_target)\n--\n\nConsecutive looks n with "
                "p_look**n <= p_target, or -1."),
    QV_STAT_ROW(det_verify_delay,
                "det_verify_delay($module, p_look, n)\n--\n\nMean looks to the first run of n "
                "successes."),
    QV_STAT_ROW(det_threshold_f,
                "det_threshold_f($module, pfa, n)\n--\n\nUpper-pfa quantile of F(n, n)."),
    QV_STAT_ROW(det_pd_noncoherent,
                "det_pd_noncoherent($module, snr, n_coh, n_noncoh, threshold)\n--\n\nDetection "
                "probability of n_noncoh non-coherently summed looks."),
    QV_STAT_ROW(det_n_noncoh,
                "det_n_noncoh($module, snr, n_coh, pd_min, pfa, max_n_noncoh)\n--\n\nSmallest "
                "look count reaching pd_min, or -1."),
    QV_STAT_ROW(det_threshold_power,
                "det_threshold_power($module, pfa)\n--\n\nPower threshold -ln pfa."),
    QV_STAT_ROW(det_pd_power,
                "det_pd_power($module, snr_power, dwell, power_threshold)\n--\n\nDetection "
                "probability of the power detector."),
    QV_STAT_ROW(det_dwell_power,
                "det_dwell_power($module, snr_power, pd_min, pfa, max_dwell)\n--\n\nSmallest "
                "dwell of the power detector reaching pd_min, or -1."),
    QV_STAT_ROW(det_snr_power,
                "det_snr_power($module, dwell, pd_min, pfa)\n--\n\nSmallest power SNR reaching "
                "pd_min."),
    QV_STAT_ROW(det_pfa_cell,
                "det_pfa_cell($module, pfa, n_cells)\n--\n\nPer-cell false-alarm probability of "
                "an n_cells search (Sidak)."),
    QV_STAT_ROW(det_cn0_to_snr,
                "det_cn0_to_snr($module, cn0_dbhz, fs)\n--\n\nAmplitude SNR per sample from C/N0."),
    QV_STAT_ROW(det_snr_to_cn0,
                "det_snr_to_cn0($module, snr, fs)\n--\n\nC/N0 in dB-Hz from the amplitude SNR per "
                "sample."),
    QV_STAT_ROW(det_pd_cfar,
                "det_pd_cfar($module, snr, dwell, threshold, k, leak, "
                "leak_cells)\n--\n\nDetection probability of a cell-averaging CFAR test."),
    {nullptr, nullptr, 0, nullptr},
};

// m_size −1 declares a module without per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "detection",
    "Detection: thresholds, detection probabilities and look counts; the lock detector "
    "(LockDet); the sync-marker finder (SyncFinder, SyncHit). SyncFinder.find runs without "
    "the interpreter lock; the statistics functions and LockDet keep it, a search such as "
    "det_dwell for as long as it runs.",
    -1, module_methods,
};

}  // namespace

// Prepares LockDet, then SyncFinder, then SyncHit, and only then creates the module and adds the
// three names. Any failed step returns nullptr with its exception set.
PyMODINIT_FUNC PyInit_detection(void) {
    if (qv_py::ready_type<LockDetTraits>(
            &LockDetType,
            {"detection.LockDet",
             QV_DOC("LockDet(up_thresh=1.0, down_thresh=1.0, n_up=1, n_down=1)", "LockDet type."),
             LockDet_methods, LockDet_getset, LockDet_init}) < 0)
        return nullptr;
    if (qv_py::ready_type<SyncFinderTraits>(
            &SyncFinderType,
            {"detection.SyncFinder",
             QV_DOC("SyncFinder(marker)",
                    "Finds a bit marker, or its complement, in unpacked bit streams."),
             SyncFinder_methods, SyncFinder_getset, SyncFinder_init}) < 0)
        return nullptr;
    // This is the first preparation of SyncHit, so the type exists before it is added to the
    // module; later find calls see tp_name set and skip this.
    if (ready_sync_hit() < 0) return nullptr;
    // init_module receives each public name paired with its prepared type object.
    return qv_py::init_module(&module_def, {{"LockDet", &LockDetType},
                                            {"SyncFinder", &SyncFinderType},
                                            {"SyncHit", &SyncHitType}});
}
