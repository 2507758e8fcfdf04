#include "ddc/kaiser.h"

#include <math.h>

double kaiser_beta(double a) noexcept {
    if (a > 50.0) return 0.1102 * (a - 8.7);
    if (a >= 21.0) return 0.5842 * pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    if (a < 21.0) return 0.0;
    return a; // NaN
}

unsigned kaiser_num_taps(int num_phases, double atten_db, double f1, double f2) noexcept {
    if (num_phases <= 0) return 0;
    if (!isfinite(atten_db) || !isfinite(f1) || !isfinite(f2) || !(f2 > f1)) return 0;
    double len = 1.0 + (double)num_phases * (atten_db - 8.0) * 0.06965205386953845 / (f2 - f1);
    // Only lengths whose truncation an unsigned 64-bit integer holds are
    // converted (a length in (-1, 0) truncates to 0); beyond that, or for an
    // overflowed quotient, there is no filter to describe.
    if (!(len > -1.0) || !(len < 18446744073709551616.0)) return 0;
    uint64_t taps = ((uint64_t)len | 1u) / (uint64_t)num_phases + 1u;
    if (taps > 0xFFFFFFFFu) return 0;
    return (unsigned)taps;
}
