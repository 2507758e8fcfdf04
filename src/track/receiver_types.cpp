// The receivers of module track: MpskReceiver (complex input), MpskReceiverR
// (a real IF) and BpskReceiver (complex input, parameters in Hz), all over one
// mpsk_receiver core. steps and bits run without the GIL.
#include "common/py/binding.h"

#include "track/mpsk_receiver_core.h"
#include "track/track_types.h"

namespace {

using qv_py::Ref;

// The complex and real faces differ only in their input and block functions.
struct RxTraits {
    using core_t = mpsk_receiver;
    using in_t = qv_cf32;
    // Input element type that as_array converts x to in block.
    static constexpr int in_dtype = NPY_COMPLEX64;
    // Destruction, state and telemetry are shared by both input types, because RxRealTraits
    // inherits them unchanged.
    static constexpr auto destroy = mpsk_receiver_destroy;
    static constexpr auto state_bytes = mpsk_receiver_state_bytes;
    static constexpr auto get_state = mpsk_receiver_get_state;
    static constexpr auto set_state = mpsk_receiver_set_state;
    static constexpr auto set_telemetry = mpsk_receiver_set_telemetry;
    static constexpr auto redirect_telemetry = mpsk_receiver_redirect_telemetry;
    // A prefix that fits this fits every name, the AGC's included.
    static constexpr const char *longest_signal = "agc.level_db";
    // Creation and the block functions are the members that RxRealTraits replaces for real input.
    static constexpr auto create = mpsk_receiver_create;
    static constexpr auto steps = mpsk_receiver_steps;
    static constexpr auto bits = mpsk_receiver_bits;
    static constexpr auto bits_max_out = mpsk_receiver_bits_max_out;
};

// Inherits core_t, destroy, the state functions, the telemetry functions and longest_signal; only
// the input type, creation and the block functions differ.
struct RxRealTraits : RxTraits {
    using in_t = float;
    static constexpr int in_dtype = NPY_FLOAT32;
    static constexpr auto create = mpsk_receiver_create_real;
    static constexpr auto steps = mpsk_receiver_steps_real;
    static constexpr auto bits = mpsk_receiver_bits_real;
    static constexpr auto bits_max_out = mpsk_receiver_bits_real_max_out;
};

// The one message for any NULL from a create function, whichever parameter was out of range.
constexpr const char *kInvalid =
    "MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the "
    "real-input MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], "
    "0 <= rrc_beta <= 1, rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, "
    "0 < bn_agc_ratio < 1)";

// ---- construction ----

bool parse_pulse(const char *name, int *pulse) {
    // Only the two exact names are accepted: "iandd" maps to 0 and "rrc" to 1, matching ratesync's
    // pulse codes.
    if (strcmp(name, "iandd") == 0) {
        *pulse = 0;
    } else if (strcmp(name, "rrc") == 0) {
        *pulse = 1;
    } else {
        // Names the rejected value so the caller sees what was passed.
        PyErr_Format(PyExc_ValueError, "pulse must be one of \"iandd\", \"rrc\", got '%s'", name);
        return false;
    }
    return true;
}

template <class T> int install(qv_py::Init<T> &init, mpsk_receiver *c) {
    // A NULL core means create refused its arguments, so it is reported as ValueError before
    // init.install sees it.
    if (!c) {
        PyErr_SetString(PyExc_ValueError, kInvalid);
        return -1;
    }
    return init.install(c);
}

// sps arrives as the default for its type (8.0 complex, 32.0 real) and is overwritten only if the
// caller passes one.
template <class T> int init_mpsk(PyObject *self, PyObject *args, PyObject *kw, double sps) {
    qv_py::Init<T> init(self);
    // A failed Init already has its Python error set, so -1 is returned directly.
    if (!init) return -1;
    static const char *kwlist[] = {"m",          "sps",        "m_out",          "pulse",
                                   "rrc_beta",   "rrc_span",   "bn_carrier",     "zeta",
                                   "bn_timing",  "lock_thresh", "init_norm_freq", "differential",
                                   "num_phases", "agc",        "bn_agc_ratio",   nullptr};
    // Zeros in m_out, zeta, lock_thresh, num_phases and bn_agc_ratio ask the core for its derived
    // values, as the type's docstring lists.
    int m = 4, rrc_span = 8, differential = 0, agc = 1;
    unsigned long long m_out = 0, num_phases = 0;
    const char *pulse_name = "iandd";
    double rrc_beta = 0.35, bn_carrier = 0.01, zeta = 0.0, bn_timing = 0.01, lock_thresh = 0.0,
           init_norm_freq = 0.0, bn_agc_ratio = 0.0;
    // Every argument is optional. The format letters follow kwlist in order, fifteen of each: i
    // int, d double, K unsigned long long, s UTF-8 string.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|idKsdidddddiKid", const_cast<char **>(kwlist),
                                     &m, &sps, &m_out, &pulse_name, &rrc_beta, &rrc_span,
                                     &bn_carrier, &zeta, &bn_timing, &lock_thresh,
                                     &init_norm_freq, &differential, &num_phases, &agc,
                                     &bn_agc_ratio))
        return -1;
    int pulse;
    // The pulse name is checked before create is called, so a bad name raises its own ValueError
    // rather than kInvalid.
    if (!parse_pulse(pulse_name, &pulse)) return -1;
    // T::create selects the complex or real constructor; the two unsigned counts are narrowed to
    // size_t.
    return install<T>(init, T::create(m, sps, (size_t)m_out, pulse, rrc_beta, rrc_span,
                                      bn_carrier, zeta, bn_timing, lock_thresh, init_norm_freq,
                                      differential, (size_t)num_phases, agc, bn_agc_ratio));
}

int MpskReceiver_init(PyObject *self, PyObject *args, PyObject *kw) {
    return init_mpsk<RxTraits>(self, args, kw, 8.0);
}

int MpskReceiverR_init(PyObject *self, PyObject *args, PyObject *kw) {
    return init_mpsk<RxRealTraits>(self, args, kw, 32.0);
}

int BpskReceiver_init(PyObject *self, PyObject *args, PyObject *kw) {
    // Uses RxTraits, so BpskReceiver shares the complex-input steps, bits, state and telemetry of
    // MpskReceiver.
    qv_py::Init<RxTraits> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "carrier_freq_hz",
                                   "pulse",          "rrc_beta",       "rrc_span",
                                   "bn_carrier",     "bn_timing",      "differential",
                                   "agc",            nullptr};
    double sample_rate_hz, symbol_rate_hz, carrier_freq_hz = 0.0, rrc_beta = 0.35,
                                           bn_carrier = 0.01, bn_timing = 0.01;
    int rrc_span = 8, differential = 0, agc = 1;
    const char *pulse_name = "iandd";
    // Sample and symbol rates are required; the rest keep the defaults above. carrier_freq_hz is
    // in Hz, unlike init_norm_freq.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dsdiddii", const_cast<char **>(kwlist),
                                     &sample_rate_hz, &symbol_rate_hz, &carrier_freq_hz,
                                     &pulse_name, &rrc_beta, &rrc_span, &bn_carrier, &bn_timing,
                                     &differential, &agc))
        return -1;
    int pulse;
    if (!parse_pulse(pulse_name, &pulse)) return -1;
    // The Hz rates and carrier are passed to mpsk_receiver_create_bpsk as they are; the remaining
    // loop settings are left to that constructor.
    return install<RxTraits>(init, mpsk_receiver_create_bpsk(sample_rate_hz, symbol_rate_hz,
                                                             carrier_freq_hz, pulse, rrc_beta,
                                                             rrc_span, bn_carrier, bn_timing,
                                                             differential, agc));
}

// ---- block methods ----

// Runs Run(core, x, n, out, capacity) without the GIL into an out of at
// least `need` elements of OutNpy, then trims the result.
template <class T, int OutNpy, class Out, class Need, class Run>
PyObject *block(PyObject *self, PyObject *args, PyObject *kw, Need &&need_of, Run &&run) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    mpsk_receiver *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    Ref x = qv_py::as_array(x_obj, T::in_dtype);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    // need_of sizes out for n inputs: n symbols for steps, bits_max_out(c, n) for bits.
    const size_t need = need_of(c, n);
    // Rejects a need whose byte size would exceed PY_SSIZE_T_MAX before any array is opened,
    // raising MemoryError.
    if (need > (size_t)PY_SSIZE_T_MAX / sizeof(Out)) return PyErr_NoMemory();
    qv_py::BoundedOut out;
    // The core writes an output only after reading the input that made it,
    // but a caller's out may overlap x anywhere: keep them apart.
    if (!out.open(out_obj, OutNpy, need) || !qv_py::keep_input_apart(x, out_obj)) return nullptr;
    size_t produced;
    {
        // Only the core call runs without the GIL; x and out are already converted and held by Ref
        // and BoundedOut.
        qv_py::Unlocked<T> unlocked(self);
        // The capacity passed is the out array's, which may exceed need when the caller supplies a
        // larger array.
        produced = run(c, qv_py::data<typename T::in_t>(x), n, out.data<Out>(), out.capacity());
    }
    // Trims the result to the produced count.
    return out.finish(produced);
}

template <class T> PyObject *steps(PyObject *self, PyObject *args, PyObject *kw) {
    return block<T, NPY_COMPLEX64, qv_cf32>(
        self, args, kw, [](mpsk_receiver *, size_t n) { return n; },
        [](mpsk_receiver *c, const typename T::in_t *x, size_t n, qv_cf32 *o, size_t cap) {
            return T::steps(c, x, n, o, cap);
        });
}

template <class T> PyObject *bits(PyObject *self, PyObject *args, PyObject *kw) {
    return block<T, NPY_UINT8, uint8_t>(
        self, args, kw, [](mpsk_receiver *c, size_t n) { return T::bits_max_out(c, n); },
        [](mpsk_receiver *c, const typename T::in_t *x, size_t n, uint8_t *o, size_t cap) {
            return T::bits(c, x, n, o, cap);
        });
}

template <class T> PyObject *steps_max_out(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    // Calls the complex-input function for both types; T only selects which type the call checks.
    return PyLong_FromSize_t(mpsk_receiver_steps_max_out(call.core()));
}

template <class T> PyObject *bits_max_out(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    mpsk_receiver *c = call.core();
    Py_ssize_t n = 0;
    // The length is optional and defaults to 0, so bits_max_out() with no argument asks about an
    // empty block.
    if (!PyArg_ParseTuple(args, "|n:bits_max_out", &n)) return nullptr;
    // A negative length is refused before the cast to size_t, which would otherwise turn it into a
    // huge count.
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "x_len must be >= 0");
        return nullptr;
    }
    // The count comes from T::bits_max_out, so the real type uses its own bound.
    return PyLong_FromSize_t(T::bits_max_out(c, (size_t)n));
}

// ---- tables ----

#define RX_STEPS(T)                                                                                \
    {"steps", (PyCFunction)(void (*)(void))steps<T>, METH_VARARGS | METH_KEYWORDS,                \
     QV_DOC("steps($self, /, x, out=None)",                                                       \
            "Demodulate a block (processed flat) into complex64 symbols, at most one per input "  \
            "sample. out, when given, is a complex64 array of at least len(x) elements and the "   \
            "result is a view of its first symbols. Runs without the interpreter lock.")},        \
    {"steps_max_out", (PyCFunction)steps_max_out<T>, METH_NOARGS,                                  \
     QV_DOC("steps_max_out($self, /)", "0, as many symbols as inputs at most.")},                  \
    {"bits", (PyCFunction)(void (*)(void))bits<T>, METH_VARARGS | METH_KEYWORDS,                  \
     QV_DOC("bits($self, /, x, out=None)",                                                        \
     "Demodulate a block into uint8 hard bits (0/1), log2(m) per symbol, least significant first. Symbol index k stands for phase 2 pi k / m (pi/4 + k pi/2 for "    \
     "m = 4) and gives the bits of its Gray code k ^ (k >> 1): QPSK (+,+) 0 0, (-,+) 1 0, "         \
     "(-,-) 1 1, (+,-) 0 1; BPSK +1 gives 0, -1 gives 1. The carrier loop locks at any of m "       \
     "phases (a 360/m degree ambiguity: 180 for BPSK, 90 for QPSK, 45 for 8-PSK), so coherent "     \
     "bits are those of k + r mod m for an unknown r; with differential=1 they are the Gray code " \
     "of (k[n] - k[n-1]) mod m, which the ambiguity leaves alone (the first symbol after a "        \
     "reset is taken against index 0). out, when given, is a uint8 array of at least "             \
     "bits_max_out(len(x)) elements. Runs without the interpreter lock.")},                       \
    {"bits_max_out", (PyCFunction)bits_max_out<T>, METH_VARARGS,                                   \
     QV_DOC("bits_max_out($self, x_len=0, /)",                                                    \
            "Most bits bits() can give for x_len inputs: x_len * log2(m).")}

// Reset takes no arguments and resets the whole core through mpsk_receiver_reset.
#define RX_RESET(T)                                                                                \
    {"reset", (PyCFunction)qv_py::no_args<T, mpsk_receiver_reset>, METH_NOARGS,                    \
     QV_DOC("reset($self, /)",                                                                     \
            "Front end and loops back to their start; the same input then gives the same "        \
            "output.")}

// The complex table; BpskReceiverType shares it, so both have the same methods.
PyMethodDef MpskReceiver_methods[] = {
    QV_TELEMETRY_METHOD(RxTraits), RX_STEPS(RxTraits), RX_RESET(RxTraits),
    QV_STATE_METHODS(RxTraits),    QV_LIFECYCLE_METHODS(RxTraits),
    {nullptr, nullptr, 0, nullptr},
};

// The same entries in a different order, each built from RxRealTraits.
PyMethodDef MpskReceiverR_methods[] = {
    QV_TELEMETRY_METHOD(RxRealTraits), RX_RESET(RxRealTraits), RX_STEPS(RxRealTraits),
    QV_STATE_METHODS(RxRealTraits),    QV_LIFECYCLE_METHODS(RxRealTraits),
    {nullptr, nullptr, 0, nullptr},
};

// One list of read-only properties and the norm_freq setter, built per traits type; the closing
// entry of NULLs ends the table.
#define RX_GETSET(T)                                                                               \
    {                                                                                              \
        QV_RO_FN(T, "agc_gain_db", mpsk_receiver_get_agc_gain_db,                                  \
                 "Gain applied by the AGC in front of the matched filter, dB (0.0 without)."),     \
            QV_SET_VOID(T, "norm_freq", mpsk_receiver_get_norm_freq, mpsk_receiver_set_norm_freq,  \
                        "Tracked carrier, cycles per input sample (the IF on MpskReceiverR); "     \
                        "setting retunes the centre and clears the carrier estimate."),            \
            QV_RO_FN(T, "lock", mpsk_receiver_get_lock,                                            \
                     "Carrier lock metric: average of cos(M phi), 1 when locked and clean."),      \
            QV_RO_FN(T, "zeta", mpsk_receiver_get_zeta, "Loop damping in use."),                   \
            QV_RO_FN(T, "num_phases", mpsk_receiver_get_num_phases,                                \
                     "Arms of the matched-filter bank."),                                          \
            QV_RO_FN(T, "lock_thresh", mpsk_receiver_get_lock_thresh,                              \
                     "Carrier lock declare level."),                                               \
            QV_RO_FN(T, "lock_drop_thresh", mpsk_receiver_get_lock_drop_thresh,                    \
                     "Carrier lock drop level."),                                                  \
            QV_RO_FN(T, "sync_lock_thresh", mpsk_receiver_get_sync_lock_thresh,                    \
                     "Timing lock declare level."),                                                \
            QV_RO_FN(T, "sync_lock_drop_thresh", mpsk_receiver_get_sync_lock_drop_thresh,          \
                     "Timing lock drop level."),                                                   \
            QV_RO_FN(T, "bn_agc_ratio", mpsk_receiver_get_bn_agc_ratio,                            \
                     "AGC bandwidth as a fraction of the narrower loop's."),                       \
            QV_RO_FN(T, "lock_time", mpsk_receiver_get_lock_time,                                  \
                     "Symbol index of the first carrier lock since reset; -1 before."),            \
            QV_RO_FN(T, "timing_rate", mpsk_receiver_get_timing_rate,                              \
                     "Tracked input samples per symbol."),                                         \
            QV_RO_FN(T, "m", mpsk_receiver_get_m, "Constellation order."),                         \
            QV_RO_FN(T, "sps", mpsk_receiver_get_sps, "Nominal input samples per symbol."),        \
            QV_RO_FN(T, "m_out", mpsk_receiver_get_m_out, "Front-end outputs per symbol."),        \
            QV_RO_FN(T, "clipped", mpsk_receiver_get_clipped,                                      \
                     "1 when a CIC stage of the front end has clipped since reset."),              \
            QV_RO_FN(T, "locked", mpsk_receiver_get_locked, "Carrier lock decision, 0 or 1."),     \
        {                                                                                          \
            nullptr, nullptr, nullptr, nullptr, nullptr                                            \
        }                                                                                          \
    }

// Shared by MpskReceiver and BpskReceiver.
PyGetSetDef Rx_getset[] = RX_GETSET(RxTraits);
PyGetSetDef RxReal_getset[] = RX_GETSET(RxRealTraits);

// Only the object header is set here; ready_type fills each type from its spec when the type is
// first requested.
PyTypeObject MpskReceiverType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MpskReceiverRType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BpskReceiverType = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

PyTypeObject *track_mpsk_receiver_type() {
    // A negative return from ready_type yields nullptr, so the caller gets no type object.
    if (qv_py::ready_type<RxTraits>(
            &MpskReceiverType,
            {"track.MpskReceiver",
             QV_DOC("MpskReceiver(m=4, sps=8.0, m_out=0, pulse='iandd', rrc_beta=0.35, "
                    "rrc_span=8, bn_carrier=0.01, zeta=0.0, bn_timing=0.01, lock_thresh=0.0, "
                    "init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
                    "bn_agc_ratio=0.0)",
             "Blind M-PSK demodulator for complex64 input. A 0 asks for the derived value (m_out from sps, zeta "
             "0.7071, lock_thresh 0.4999, num_phases 64, bn_agc_ratio 0.05); bandwidths are per "
             "symbol, init_norm_freq in cycles per input sample. From sps = 8 m_out on the "
             "front end begins with a CIC stage, which takes input components within [-2, 2); "
             "see bits() for the bit mapping and the phase ambiguity. agc=1 puts an AGC in "
             "front of the matched filter, which takes a NaN, infinite or huge sample as the "
             "largest power it knows: one such sample then costs carrier lock for thousands of "
             "symbols (agc=0 keeps it), so clean non-finite input upstream."),
             MpskReceiver_methods, Rx_getset, MpskReceiver_init}) < 0)
        return nullptr;
    return &MpskReceiverType;
}

PyTypeObject *track_bpsk_receiver_type() {
    // Same methods and properties as MpskReceiver, with the Hz-based init and its own docstring.
    if (qv_py::ready_type<RxTraits>(
            &BpskReceiverType,
            {"track.BpskReceiver",
             QV_DOC("BpskReceiver(sample_rate_hz, symbol_rate_hz, carrier_freq_hz=0.0, "
                    "pulse='iandd', rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, "
                    "bn_timing=0.01, differential=0, agc=1)",
             "BPSK demodulator for complex64 input, rates in Hz. "
             "Bit 0 is phase 0, bit 1 phase pi, up to the carrier loop's 180 degree ambiguity "
             "(differential=1: bit 1 marks a phase change). agc as in MpskReceiver: with it, "
             "one NaN, infinite or huge sample costs lock for thousands of symbols."),
             MpskReceiver_methods, Rx_getset, BpskReceiver_init}) < 0)
        return nullptr;
    return &BpskReceiverType;
}

PyTypeObject *track_mpsk_receiver_r_type() {
    // The real type gets its own methods, properties and init, each built from RxRealTraits.
    if (qv_py::ready_type<RxRealTraits>(
            &MpskReceiverRType,
            {"track.MpskReceiverR",
             QV_DOC("MpskReceiverR(m=4, sps=32.0, m_out=0, pulse='iandd', rrc_beta=0.35, "
                    "rrc_span=8, bn_carrier=0.01, zeta=0.0, bn_timing=0.01, lock_thresh=0.0, "
                    "init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
                    "bn_agc_ratio=0.0)",
             "MpskReceiver for a real float32 IF; "
             "init_norm_freq is the IF centre in cycles per input sample and sps must exceed "
             "2 m_out (the cascade runs behind a 2:1 halfband). From sps = 16 m_out on that "
             "cascade begins with a CIC stage, which takes a real input below amplitude 2."),
             MpskReceiverR_methods, RxReal_getset, MpskReceiverR_init}) < 0)
        return nullptr;
    return &MpskReceiverRType;
}
