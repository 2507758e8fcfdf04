/*
 * Converts both dB SNRs to linear and returns 2c/(c + e), or 1 when no gain is asked.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_ema_alpha(double snr_in_db, double snr_out_db) noexcept {
    const double c = std::exp(snr_in_db * 0.1 * 2.302585092994046);
    const double e = std::exp(0.1 * snr_out_db * 2.302585092994046);
    if (c >= e) return 1.0;
    return 2 * c / (c + e);
}
