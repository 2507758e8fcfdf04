/*
 * Measures a single sine tone. Each analysis call turns one capture into bin powers in the
 * analyser's power buffer and hands them to metrics. Real input gives a one-sided spectrum with DC
 * at bin 0; complex input gives a two-sided spectrum from a freshly reset psd, with DC at nfft/2.
 * metrics takes the strongest bin outside a DC zone as the fundamental and marks DC, the
 * fundamental lobe and the folded harmonic lobes in the mask. Every unmarked bin counts as noise,
 * and the worst spur is sought away from DC and the fundamental. The power and mask arrays are
 * overwritten by each call.
 */
#include "measure/tonemeas_core.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "measure/analyser_common.h"

namespace {

using qv_measure::nearest_clamped;

constexpr double kTiny = 1e-30;
constexpr double kInv602 = 0.16611295681063123;  // 1 / 6.02

inline int64_t iabs(int64_t v) { return v < 0 ? -v : v; }

// Sum of P over centre +- L, clamped to 0..m-1; masks those bins when mask is given.
double lobe_sum(const float *P, int64_t m, int64_t centre, int64_t L, uint8_t *mask) {
    // A lobe near an edge is cut, not wrapped: centre 1 with L 3 sums bins 0..4.
    const int64_t lo = centre - L < 0 ? 0 : centre - L;
    const int64_t hi = centre + L > m - 1 ? m - 1 : centre + L;
    double s = 0.0;
    for (int64_t j = lo; j <= hi; ++j) {
        s += (double)P[j];
        if (mask) mask[j] = 1;
    }
    return s;
}

// Parabolic offset of a peak on the dB scale; 0 at the array edges.
double peak_offset(const float *P, int64_t m, int64_t k) {
    if (k <= 0 || k >= m - 1) return 0.0;
    // kTiny keeps log10 finite for bins of zero power.
    const double ym = 10.0 * std::log10((double)P[k - 1] + kTiny);
    const double y0 = 10.0 * std::log10((double)P[k] + kTiny);
    const double yp = 10.0 * std::log10((double)P[k + 1] + kTiny);
    const double q = yp + ym - 2.0 * y0;
    if (std::fabs(q) < kTiny) return 0.0;
    // Vertex offset in bins, clamped to half a bin; equal neighbours give 0.
    const double d = 0.5 * (ym - yp) / q;
    return d < -0.5 ? -0.5 : d > 0.5 ? 0.5 : d;
}

// Bins lo..hi inclusive, clipped to 0..m-1 (empty when lo > hi).
struct Span {
    int64_t lo, hi;
};

// clip does not reorder, so lo > hi stays an empty span, which argmax_outside treats as excluding
// nothing.
Span clip(int64_t lo, int64_t hi, int64_t m) { return {lo < 0 ? 0 : lo, hi > m - 1 ? m - 1 : hi}; }

// A running search for the highest bin, scanning in ascending order: the
// first bin offered is taken and only a strictly larger value replaces it, so
// the lowest bin wins a tie.
struct Best {
    int64_t at = -1;
    float value = 0.0f;

    // Offers bins from..to-1. Without NaN the largest value of a range is the
    // same in any order, so it is found four lanes at a time and its first
    // bin looked up; a range holding NaN is scanned bin by bin.
    void scan(const float *P, int64_t from, int64_t to) {
        if (from >= to) return;
#if defined(__SSE2__)
        // Ranges under 16 bins take the scalar loop.
        if (to - from >= 16) {
            int64_t k = from;
            // _mm_max_ps returns its second operand when either is NaN, so a NaN may be dropped
            // from mx. The separate unordered-compare mask records whether any lane saw one.
            __m128 mx = _mm_loadu_ps(P + k), nan = _mm_cmpunord_ps(mx, mx);
            for (k += 4; k + 4 <= to; k += 4) {
                const __m128 v = _mm_loadu_ps(P + k);
                mx = _mm_max_ps(mx, v);
                nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
            }
            float lanes[4];
            _mm_storeu_ps(lanes, mx);
            float top = lanes[0];
            for (int i = 1; i < 4; ++i) top = lanes[i] > top ? lanes[i] : top;
            bool has_nan = _mm_movemask_ps(nan) != 0;
            // The last one to three bins, which do not fill a vector, are folded in one at a time.
            for (; k < to; ++k) {
                has_nan |= P[k] != P[k];
                top = P[k] > top ? P[k] : top;
            }
            if (!has_nan) {
                // top is a value of the range, so this search stops inside it at the first bin
                // holding top. offer then applies the same tie rule against bins from earlier
                // scans.
                for (k = from; P[k] != top; ++k) {
                }
                offer(P, k);
                return;
            }
        }
#endif
        for (int64_t k = from; k < to; ++k) offer(P, k);
    }

    void offer(const float *P, int64_t k) {
        if (at < 0 || P[k] > value) at = k, value = P[k];
    }
};

// The highest bin outside the excluded spans; -1 when no bin is left.
int64_t argmax_outside(const float *P, int64_t m, Span a, Span b) {
    // Ordering the spans by lo lets three ascending scans cover the gaps before, between and after
    // them, so the lowest-bin tie rule holds across all three. An empty span ends at its lo,
    // leaving the gap unbroken. Overlapping spans empty the middle scan and start the last one
    // after the later end. The same span passed twice scans just its two sides.
    if (b.lo < a.lo) std::swap(a, b);
    Best best;
    const int64_t a_end = a.lo <= a.hi ? a.hi + 1 : a.lo;
    const int64_t b_end = b.lo <= b.hi ? b.hi + 1 : b.lo;
    best.scan(P, 0, a.lo < m ? a.lo : m);
    best.scan(P, a_end, b.lo < m ? b.lo : m);
    best.scan(P, a_end > b_end ? a_end : b_end, m);
    return best.at;
}

ToneMetrics metrics(tonemeas *t, int64_t m, int64_t d, bool complex_fold, double ref_power) {
    ToneMetrics r{};
    if (m <= 0) return r;
    const float *P = t->power;
    uint8_t *mask = t->mask;
    memset(mask, 0, (size_t)m);
    // The fundamental search skips DC's main lobe plus dc_guard bins.
    const int64_t L = t->L, S = t->S, dc_zone = t->dc_guard + L;
    const double fs = t->fs, b = fs / (double)t->nfft;

    const Span dc = clip(d - dc_zone, d + dc_zone, m);
    const int64_t k = argmax_outside(P, m, dc, dc);
    if (k < 0) return r;
    // Relative to the DC bin d: fs 1000, nfft 2048, k 205, d 0 and offset 0 give 205 * 1000 /
    // 2048, about 100.1 Hz.
    const double fund_freq = ((double)(k - d) + peak_offset(P, m, k)) * b;

    // DC is masked only after the fundamental search. Together with the fundamental lobe it then
    // stays out of the harmonic and noise sums.
    if (dc.lo <= dc.hi) memset(mask + dc.lo, 1, (size_t)(dc.hi - dc.lo + 1));
    double Pf = lobe_sum(P, m, k, L, mask);

    // Harmonics, folded into the analysed band.
    double Ph = 0.0;
    size_t n_harm = 0;
    int64_t *harm = nullptr;
    // Harmonic bins are kept for the spur test. With fewer than two orders, or no memory, no
    // harmonic is counted and Ph ends at kTiny.
    if (t->n_harmonics >= 2) harm = new (std::nothrow) int64_t[t->n_harmonics + 1];
    if (harm) {
        for (uint64_t h = 2; h <= t->n_harmonics; ++h) {
            // Folds h * f0 into the analysed band. Example with fs 1000 and f0 300: h 2 gives 600,
            // read as 400 for real input and -400 for complex; h 3 gives 900, read as 100 for real
            // input and -100 for complex.
            double rr = std::fmod((double)h * fund_freq, fs);
            if (rr < 0.0) rr += fs;
            if (complex_fold) {
                if (rr >= fs / 2.0) rr -= fs;
            } else if (rr > fs / 2.0) {
                rr = fs - rr;
            }
            int64_t bin;
            if (!nearest_clamped(rr / b, -1 - d, m - d, &bin)) continue;
            bin += d;
            // A harmonic landing on a bin already masked (DC, the fundamental or an earlier
            // harmonic) is skipped, so no bin's power counts twice. A bin that nearest_clamped
            // rejects is skipped too.
            if (bin < 0 || bin >= m || mask[bin]) continue;
            Ph += lobe_sum(P, m, bin, L, mask);
            harm[n_harm++] = bin;
        }
    }

    double Pn = 0.0;
    uint64_t Nn = 0;
    for (int64_t j = 0; j < m; ++j) {
        // Adding 0.0 for a masked bin leaves the running sum as it is.
        Pn += mask[j] ? 0.0 : (double)P[j];
        Nn += mask[j] ? 0 : 1;
    }
    // The floors keep the logs and the per-bin division finite when every bin is masked.
    if (Pn < kTiny) Pn = kTiny;
    if (Nn == 0) Nn = 1;

    const int64_t spur_dc = t->dc_guard + S;
    // The spur may not lie within S bins of the fundamental or within dc_guard + S bins of DC.
    // Harmonics are not excluded, so the worst spur can be one.
    const int64_t s = argmax_outside(P, m, clip(d - spur_dc, d + spur_dc, m), clip(k - S, k + S, m));
    double Ps = kTiny;
    if (s >= 0) {
        r.worst_spur_freq = ((double)(s - d) + peak_offset(P, m, s)) * b;
        // Summed without the mask, since the spur's bins may already count as noise or harmonic.
        Ps = lobe_sum(P, m, s, L, nullptr);
        for (size_t i = 0; i < n_harm; ++i)
            if (iabs(harm[i] - s) <= L) r.worst_spur_is_harm = 1;
    }
    delete[] harm;

    if (Pf < kTiny) Pf = kTiny;
    if (Ph < kTiny) Ph = kTiny;
    // With psd_core's scaling, where two-sided powers are divided by sum_w^2, a whole lobe sums to
    // the tone power times nfft * sum_w2 / sum_w^2 = enbw * nfft / n. D is therefore the lobe sum
    // a full-scale tone would give.
    const double D = ((double)t->nfft / (double)t->n) * ref_power * t->enbw;
    const double F = 10.0 * std::log10(Pf / D), Sp = 10.0 * std::log10(Ps / D);

    r.snr = 10.0 * std::log10(Pf / Pn);
    r.sinad = 10.0 * std::log10(Pf / (Ph + Pn));
    r.thd = 10.0 * std::log10(Ph / Pf);
    r.thd_pct = 100.0 * std::sqrt(Ph / Pf);
    r.thd_n = -r.sinad;
    r.sfdr_dbc = F - Sp;
    r.sfdr_dbfs = -Sp;
    // ENOB from SINAD as (SINAD - 1.76) / 6.02. enob_fs first refers SINAD to full scale by
    // removing the fundamental's dBFS level.
    r.enob = (r.sinad - 1.76) * kInv602;
    r.enob_fs = (r.sinad - 1.76 - F) * kInv602;
    // Average noise power per unmasked bin, relative to the full-scale lobe sum D.
    r.noise_floor_dbfs = 10.0 * std::log10(Pn / (D * (double)Nn));
    r.fund_freq = fund_freq;
    r.fund_dbfs = F;
    r.worst_spur_dbc = Sp - F;
    r.rbw_hz = r.enbw_hz = t->enbw * fs / (double)t->n;
    r.bin_hz = b;
    r.lobe_bins = (uint64_t)L;
    r.n_noise_bins = Nn;
    r.proc_gain_db = 10.0 * std::log10((double)t->nfft / 2.0);
    r.amp_uncert_db = 0.01;
    r.floor_uncert_db = 4.34 / std::sqrt((double)Nn);
    return r;
}

}  // namespace

QV_API tonemeas *tonemeas_create(uint64_t n, double fs, uint64_t n_harmonics, double full_scale,
                                 uint64_t bits, double dynamic_range_db,
                                 uint64_t dc_guard) noexcept {
    const qv_measure::Grid g = qv_measure::make_grid(n, fs, full_scale, bits, dynamic_range_db);
    tonemeas *t = qv_measure::new_analyser(g, n, fs, tonemeas_destroy);
    if (!t) return nullptr;
    // One byte per bin, zeroed. On failure tonemeas_destroy frees the rest of the analyser.
    t->mask = static_cast<uint8_t *>(std::calloc(t->nfft, 1));
    if (!t->mask) {
        tonemeas_destroy(t);
        return nullptr;
    }
    t->L = g.h + 1;
    // Both caps keep the values within nfft; dc_guard is then cast to int64_t.
    t->n_harmonics = n_harmonics < t->nfft ? n_harmonics : t->nfft;
    t->dc_guard = (int64_t)(dc_guard < t->nfft ? dc_guard : t->nfft);
    return t;
}

QV_API void tonemeas_destroy(tonemeas *t) noexcept {
    if (!t) return;
    // Also runs on a partly built analyser from new_analyser or tonemeas_create, where mask may
    // still be NULL; std::free ignores NULL.
    std::free(t->mask);
    qv_measure::free_analyser(t);
}

QV_API void tonemeas_reset(tonemeas *) noexcept {}

QV_API ToneMetrics tonemeas_analyze(tonemeas *t, const float *x, size_t count) noexcept {
    const size_t m = qv_measure::onesided_power(t, x, count);
    const double ref = t->spectrum->ref;
    return metrics(t, (int64_t)m, 0, false, ref * ref / 2.0);
}

QV_API ToneMetrics tonemeas_analyze_complex(tonemeas *t, const qv_cf32 *x, size_t count) noexcept {
    // The reset makes the mean cover this capture only. A capture shorter than n leaves m at 0,
    // and metrics then returns all zeros.
    psd_reset(t->spectrum);
    psd_accumulate(t->spectrum, x, count);
    const size_t m = psd_power_twosided(t->spectrum, t->nfft, t->power, t->nfft);
    const double ref = t->spectrum->ref;
    return metrics(t, (int64_t)m, (int64_t)(t->nfft / 2), true, ref * ref);
}

QV_API TimeStats tonemeas_time_stats(const tonemeas *t, const float *x, size_t count) noexcept {
    TimeStats r{};
    if (count == 0) return r;
    const double N = (double)count;
    double s = 0.0, s2 = 0.0, amax = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double v = x[i];
        s += v;
        s2 += v * v;
        if (std::fabs(v) > amax) amax = std::fabs(v);
    }
    const double mean = s / N, ms = s2 / N;
    // Rounding can make ms - mean^2 zero or slightly negative, for instance for constant input.
    // The crest factor is then left at 0. Example: {1, -1} gives mean 0, var 1, peak 1 and a crest
    // of 0 dB.
    const double var = ms - mean * mean;
    double peak = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double dev = std::fabs((double)x[i] - mean);
        if (dev > peak) peak = dev;
    }
    r.rms = std::sqrt(ms);
    r.peak = peak;
    if (var > 0.0) r.crest_db = r.papr_db = 20.0 * std::log10(peak / std::sqrt(var));
    r.dc_offset = mean;
    // Uses the absolute maximum, DC included, against the full-scale amplitude.
    r.fs_util_pct = 100.0 * amax / t->spectrum->ref;
    return r;
}

QV_API size_t tonemeas_spectrum_dbfs(tonemeas *t, const float *x, size_t count, float *out,
                                     size_t cap) noexcept {
    return qv_measure::spectrum_dbfs(t->spectrum, t->power, x, count, out, cap);
}

QV_API size_t tonemeas_spectrum_dbfs_max_out(const tonemeas *t) noexcept { return t->nfft; }
