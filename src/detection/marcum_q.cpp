#include "detection/detection_core.h"

#include <algorithm>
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

// Regularised upper incomplete gamma Q(a, x): series below a + 1, modified
// Lentz continued fraction above.
double gammaq(double a, double x) noexcept {
    if (x <= 0) return 1.0;
    // Every order the Marcum sum asks for is a whole number.
    const double lg = a >= 0 && a < IntLgamma::kSize && a == std::floor(a)
                          ? lgamma_int(static_cast<int64_t>(a))
                          : qv_lgamma(a);
    const double pre = std::exp(a * std::log(x) - lg - x);
    if (x < a + 1) {
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n <= kMaxIter; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < 1e-15 * std::fabs(sum)) break;
        }
        return 1.0 - sum * pre;
    }
    double b = x - a + 1;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= kMaxIter; ++i) {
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
    return h * pre;
}

} // namespace

// Poisson-weighted sum of central tails, walked outward from the Poisson mode
// so the cost grows with a rather than a^2.
double marcum_q(int32_t m, double a, double b) noexcept {
    if (b <= 0) return 1.0;
    // The tail beyond an infinite threshold is empty (the sum would be 0 * inf).
    if (b == std::numeric_limits<double>::infinity()) return a == a ? 0.0 : b - b;
    if (a > b && std::erfc((b - a) * 0.7071067811865476) >= 1.99999999999998) return 1.0;
    const double v = b * b / 2;
    if (a < 1e-14) return gammaq(m, v);
    const double u = a * a / 2;
    // The mode index and every order m + k visited must stay 32-bit; beyond
    // that (a near 65536 or above, or NaN) the sum is not evaluated.
    if (!(u < 2147483647.0)) return std::numeric_limits<double>::quiet_NaN();
    const int64_t k0 = std::max<int64_t>(0, static_cast<int64_t>(u + 0.5));
    const int64_t half = static_cast<int64_t>(12 * std::sqrt(u + 1)) + 60;
    if (static_cast<int64_t>(m) + k0 + half + 1 > INT32_MAX)
        return std::numeric_limits<double>::quiet_NaN();

    const double w0 = std::exp(k0 * std::log(u) - lgamma_int(k0 + 1) - u);
    const double q0 = gammaq(static_cast<double>(m + k0), v);
    double s = w0 * q0;

    double w = w0;
    double q = q0;
    double t = std::exp((m + k0) * std::log(v) - lgamma_int(m + k0 + 1) - v);
    for (int64_t k = k0 + 1; k <= k0 + half; ++k) {
        q += t;
        w *= u / k;
        t *= v / (k + m);
        const double term = w * q;
        s += term;
        if (term < 1e-14 * s) break;
    }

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
