// ToneMeasure, NPRMeasure and IMDMeasure of module measure, with their result
// records. The four analysis calls run without the interpreter lock;
// time_stats, spectrum_dbfs and the properties keep it.
#include "measure/measure_bind.h"

#include "measure/imdmeas_core.h"
#include "measure/nprmeas_core.h"
#include "measure/tonemeas_core.h"

namespace {

// These traits give the qv_py templates the core type and its destroy function. Tone has no create
// or create_failed because Tone_init calls tonemeas_create itself, with n_harmonics and dc_guard,
// which plain_init does not parse.
struct ToneTraits {
    using core_t = tonemeas;
    static constexpr auto destroy = tonemeas_destroy;
};
struct NPRTraits {
    using core_t = nprmeas;
    static constexpr auto destroy = nprmeas_destroy;
    // plain_init calls create and uses create_failed as the MemoryError message when the core
    // returns NULL.
    static constexpr auto create = nprmeas_create;
    static constexpr const char *create_failed = "nprmeas_create returned NULL";
};
struct IMDTraits {
    using core_t = imdmeas;
    static constexpr auto destroy = imdmeas_destroy;
    static constexpr auto create = imdmeas_create;
    static constexpr const char *create_failed = "imdmeas_create returned NULL";
};
using Tone = ToneTraits;
using NPR = NPRTraits;
using IMD = IMDTraits;

// Only the object header is set here. ready_type receives the name, docs, methods, properties and
// init of each type in measure_bind_analysers.
PyTypeObject ToneMeasureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject NPRMeasureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject IMDMeasureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// These record types start zero-initialised as globals. ready_record fills them from a field table
// and its count.
PyTypeObject ToneMetricsType;
PyTypeObject TimeStatsType;
PyTypeObject NPRMetricsType;
PyTypeObject IMDMetricsType;

// ---------------------------------------------------------------------------
// Records.

PyStructSequence_Field ToneMetrics_fields[] = {
    {"snr", "SNR = 10log10(P_fund / P_noise) (dB)."},
    {"sinad", "SINAD = 10log10(fund/(noise+harm)) (dB)."},
    {"thd", "THD = 10log10(P_harm / P_fund) (dBc)."},
    {"thd_pct", "THD = 100 sqrt(P_harm / P_fund) (%)."},
    {"thd_n", "THD+N = 10log10((noise+harm)/fund) = -SINAD."},
    {"sfdr_dbc", "SFDR: fundamental - worst spur (dBc)."},
    {"sfdr_dbfs", "SFDR: full scale - worst spur (dBFS)."},
    {"enob", "ENOB = (SINAD - 1.76)/6.02."},
    {"enob_fs", "Full-scale-corrected ENOB."},
    {"noise_floor_dbfs", "Mean per-bin noise power (dBFS)."},
    {"fund_freq", "Fundamental frequency (Hz)."},
    {"fund_dbfs", "Fundamental level (dBFS)."},
    {"worst_spur_freq", "Worst spur frequency (Hz)."},
    {"worst_spur_dbc", "Worst spur level vs the fundamental (dBc)."},
    {"worst_spur_is_harm", "1 if the worst spur is a harmonic, else 0."},
    {"rbw_hz", "Resolution bandwidth = enbw*fs/n (Hz)."},
    {"enbw_hz", "Equivalent noise bandwidth (Hz) (= rbw_hz)."},
    {"bin_hz", "FFT bin spacing = fs/nfft (Hz)."},
    {"lobe_bins", "Window main-lobe half-width L (bins)."},
    {"n_noise_bins", "Number of bins counted as noise."},
    {"proc_gain_db", "FFT processing gain = 10log10(nfft/2) (dB)."},
    {"amp_uncert_db", "Amplitude-read uncertainty bound (dB)."},
    {"floor_uncert_db", "Noise-floor standard error (dB)."},
    {nullptr, nullptr},
};

// The order must match the values Tone_time_stats passes to make_record, and the 6 entries before
// the sentinel must match the count given to ready_record.
PyStructSequence_Field TimeStats_fields[] = {
    {"rms", "Root-mean-square amplitude (DC included)."},
    {"peak", "Peak deviation, max|x - DC|."},
    {"crest_db", "Crest factor, 20log10(peak_ac / rms_ac) (dB)."},
    {"papr_db", "Peak-to-average power ratio (= crest) (dB)."},
    {"dc_offset", "DC offset, mean(x)."},
    {"fs_util_pct", "Full-scale use, 100*max|x|/full_scale (%)."},
    {nullptr, nullptr},
};

// The order follows the make_record call in NPR_analyze; the 6 entries match the count in
// measure_bind_analysers.
PyStructSequence_Field NPRMetrics_fields[] = {
    {"npr_db", "NPR = 10log10(in-band PSD / notch PSD) (dB)."},
    {"inband_psd_dbfs", "Mean in-band noise power per bin (dBFS)."},
    {"notch_psd_dbfs", "Mean power folded into the notch (dBFS)."},
    {"n_inband_bins", "Bins averaged in the active band."},
    {"n_notch_bins", "Bins averaged inside the notch."},
    {"rbw_hz", "Resolution bandwidth (Hz)."},
    {nullptr, nullptr},
};

// The order follows imd_record; the 12 entries match the count in measure_bind_analysers.
PyStructSequence_Field IMDMetrics_fields[] = {
    {"f1", "Lower tone frequency (Hz)."},
    {"f2", "Upper tone frequency (Hz)."},
    {"p1_dbfs", "Lower tone level (dBFS)."},
    {"p2_dbfs", "Upper tone level (dBFS)."},
    {"imd2_dbc", "2nd-order product (f2-f1) vs mean tone (dBc)."},
    {"imd3_dbc", "Worst 3rd-order product vs mean tone (dBc)."},
    {"imd2_freq", "2nd-order product frequency (Hz)."},
    {"imd3_lo_freq", "3rd-order (2f1-f2) product frequency (Hz)."},
    {"imd3_hi_freq", "3rd-order (2f2-f1) product frequency (Hz)."},
    {"toi_dbfs", "Third-order intercept (dBFS)."},
    {"soi_dbfs", "Second-order intercept (dBFS)."},
    {"rbw_hz", "Resolution bandwidth (Hz)."},
    {nullptr, nullptr},
};

// Values are passed in the order of ToneMetrics_fields, 23 in all, the count ready_record
// receives. Reordering one side without the other pairs values with the wrong field names.
PyObject *tone_record(const ToneMetrics &r) {
    return qv_py::make_record(&ToneMetricsType, r.snr, r.sinad, r.thd, r.thd_pct, r.thd_n,
                              r.sfdr_dbc, r.sfdr_dbfs, r.enob, r.enob_fs, r.noise_floor_dbfs,
                              r.fund_freq, r.fund_dbfs, r.worst_spur_freq, r.worst_spur_dbc,
                              r.worst_spur_is_harm, r.rbw_hz, r.enbw_hz, r.bin_hz, r.lobe_bins,
                              r.n_noise_bins, r.proc_gain_db, r.amp_uncert_db,
                              r.floor_uncert_db);
}

// The 12 values follow IMDMetrics_fields one for one.
PyObject *imd_record(const IMDMetrics &r) {
    return qv_py::make_record(&IMDMetricsType, r.f1, r.f2, r.p1_dbfs, r.p2_dbfs, r.imd2_dbc,
                              r.imd3_dbc, r.imd2_freq, r.imd3_lo_freq, r.imd3_hi_freq, r.toi_dbfs,
                              r.soi_dbfs, r.rbw_hz);
}

// ---------------------------------------------------------------------------
// Shared pieces.

// spectrum_dbfs(x, out=None): the display spectrum of a real capture, into an
// out of at least max(nfft, len(x)) elements.
template <class T, size_t (*Run)(typename T::core_t *, const float *, size_t, float *, size_t)>
PyObject *spectrum_dbfs(PyObject *self, PyObject *args, PyObject *kw) {
    // Each method opens with a Call<T> and returns NULL at once when it is false, before the core
    // is touched.
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_FLOAT32);
    if (!x) return nullptr;
    const size_t n = qv_py::size(x);
    // out must hold the larger of the capture length and nfft. Example: nfft 16384 and a capture
    // of 20000 samples need 20000 elements, while a 4096-sample capture needs 16384.
    const size_t need = n > c->nfft ? n : c->nfft;
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_FLOAT32, need)) return nullptr;
    // Run returns 0 for a capture shorter than n, and finish receives that count, giving the empty
    // result the docstring describes.
    return out.finish(Run(c, qv_py::data<float>(x), n, out.data<float>(), out.capacity()));
}

// analyze(x, /) of one capture of element type E: the core's Analyze runs
// without the interpreter lock, Record builds the result record after it.
template <class T, class E, int Npy, auto Analyze, auto Record>
PyObject *analyze_method(PyObject *self, PyObject *x_obj) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    auto *c = call.core();
    qv_py::Ref x = qv_py::as_array(x_obj, Npy);
    if (!x) return nullptr;
    // decltype only names Analyze's result type; its operand is unevaluated, so Analyze is not run
    // here with the lock held.
    decltype(Analyze(c, qv_py::data<E>(x), qv_py::size(x))) r;
    {
        // Everything Python-side (the converted array x and the core pointer) is obtained before
        // the lock is released. x stays alive outside the block, so its buffer remains valid while
        // Analyze reads it.
        qv_py::Unlocked<T> unlocked(self);
        r = Analyze(c, qv_py::data<E>(x), qv_py::size(x));
    }
    // The record is built only after the Unlocked scope ends, because it creates Python objects.
    return Record(r);
}

// __init__(n=8192, fs=1.0, full_scale=1.0, bits=0, dynamic_range_db=0.0) of
// the analysers that take no more than these.
template <class T> int plain_init(PyObject *self, PyObject *args, PyObject *kw) {
    // When the Init guard is false, __init__ fails with -1; install then hands the new core to the
    // object.
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"n", "fs", "full_scale", "bits", "dynamic_range_db", nullptr};
    // The defaults match the signature in PLAIN_ANALYSER_DOC. The format "|KddKd" lines up with
    // kwlist one for one, and every argument is optional.
    unsigned long long n = 8192, bits = 0;
    double fs = 1.0, full_scale = 1.0, dr = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KddKd", const_cast<char **>(kwlist), &n, &fs,
                                     &full_scale, &bits, &dr))
        return -1;
    // Every NULL from the core, whatever its cause, is reported as MemoryError with the trait's
    // message.
    auto *c = T::create(n, fs, full_scale, bits, dr);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, T::create_failed);
        return -1;
    }
    return init.install(c);
}

// This backs spectrum_dbfs_max_out: nfft is the number of values spectrum_dbfs writes.
template <class T> PyObject *nfft_method(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    return PyLong_FromUnsignedLongLong(call.core()->nfft);
}

// There is nothing to clear: onesided_power and spectrum_dbfs both call psd_reset before each use,
// so no state carries over between calls. reset only checks that the object is usable.
template <class T> PyObject *reset_method(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    Py_RETURN_NONE;
}

// rbw is enbw * fs / n. Example: enbw 2.5 bins, fs 48000 and n 8192 give about 14.65 Hz.
template <class T> double rbw_of(typename T::core_t *c) { return c->enbw * c->fs / (double)c->n; }
// Example: fs 48000 and nfft 16384 give about 2.93 Hz per bin.
double bin_hz_of(tonemeas *c) { return c->fs / (double)c->nfft; }
// The gain is 10log10(nfft/2). Example: nfft 16384 gives 10log10(8192), about 39.13 dB.
double proc_gain_of(tonemeas *c) { return 10.0 * std::log10((double)c->nfft / 2.0); }

// T##_spectrum pastes to the Tone_spectrum, NPR_spectrum and IMD_spectrum constants below. The
// cast through void(*)(void) is the usual way to store a keyword-taking function in a PyCFunction
// slot.
#define QV_ANALYSER_COMMON_METHODS(T)                                                      \
    {"spectrum_dbfs", (PyCFunction)(void (*)(void))spectrum_dbfs<T, T##_spectrum>,        \
     METH_VARARGS | METH_KEYWORDS,                                                         \
     QV_DOC("spectrum_dbfs($self, /, x, out=None)",                                        \
            "Averaged two-sided spectrum of a real capture in dBFS, float32, DC at index " \
            "nfft/2 (nfft values; empty when x is shorter than n). out, when given, needs " \
            "at least max(nfft, len(x)) elements. Keeps the interpreter lock, unlike "      \
            "analyze.")},                                                                  \
        {"spectrum_dbfs_max_out", nfft_method<T>, METH_NOARGS,                             \
         QV_DOC("spectrum_dbfs_max_out($self, /)",                                         \
                "nfft, the values spectrum_dbfs writes.")},                                \
        {"reset", reset_method<T>, METH_NOARGS,                                            \
         QV_DOC("reset($self, /)",                                                         \
                "Nothing to clear; every call starts from an empty spectrum.")},           \
        QV_LIFECYCLE_METHODS(T)

// These are the read-only properties each analyser core has as fields: n, nfft and fs.
#define QV_ANALYSER_COMMON_GETSET(T)                                                       \
    QV_RO(T, "n", n, "Frame length in samples."),                                         \
        QV_RO(T, "nfft", nfft, "Transform length: the power of two >= 2n."),              \
        QV_RO(T, "fs", fs, "Sample rate (Hz).")

// These names exist only so the macro's token pasting can reach each core's spectrum function.
constexpr auto Tone_spectrum = tonemeas_spectrum_dbfs;
constexpr auto NPR_spectrum = nprmeas_spectrum_dbfs;
constexpr auto IMD_spectrum = imdmeas_spectrum_dbfs;

// ---------------------------------------------------------------------------
// ToneMeasure

int Tone_init(PyObject *self, PyObject *args, PyObject *kw) {
    // ToneMeasure has its own init because it takes n_harmonics and dc_guard besides the plain
    // arguments.
    qv_py::Init<Tone> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"n",    "fs", "n_harmonics", "full_scale", "bits",
                                   "dynamic_range_db", "dc_guard", nullptr};
    // The format "|KdKdKdK" matches the seven kwlist entries in order, all optional.
    unsigned long long n = 8192, n_harmonics = 8, bits = 0, dc_guard = 0;
    double fs = 1.0, full_scale = 1.0, dr = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KdKdKdK", const_cast<char **>(kwlist), &n, &fs,
                                     &n_harmonics, &full_scale, &bits, &dr, &dc_guard))
        return -1;
    // Any NULL from tonemeas_create is reported as MemoryError.
    tonemeas *c = tonemeas_create(n, fs, n_harmonics, full_scale, bits, dr, dc_guard);
    if (!c) {
        PyErr_SetString(PyExc_MemoryError, "tonemeas_create returned NULL");
        return -1;
    }
    return init.install(c);
}

// The real and complex forms differ only in element type and NumPy dtype; both build a ToneMetrics
// record through tone_record.
constexpr auto Tone_analyze =
    analyze_method<Tone, float, NPY_FLOAT32, tonemeas_analyze, tone_record>;
constexpr auto Tone_analyze_complex =
    analyze_method<Tone, qv_cf32, NPY_COMPLEX64, tonemeas_analyze_complex, tone_record>;

// Unlike analyze, time_stats opens no Unlocked scope, so tonemeas_time_stats runs with the
// interpreter lock held.
PyObject *Tone_time_stats(PyObject *self, PyObject *x_obj) {
    qv_py::Call<Tone> call(self);
    if (!call) return nullptr;
    tonemeas *c = call.core();
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_FLOAT32);
    if (!x) return nullptr;
    const TimeStats s = tonemeas_time_stats(c, qv_py::data<float>(x), qv_py::size(x));
    return qv_py::make_record(&TimeStatsType, s.rms, s.peak, s.crest_db, s.papr_db, s.dc_offset,
                              s.fs_util_pct);
}

// Each method table ends with an all-null sentinel entry.
PyMethodDef Tone_methods[] = {
    {"analyze", Tone_analyze, METH_O,
     QV_DOC("analyze($self, x, /)",
            "Single-tone metrics of a real capture (float32, processed flat). Whole frames "
            "of n samples are averaged, a remainder is ignored; a capture shorter than n "
            "gives an all-zero record. Runs without the interpreter lock.")},
    {"analyze_complex", Tone_analyze_complex, METH_O,
     QV_DOC("analyze_complex($self, x, /)",
            "The same for a complex64 baseband capture; frequencies below DC are negative. "
            "Runs without the interpreter lock.")},
    {"time_stats", Tone_time_stats, METH_O,
     QV_DOC("time_stats($self, x, /)",
            "RMS, peak deviation, crest factor, DC offset and full-scale use of a real "
            "capture (all zero when empty). Keeps the interpreter lock.")},
    QV_ANALYSER_COMMON_METHODS(Tone),
    {nullptr, nullptr, 0, nullptr},
};

// lobe_bins exposes the core's L field and spur_guard_bins its S field. rbw, bin_hz and
// proc_gain_db are computed on each read by the functions above.
PyGetSetDef Tone_getset[] = {
    QV_ANALYSER_COMMON_GETSET(Tone),
    QV_RO_FN(Tone, "rbw", rbw_of<Tone>, "Resolution bandwidth enbw*fs/n (Hz)."),
    QV_RO(Tone, "enbw", enbw, "Equivalent noise bandwidth of the window (bins)."),
    QV_RO(Tone, "lobe_bins", L, "Main-lobe half-width L (bins)."),
    QV_RO(Tone, "spur_guard_bins", S, "Guard S around the fundamental and DC for spurs (bins)."),
    QV_RO(Tone, "beta", beta, "Kaiser beta of the automatic window."),
    QV_RO_FN(Tone, "bin_hz", bin_hz_of, "FFT bin spacing fs/nfft (Hz)."),
    QV_RO_FN(Tone, "proc_gain_db", proc_gain_of, "FFT processing gain 10log10(nfft/2) (dB)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// NPRMeasure

PyObject *NPR_analyze(PyObject *self, PyObject *args, PyObject *kw) {
    // NPR has its own analyze because it takes the band and notch edges besides the capture.
    qv_py::Call<NPR> call(self);
    if (!call) return nullptr;
    nprmeas *c = call.core();
    static const char *kwlist[] = {"x",        "active_lo", "active_hi", "notch_lo",
                                   "notch_hi", "guard_hz",  nullptr};
    PyObject *x_obj;
    double a_lo, a_hi, n_lo, n_hi, guard = 0.0;
    // The format "Odddd|d" requires x and the four edges; guard_hz is optional and defaults to
    // 0.0.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odddd|d", const_cast<char **>(kwlist), &x_obj,
                                     &a_lo, &a_hi, &n_lo, &n_hi, &guard))
        return nullptr;
    // The capture is converted to float32 while the lock is still held, before Unlocked releases
    // it.
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_FLOAT32);
    if (!x) return nullptr;
    NPRMetrics r;
    {
        qv_py::Unlocked<NPR> unlocked(self);
        // The edges go to the core exactly as given; the docstring leaves their ordering within
        // each pair to nprmeas_analyze.
        r = nprmeas_analyze(c, qv_py::data<float>(x), qv_py::size(x), a_lo, a_hi, n_lo, n_hi, guard);
    }
    // The values follow NPRMetrics_fields one for one.
    return qv_py::make_record(&NPRMetricsType, r.npr_db, r.inband_psd_dbfs, r.notch_psd_dbfs,
                              r.n_inband_bins, r.n_notch_bins, r.rbw_hz);
}

// The cast is needed because NPR_analyze takes positional and keyword arguments.
PyMethodDef NPR_methods[] = {
    {"analyze", (PyCFunction)(void (*)(void))NPR_analyze, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("analyze($self, /, x, active_lo, active_hi, notch_lo, notch_hi, guard_hz=0.0)",
            "Noise-power ratio of a real notched-noise capture (float32). Edges in Hz; each "
            "pair may be given in either order. Bins within max(guard_hz, spur guard) of the "
            "notch edges count in neither region. Runs without the interpreter lock.")},
    QV_ANALYSER_COMMON_METHODS(NPR),
    {nullptr, nullptr, 0, nullptr},
};

// NPR adds only rbw to the common properties.
PyGetSetDef NPR_getset[] = {
    QV_ANALYSER_COMMON_GETSET(NPR),
    QV_RO_FN(NPR, "rbw", rbw_of<NPR>, "Resolution bandwidth enbw*fs/n (Hz)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// IMDMeasure

constexpr auto IMD_analyze =
    analyze_method<IMD, float, NPY_FLOAT32, imdmeas_analyze, imd_record>;

// IMD adds only analyze to the common methods.
PyMethodDef IMD_methods[] = {
    {"analyze", IMD_analyze, METH_O,
     QV_DOC("analyze($self, x, /)",
            "Two-tone intermodulation metrics of a real capture (float32). The two strongest "
            "tones more than spur-guard bins apart (and from DC) are taken; a capture "
            "shorter than n gives an all-zero record. Runs without the interpreter lock.")},
    QV_ANALYSER_COMMON_METHODS(IMD),
    {nullptr, nullptr, 0, nullptr},
};

// IMD exposes only the common properties.
PyGetSetDef IMD_getset[] = {
    QV_ANALYSER_COMMON_GETSET(IMD),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring of an analyser type created by plain_init.
#define PLAIN_ANALYSER_DOC(name)                                                           \
    QV_DOC(name "(n=8192, fs=1.0, full_scale=1.0, bits=0, dynamic_range_db=0.0)",           \
    "Create an " name " analyser (auto Kaiser window).\n\n" name                           \
    "(n=8192, fs=1.0, full_scale=1.0, bits=0, dynamic_range_db=0.0)\n"                    \
    "  n: frame length (>= 2); frames are zero-padded to nfft, the power of two >= 2n\n"  \
    "  fs: sample rate (Hz, > 0)\n"                                                       \
    "  full_scale: amplitude of 0 dBFS when bits = 0 (> 0)\n"                             \
    "  bits: converter depth; > 0 sets full scale to 2**(bits-1) and the sidelobe "        \
    "target to 6.02*bits + 13.76 dB\n"                                                    \
    "  dynamic_range_db: Kaiser sidelobe target (dB); > 0 overrides bits (else 120)")

}  // namespace

// Types and records are readied in turn, and the || chain stops at the first failure, returning -1
// before any type is added to the module. The record counts 23, 6, 6 and 12 must equal the field
// tables' lengths without their sentinels.
int measure_bind_analysers(PyObject *module) {
    if (qv_py::ready_type<Tone>(
            &ToneMeasureType,
            {"measure.ToneMeasure",
             QV_DOC("ToneMeasure(n=8192, fs=1.0, n_harmonics=8, full_scale=1.0, bits=0, "
                    "dynamic_range_db=0.0, dc_guard=0)",
             "Create a ToneMeasure analyser (auto Kaiser window).\n\n"
             "ToneMeasure(n=8192, fs=1.0, n_harmonics=8, full_scale=1.0, bits=0, "
             "dynamic_range_db=0.0, dc_guard=0)\n"
             "  n: frame length (>= 2); frames are zero-padded to nfft, the power of two >= 2n\n"
             "  fs: sample rate (Hz, > 0)\n"
             "  n_harmonics: highest harmonic order folded into THD; orders above nfft only "
             "alias onto bins already tracked, so larger values count as nfft\n"
             "  full_scale: amplitude of 0 dBFS when bits = 0 (> 0)\n"
             "  bits: converter depth; > 0 sets full scale to 2**(bits-1) and the sidelobe "
             "target to 6.02*bits + 13.76 dB\n"
             "  dynamic_range_db: Kaiser sidelobe target (dB); > 0 overrides bits (else 120)\n"
             "  dc_guard: bins kept clear around DC beyond the main lobe (above nfft counts as "
             "nfft)"),
             Tone_methods, Tone_getset, Tone_init}) < 0 ||
        qv_py::ready_record(&ToneMetricsType, "tessora.measure.ToneMetrics",
                            "Single-tone ADC/converter dynamic metrics (SNR, SINAD, THD, SFDR, "
                            "ENOB) plus the analysis-grid accuracy fields.",
                            ToneMetrics_fields, 23) < 0 ||
        qv_py::ready_record(&TimeStatsType, "tessora.measure.TimeStats",
                            "AC-coupled time-domain capture statistics (crest factor / PAPR).",
                            TimeStats_fields, 6) < 0 ||
        qv_py::ready_type<NPR>(
            &NPRMeasureType,
            {"measure.NPRMeasure", PLAIN_ANALYSER_DOC("NPRMeasure"),
             NPR_methods, NPR_getset, plain_init<NPR>}) < 0 ||
        qv_py::ready_record(&NPRMetricsType, "tessora.measure.NPRMetrics",
                            "Noise-power-ratio metrics from a notched-noise-loading test.",
                            NPRMetrics_fields, 6) < 0 ||
        qv_py::ready_type<IMD>(
            &IMDMeasureType,
            {"measure.IMDMeasure", PLAIN_ANALYSER_DOC("IMDMeasure"),
             IMD_methods, IMD_getset, plain_init<IMD>}) < 0 ||
        qv_py::ready_record(&IMDMetricsType, "tessora.measure.IMDMetrics",
                            "Two-tone intermodulation metrics (IMD2, IMD3, second/third-order "
                            "intercepts).",
                            IMDMetrics_fields, 12) < 0)
        return -1;
    // All seven types are registered under these attribute names, and add_types' result is
    // returned as the binding's status.
    return qv_py::add_types(module, {{"ToneMeasure", &ToneMeasureType},
                                     {"ToneMetrics", &ToneMetricsType},
                                     {"TimeStats", &TimeStatsType},
                                     {"NPRMeasure", &NPRMeasureType},
                                     {"NPRMetrics", &NPRMetricsType},
                                     {"IMDMeasure", &IMDMeasureType},
                                     {"IMDMetrics", &IMDMetricsType}});
}
