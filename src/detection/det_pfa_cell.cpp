#include "detection/detection_core.h"

#include <cmath>

namespace {

// 1 - (1 - p)^r without the cancellation of the direct form.
double complement_power(double p, double r) noexcept {
    return -std::expm1(r * std::log1p(-p));
}

} // namespace

double det_pfa_cell(double pfa, double n_cells) noexcept {
    if (!(pfa > 0 && pfa < 1 && n_cells >= 1)) return NAN;
    const double r = 1 / n_cells;
    if (r == 1) return pfa;
    if (r == 0) return 0;
    return complement_power(pfa, r);
}
