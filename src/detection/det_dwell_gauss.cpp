/*
 * Returns the look count var·((Q⁻¹(pfa) − Q⁻¹(pd)) / mean)², rounded up and clamped to [1, 2^31 −
 * 1], or −1 on invalid input.
 */
#include "detection/detection_core.h"

#include <cmath>

int32_t det_dwell_gauss(double mean, double var, double pd, double pfa) noexcept {
    if (!(mean > 0 && var > 0 && pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pd > pfa)) return -1;
    const double r = (det_q_inv(pfa) - det_q_inv(pd)) / mean;
    const double n = var * (r * r);
    if (!(n >= 1)) return 1;
    if (n > 2147483647.0) return 2147483647;
    return static_cast<int32_t>(std::ceil(n));
}
