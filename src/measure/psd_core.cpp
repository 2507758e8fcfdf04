/*
 * Averages windowed, zero-padded FFT frames into a power spectrum and reads it out in several
 * scalings. psd_create sizes the transform to the smallest power of two covering n·pad, builds the
 * window and keeps its sums. psd_accumulate and psd_accumulate_real cut the input into frames of n
 * samples, window and pad them, and take_frame adds each frame's power, shifted so DC sits at
 * nfft/2, to the acc_trace. Each read-out first loads the trace into power and returns a neutral
 * value when that yields nothing, so frames must be accumulated before any read-out. Only the
 * trace makes up the saved state blob.
 */
#include "measure/psd_core.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "measure/fft_core.h"
#include "measure/spectral_core.h"

namespace {

// Tag and version are written into the state blob's header by psd_get_state and checked by
// psd_set_state.
constexpr char kTag[4] = {'P', 'S', 'D', ' '};
constexpr uint16_t kVersion = 1;
// Above this the byte sizes of the frame arrays and the state blob would not
// fit in 64 bits; no machine could hold such a spectrum anyway.
constexpr uint64_t kMaxNfft = uint64_t{1} << 58;

template <class T> T *alloc_zero(size_t n) { return static_cast<T *>(std::calloc(n, sizeof(T))); }

// The transform's arrays on 64-byte boundaries, so the FFT reads and writes
// them in place of staging copies.
qv_cf32 *alloc_frame(size_t n) {
    // Rounds the byte size up to a multiple of 64, as aligned_alloc requires of its size: 24 bytes
    // become 64 and 130 become 192.
    const size_t bytes = (n * sizeof(qv_cf32) + 63) & ~size_t{63};
    void *p = std::aligned_alloc(64, bytes);
    if (p) memset(p, 0, bytes);
    return static_cast<qv_cf32 *>(p);
}

// Frees the parts but not p itself; it is used both on a partly built object in psd_create and
// from psd_destroy.
void free_parts(psd *p) {
    fft_destroy(p->transform);
    acc_trace_destroy(p->trace);
    std::free(p->window);
    std::free(p->frame);
    std::free(p->spectrum);
    std::free(p->power);
    std::free(p->level);
}

// Transforms the frame and adds its shifted power to the trace.
void take_frame(psd *p) {
    const size_t nfft = p->nfft, h = nfft / 2;
    fft_execute_cf32(p->transform, p->frame, nfft, p->spectrum, nfft);
    const qv_cf32 *s = p->spectrum;
    float *pw = p->power;
    // power[(k + h) mod nfft] = |s[k]|^2, in two runs.
    for (size_t k = 0; k < nfft - h; ++k) pw[k + h] = s[k].re * s[k].re + s[k].im * s[k].im;
    for (size_t k = nfft - h; k < nfft; ++k)
        pw[k - (nfft - h)] = s[k].re * s[k].re + s[k].im * s[k].im;
    acc_trace_accumulate(p->trace, pw, nfft);
}

void clear_tail(psd *p) {
    // Keeps the samples beyond n at zero, so each frame is zero-padded up to nfft.
    if (p->nfft > p->n) memset(p->frame + p->n, 0, (p->nfft - p->n) * sizeof(qv_cf32));
}

// Read-out common step: false when no frame was taken, else the trace as
// float32 in power.
bool load_trace(psd *p) {
    return acc_trace_value(p->trace, p->nfft, p->power, p->nfft) != 0;
}

// The bin of a frequency, nearest with halves away from zero, clamped to
// -1..nfft (the tests of a band only ask below 0 or at least nfft). NaN gives
// false.
bool bin_of(const psd *p, double f, int64_t *bin) {
    // Maps f onto the shifted layout: nfft 1024 and fs 1000 put 250 Hz at 256 + 512 = 768, and
    // −600 Hz at about −102, clamped to −1.
    const double v = std::round(f * (double)p->nfft / p->fs + (double)(p->nfft / 2));
    if (std::isnan(v)) return false;
    if (v < 0.0) *bin = -1;
    else if (v >= (double)p->nfft) *bin = (int64_t)p->nfft;
    else *bin = (int64_t)v;
    return true;
}

// Bins of the band [min(a, b), max(a, b)]: false when it is empty.
bool band_bins(const psd *p, double a, double b, int64_t *lo, int64_t *hi, bool *reversed) {
    *reversed = false;
    int64_t blo, bhi;
    if (!bin_of(p, a < b ? a : b, &blo) || !bin_of(p, a < b ? b : a, &bhi)) return false;
    // A band lying wholly below bin 0 or at or above nfft has no bins.
    if (bhi < 0 || blo >= (int64_t)p->nfft) return false;
    *lo = blo < 0 ? 0 : blo;
    *hi = bhi > (int64_t)p->nfft - 1 ? (int64_t)p->nfft - 1 : bhi;
    *reversed = *lo > *hi;
    return !*reversed;
}

// Linear band power relative to full scale; false for an empty band.
bool band_linear(const psd *p, double a, double b, double *out) {
    int64_t lo, hi;
    bool reversed;
    if (!band_bins(p, a, b, &lo, &hi, &reversed)) return false;
    // Each bin is divided by ref²·nfft·Σw² before the bins of the band are summed.
    const double den = p->ref * p->ref * (double)p->nfft * p->sum_w2;
    double s = 0.0;
    for (int64_t k = lo; k <= hi; ++k) s += (double)p->power[k] / den;
    *out = s;
    return true;
}

// Clamps before the log, so with the floor 1e-20 used throughout, zero power reads −200 dB, the
// same value band_power reports for an empty band.
inline double floor_db(double v, double floor) { return 10.0 * std::log10(v < floor ? floor : v); }

// Levels in dBFS into dst (nfft values).
void levels(const psd *p, float *dst) {
    // A complex tone of amplitude ref puts (ref·Σw)² into its bin, so it reads 0 dBFS.
    const double d = (p->sum_w * p->ref) * (p->sum_w * p->ref);
    for (size_t k = 0; k < p->nfft; ++k) dst[k] = (float)floor_db((double)p->power[k] / d, 1e-20);
}

}  // namespace

QV_API psd *psd_create(size_t n, uint32_t window, size_t pad, uint64_t bits, uint32_t mode,
                       double fs, float beta, double full_scale, double alpha) noexcept {
    if (n < 2 || !(fs > 0.0) || !std::isfinite(fs) || window > 2 || mode > 3) return nullptr;
    // 2^(bits-1): depths beyond the double range give an infinite reference, refused.
    const double ref = bits > 0 ? std::ldexp(1.0, (int)(bits > 2000 ? 2000 : bits - 1)) : full_scale;
    if (!(ref > 0.0) || !std::isfinite(ref)) return nullptr;
    if (window == 1 && !std::isfinite(beta)) return nullptr;
    uint64_t span;
    // Pad 0 counts as 1; a product that overflows or exceeds kMaxNfft is refused.
    if (__builtin_mul_overflow((uint64_t)n, (uint64_t)(pad ? pad : 1), &span) || span > kMaxNfft)
        return nullptr;
    uint64_t nfft = 1;
    while (nfft < span) nfft <<= 1;

    // psd{} starts every pointer at null, so the failure test below sees null for any part not
    // made.
    psd *p = new (std::nothrow) psd{};
    if (!p) return nullptr;
    p->n = n;
    p->nfft = nfft;
    p->fs = fs;
    p->ref = ref;
    p->bits = bits;
    p->window = alloc_zero<float>(n);
    p->frame = alloc_frame(nfft);
    p->spectrum = alloc_frame(nfft);
    p->power = alloc_zero<float>(nfft);
    p->level = alloc_zero<float>(nfft);
    // Transform and trace are made only when every array exists; otherwise they stay null and the
    // object is torn down.
    if (p->window && p->frame && p->spectrum && p->power && p->level) {
        p->transform = fft_create(nfft, -1, 1);
        p->trace = acc_trace_create(nfft, mode, alpha);
    }
    if (!p->transform || !p->trace) {
        free_parts(p);
        delete p;
        return nullptr;
    }
    // Window 0 is Hann, 1 is Kaiser with beta, and 2 is Blackman-Harris; values above 2 were
    // refused earlier.
    if (window == 0) hann_window(p->window, n);
    else if (window == 1) kaiser_window(p->window, n, beta);
    else blackman_harris_window(p->window, n);
    double sw = 0.0, sw2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = p->window[i];
        sw += w;
        sw2 += w * w;
    }
    // Every read-out divides by these: a window that sums to zero (Hann of two
    // points) or overflows (a Kaiser beta beyond the Bessel series) would turn
    // each value into NaN.
    if (!(sw > 0.0) || !std::isfinite(sw) || !(sw2 > 0.0) || !std::isfinite(sw2)) {
        psd_destroy(p);
        return nullptr;
    }
    p->sum_w = sw;
    p->sum_w2 = sw2;
    // ENBW in bins, n·Σw²/(Σw)²: a rectangular window gives n·n/n² = 1.
    p->enbw = (double)n * sw2 / (sw * sw);
    return p;
}

QV_API void psd_destroy(psd *p) noexcept {
    if (!p) return;
    free_parts(p);
    delete p;
}

// Only the accumulated trace is cleared; the window, sizes and sums stay as created.
QV_API void psd_reset(psd *p) noexcept { acc_trace_reset(p->trace); }

QV_API uint64_t psd_accumulate(psd *p, const qv_cf32 *x, size_t count) noexcept {
    // Only whole frames are taken: count 2500 with n 1000 gives 2 frames, the last 500 samples are
    // ignored, and the return is the number of frames.
    const size_t n = p->n, frames = count / n;
    const float *w = p->window;
    for (size_t f = 0; f < frames; ++f) {
        const qv_cf32 *xf = x + f * n;
        qv_cf32 *fr = p->frame;
        for (size_t j = 0; j < n; ++j) {
            fr[j].re = xf[j].re * w[j];
            fr[j].im = xf[j].im * w[j];
        }
        clear_tail(p);
        take_frame(p);
    }
    return frames;
}

QV_API uint64_t psd_accumulate_real(psd *p, const float *x, size_t count) noexcept {
    const size_t n = p->n, frames = count / n;
    const float *w = p->window;
    for (size_t f = 0; f < frames; ++f) {
        const float *xf = x + f * n;
        qv_cf32 *fr = p->frame;
        for (size_t j = 0; j < n; ++j) {
            // Real input fills only the real parts, leaving the imaginary parts zero.
            fr[j].re = xf[j] * w[j];
            fr[j].im = 0.0f;
        }
        clear_tail(p);
        take_frame(p);
    }
    return frames;
}

QV_API size_t psd_power_twosided(psd *p, size_t, float *out, size_t cap) noexcept {
    if (!load_trace(p)) return 0;
    const size_t m = cap < p->nfft ? cap : p->nfft;
    const double s2 = p->sum_w * p->sum_w;
    // Dividing by (Σw)² takes out the window's coherent gain.
    for (size_t k = 0; k < m; ++k) out[k] = (float)((double)p->power[k] / s2);
    return m;
}

QV_API size_t psd_power_twosided_max_out(const psd *p) noexcept { return p->nfft; }

QV_API size_t psd_power_onesided(psd *p, size_t, float *out, size_t cap) noexcept {
    if (!load_trace(p)) return 0;
    const size_t h = p->nfft / 2;
    const size_t m = cap < h + 1 ? cap : h + 1;
    if (m == 0) return 0;
    const double s2 = p->sum_w * p->sum_w;
    const float *pw = p->power;
    // Folds the shifted spectrum: out[0] is DC at pw[h], and with nfft 8 and h 4, out[1] = pw[5] +
    // pw[3]; a cap below h + 1 truncates the fold.
    out[0] = (float)((double)pw[h] / s2);
    const size_t top = m < h ? m : h;
    for (size_t i = 1; i < top; ++i) out[i] = (float)(((double)pw[h + i] + (double)pw[h - i]) / s2);
    // The last value is the single bin at −fs/2, pw[0], written only when the cap holds all h + 1
    // values.
    if (m == h + 1) out[h] = (float)((double)pw[0] / s2);
    return m;
}

QV_API size_t psd_power_onesided_max_out(const psd *p) noexcept { return p->nfft / 2 + 1; }

QV_API size_t psd_psd_db(psd *p, size_t, float *out, size_t cap) noexcept {
    if (!load_trace(p)) return 0;
    const size_t m = cap < p->nfft ? cap : p->nfft;
    const double d = (p->sum_w * p->ref) * (p->sum_w * p->ref);
    for (size_t k = 0; k < m; ++k) out[k] = (float)floor_db((double)p->power[k] / d, 1e-20);
    return m;
}

QV_API size_t psd_psd_db_max_out(const psd *p) noexcept { return p->nfft; }

QV_API size_t psd_psd_dbhz(psd *p, size_t n_hint, float *out, size_t cap) noexcept {
    const size_t m = psd_psd_db(p, n_hint, out, cap);
    // fs·Σw²/(Σw)² is the window's noise bandwidth in Hz, enbw·fs/n; fs 1000, n 1000 and a
    // rectangular window give 1 Hz, a 0 dB shift.
    const double nbw_db = 10.0 * std::log10(p->fs * p->sum_w2 / (p->sum_w * p->sum_w));
    for (size_t k = 0; k < m; ++k) out[k] = (float)((double)out[k] - nbw_db);
    return m;
}

QV_API size_t psd_psd_dbhz_max_out(const psd *p) noexcept { return p->nfft; }

QV_API size_t psd_band_power(psd *p, const double *edges, size_t n_edges, float *out,
                             size_t cap) noexcept {
    if (!load_trace(p)) return 0;
    const size_t bands = n_edges / 2;
    // Edges are read in pairs, so an odd last edge is ignored; each empty band reads −200.
    const size_t m = cap < bands ? cap : bands;
    for (size_t b = 0; b < m; ++b) {
        double s;
        out[b] = band_linear(p, edges[2 * b], edges[2 * b + 1], &s) ? (float)floor_db(s, 1e-20)
                                                                    : -200.0f;
    }
    return m;
}

// The output size depends on the caller's edges, so no fixed bound is returned.
QV_API size_t psd_band_power_max_out(const psd *) noexcept { return 0; }

QV_API double psd_total_band_power(psd *p, const double *edges, size_t n_edges) noexcept {
    // Fewer than two edges, or no loaded trace, gives the −200 dB floor; empty bands add nothing
    // to the sum.
    if (!load_trace(p) || n_edges < 2) return -200.0;
    double sum = 0.0;
    for (size_t b = 0; b < n_edges / 2; ++b) {
        double s;
        if (band_linear(p, edges[2 * b], edges[2 * b + 1], &s)) sum += s;
    }
    return floor_db(sum, 1e-20);
}

QV_API double psd_occupied_bw(psd *p, double fraction) noexcept {
    if (!load_trace(p)) return 0.0;
    const size_t nfft = p->nfft;
    const double s2 = p->sum_w * p->sum_w;
    double total = 0.0;
    for (size_t k = 0; k < nfft; ++k) total += (double)p->power[k] / s2;
    if (!(total > 0.0)) return 0.0;
    // fraction 0.99 puts the lower edge where the running sum first reaches 0.5 % of the total and
    // the upper edge where it reaches 99.5 %.
    const double lo = 0.5 * (1.0 - fraction) * total, hi = 0.5 * (1.0 + fraction) * total;
    // An edge whose threshold is never reached stays at the last bin.
    size_t lower = nfft - 1, upper = nfft - 1;
    bool have_lower = false, have_upper = false;
    double run = 0.0;
    for (size_t k = 0; k < nfft && !(have_lower && have_upper); ++k) {
        run += (double)p->power[k] / s2;
        // With the whole power asked for (lo = 0) the band starts at the first
        // bin holding any, not at -fs/2 whatever it holds.
        if (!have_lower && run >= lo && (lo != 0.0 || run > 0.0)) {
            lower = k;
            have_lower = true;
        }
        if (!have_upper && run >= hi) {
            upper = k;
            have_upper = true;
        }
    }
    // A fraction outside (0, 1] may put the lower edge past the upper one.
    const double width = (double)upper - (double)lower + 1.0;
    // Both edge bins are counted: edges 100 and 109 with fs 1000 and nfft 1000 give 10 Hz.
    return width * p->fs / (double)nfft;
}

QV_API double psd_noise_floor(psd *p) noexcept {
    if (!load_trace(p)) return 0.0;
    // Levels go into the level buffer, from which noise_floor_db estimates the floor.
    levels(p, p->level);
    return noise_floor_db(p->level, p->nfft);
}

QV_API double psd_snr(psd *p, double f_a, double f_b) noexcept {
    if (!load_trace(p)) return 0.0;
    levels(p, p->level);
    const double floor = noise_floor_db(p->level, p->nfft);
    int64_t lo, hi;
    bool reversed;
    // A band lying wholly outside the spectrum gives 0.
    if (!band_bins(p, f_a, f_b, &lo, &hi, &reversed) && !reversed) return 0.0;
    double peak = -INFINITY;
    for (int64_t k = lo; k <= hi; ++k)
        if ((double)p->level[k] > peak) peak = p->level[k];
    // The result is the highest level in the band minus the noise floor, in dB.
    return peak - floor;
}

QV_API double psd_sfdr(psd *p, double threshold) noexcept {
    if (!load_trace(p)) return 0.0;
    levels(p, p->level);
    qv_peak peaks[16];
    // At most 16 peaks above threshold are asked for; the result is the first reported level minus
    // the second, and fewer than two peaks gives 0.
    const size_t found = find_peaks_f32(p->level, p->nfft, 16, peaks, (float)threshold);
    if (found < 2) return 0.0;
    return (double)(peaks[0].level - peaks[1].level);
}

QV_API size_t psd_state_bytes(const psd *p) noexcept {
    // Only the trace is saved; window, sizes and sums come from the object that receives the
    // state.
    return QV_BLOB_HEADER_BYTES + acc_trace_state_bytes(p->trace);
}

QV_API void psd_get_state(const psd *p, uint8_t *out) noexcept {
    // out must hold psd_state_bytes(p) bytes: the header, then the trace state.
    qv_blob_write_header(out, kTag, kVersion, psd_state_bytes(p));
    acc_trace_get_state(p->trace, out + QV_BLOB_HEADER_BYTES);
}

QV_API int psd_set_state(psd *p, const uint8_t *blob) noexcept {
    // A blob with a different tag, version or recorded size from this object's is refused with
    // QV_ERR_INVALID before the trace is touched.
    if (qv_blob_check_header(blob, kTag, kVersion, psd_state_bytes(p)) != QV_OK) return QV_ERR_INVALID;
    return acc_trace_set_state(p->trace, blob + QV_BLOB_HEADER_BYTES);
}
