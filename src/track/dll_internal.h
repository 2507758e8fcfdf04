// Steps of the code loop shared by its two source files (not exported).
#pragma once

#include <math.h>

#include "track/dll_core.h"

namespace qv_dll {

// |z| as the float32 square root of the float32 power, widened.
inline double mag(qv_cf32 z) noexcept {
    float p = z.re * z.re + z.im * z.im;
    return (double)sqrtf(p);
}

// Whether z's float32 power is finite. One NaN or infinite sample, or one so
// large that its power overflows, leaves every correlation it enters without
// one; a look or window with such a correlation tells nothing of the code's
// timing or power, and steering by it would leave the integrator, the
// oscillator increment and the noise reference non-finite for good. The loop
// coasts through it instead, as the carrier loops do.
inline bool finite_power(qv_cf32 z) noexcept {
    const float p = z.re * z.re + z.im * z.im;
    return isfinite(p);
}

inline qv_cf32 add(qv_cf32 a, qv_cf32 b) noexcept { return qv_cf32{a.re + b.re, a.im + b.im}; }
inline qv_cf32 scale(qv_cf32 a, float s) noexcept { return qv_cf32{a.re * s, a.im * s}; }

// 0.5 (|E|^2 - |L|^2) / (den + 1e-12), clamped to [-1, 1] (NaN passes).
inline double discriminator(qv_cf32 e, qv_cf32 l, double den) noexcept {
    double me = mag(e), ml = mag(l);
    double v = 0.5 * (me * me - ml * ml) / (den + 1e-12);
    if (v > 1.0) return 1.0;
    if (v < -1.0) return -1.0;
    return v;
}

// The factor that refers a look's power to a replica of full energy: its
// nominal sample count over the energy its replica had (1 for a replica of
// zero energy, whose correlation is zero as well).
inline double replica_gain(double samples, double energy) noexcept {
    return energy > 0 ? samples / energy : 1.0;
}

// The replica energies of one partial's prompt and noise taps. With the
// symbol-period aid each partial in the rings keeps them, so that a window's
// look is referred to a full-energy replica as a look without the aid is;
// they follow the n_hyp hypothesis energies in the same block.
struct PartialEnergy {
    float prompt, noise;
};
static_assert(sizeof(PartialEnergy) == sizeof(double), "the block is allocated in doubles");
inline PartialEnergy *ring_energy(const dll *d) noexcept {
    return reinterpret_cast<PartialEnergy *>(d->hyp_energy + d->n_hyp);
}

// Loop update after one discriminator output.
void loop_update(dll *d, double e) noexcept;
// One lock look with scaled prompt p and noise o, their powers multiplied by
// p_gain and o_gain (replica_gain of their looks, or 1).
void lock_look(dll *d, qv_cf32 p, qv_cf32 o, double p_gain, double o_gain) noexcept;
// The symbol-period aid's step for one closed partial (values already scaled)
// with the replica energies of its prompt and noise taps.
void aid_step(dll *d, qv_cf32 p, qv_cf32 o, qv_cf32 e, qv_cf32 l, PartialEnergy replica) noexcept;
// Look-back over this and the previous epoch's partials: returns the chosen
// window's Y and its early/late sums (prefix must hold this epoch's prefix sums).
double look_back(const dll *d, qv_cf32 *sum_e, qv_cf32 *sum_l) noexcept;
// Running lock and aid state back to the start (configuration kept).
void reset_lock_and_aid(dll *d) noexcept;

}  // namespace qv_dll
