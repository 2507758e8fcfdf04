/*
 * Pd is Q_1(sqrt(2·dwell)·snr, threshold), the Rician envelope exceeding the threshold.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_pd(double snr, int32_t dwell, double threshold) noexcept {
    return marcum_q(1, std::sqrt(2.0 * dwell) * snr, threshold);
}
