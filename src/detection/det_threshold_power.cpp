/*
 * Inverts the exponential tail exp(−p) = pfa; pfa 0.01 gives about 4.61.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_threshold_power(double pfa) noexcept {
    if (!(pfa > 0 && pfa < 1)) return NAN;
    return -std::log(pfa);
}
