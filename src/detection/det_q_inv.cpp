#include "detection/detection_core.h"

#include <cmath>

namespace {

// One Newton step on erfc(x) = 2p.
double newton_step(double x, double p) noexcept {
    const double diff = std::erfc(x) - 2 * p;
    const double x2 = x * x;
    if (x2 < 709) return x - std::exp(x2) * -0.886226925452758 * diff;
    // exp(x^2) alone would overflow (p below about 1e-308).
    return x - std::exp(x2 / 2) * (std::exp(x2 / 2) * diff) * -0.886226925452758;
}

} // namespace

double det_q_inv(double p) noexcept {
    if (!(p > 0 && p < 1)) return NAN;
    const double y = 1 - 2 * p;
    // Deep in the lower tail 1 - y^2 cancels (it is exactly 0 below
    // p = 5.6e-17); 4p(1 - p) is the same quantity without the subtraction.
    const double s = p < 0x1p-40 ? 4 * p * (1 - p) : 1 - y * y;
    const double l = std::log(s);
    const double c = 0.5 * l + 4.330746750799873;
    const double e = std::fmax(std::sqrt(std::fmax(c * c - 6.802721088435375 * l, 0)) - c, 0);
    double x = std::copysign(std::sqrt(e), y);
    for (int i = 0; i < 4; ++i) x = newton_step(x, p);
    // Beyond p = 1e-30 the start is too far out for four steps (erfc is steep
    // there and Newton only creeps until it is close); finish the convergence.
    if (p < 1e-30) {
        for (int i = 0; i < 64; ++i) {
            const double next = newton_step(x, p);
            const bool done = std::fabs(next - x) <= 1e-15 * std::fabs(x);
            x = next;
            if (done) break;
        }
    }
    return 1.4142135623730951 * x;
}
