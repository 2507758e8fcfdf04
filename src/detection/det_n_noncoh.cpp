#include "detection/detection_core.h"

namespace {

double pd_at(double snr, int32_t n_coh, double pfa, int32_t n) noexcept {
    return det_pd_noncoherent(snr, n_coh, n, det_threshold_noncoherent(pfa, n));
}

} // namespace

// Lower-bound binary search over the look count; Pd rises with n, so this is
// the first count that qualifies.
int32_t det_n_noncoh(double snr, int32_t n_coh, double pd_min, double pfa,
                     int32_t max_n_noncoh) noexcept {
    if (!(pfa > 0 && pfa < 1 && pd_min > 0 && pd_min < 1)) return -1;
    if (pd_at(snr, n_coh, pfa, max_n_noncoh) < pd_min) return -1;
    int32_t lo = 1, hi = max_n_noncoh;
    if (hi <= 1) return 1;
    for (;;) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (pd_at(snr, n_coh, pfa, mid) >= pd_min) {
            if (mid <= lo) return lo;
            hi = mid;
        } else {
            lo = mid + 1;
            if (lo >= hi) return lo;
        }
    }
}
