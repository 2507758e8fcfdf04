/*
 * Finds the two strongest tones in a real capture's averaged one-sided spectrum and measures the
 * intermodulation products around them. imdmeas_analyze takes bin powers from onesided_power and
 * picks the tones by bin. band_at then sums power over bin ± L at each tone and at each product
 * frequency, each folded into 0..fs/2. Levels become dBFS through the divisor D and dBc against
 * the tones' mean power, and the intercept points follow from those. Create and destroy go through
 * the shared analyser helpers, and the display spectrum reuses the shared read-out.
 */
#include "measure/imdmeas_core.h"

#include <cmath>

#include "measure/analyser_common.h"

namespace {

constexpr double kTiny = 1e-30;

inline int64_t iabs(int64_t v) { return v < 0 ? -v : v; }

struct Band {
    double freq;   // folded into 0..fs/2
    double power;  // sum over the bin +- L
};

// Power around a frequency folded into 0..fs/2.
Band band_at(const imdmeas *t, int64_t m, double f) {
    const double fs = t->fs, b = fs / (double)t->nfft;
    // Folds any frequency, including a negative 2·f1 − f2, into 0..fs/2: with fs 1000, 1200 Hz
    // gives 200 and 700 Hz gives 300.
    double r = std::fmod(std::fabs(f), fs);
    if (r > fs / 2.0) r = fs - r;
    Band out{r, 0.0};
    int64_t bin;
    // When nearest_clamped refuses r/b, the band keeps zero power; otherwise the sum below is
    // clipped to bins 0..m−1.
    if (!qv_measure::nearest_clamped(r / b, -1 - t->L, m + t->L, &bin)) return out;
    const int64_t lo = bin - t->L < 0 ? 0 : bin - t->L;
    const int64_t hi = bin + t->L > m - 1 ? m - 1 : bin + t->L;
    for (int64_t j = lo; j <= hi; ++j) out.power += (double)t->power[j];
    return out;
}

}  // namespace

QV_API imdmeas *imdmeas_create(uint64_t n, double fs, double full_scale, uint64_t bits,
                               double dynamic_range_db) noexcept {
    const qv_measure::Grid g = qv_measure::make_grid(n, fs, full_scale, bits, dynamic_range_db);
    imdmeas *t = qv_measure::new_analyser(g, n, fs, imdmeas_destroy);
    if (!t) return nullptr;
    t->L = g.h + 1;
    return t;
}

QV_API void imdmeas_destroy(imdmeas *t) noexcept {
    if (t) qv_measure::free_analyser(t);
}

QV_API void imdmeas_reset(imdmeas *) noexcept {}

QV_API IMDMetrics imdmeas_analyze(imdmeas *t, const float *x, size_t count) noexcept {
    IMDMetrics r{};
    const int64_t m = (int64_t)qv_measure::onesided_power(t, x, count);
    const int64_t S = t->S, start = S + 1;
    if (m == 0 || start >= m) return r;
    const float *P = t->power;
    int64_t A = -1, B = -1;
    // A is the strongest bin above S, so DC and the S bins next to it can never be taken as a
    // tone.
    for (int64_t k = start; k < m; ++k)
        if (A < 0 || P[k] > P[A]) A = k;
    // B is the strongest bin more than S bins away from A, so the second tone is not part of A's
    // own skirt.
    for (int64_t k = start; k < m; ++k)
        if (iabs(k - A) > S && (B < 0 || P[k] > P[B])) B = k;
    if (A < 0 || B < 0) return r;

    const double b = t->fs / (double)t->nfft;
    const double f1 = (double)(A < B ? A : B) * b, f2 = (double)(A < B ? B : A) * b;
    const double P1 = band_at(t, m, f1).power, P2 = band_at(t, m, f2).power;
    // Pt, the tones' mean power, is held at kTiny or above so the dBc and dBFS logs stay finite.
    const double Pt = P1 + P2 < 2.0 * kTiny ? kTiny : (P1 + P2) / 2.0;
    const Band imd2 = band_at(t, m, f2 - f1);
    const Band imd3_lo = band_at(t, m, 2.0 * f1 - f2), imd3_hi = band_at(t, m, 2.0 * f2 - f1);
    const double P_imd2 = imd2.power < kTiny ? kTiny : imd2.power;
    double P_imd3 = imd3_lo.power > imd3_hi.power ? imd3_lo.power : imd3_hi.power;
    if (P_imd3 < kTiny) P_imd3 = kTiny;

    const double ref = t->spectrum->ref;
    const double D = ((double)t->nfft / (double)t->n) * t->enbw * ref * ref / 2.0;
    const double T = 10.0 * std::log10(Pt / D);
    r.f1 = f1;
    r.f2 = f2;
    r.p1_dbfs = 10.0 * std::log10(P1 / D);
    r.p2_dbfs = 10.0 * std::log10(P2 / D);
    r.imd2_dbc = 10.0 * std::log10(P_imd2 / Pt);
    r.imd3_dbc = 10.0 * std::log10(P_imd3 / Pt);
    r.imd2_freq = imd2.freq;
    r.imd3_lo_freq = imd3_lo.freq;
    r.imd3_hi_freq = imd3_hi.freq;
    r.soi_dbfs = T + std::fabs(r.imd2_dbc);
    // With tones at −7 dBFS and IMD3 at −70 dBc, TOI is −7 + 35 = 28 dBFS; SOI adds the full
    // |IMD2| instead of half.
    r.toi_dbfs = T + std::fabs(r.imd3_dbc) / 2.0;
    r.rbw_hz = t->fs * t->enbw / (double)t->n;
    return r;
}

QV_API size_t imdmeas_spectrum_dbfs(imdmeas *t, const float *x, size_t count, float *out,
                                    size_t cap) noexcept {
    return qv_measure::spectrum_dbfs(t->spectrum, t->power, x, count, out, cap);
}

QV_API size_t imdmeas_spectrum_dbfs_max_out(const imdmeas *t) noexcept { return t->nfft; }
