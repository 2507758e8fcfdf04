/*
 * Pd is Q_n(sqrt(2·n_noncoh·n_coh)·snr, threshold) with n = n_noncoh, the non-coherent sum's
 * order.
 */
#include "detection/detection_core.h"

#include <cmath>

double det_pd_noncoherent(double snr, int32_t n_coh, int32_t n_noncoh, double threshold) noexcept {
    return marcum_q(n_noncoh, std::sqrt(2.0 * n_noncoh * n_coh) * snr, threshold);
}
