/*
 * Inverts the Rayleigh tail exp(−t²/2) = pfa; pfa 1e-3 gives about 3.72.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_threshold(double pfa) noexcept {
    if (!(pfa > 0 && pfa < 1)) return NAN;
    return std::sqrt(std::log(pfa) * -2);
}
