/*
 * Returns (1 − pⁿ)/((1 − p)·pⁿ), formed with expm1 for accuracy near p = 1; p 0.5 with n 2 gives
 * 6.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_verify_delay(double p_look, int32_t n) noexcept {
    if (!(p_look >= 0 && p_look <= 1)) return NAN;
    if (n <= 0) n = 1;
    if (p_look == 1) return n;
    if (p_look == 0) return INFINITY;
    const double l = std::log(p_look);
    return std::expm1(n * l) / ((p_look - 1) * std::exp(n * l));
}
