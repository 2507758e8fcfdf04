/*
 * Squares det_snr's amplitude result to give the power SNR; invalid probabilities give NaN before
 * any search runs.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_snr_power(int32_t dwell, double pd_min, double pfa) noexcept {
    if (!(pfa > 0 && pfa < 1 && pd_min > 0 && pd_min < 1)) return NAN;
    const double snr = det_snr(dwell, pd_min, pfa);
    return snr * snr;
}
