/*
 * Inverts det_cn0_to_snr, giving 20·log10(snr) + 10·log10(fs) in dB-Hz.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_snr_to_cn0(double snr, double fs) noexcept {
    return 20 * std::log10(snr) + 10 * std::log10(fs);
}
