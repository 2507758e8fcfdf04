#include "detection/detection_core.h"

#include <cmath>

double det_snr(int32_t dwell, double pd_min, double pfa) noexcept {
    if (!(pfa > 0 && pfa < 1 && pd_min > 0 && pd_min < 1)) return NAN;
    const double threshold = det_threshold(pfa);
    // Doubling ends when Pd reaches pd_min or turns NaN (at the latest when
    // hi overflows to infinity).
    double hi = 1.0;
    while (det_pd(hi, dwell, threshold) < pd_min) hi *= 2;
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2;
        if (det_pd(mid, dwell, threshold) >= pd_min)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2;
}
