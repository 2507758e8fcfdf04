/*
 * Maps the power detector onto the envelope form Q_1(sqrt(2·snr_power·dwell),
 * sqrt(2·power_threshold)).
 */
#include "detection/detection_core.h"

#include <cmath>

double det_pd_power(double snr_power, int32_t dwell, double power_threshold) noexcept {
    return marcum_q(1, std::sqrt(2 * snr_power * dwell), std::sqrt(2 * power_threshold));
}
