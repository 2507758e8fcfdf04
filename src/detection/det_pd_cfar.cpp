#include "detection/detection_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Two-point Gauss-Hermite rule for the expectation over a normal variable:
// nodes mean -/+ sd, weight 1/2 each.
double gauss_hermite(double snr, int32_t dwell, double gate, double mu, double sd) noexcept {
    return 0.5 * (det_pd(snr, dwell, gate * (mu - sd)) + det_pd(snr, dwell, gate * (mu + sd)));
}

} // namespace

// Cell averaging over k reference cells that include the test cell: the test
// envelope R is compared with T times the mean magnitude; moving the test
// cell's own share to the left gives R > G S, S the mean of the other k - 1.
double det_pd_cfar(double snr, int32_t dwell, double threshold, double k, double leak,
                   double leak_cells) noexcept {
    const double t = threshold * 0.7978845608028654;
    if (!(k > t + 1)) return det_pd(snr, dwell, threshold);
    // Infinitely many reference cells estimate the noise exactly: the gate
    // tends to the fixed threshold (the ratio below would be inf/inf).
    if (k == std::numeric_limits<double>::infinity()) return det_pd(snr, dwell, threshold);
    const double m = k - 1;
    if (!(leak > 0)) leak = 0;
    const double c = leak_cells > 0 ? std::min(m, leak_cells) : m;
    const double gate = (k - 1) * t / (k - t);
    // Noise-only Rayleigh cells have mean sqrt(pi/2); a cell holding leak
    // energy nu^2 about sqrt(pi/2 + nu^2).
    const double mu =
        ((m - c) * 1.2533141373155001 + c * std::sqrt(leak / c + 1.5707963267948966)) / m;
    const double sd = std::sqrt(0.42920367320510344 / m);
    return gauss_hermite(snr, dwell, gate, mu, sd);
}
