/*
 * Computes ceil(ln p_target / ln p_look − 1e-9), clamped to [1, 2^31 − 1]. The nudge stops exact
 * ratios rounding up, so p_look 0.5 with p_target 0.125 gives 3.
 */
#include "detection/detection_core.h"

#include <cmath>

int32_t det_verify_count(double p_look, double p_target) noexcept {
    if (!(p_look >= 0 && p_look <= 1 && p_target > 0 && p_target < 1)) return -1;
    if (p_target >= p_look) return 1;
    if (p_look == 1) return 2147483647;
    const double n = std::ceil(std::log(p_target) / std::log(p_look) - 1e-9);
    if (!(n >= 1)) return 1;
    if (n > 2147483647.0) return 2147483647;
    return static_cast<int32_t>(n);
}
