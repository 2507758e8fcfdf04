/*
 * Scans dwell upward from 1 and returns the first whose power-detector Pd at threshold −ln pfa
 * reaches pd_min; it returns −1 past max_dwell or on invalid input.
 */
#include "detection/detection_core.h"

int32_t det_dwell_power(double snr_power, double pd_min, double pfa, int32_t max_dwell) noexcept {
    if (!(pfa > 0 && pfa < 1 && pd_min > 0 && pd_min < 1)) return -1;
    const double threshold = det_threshold_power(pfa);
    if (max_dwell <= 0) return -1;
    for (int32_t dwell = 1;; ++dwell) {
        if (det_pd_power(snr_power, dwell, threshold) >= pd_min) return dwell;
        if (dwell == max_dwell) return -1;
    }
}
