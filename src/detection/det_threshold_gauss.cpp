/*
 * Sets the threshold at mean·Q⁻¹(pfa)/(Q⁻¹(pfa) − Q⁻¹(pd)); it returns NaN on invalid input or a
 * non-positive gap.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_threshold_gauss(double mean, double pd, double pfa) noexcept {
    if (!(mean > 0 && pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pd > pfa)) return NAN;
    const double qa = det_q_inv(pfa);
    const double den = qa - det_q_inv(pd);
    if (!(den > 0)) return NAN;
    return mean * qa / den;
}
