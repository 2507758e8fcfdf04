#include "detection/detection_core.h"

#include <math.h>

// lgamma() writes the global signgam; the _r form keeps every statistic
// re-entrant.
double qv_lgamma(double x) noexcept {
    int sign;
    return lgamma_r(x, &sign);
}
