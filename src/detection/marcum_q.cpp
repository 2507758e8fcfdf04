#include "detection/detection_core.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kTiny = 1e-300;
constexpr int kMaxIter = 300;

// ln((n - 1)!) for the small integer orders the Poisson walk visits on every
// step, taken from qv_lgamma itself so the values are the same bits.
struct IntLgamma {
    static constexpr int64_t kSize = 2048;
    double v[kSize];
    IntLgamma() noexcept {
        for (int64_t n = 0; n < kSize; ++n) v[n] = qv_lgamma(static_cast<double>(n));
    }
};

inline double lgamma_int(int64_t n) noexcept {
    static const IntLgamma table;
    return n >= 0 && n < IntLgamma::kSize ? table.v[n] : qv_lgamma(static_cast<double>(n));
}

// Iterations gammaq may take. Near x = a the series needs about 9 sqrt(a)
// steps to reach 1e-15 (the continued fraction fewer), more than 300 from
// a = 1100 on; a run cut off there had not converged. Every run that
// converges within 300 steps stops where it always did.
inline int64_t gammaq_iterations(double a) noexcept {
    return kMaxIter + (a > 0 ? static_cast<int64_t>(10 * std::sqrt(std::min(a, 1e15))) : 0);
}

// Q(a, x) as value * exp(log_scale). The series (x < a + 1, where Q is at
// least about 0.3) folds the prefactor exp(log_pre) in; the modified Lentz
// continued fraction above leaves it as a logarithm, so that a tail below the
// range of a double keeps its digits.
struct Scaled {
    double value;
    double log_scale;
};

Scaled gammaq_scaled(double a, double x, double log_pre) noexcept {
    const int64_t iterations = gammaq_iterations(a);
    if (x < a + 1) {
        double term = 1.0 / a;
        double sum = term;
        for (int64_t n = 1; n <= iterations; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < 1e-15 * std::fabs(sum)) break;
        }
        return {1.0 - sum * std::exp(log_pre), 0.0};
    }
    double b = x - a + 1;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int64_t i = 1; i <= iterations; ++i) {
        const double an = i * (a - i);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-15) break;
    }
    return {h, log_pre};
}

// Regularised upper incomplete gamma Q(a, x), its prefactor
// x^a e^-x / Gamma(a) formed as written.
double gammaq(double a, double x) noexcept {
    if (x <= 0) return 1.0;
    // Every order the Marcum sum asks for is a whole number.
    const double lg = a >= 0 && a < IntLgamma::kSize && a == std::floor(a)
                          ? lgamma_int(static_cast<int64_t>(a))
                          : qv_lgamma(a);
    const Scaled q = gammaq_scaled(a, x, a * std::log(x) - lg - x);
    return q.value * std::exp(q.log_scale);
}

// ln n! - ln(sqrt(2 pi n) (n / e)^n), the error of Stirling's formula, n >= 1:
// directly up to 15, by its asymptotic series (to 1 / n^9) above.
double stirling_error(double n) noexcept {
    if (n <= 15) {
        return lgamma_int(static_cast<int64_t>(n) + 1) - (n + 0.5) * std::log(n) + n -
               0.9189385332046728;  // ln sqrt(2 pi)
    }
    const double nn = n * n;
    return (1.0 / 12 - (1.0 / 360 - (1.0 / 1260 - (1.0 / 1680 - (1.0 / 1188) / nn) / nn) / nn) / nn) / n;
}

// n ln(n / mean) + mean - n, without the cancellation of its terms where n and
// mean are close (a series in (n - mean) / (n + mean) there).
double poisson_deviance(double n, double mean) noexcept {
    if (std::fabs(n - mean) < 0.1 * (n + mean)) {
        const double r = (n - mean) / (n + mean);
        const double r2 = r * r;
        double s = (n - mean) * r;
        double e = 2 * n * r;
        for (int j = 3; j < 200; j += 2) {
            e *= r2;
            const double next = s + e / j;
            if (next == s) break;
            s = next;
        }
        return s;
    }
    return n * std::log(n / mean) + mean - n;
}

// x^2 / 2 as its rounded value and the rest (exact, through fma). A Poisson
// mean a^2 / 2 rounded moves ln Q_m(a, b) by about (b - a) a / 4 times the
// rounding, 2e-11 of its value at a = 2e4 in the deep tail.
struct HalfSquare {
    double hi;
    double lo;
    explicit HalfSquare(double x) noexcept : hi(x * x / 2), lo(std::fma(x, x, -(x * x)) / 2) {}
};

// ln(e^-mean mean^n / n!) for whole n >= 0 and the mean hi + lo > 0, to a few
// units in the last place of its size even where n and the mean are near 2^31,
// where the difference of n ln(mean) and ln n! would lose six digits.
double log_poisson(double n, double hi, double lo) noexcept {
    if (n == 0) return -hi - lo;
    return -stirling_error(n) - (poisson_deviance(n, hi) + lo * (1 - n / hi)) -
           0.5 * std::log(6.283185307179586 * n);
}

// ln Q(n, x) for whole n >= 1 and x = hi + lo > 0, the prefactor
// x^n e^-x / Gamma(n) being n times the Poisson probability of n.
double log_gammaq(double n, double hi, double lo) noexcept {
    const Scaled q = gammaq_scaled(n, hi, std::log(n) + log_poisson(n, hi, lo));
    return std::log(q.value) + q.log_scale;
}

// Q_m(a, b) for a >= 65536, where the Poisson walk below would take of order a
// steps and its log-weights, differences of terms near a^2 ln a, would lose
// a relative a^2 ln(a) 1e-16 of their value. The law is taken apart instead:
// R^2 = (a + Z)^2 + W with Z standard normal and W chi-square with
// nu = 2m - 1 degrees of freedom, so Q = P(R > b) = E_W[Phic(sqrt(b^2 - W) - a)]
// (a + Z < -sqrt(b^2 - W) and W > b^2 lie tens of thousands of standard
// deviations out and are nothing in double). Phic(sqrt(b^2 - W) - a) is
// expanded in powers of x = (W - nu) / (2 s), s = sqrt(b^2 - nu), and the
// expectation taken term by term, which leaves the central moments of x: they
// shrink like (nu / (2 s^2))^(n/2), so an order small beside a^2 needs a
// handful of terms. settled tells whether the last terms taken were below
// 1e-14 of the sum; an order near a^2 / 2 far in the tail needs more.
double marcum_q_large(int32_t m, double a, double b, bool& settled) noexcept {
    settled = true;
    if (m < 1) return std::numeric_limits<double>::quiet_NaN();
    const double nu = 2.0 * m - 1.0;
    // Where b^2 lies more than 50 standard deviations of R^2 from its mean
    // a^2 + nu + 1, the answer is 0 or 1 to the last bit. Within them every
    // 32-bit order leaves nu below about b^2 / 2, so nu / (2 s^2) stays below
    // about 1/2 and the moments keep shrinking. Scaled by 2a so that nothing
    // overflows for any finite a.
    const double z = ((b - a) * (0.5 * (b / a) + 0.5) - (nu + 1) / (2 * a)) /
                     std::sqrt(1 + (nu + 1) / (2 * a * a));
    if (z > 50) return 0.0;
    if (z < -50) return 1.0;
    if (z != z) return z;

    const double s = b * std::sqrt(1 - (nu / b) / b);
    const double h0 = (b - a) - nu / (b + s);  // sqrt(b^2 - nu) - a, without cancellation
    const double g = (nu / s) / (2 * s);
    const double pdf = std::exp(-0.5 * h0 * h0) * 0.3989422804014327;

    constexpr int kTerms = 64;
    // mom[n] = E[x^n]; eta[j]: sqrt(s^2 - 2 s x) - s = sum eta[j] x^j;
    // d[k]: Phic(h0 + y) = sum d[k] y^k, from He_(k-1)(h0) / (k-1)!.
    double mom[kTerms + 1], eta[kTerms + 1], d[kTerms + 1];
    mom[0] = 1;
    mom[1] = 0;
    for (int n = 1; n < kTerms; ++n) mom[n + 1] = (n / s) * mom[n] + n * g * mom[n - 1];
    eta[0] = 0;
    eta[1] = -1;
    for (int j = 1; j < kTerms; ++j) eta[j + 1] = eta[j] * ((0.5 - j) / (j + 1)) * (-2 / s);
    d[0] = 0.5 * std::erfc(h0 * 0.7071067811865476);
    double he_prev = 0, he = 1;  // He_(k-2)(h0) / (k-2)!, He_(k-1)(h0) / (k-1)!
    for (int k = 1; k <= kTerms; ++k) {
        d[k] = (k & 1 ? -pdf : pdf) * he / k;
        const double next = (h0 * he - he_prev) / k;
        he_prev = he;
        he = next;
    }

    // The coefficients of order n are exact once the composition runs to n,
    // so the order is doubled until the last terms no longer count.
    double sum = 0;
    double tail = 0;
    for (int order = 8; order <= kTerms; order *= 2) {
        double poly[kTerms + 1] = {d[order]};
        for (int k = order - 1; k >= 0; --k) {
            for (int n = order; n >= 1; --n) {
                double acc = 0;
                for (int j = 1; j <= n; ++j) acc += eta[j] * poly[n - j];
                poly[n] = acc;
            }
            poly[0] = d[k];
        }
        sum = 0;
        for (int n = 0; n <= order; ++n) sum += poly[n] * mom[n];
        tail = std::fabs(poly[order] * mom[order]) + std::fabs(poly[order - 1] * mom[order - 1]);
        if (!(tail > 1e-17 * std::fabs(sum))) break;
    }
    settled = !(tail > 1e-14 * std::fabs(sum));
    return sum;
}

// k + 1 where (k + 1)(k + 1 + m) = u v: there w_k t_k (t_k the Poisson
// probability of m + k at v) peaks, and with it, but for a small shift from
// the ratio q_k / t_k, the terms w_k q_k of the Marcum sum.
double peak_of_terms(int32_t m, double u, double v) noexcept {
    const double uv = u * v;
    return 2 * uv / (std::sqrt(static_cast<double>(m) * m + 4 * uv) + m);
}

// The terms fall away from their peak like a normal law of this spread.
double spread_of_terms(int32_t m, double u, double v) noexcept {
    const double kp = peak_of_terms(m, u, v);
    return std::sqrt(kp * (kp + m) / (2 * kp + m));
}

// Q_m(a, b) for m >= 1 and 0 < a < 65536 where the walk below cannot give it:
// far in the upper tail, where the largest terms w_k q_k of the Poisson sum lie
// beyond its window and the central tail at its start below the range of a
// double. The same sum, walked upward only (each step adds to the central
// tail, nothing cancels), in the scale of the term at the estimated peak and
// from a term at least e^50 below it. The terms are log-concave in k (each a
// Poisson weight times a Poisson distribution function), so those before the
// start weigh less than 1e-17 of the sum, and once they fall they fall at least
// geometrically, which bounds what the walk leaves behind. Weights and tails
// take the forms of log_poisson and log_gammaq, which keep their digits at
// large arguments.
double marcum_q_tail(int32_t m, double a, double b) noexcept {
    if (b != b) return b;
    // R <= a + |noise|, so Q_m(a, b) <= Q_m(0, b - a): where that bound lies
    // below the smallest double, so does the answer (b^2 may overflow there).
    const double d = b - a;
    if (d > 0 && !(log_gammaq(m, 0.5 * d * d, 0.0) > -760)) return 0.0;

    const HalfSquare u2(a), v2(b);
    const double u = u2.hi;
    const double v = v2.hi;
    const double kp = peak_of_terms(m, u, v);
    const int64_t peak = std::max<int64_t>(0, static_cast<int64_t>(kp - 0.5));
    const double spread = spread_of_terms(m, u, v);
    const auto log_weight = [u2](int64_t k) { return log_poisson(static_cast<double>(k), u2.hi, u2.lo); };
    const auto log_tail = [m, v2](int64_t k) { return log_gammaq(static_cast<double>(m + k), v2.hi, v2.lo); };
    const double lw = log_weight(peak);
    double lq = log_tail(peak);

    int64_t start = peak;
    double drop = 0;
    for (int64_t reach = static_cast<int64_t>(11 * spread) + 1; start > 0; reach *= 2) {
        start = std::max<int64_t>(0, peak - reach);
        drop = lw + lq - log_weight(start) - log_tail(start);
        if (drop >= 50) break;
    }
    // A start further down than the range of a double lifts the scale.
    if (drop > 600) lq -= drop - 600;

    // The steps' roundings lean one way over a long walk (2e5 steps at a = 2e4
    // drift by 1e-11), so every 1024th term is taken afresh.
    double w, q, t;
    const auto take = [&](int64_t k) {
        w = std::exp(log_weight(k) - lw);
        q = std::exp(log_tail(k) - lq);
        t = std::exp(log_poisson(static_cast<double>(m + k), v2.hi, v2.lo) - lq);
    };
    take(start);
    double s = w * q;
    double last = s;
    const int64_t end = peak + 8 * (peak - start) + 1000;
    for (int64_t k = start + 1; k <= end; ++k) {
        if ((k - start) % 1024 == 0) {
            take(k);
        } else {
            q += t;
            w *= u / k;
            t *= v / (k + m);
        }
        const double term = w * q;
        s += term;
        if (term < last) {
            const double r = term / last;
            if (term * r < 1e-17 * (1 - r) * s) break;
        }
        last = term;
    }
    return std::exp(lw + lq + std::log(s));
}

// Poisson-weighted sum of central tails, walked outward from the Poisson mode
// so the cost grows with a rather than a^2.
double marcum_q_sum(int32_t m, double a, double b) noexcept {
    if (b <= 0) return 1.0;
    // The tail beyond an infinite threshold is empty (the sum would be 0 * inf).
    if (b == std::numeric_limits<double>::infinity()) return a == a ? 0.0 : b - b;
    if (a > b && std::erfc((b - a) * 0.7071067811865476) >= 1.99999999999998) return 1.0;
    const double v = b * b / 2;
    // b^2 overflows: nothing of a law centred below 65536 lies beyond b.
    if (v == std::numeric_limits<double>::infinity() && a < 65536.0) return 0.0;
    if (a < 1e-14) return gammaq(m, v);
    if (!(a < 65536.0)) {
        if (a != a) return a;
        bool settled;
        const double q = marcum_q_large(m, a, b, settled);
        // Where the expansion does not settle, the scaled walk gives the sum
        // while its length, some 20 spreads of the terms, stays within a few
        // million steps.
        if (settled || m < 1 || !(spread_of_terms(m, a * a / 2, v) < 1e5)) return q;
        return marcum_q_tail(m, a, b);
    }
    const double u = a * a / 2;
    // Indices are 64-bit: m + k0 + W passes 2^31 for large orders.
    const int64_t k0 = std::max<int64_t>(0, static_cast<int64_t>(u + 0.5));
    const int64_t half = static_cast<int64_t>(12 * std::sqrt(u + 1)) + 60;

    // Far enough above the centre of the law the largest terms lie beyond the
    // window.
    const bool tail = m >= 1 && v > static_cast<double>(m + k0);
    if (tail && peak_of_terms(m, u, v) > k0 + half + 1) return marcum_q_tail(m, a, b);

    const double w0 = std::exp(k0 * std::log(u) - lgamma_int(k0 + 1) - u);
    const double q0 = gammaq(static_cast<double>(m + k0), v);
    const double t0 = std::exp((m + k0) * std::log(v) - lgamma_int(m + k0 + 1) - v);
    // There each step adds t to the central tail: a start below the normal
    // range of a double would carry its lost digits into every term.
    if (tail && (q0 < DBL_MIN || t0 < DBL_MIN)) return marcum_q_tail(m, a, b);
    double s = w0 * q0;

    double w = w0;
    double q = q0;
    double t = t0;
    bool settled = false;
    for (int64_t k = k0 + 1; k <= k0 + half; ++k) {
        q += t;
        w *= u / k;
        t *= v / (k + m);
        const double term = w * q;
        s += term;
        if (term < 1e-14 * s) {
            settled = true;
            break;
        }
    }
    // Nor does a window whose last terms still count hold the sum.
    if (tail && !settled) return marcum_q_tail(m, a, b);

    w = w0;
    q = q0;
    const double a2 = a * a;
    const int64_t kmin = std::max<int64_t>(0, k0 - half);
    for (int64_t k = k0 - 1; k >= kmin; --k) {
        w *= (k + 1) * 2.0 / a2;
        q -= std::exp((m + k) * std::log(v) - v - lgamma_int(m + k + 1));
        if (q < 0) q = 0;
        const double term = w * q;
        s += term;
        if (term < 1e-14 * s) break;
    }
    return s;
}

} // namespace

// A probability: the error of the sums above carries them past 1 in places (by
// 2e-13 at small arguments, by up to 2e-6 where the walk nears a = 65536); NaN
// passes through.
double marcum_q(int32_t m, double a, double b) noexcept {
    const double q = marcum_q_sum(m, a, b);
    return q > 1.0 ? 1.0 : q < 0.0 ? 0.0 : q;
}
