// Costas, CarrierMpsk and CarrierNda of module track: the carrier loops. steps
// runs without the GIL; every other call holds it.
#include "common/py/binding.h"

#include "track/carrier_core.h"
#include "track/costas_core.h"
#include "track/loop_binding.h"
#include "track/track_types.h"

namespace {

// Bundles the costas core type and entry points as compile-time constants, so the shared qv_py and
// track_py templates and the state, telemetry and lifecycle method macros can be instantiated for
// this loop. The three traits structs follow the same layout, and the shared code reaches the core
// only through these members.
struct CostasTraits {
    using core_t = costas;
    static constexpr auto destroy = costas_destroy;
    static constexpr auto state_bytes = costas_state_bytes;
    static constexpr auto get_state = costas_get_state;
    static constexpr auto set_state = costas_set_state;
    static constexpr auto set_telemetry = costas_set_telemetry;
    static constexpr auto redirect_telemetry = costas_redirect_telemetry;
    // Matches the longest probe suffix, so a length check on the prefix plus this name covers
    // every probe.
    static constexpr const char *longest_signal = "locked";
};

// Has no telemetry members: carrier_mpsk holds no telemetry context, and its method table leaves
// out QV_TELEMETRY_METHOD.
struct CarrierMpskTraits {
    using core_t = carrier_mpsk;
    static constexpr auto destroy = carrier_mpsk_destroy;
    static constexpr auto state_bytes = carrier_mpsk_state_bytes;
    // get_state writes the 192-byte "CMPK" blob; the header's static_assert fixes the struct at
    // 176 bytes, which leaves 16 bytes for the blob header.
    static constexpr auto get_state = carrier_mpsk_get_state;
    // On a bad header, an m other than 2, 4 or 8, tsamps 0 or count not below tsamps, the core
    // returns -4 and leaves the object unchanged.
    static constexpr auto set_state = carrier_mpsk_set_state;
};

struct CarrierNdaTraits {
    using core_t = carrier_nda;
    static constexpr auto destroy = carrier_nda_destroy;
    static constexpr auto state_bytes = carrier_nda_state_bytes;
    static constexpr auto get_state = carrier_nda_get_state;
    // The "CNDA" blob is 768 bytes, with a 752-byte struct payload; the telemetry words are
    // written as zero and are not restored.
    static constexpr auto set_state = carrier_nda_set_state;
    static constexpr auto set_telemetry = carrier_nda_set_telemetry;
    static constexpr auto redirect_telemetry = carrier_nda_redirect_telemetry;
    // Among the probes lock, e, freq and locked, "locked" is the longest.
    static constexpr const char *longest_signal = "locked";
};

using Cs = CostasTraits;
using Mp = CarrierMpskTraits;
using Nd = CarrierNdaTraits;

// Only the object header is set here; the static objects' other fields start zeroed, and
// ready_type fills them when the matching track_*_type function runs.
PyTypeObject CostasType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CarrierMpskType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CarrierNdaType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Turns the core's int flag into a bool for the read-only "locked" attribute, reading the lock
// detector's state without changing it.
bool costas_locked(const costas *c) { return costas_get_locked(c) != 0; }
bool nda_locked(const carrier_nda *c) { return carrier_nda_get_locked(c) != 0; }

// configure(bn, zeta)
template <class T, auto Fn> PyObject *configure(PyObject *self, PyObject *args) {
    // Fn is a function pointer given as a template argument, so one body serves both
    // costas_configure and carrier_mpsk_configure. When the Call guard fails, nullptr is returned
    // at once and the arguments are never parsed.
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    double bn, zeta;
    // Both values are positional and required. No range check is made here, and
    // carrier_mpsk_configure validates nothing either, so any float reaches the gain computation.
    if (!PyArg_ParseTuple(args, "dd", &bn, &zeta)) return nullptr;
    Fn(call.core(), bn, zeta);
    Py_RETURN_NONE;
}

// configure_lock(up_thresh, down_thresh, n_up, n_down): counts taken modulo 2^32.
template <class T, auto Fn> PyObject *configure_lock(PyObject *self, PyObject *args) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    double up, down;
    unsigned long n_up, n_down;
    // "k" converts to unsigned long without an overflow check, and the cast then keeps the low 32
    // bits: with a 64-bit long, n_up = 2^32 + 5 arrives as 5, and -1 arrives as 4294967295.
    if (!PyArg_ParseTuple(args, "ddkk", &up, &down, &n_up, &n_down)) return nullptr;
    Fn(call.core(), up, down, (uint32_t)n_up, (uint32_t)n_down);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Costas

int Costas_init(PyObject *self, PyObject *args, PyObject *kw) {
    // tp_init convention: -1 reports an error that has already been raised; 0 means success.
    qv_py::Init<Cs> init(self);
    if (!init) return -1;
    // The kwlist order is also the positional order. Everything after "|" is optional, so Costas()
    // takes the defaults on the next lines.
    static const char *kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    unsigned long long tsamps = 64;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKd", const_cast<char **>(kwlist), &bn, &zeta,
                                     &f0, &tsamps, &bn_fll))
        return -1;
    // A NULL result is reported as MemoryError; no other error path exists after parsing.
    costas *c = costas_create((size_t)tsamps, bn, zeta, f0, bn_fll);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "costas_create returned NULL");
        return -1;
    }
    // install receives the new core, and its int result becomes this tp_init status directly.
    return init.install(c);
}

// steps takes (self, args, kwargs), so it goes through the generic void(*)(void) cast to fit the
// PyCFunction slot; METH_KEYWORDS makes Python pass the third argument. The all-null entry ends
// the table.
PyMethodDef Costas_methods[] = {
    {"steps",
     (PyCFunction)(void (*)(void))track_py::loop_steps<Cs, costas_steps, costas_steps_max_out>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "Run complex64 samples (processed flat); returns one symbol (the average "
            "de-rotated prompt) per tsamps inputs. out, when given, must be a complex64 "
            "array of at least len(x) elements; the result is then a view of it. Runs "
            "without the interpreter lock.")},
    {"steps_max_out", track_py::steps_max_out<Cs, costas_steps_max_out>, METH_NOARGS,
     QV_DOC("steps_max_out($self, /)",
            "0 (at most one symbol per input).")},
    {"configure", configure<Cs, costas_configure>, METH_VARARGS,
     QV_DOC("configure($self, bn, zeta, /)",
            "New loop gains; frequency, phase and lock kept.")},
    {"configure_lock", configure_lock<Cs, costas_configure_lock>, METH_VARARGS,
     QV_DOC("configure_lock($self, up_thresh, down_thresh, n_up, n_down, /)",
            "Lock-detector levels and counts; a held lock survives.")},
    {"reset", qv_py::no_args<Cs, costas_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)",
            "Restart at the create-time frequency with the lock dropped; tuning kept.")},
    QV_TELEMETRY_METHOD(Cs),
    QV_STATE_METHODS(Cs),
    QV_LIFECYCLE_METHODS(Cs),
    {nullptr, nullptr, 0, nullptr},
};

// QV_SET_VOID pairs a getter with a setter that returns nothing. As the core header states,
// setting norm_freq resets the loop at that frequency, not just retunes it.
PyGetSetDef Costas_getset[] = {
    QV_SET_VOID(Cs, "bn", costas_get_bn, costas_set_bn,
                "Loop noise bandwidth, normalised to the symbol rate; setting it retunes the gains."),
    QV_SET_VOID(Cs, "norm_freq", costas_get_norm_freq, costas_set_norm_freq,
                "Oscillator frequency, cycles per sample; setting it re-seeds the loop there "
                "(lock dropped)."),
    QV_SET_VOID(Cs, "bn_fll", costas_get_bn_fll, costas_set_bn_fll,
                "Frequency-assist bandwidth; 0 (or less) for a pure phase loop."),
    QV_RO(Cs, "lock_metric", lock_metric, "Exponential average of |Re P|/|P| over the dumps."),
    QV_RO(Cs, "last_error", last_error, "Last discriminator output."),
    QV_RO_FN(Cs, "locked", costas_locked, "Whether the lock detector declares lock."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// CarrierMpsk

int CarrierMpsk_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<Mp> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"bn",     "zeta", "init_norm_freq", "tsamps",
                                   "bn_fll", "m",    nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    // "K" accepts any integer without an overflow check, so a negative tsamps wraps to a large
    // value. carrier_mpsk_init takes a tsamps of 0 as 1.
    unsigned long long tsamps = 64;
    int m = 4;
    // The trailing "i" makes m the sixth positional argument, after bn_fll, and raises
    // OverflowError when m falls outside the C int range.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKdi", const_cast<char **>(kwlist), &bn, &zeta,
                                     &f0, &tsamps, &bn_fll, &m))
        return -1;
    // carrier_mpsk_create also returns NULL when m is not 2, 4 or 8, so m = 3 reaches the
    // MemoryError below.
    carrier_mpsk *c = carrier_mpsk_create((size_t)tsamps, m, bn, zeta, f0, bn_fll);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "carrier_mpsk_create returned NULL");
        return -1;
    }
    return init.install(c);
}

// Has no configure_lock and no telemetry entries: carrier_mpsk holds only the lock_metric average
// and no lock detector or telemetry context.
PyMethodDef CarrierMpsk_methods[] = {
    {"steps",
     (PyCFunction)(void (*)(void))
         track_py::loop_steps<Mp, carrier_mpsk_steps, carrier_mpsk_steps_max_out>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "Run complex64 samples (processed flat); returns one symbol (the average "
            "de-rotated prompt) per tsamps inputs. out, when given, must be a complex64 "
            "array of at least len(x) elements; the result is then a view of it. Runs "
            "without the interpreter lock.")},
    {"steps_max_out", track_py::steps_max_out<Mp, carrier_mpsk_steps_max_out>, METH_NOARGS,
     QV_DOC("steps_max_out($self, /)",
            "0 (at most one symbol per input).")},
    {"configure", configure<Mp, carrier_mpsk_configure>, METH_VARARGS,
     QV_DOC("configure($self, bn, zeta, /)",
            "New loop gains; frequency and phase kept.")},
    {"reset", qv_py::no_args<Mp, carrier_mpsk_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)",
            "Restart at the create-time frequency; tuning kept.")},
    QV_STATE_METHODS(Mp),
    QV_LIFECYCLE_METHODS(Mp),
    {nullptr, nullptr, 0, nullptr},
};

// lock_metric averages Re(P conj(a))/|P|, where a is the decided point for each dump; with no
// detector, "locked" is not offered.
PyGetSetDef CarrierMpsk_getset[] = {
    QV_SET_VOID(Mp, "bn", carrier_mpsk_get_bn, carrier_mpsk_set_bn,
                "Loop noise bandwidth, normalised to the symbol rate; setting it retunes the gains."),
    QV_SET_VOID(Mp, "norm_freq", carrier_mpsk_get_norm_freq, carrier_mpsk_set_norm_freq,
                "Oscillator frequency, cycles per sample; setting it re-seeds the loop there."),
    QV_SET_VOID(Mp, "bn_fll", carrier_mpsk_get_bn_fll, carrier_mpsk_set_bn_fll,
                "Frequency-assist bandwidth; 0 (or less) for a pure phase loop."),
    QV_RO(Mp, "lock_metric", lock_metric,
          "Exponential average of Re(P conj(a))/|P| over the dumps; near 1 at lock."),
    QV_RO(Mp, "last_error", last_error, "Last discriminator output."),
    QV_RO(Mp, "m", m, "Constellation order: 2, 4 or 8."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// CarrierNda

int CarrierNda_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<Nd> init(self);
    if (!init) return -1;
    // The defaults sps 8 and n 4 give arm windows of 2 samples.
    static const char *kwlist[] = {"bn", "zeta", "init_norm_freq", "sps", "n", "m", nullptr};
    double bn = 0.01, zeta = 0.707, f0 = 0.0;
    unsigned long long sps = 8;
    int n = 4, m = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKii", const_cast<char **>(kwlist), &bn, &zeta,
                                     &f0, &sps, &n, &m))
        return -1;
    // carrier_nda_create returns NULL when sps is not a multiple of n or sps/n exceeds 64, for
    // example sps 8 with n 3, or sps 256 with n 2. Those reach the same MemoryError as exhausted
    // memory does.
    carrier_nda *c = carrier_nda_create((size_t)sps, n, m, bn, zeta, f0);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "carrier_nda_create returned NULL");
        return -1;
    }
    return init.install(c);
}

// There is no configure method: after construction the gains change only through the bn setter,
// which scales them by 1/(2 pi), and zeta stays as created.
PyMethodDef CarrierNda_methods[] = {
    {"steps",
     (PyCFunction)(void (*)(void))
         track_py::loop_steps<Nd, carrier_nda_steps, carrier_nda_steps_max_out>,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("steps($self, /, x, out=None)",
            "Run complex64 samples (processed flat); returns each sample de-rotated by the "
            "tracked carrier. out, when given, must be a complex64 array of at least len(x) "
            "elements; the result is then a view of it. Runs without the interpreter lock.")},
    {"steps_max_out", track_py::steps_max_out<Nd, carrier_nda_steps_max_out>, METH_NOARGS,
     QV_DOC("steps_max_out($self, /)",
            "0 (one output per input).")},
    {"configure_lock", configure_lock<Nd, carrier_nda_configure_lock>, METH_VARARGS,
     QV_DOC("configure_lock($self, up_thresh, down_thresh, n_up, n_down, /)",
            "Lock-detector levels and counts; a held lock survives.")},
    {"reset", qv_py::no_args<Nd, carrier_nda_reset>, METH_NOARGS,
     QV_DOC("reset($self, /)",
            "Restart at the create-time frequency with the lock dropped; tuning kept.")},
    QV_TELEMETRY_METHOD(Nd),
    QV_STATE_METHODS(Nd),
    QV_LIFECYCLE_METHODS(Nd),
    {nullptr, nullptr, 0, nullptr},
};

// The norm_freq getter returns the oscillator frequency plus the integrator and leaves out
// freq_ctrl. The setter clears the integrator, so a read straight after a write returns the
// written value.
PyGetSetDef CarrierNda_getset[] = {
    QV_SET_VOID(Nd, "norm_freq", carrier_nda_get_norm_freq, carrier_nda_set_norm_freq,
                "Tracked carrier (oscillator + integrator), cycles per sample; setting it re-seeds "
                "the oscillator there with the integrator cleared and the lock dropped."),
    QV_SET_VOID(Nd, "bn", carrier_nda_get_bn, carrier_nda_set_bn,
                "Loop noise bandwidth, cycles per sample; setting it retunes the gains."),
    QV_RO(Nd, "lock", lock, "Exponential average of the lock signal cos(M phi)."),
    QV_RO(Nd, "last_error", last_error, "Last discriminator output."),
    QV_RO_FN(Nd, "locked", nda_locked, "Whether the lock detector declares lock."),
    QV_RO(Nd, "m", m, "Constellation order: 2, 4 or 8."),
    QV_RO(Nd, "n", n, "Arm windows per symbol."),
    QV_RO(Nd, "sps", sps, "Samples per symbol."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// ready_type runs on every call. A negative result makes this return nullptr, and the module setup
// that calls it must treat nullptr as failure.
PyTypeObject *track_costas_type() {
    if (qv_py::ready_type<Cs>(&CostasType,
                              {"track.Costas",
                               QV_DOC("Costas(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, "
                                      "bn_fll=0.0)",
                               "BPSK Costas carrier loop over integrate-and-dump symbols of "
                               "tsamps samples, with optional frequency assist."),
                               Costas_methods, Costas_getset, Costas_init}) < 0)
        return nullptr;
    return &CostasType;
}

// Uses the same pattern as track_costas_type; the docstring repeats the constructor defaults from
// CarrierMpsk_init, so the two must be changed together.
PyTypeObject *track_carrier_mpsk_type() {
    if (qv_py::ready_type<Mp>(&CarrierMpskType,
                              {"track.CarrierMpsk",
                               QV_DOC("CarrierMpsk(bn=0.05, zeta=0.707, init_norm_freq=0.0, "
                                      "tsamps=64, bn_fll=0.0, m=4)",
                               "Decision-directed M-PSK carrier loop (m 2, 4 with points at 45 + "
                               "k*90 degrees, or 8) over integrate-and-dump symbols."),
                               CarrierMpsk_methods, CarrierMpsk_getset, CarrierMpsk_init}) < 0)
        return nullptr;
    return &CarrierMpskType;
}

// The docstring's defaults of bn 0.01, sps 8, n 4 and m 4 mirror CarrierNda_init. Its limit of 64
// samples per arm matches the check in carrier_nda_create.
PyTypeObject *track_carrier_nda_type() {
    if (qv_py::ready_type<Nd>(&CarrierNdaType,
                              {"track.CarrierNda",
                               QV_DOC("CarrierNda(bn=0.01, zeta=0.707, init_norm_freq=0.0, sps=8, "
                                      "n=4, m=4)",
                               "Non-data-aided M-th-power carrier loop run every sample, its arm "
                               "a moving average of sps/n samples (at most 64)."),
                               CarrierNda_methods, CarrierNda_getset, CarrierNda_init}) < 0)
        return nullptr;
    return &CarrierNdaType;
}
