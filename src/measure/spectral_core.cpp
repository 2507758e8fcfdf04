/*
 * Stateless numeric helpers: three symmetric window generators, an equivalent-noise-bandwidth sum,
 * a piecewise Kaiser beta formula, dB conversion of complex magnitudes, parabolic peak picking,
 * occupied bandwidth from a cumulative sum, a NaN-tolerant median, and capture planning.
 * measure_min_samples chains kaiser_beta_for_sidelobe, kaiser_window and kaiser_enbw on a
 * 1024-point window. Every other function stands alone, and none keeps state between calls.
 */
#include "measure/spectral_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    // Each term of the series (z/2)^(2k)/(k!)^2 is the previous one times (a/k)^2, so no factorial
    // or power is formed. The loop stops once a term falls below 1e-15 of the sum, or after 40
    // terms.
    const double a = z / 2.0;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 40; ++k) {
        const double r = a / k;
        term *= r * r;
        sum += term;
        if (term < 1e-15 * sum) break;
    }
    return sum;
}

// Phase of coefficient i of a symmetric window of n > 1 points.
inline double window_phase(size_t i, size_t n) { return kTwoPi * (double)i / (double)(n - 1); }

// Ascending order in which NaN sorts after every number, so sorting an array
// holding NaN stays well defined.
inline bool nan_last_less(float a, float b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

}  // namespace

QV_API void hann_window(float *w, size_t n) noexcept {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    // The coefficients are 0 at both ends, so n = 2 gives two zeros, a window whose sum is 0.
    for (size_t i = 0; i < n; ++i) {
        const float c = (float)std::cos(window_phase(i, n));
        w[i] = (1.0f - c) * 0.5f;
    }
}

QV_API void blackman_harris_window(float *w, size_t n) noexcept {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const double t = window_phase(i, n);
        w[i] = (float)(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) -
                       0.01168 * std::cos(3.0 * t));
    }
}

QV_API void kaiser_window(float *w, size_t n, float beta) noexcept {
    const double b = beta;
    // Dividing by I0(beta) makes the centre coefficient 1 and the end ones 1/I0(beta); beta 0
    // gives all ones, since I0(0) is 1.
    const double i0_beta = bessel_i0(b);
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double half = (double)(n - 1) / 2.0;
    for (size_t i = 0; i < n; ++i) {
        // x runs from -1 at i = 0 to +1 at i = n - 1. The max with 0 stops rounding from making 1
        // - x^2 slightly negative at the ends.
        const double x = ((double)i - half) * 2.0 / (double)(n - 1);
        const double r = std::sqrt(std::max(0.0, 1.0 - x * x));
        w[i] = (float)(bessel_i0(b * r) / i0_beta);
    }
}

QV_API float kaiser_enbw(const float *w, size_t n) noexcept {
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        s1 += w[i];
        s2 += (double)w[i] * (double)w[i];
    }
    // Example: a rectangular window of n ones gives n * n / n^2 = 1 bin.
    return (float)((double)n * s2 / (s1 * s1));
}

QV_API double kaiser_beta_for_sidelobe(double a) noexcept {
    // Piecewise in the target: linear above 60 dB, a power-law blend from 13.26 to 60 dB, and 0
    // (rectangular) below.
    if (a > 60.0) return 0.12438 * (a + 6.3);
    if (a > 13.26) return 0.76609 * std::pow(a - 13.26, 0.4) + 0.09834 * (a - 13.26);
    return 0.0;
}

QV_API void magnitude_db_cf32(const qv_cf32 *x, size_t n, float *out, float floor,
                              float offset) noexcept {
    for (size_t i = 0; i < n; ++i) {
        const float mag = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
        // A NaN magnitude fails floor < mag and so is replaced by floor.
        out[i] = 20.0f * std::log10(floor < mag ? mag : floor) + offset;
    }
}

QV_API void magnitude_db_cf64(const qv_cf64 *x, size_t n, float *out, double floor,
                              float offset) noexcept {
    for (size_t i = 0; i < n; ++i) {
        const double mag = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
        out[i] = (float)(20.0 * std::log10(floor < mag ? mag : floor)) + offset;
    }
}

QV_API size_t find_peaks_f32(const float *v, size_t n, size_t max_peaks, qv_peak *out,
                             float threshold) noexcept {
    if (n <= 2 || max_peaks == 0) return 0;
    // A maximum must exceed its left neighbour strictly, so no two maxima are adjacent and n/2 + 1
    // slots always suffice. A failed allocation returns no peaks.
    const size_t room = n / 2 + 1;
    std::unique_ptr<qv_peak[]> cand(new (std::nothrow) qv_peak[room]);
    if (!cand) return 0;
    const float inv_n = 1.0f / (float)n;
    const long long centre = (long long)(n / 2);
    size_t count = 0;
    for (size_t i = 1; i + 1 < n && count < room; ++i) {
        const float l = v[i - 1], c = v[i], r = v[i + 1];
        // With c > l and c >= r, the first bin of a flat top is the peak and its neighbour fails c
        // > l. NaN fails every comparison and is never a peak.
        if (!(c > threshold && c > l && c >= r)) continue;
        const float d = (l + r) - 2.0f * c;
        float delta = 0.0f;
        if (d != 0.0f) {
            // Vertex of the parabola through the three bins, clamped to half a bin. Zero curvature
            // (d = 0) keeps the bin centre.
            delta = 0.5f * (l - r) / d;
            if (delta < -0.5f) delta = -0.5f;
            if (delta > 0.5f) delta = 0.5f;
        }
        cand[count].level = c + 0.25f * (r - l) * delta;
        // Cycles per sample relative to bin n/2: n 8, i 5, delta 0.25 gives (1 + 0.25) / 8 =
        // 0.15625.
        cand[count].freq = ((float)((long long)i - centre) + delta) * inv_n;
        ++count;
    }
    // Strongest first; a level that is not a number sorts after every other.
    std::sort(cand.get(), cand.get() + count, [](const qv_peak &a, const qv_peak &b) {
        return !std::isnan(a.level) && (std::isnan(b.level) || a.level > b.level);
    });
    const size_t k = std::min(count, max_peaks);
    std::copy(cand.get(), cand.get() + k, out);
    return k;
}

QV_API double obw_from_power(const double *p, size_t n, double span, double fraction) noexcept {
    if (n == 0) return 0.0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += p[i];
    if (total <= 0.0) return 0.0;
    // lo and hi cut the cumulative power so that equal shares (1 - fraction)/2 lie below and above
    // the band. Example: p {0,1,2,1,0} with fraction 0.5 gives lo 1 and hi 3. cum reaches 1 at bin
    // 1 and 3 at bin 2, so the width is 2 bins, 2 * span / 5.
    const double lo = 0.5 * (1.0 - fraction) * total;
    const double hi = 0.5 * (1.0 + fraction) * total;
    // If hi is never reached (fraction above 1), upper stays at the last bin.
    size_t lower = 0, upper = n - 1;
    bool have_lower = false;
    double cum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        cum += p[i];
        // With the whole power asked for (lo = 0) the band starts at the
        // first bin holding any, not at bin 0 whatever it holds.
        if (!have_lower && cum >= lo && (lo != 0.0 || cum > 0.0)) {
            lower = i;
            have_lower = true;
        }
        if (cum >= hi) {
            upper = i;
            break;
        }
    }
    return ((double)upper - (double)lower + 1.0) * span / (double)n;
}

QV_API double noise_floor_db(const float *v, size_t n) noexcept {
    if (n == 0) return 0.0;
    std::vector<float> s;
    try {
        // The copy leaves v untouched; an allocation failure gives 0.
        s.assign(v, v + n);
    } catch (...) {
        return 0.0;
    }
    const size_t mid = n / 2;
    // nth_element puts at s[mid] the value a full sort would put there, with no larger value
    // before it. So for even n the largest of s[0..mid-1] is the other middle value; for n 4 these
    // are the 3rd and 2nd smallest.
    std::nth_element(s.begin(), s.begin() + mid, s.end(), nan_last_less);
    const double upper = s[mid];
    if (n % 2) return upper;
    const double lower = *std::max_element(s.begin(), s.begin() + mid, nan_last_less);
    return (lower + upper) / 2.0;
}

QV_API uint64_t measure_min_samples(double fs, double target_rbw, uint64_t bits,
                                    double dynamic_range_db, int complex_input) noexcept {
    if (!(fs > 0.0) || !std::isfinite(fs) || !std::isfinite(target_rbw)) return 0;
    // The default resolution is a thousandth of the span: fs for complex input, fs/2 for real.
    if (target_rbw <= 0.0) target_rbw = (complex_input ? fs : fs / 2.0) / 1000.0;
    double target = 120.0;
    if (dynamic_range_db > 0.0) target = dynamic_range_db;
    else if (bits > 0) target = 6.02 * (double)bits + 13.76;
    const double beta = kaiser_beta_for_sidelobe(target);
    std::unique_ptr<float[]> w(new (std::nothrow) float[1024]);
    if (!w) return 0;
    kaiser_window(w.get(), 1024, (float)beta);
    // The ENBW in bins is taken from a 1024-point window of that beta. Resolution is enbw * fs /
    // N, so N = ceil(enbw * fs / target_rbw).
    const double enbw = kaiser_enbw(w.get(), 1024);
    const double count = std::ceil(enbw * fs / target_rbw);
    // 2^64: counts that do not fit (or are not numbers) are bad values.
    if (!(count >= 0.0 && count < 18446744073709551616.0)) return 0;
    return (uint64_t)count;
}

QV_API uint64_t measure_rec_nfft(uint64_t n, uint64_t pad) noexcept {
    if (pad == 0) pad = 1;
    // Rejects an n * pad that overflows 64 bits before multiplying.
    if (n != 0 && pad > std::numeric_limits<uint64_t>::max() / n) return 0;
    const uint64_t m = n * pad;
    if (m <= 1) return 1;
    // Above 2^63 the next power of two would be 2^64, which does not fit. Example: n 1000, pad 2
    // gives m 2000 and then 2048.
    if (m > (uint64_t{1} << 63)) return 0;
    uint64_t p = 1;
    while (p < m) p <<= 1;
    return p;
}

QV_API double measure_proc_gain(uint64_t nfft) noexcept { return 10.0 * std::log10((double)nfft / 2.0); }

QV_API double qv_coherent_freq(double fs, double f_target, uint64_t N) noexcept {
    if (N < 2 || !(fs > 0.0) || !std::isfinite(fs) || std::isnan(f_target)) return 0.0;
    const double r = std::round(f_target / fs * (double)N);
    uint64_t j0;
    if (!(r >= 1.0)) j0 = 1;
    else if (r >= (double)N) j0 = N - 1;
    else j0 = std::min((uint64_t)r, N - 1);
    uint64_t j = j0;
    // Distance k grows from 0, trying j0 + k before j0 - k, so the upper candidate wins a tie. The
    // loop always ends on a coprime J, since going down reaches 1 and gcd(1, N) = 1. Example: N
    // 1024, j0 100 fails (gcd 4), and k 1 gives 101.
    for (uint64_t k = 0; k < N; ++k) {
        if (k < N - j0 && std::gcd(j0 + k, N) == 1) {
            j = j0 + k;
            break;
        }
        if (k < j0 && std::gcd(j0 - k, N) == 1) {
            j = j0 - k;
            break;
        }
    }
    return fs * (double)j / (double)N;
}
