#include "detection/detection_core.h"

#include <algorithm>
#include <cmath>

double det_threshold_noncoherent(double pfa, int32_t n_noncoh) noexcept {
    if (!(pfa > 0 && pfa < 1)) return NAN;
    if (n_noncoh < 2) return det_threshold(pfa);
    // The central tail falls to 0 (or NaN) as hi grows, which ends the doubling.
    double hi = std::max(1.0, std::sqrt(-2 * std::log(pfa)));
    while (marcum_q(n_noncoh, 0, hi) > pfa) hi *= 2;
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (marcum_q(n_noncoh, 0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}
