/*
 * Finds the F(n, n) upper quantile by bisecting x in (0, 1) on the regularised incomplete beta
 * I_x(n/2, n/2), evaluated as a Lentz continued fraction, then maps back with g = (1 − x)/x.
 */
#include "detection/detection_core.h"

#include <cmath>

namespace {

// Floor for Lentz denominators, so a zero term never divides by zero.
constexpr double kTiny = 1e-300;

// Continued fraction of the regularised incomplete beta function (modified
// Lentz).
double betacf(double a, double b, double x) noexcept {
    const double qab = a + b;
    const double qap = a + 1;
    const double qam = a - 1;
    double c = 1;
    double d = 1 - qab * x / qap;
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1 / d;
    double h = d;
    for (int m = 1; m <= 300; ++m) {
        const int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < 1e-15) break;
    }
    return h;
}

} // namespace

// Exact gate of a ratio of two chi-square(n) statistics:
// P(F > g) = I_{1/(1+g)}(n/2, n/2) = pfa, solved for x = 1/(1+g) by bisection.
double det_threshold_f(double pfa, int32_t n) noexcept {
    if (!(pfa > 0 && pfa < 1 && n >= 1)) return NAN;
    const double a = n / 2.0;
    // ln Γ(n) − 2 ln Γ(n/2) is −ln B(a, a), the log normaliser of the beta prefactor.
    const double lnorm = qv_lgamma(n) - 2 * qv_lgamma(a);
    double lo = 0, hi = 1;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        double ib;
        if (mid <= 0) {
            ib = 0;
        } else if (mid >= 1) {
            ib = 1;
        } else {
            const double bt = std::exp(lnorm + a * (std::log(mid) + std::log(1 - mid)));
            // The switch point (a+1)/(2a+2) is 1/2; past it the symmetry I_x(a, a) = 1 −
            // I_{1−x}(a, a) keeps the fraction on its fast-converging side.
            if (mid < (a + 1) / (2 * a + 2))
                ib = bt * betacf(a, a, mid) / a;
            else
                ib = 1 - bt * betacf(a, a, 1 - mid) / a;
        }
        // I_x grows with x, so pfa <= ib puts the root at or below mid.
        if (pfa <= ib)
            hi = mid;
        else
            lo = mid;
    }
    const double x = (lo + hi) / 2;
    // Example: pfa 0.5 gives x = 1/2, so g = 1.
    return (1 - x) / x;
}
