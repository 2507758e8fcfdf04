#include "detection/detection_core.h"

#include <cmath>

double det_q_inv(double p) noexcept {
    if (!(p > 0 && p < 1)) return NAN;
    const double y = 1 - 2 * p;
    // 1 - y^2 cancels in the tails (it is exactly 0 below p = 5.6e-17);
    // 4p(1 - p) is the same quantity without the subtraction.
    double s = 1 - y * y;
    if (!(s >= 0x1p-20)) s = 4 * p * (1 - p);
    const double l = std::log(s);
    const double c = 0.5 * l + 4.330746750799873;
    const double e = std::fmax(std::sqrt(std::fmax(c * c - 6.802721088435375 * l, 0)) - c, 0);
    double x = std::copysign(std::sqrt(e), y);
    for (int i = 0; i < 4; ++i) {
        const double diff = std::erfc(x) - 2 * p;
        const double x2 = x * x;
        if (x2 < 709)
            x -= std::exp(x2) * -0.886226925452758 * diff;
        else  // exp(x^2) alone would overflow for p below about 1e-308
            x -= std::exp(x2 / 2) * (std::exp(x2 / 2) * diff) * -0.886226925452758;
    }
    return 1.4142135623730951 * x;
}
