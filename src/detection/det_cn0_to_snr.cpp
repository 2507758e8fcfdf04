/*
 * Converts C/N0 in dB-Hz to per-sample amplitude SNR, sqrt(10^(cn0/10) / fs).
 */
#include "detection/detection_core.h"

#include <cmath>

double det_cn0_to_snr(double cn0_dbhz, double fs) noexcept {
    return std::sqrt(std::exp(cn0_dbhz * 0.1 * 2.302585092994046) / fs);
}
