// SymbolSync and RateSync of module track: symbol-timing recovery by an
// interpolating synchroniser and by steering a matched rate converter. steps
// runs without the GIL; every other call holds it.
#include "common/py/binding.h"

#include <cstring>

#include "track/loop_binding.h"
#include "track/ratesync_core.h"
#include "track/symsync_core.h"
#include "track/track_types.h"

namespace {

// Collects the SymbolSync core's functions under fixed names so that one template body serves both
// types: this file's configure and configure_lock_raw templates call T::configure and
// T::configure_lock_raw, and the whole struct goes as SS into the qv_py and track_py templates and
// the QV_ macros below.
struct SymbolSyncTraits {
    using core_t = symsync;
    static constexpr auto destroy = symsync_destroy;
    static constexpr auto state_bytes = symsync_state_bytes;
    static constexpr auto get_state = symsync_get_state;
    static constexpr auto set_state = symsync_set_state;
    static constexpr auto set_telemetry = symsync_set_telemetry;
    static constexpr auto redirect_telemetry = symsync_redirect_telemetry;
    static constexpr const char *longest_signal = "locked";
    static constexpr auto configure = symsync_configure;
    static constexpr auto configure_lock_raw = symsync_configure_lock_raw;
};

// Holds the same member names as SymbolSyncTraits, bound to the ratesync functions, so that each
// shared template and macro below works unchanged with RS.
struct RateSyncTraits {
    using core_t = ratesync;
    static constexpr auto destroy = ratesync_destroy;
    static constexpr auto state_bytes = ratesync_state_bytes;
    static constexpr auto get_state = ratesync_get_state;
    static constexpr auto set_state = ratesync_set_state;
    static constexpr auto set_telemetry = ratesync_set_telemetry;
    static constexpr auto redirect_telemetry = ratesync_redirect_telemetry;
    static constexpr const char *longest_signal = "locked";
    static constexpr auto configure = ratesync_configure;
    static constexpr auto configure_lock_raw = ratesync_configure_lock_raw;
};

using SS = SymbolSyncTraits;
using RS = RateSyncTraits;

// Only the object header is set here; ready_type fills in the name, docstring, method and getset
// tables and the init function when track_symbol_sync_type or track_rate_sync_type runs.
PyTypeObject SymbolSyncType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject RateSyncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// RateSync_init raises ValueError with this text whenever ratesync_create returns NULL, so any
// NULL from create is reported as a parameter refusal.
constexpr const char *ratesync_refused =
    "RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in [2, 8], "
    "num_phases a power of two >= 2, bn >= 0, zeta > 0)";

// A word from a fixed list: its index, or -1 with ValueError "<what> must be one of <list>, got '<word>'".
int pick(const char *word, const char *what, const char *list,
         std::initializer_list<const char *> words) {
    // The index is the word's position in `words`, and only that index reaches the core.
    // Reordering a list therefore changes what each word selects: with {"linear", "parabolic",
    // "cubic"}, "cubic" gives 2.
    int i = 0;
    for (const char *w : words) {
        if (std::strcmp(word, w) == 0) return i;
        ++i;
    }
    // `list` is only the text of the message and is never compared, so it has to be kept in step
    // with `words` by hand.
    PyErr_Format(PyExc_ValueError, "%s must be one of %s, got '%s'", what, list, word);
    return -1;
}

int parse_ted(const char *word) {
    return pick(word, "ted", "\"gardner\", \"dttl\"", {"gardner", "dttl"});
}

// ---------------------------------------------------------------------------
// Methods both types share.

template <class T> PyObject *configure(PyObject *self, PyObject *args, PyObject *kw) {
    // If the Call test fails, the method returns NULL before any argument is parsed.
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    static const char *kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    // "dd" has no "|", so both bn and zeta are required and each must convert to a Python float.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char **>(kwlist), &bn, &zeta))
        return nullptr;
    // The core's result is not read, so no value of bn or zeta raises a Python error here;
    // whatever checking happens is left to the core.
    T::configure(c, bn, zeta);
    Py_RETURN_NONE;
}

template <class T> PyObject *configure_lock_raw(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    static const char *kwlist[] = {"avgs", "up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    unsigned long long avgs, n_up, n_down;
    double up, down;
    // In "KddKK", a K converts an int to unsigned long long with no overflow check. Each K value
    // is then narrowed by a cast: n_up and n_down keep only their low 32 bits, so 2^32 + 3 arrives
    // as 3.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KddKK", const_cast<char **>(kwlist), &avgs, &up,
                                     &down, &n_up, &n_down))
        return nullptr;
    T::configure_lock_raw(c, (size_t)avgs, up, down, (uint32_t)n_up, (uint32_t)n_down);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// SymbolSync

int SymbolSync_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<SS> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"sps", "bn", "zeta", "order", "ted", nullptr};
    // These defaults are the ones given in the SymbolSync docstring, and the leading "|" makes
    // every argument optional.
    unsigned long long sps = 4;
    double bn = 0.01, zeta = 0.707;
    const char *order_word = "cubic", *ted_word = "gardner";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kddss", const_cast<char **>(kwlist), &sps, &bn,
                                     &zeta, &order_word, &ted_word))
        return -1;
    // The order word becomes 0, 1 or 2, and on any other word pick has already set ValueError, so
    // init only returns -1.
    const int order = pick(order_word, "order", "\"linear\", \"parabolic\", \"cubic\"",
                           {"linear", "parabolic", "cubic"});
    if (order < 0) return -1;
    // The TED words are checked by the same parse_ted for both types, so "gardner" is 0 and "dttl"
    // is 1 in both.
    const int ted = parse_ted(ted_word);
    if (ted < 0) return -1;
    // The option words are turned into indices before anything is created, so a bad word never
    // leads to a core being made.
    symsync *c = symsync_create((size_t)sps, order, ted, bn, zeta);
    // Here every NULL from create is reported as MemoryError, unlike RateSync_init, which reports
    // it as a parameter refusal.
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "symsync_create returned NULL");
        return -1;
    }
    // Init's status is whatever install returns for the new core.
    return init.install(c);
}

// Only SymbolSync has this method: it sizes the lock test from link figures rather than taking the
// raw settings.
PyObject *SymbolSyncObj_configure_lock(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<SS> call(self);
    if (!call) return nullptr;
    symsync *c = call.core();
    static const char *kwlist[] = {"rolloff", "esno_min_db", "pfa", "pd", nullptr};
    double rolloff, esno, pfa, pd;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", const_cast<char **>(kwlist), &rolloff,
                                     &esno, &pfa, &pd))
        return nullptr;
    const int rc = symsync_configure_lock(c, rolloff, esno, pfa, pd);
    // Any nonzero code from the core becomes a ValueError that carries the code, for example
    // "configure_lock failed (rc=2)".
    if (rc != 0) {
        PyErr_Format(PyExc_ValueError, "configure_lock failed (rc=%d)", rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Turns the core's integer lock flag into the bool that QV_RO_FN exposes as "locked".
bool symsync_is_locked(const symsync *s) { return symsync_get_locked(s) != 0; }

// steps and the other keyword methods are cast through void (*)(void) so that a three-argument
// function fits the PyCFunction slot. The table ends with an all-null row.
PyMethodDef SymbolSync_methods[] = {
    {"steps",
     (PyCFunction)(void (*)(void))track_py::loop_steps<SS, symsync_steps, symsync_steps_max_out>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "Run complex64 samples (processed flat); returns one complex64 interpolant per symbol. The "
            "first on-time strobe after create or reset primes the detector and is not "
            "output. out, when given, must be a complex64 array of at least x's size; the "
            "result then views its first elements. Runs without the interpreter lock.")},
    {"steps_max_out", track_py::steps_max_out<SS, symsync_steps_max_out>, METH_NOARGS,
     QV_DOC("steps_max_out($self, /)",
            "0, as many outputs as inputs suffice.")},
    {"configure", (PyCFunction)(void (*)(void))configure<SS>, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure($self, /, bn, zeta)",
            "New loop gains (bn normalised to the symbol rate); the integrator, NCO and rate "
            "are kept; unchecked.")},
    {"configure_lock", (PyCFunction)(void (*)(void))SymbolSyncObj_configure_lock,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure_lock($self, /, rolloff, esno_min_db, pfa, pd)",
            "Size the lock test (looks per decision and threshold) for a pulse roll-off and "
            "the lowest Es/N0 in dB to detect; needs 0 < pfa < pd < 1.")},
    {"configure_lock_raw", (PyCFunction)(void (*)(void))configure_lock_raw<SS>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure_lock_raw($self, /, avgs, up_thresh, down_thresh, n_up, n_down)",
            "Lock settings as given; the block sum is cleared and a held lock survives.")},
    {"reset", qv_py::no_args<SS, symsync_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)",
            "NCO, history, detector, integrator and lock back to the start; configuration "
            "kept.")},
    QV_TELEMETRY_METHOD(SS),
    QV_STATE_METHODS(SS),
    QV_LIFECYCLE_METHODS(SS),
    {nullptr, nullptr, 0, nullptr},
};

// Only bn can be set. QV_RO reads a named field of the core, while QV_RO_FN calls a getter.
PyGetSetDef SymbolSync_getset[] = {
    QV_SET_VOID(SS, "bn", symsync_get_bn, symsync_set_bn,
            "Loop noise bandwidth, normalised to the symbol rate; setting it retunes the gains."),
    QV_RO(SS, "timing_error", timing_error, "Last normalised timing-detector output."),
    QV_RO(SS, "rate", rate, "Smoothed tracked samples per symbol."),
    QV_RO(SS, "lock_stat", lock_stat, "Last block-averaged eye-opening lock statistic."),
    QV_RO_FN(SS, "locked", symsync_is_locked, "Lock decision."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// RateSync

int RateSync_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<RS> init(self);
    if (!init) return -1;
    // The order of these keywords must match both the format "|dsdKKKdds" and the pointer list
    // that follows: sps is a float here, but a K integer in SymbolSync.
    static const char *kwlist[] = {"sps", "pulse", "beta", "span", "m", "num_phases",
                                   "bn",  "zeta",  "ted",  nullptr};
    double sps = 4.0, beta = 0.35, bn = 0.01, zeta = 0.707;
    unsigned long long span = 8, m = 2, num_phases = 1024;
    const char *pulse_word = "rrc", *ted_word = "gardner";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dsdKKKdds", const_cast<char **>(kwlist), &sps,
                                     &pulse_word, &beta, &span, &m, &num_phases, &bn, &zeta,
                                     &ted_word))
        return -1;
    // "iandd" gives 0 and "rrc" gives 1.
    const int pulse = pick(pulse_word, "pulse", "\"iandd\", \"rrc\"", {"iandd", "rrc"});
    if (pulse < 0) return -1;
    const int ted = parse_ted(ted_word);
    if (ted < 0) return -1;
    // The arguments are passed in the core's order, with pulse first and sps after ted, not in
    // kwlist order.
    ratesync *c = ratesync_create(pulse, (size_t)span, (size_t)m, (size_t)num_phases, ted, sps,
                                  beta, bn, zeta);
    if (!c) {
        PyErr_SetString(PyExc_ValueError, ratesync_refused);
        return -1;
    }
    return init.install(c);
}

// These two adapters turn the core's integer flags into the bools that "locked" and "clipped"
// read.
bool ratesync_is_locked(const ratesync *s) { return ratesync_get_locked(s) != 0; }
bool ratesync_is_clipped(const ratesync *s) { return ratesync_get_clipped(s) != 0; }

// Unlike SymbolSync, RateSync has no configure_lock, so its lock test is set only through
// configure_lock_raw.
PyMethodDef RateSync_methods[] = {
    {"steps",
     (PyCFunction)(void (*)(void))track_py::loop_steps<RS, ratesync_steps, ratesync_steps_max_out>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "Run complex64 samples (processed flat); returns one matched-filtered complex64 symbol per "
            "recovered symbol. out, when given, must be a complex64 array of at least x's "
            "size; the result then views its first elements. Runs without the interpreter "
            "lock.")},
    {"steps_max_out", track_py::steps_max_out<RS, ratesync_steps_max_out>, METH_NOARGS,
     QV_DOC("steps_max_out($self, /)",
            "0, a block never yields more symbols than samples.")},
    {"configure", (PyCFunction)(void (*)(void))configure<RS>, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure($self, /, bn, zeta)",
            "New loop gains, integrator kept; ignored unless bn >= 0 and zeta > 0.")},
    {"configure_lock_raw", (PyCFunction)(void (*)(void))configure_lock_raw<RS>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("configure_lock_raw($self, /, avgs, up_thresh, down_thresh, n_up, n_down)",
            "Lock settings as given; the block, lock_stat and the lock itself are cleared.")},
    {"reset", qv_py::no_args<RS, ratesync_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)",
            "Converter history and loop state cleared; a re-run of the same input gives the "
            "same symbols.")},
    QV_TELEMETRY_METHOD(RS),
    QV_STATE_METHODS(RS),
    QV_LIFECYCLE_METHODS(RS),
    {nullptr, nullptr, 0, nullptr},
};

// Only bn can be set, and every value is read through a getter function.
PyGetSetDef RateSync_getset[] = {
    QV_SET_VOID(RS, "bn", ratesync_get_bn, ratesync_set_bn,
            "Loop noise bandwidth, normalised to the symbol rate; an invalid value is ignored."),
    QV_RO_FN(RS, "timing_error", ratesync_get_timing_error, "Last normalised detector output."),
    QV_RO_FN(RS, "rate", ratesync_get_rate, "Tracked samples per symbol."),
    QV_RO_FN(RS, "ctrl", ratesync_get_ctrl,
             "Rate control fed to the converter's terminal stage, outputs per input."),
    QV_RO_FN(RS, "lock_stat", ratesync_get_lock_stat,
             "Last block-averaged eye-opening lock statistic."),
    QV_RO_FN(RS, "locked", ratesync_is_locked, "Lock decision."),
    QV_RO_FN(RS, "clipped", ratesync_is_clipped,
             "Whether the converter's CIC stage has clipped since reset."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject *track_symbol_sync_type() {
    // On failure this returns NULL, and PyInit_track then returns NULL before it creates the
    // module.
    if (qv_py::ready_type<SS>(
            &SymbolSyncType,
            {"track.SymbolSync",
             QV_DOC("SymbolSync(sps=4, bn=0.01, zeta=0.707, order=\"cubic\", ted=\"gardner\")",
             "Interpolating symbol-timing synchroniser over complex64 samples at sps samples per "
             "symbol; order \"linear\", \"parabolic\" or \"cubic\", ted \"gardner\" or \"dttl\"; "
             "bn normalised to the symbol rate."),
             SymbolSync_methods, SymbolSync_getset, SymbolSync_init}) < 0)
        return nullptr;
    return &SymbolSyncType;
}

PyTypeObject *track_rate_sync_type() {
    if (qv_py::ready_type<RS>(
            &RateSyncType,
            {"track.RateSync",
             QV_DOC("RateSync(sps=4.0, pulse=\"rrc\", beta=0.35, span=8, m=2, num_phases=1024, "
                    "bn=0.01, zeta=0.707, ted=\"gardner\")",
             "Symbol timing by steering a matched rate converter (m outputs per symbol, pulse "
             "\"iandd\" or \"rrc\") from sps input samples per symbol; one matched-filtered "
             "symbol out per symbol."),
             RateSync_methods, RateSync_getset, RateSync_init}) < 0)
        return nullptr;
    return &RateSyncType;
}
