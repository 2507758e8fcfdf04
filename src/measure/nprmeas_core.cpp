/*
 * Measures noise power ratio on a real capture. nprmeas_analyze takes the averaged one-sided bin
 * powers from onesided_power and places each bin in the notch or the active band by its frequency
 * k·fs/nfft. It then compares the mean power per bin of the two regions. Guarded edges keep bins
 * on the notch's skirts out of both sums, and levels become dBFS through the divisor D.
 */
#include "measure/nprmeas_core.h"

#include <cmath>
#include <utility>

#include "measure/analyser_common.h"

namespace {
constexpr double kTiny = 1e-30;
}

QV_API nprmeas *nprmeas_create(uint64_t n, double fs, double full_scale, uint64_t bits,
                               double dynamic_range_db) noexcept {
    return qv_measure::new_analyser(
        qv_measure::make_grid(n, fs, full_scale, bits, dynamic_range_db), n, fs, nprmeas_destroy);
}

QV_API void nprmeas_destroy(nprmeas *t) noexcept {
    if (t) qv_measure::free_analyser(t);
}

QV_API void nprmeas_reset(nprmeas *) noexcept {}

QV_API NPRMetrics nprmeas_analyze(nprmeas *t, const float *x, size_t count, double active_lo,
                                  double active_hi, double notch_lo, double notch_hi,
                                  double guard_hz) noexcept {
    NPRMetrics r{};
    const size_t m = qv_measure::onesided_power(t, x, count);
    if (m == 0) return r;
    // Each pair is a band whichever edge comes first, as in the spectrum's band read-outs.
    if (active_hi < active_lo) std::swap(active_lo, active_hi);
    if (notch_hi < notch_lo) std::swap(notch_lo, notch_hi);
    const double b = t->fs / (double)t->nfft;
    // The guard is never less than S bins: fs 1000, nfft 2048 and S 4 give 4·1000/2048 ≈ 1.95 Hz.
    const double min_guard = (double)t->S * b;
    const double guard = guard_hz > min_guard ? guard_hz : min_guard;
    double in_sum = 0.0, notch_sum = 0.0;
    uint64_t in_n = 0, notch_n = 0;
    for (size_t k = 0; k < m; ++k) {
        const double w = (double)k * b;
        // The notch test runs first, so a bin never counts twice: a notch of 100..200 Hz with
        // guard 5 keeps notch bins in 105..195 and in-band bins only below 95 or above 205.
        if (notch_lo + guard <= w && w <= notch_hi - guard) {
            notch_sum += (double)t->power[k];
            ++notch_n;
        } else if (active_lo <= w && w <= active_hi &&
                   (w < notch_lo - guard || w > notch_hi + guard)) {
            in_sum += (double)t->power[k];
            ++in_n;
        }
    }
    double in_mean = in_n ? in_sum / (double)in_n : 0.0;
    double notch_mean = notch_n ? notch_sum / (double)notch_n : 0.0;
    // An empty region or zero power is floored at kTiny, so the logs stay finite.
    if (in_mean < kTiny) in_mean = kTiny;
    if (notch_mean < kTiny) notch_mean = kTiny;
    const double ref = t->spectrum->ref;
    const double D = ((double)t->nfft / (double)t->n) * t->enbw * ref * ref / 2.0;
    r.npr_db = 10.0 * std::log10(in_mean / notch_mean);
    r.inband_psd_dbfs = 10.0 * std::log10(in_mean / D);
    r.notch_psd_dbfs = 10.0 * std::log10(notch_mean / D);
    r.n_inband_bins = in_n;
    r.n_notch_bins = notch_n;
    r.rbw_hz = t->fs * t->enbw / (double)t->n;
    return r;
}

QV_API size_t nprmeas_spectrum_dbfs(nprmeas *t, const float *x, size_t count, float *out,
                                    size_t cap) noexcept {
    return qv_measure::spectrum_dbfs(t->spectrum, t->power, x, count, out, cap);
}

QV_API size_t nprmeas_spectrum_dbfs_max_out(const nprmeas *t) noexcept { return t->nfft; }
