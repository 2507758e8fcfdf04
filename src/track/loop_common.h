// Pieces the tracking loops share: the sine-table rotation, the phase nudge
// and the checks a restored blob's embedded parts must pass.
#pragma once

#include <math.h>

#include "common/qv_common.h"
#include "ddc/lo_core.h"
#include "detection/lockdet_core.h"

#define TRACK_TWO_PI 6.283185307179586

// Sine and cosine of a 32-bit phase from the shared table (lo_init fills it).
static inline void track_sincos(uint32_t phase, float *sn, float *cs) QV_NOEXCEPT {
    const uint32_t i = phase >> 16;
    *sn = lo_sin_lut[i];
    *cs = lo_sin_lut[(i + 0x4000u) & 0xFFFFu];
}

// x * (cs - j sn): the sample de-rotated by the oscillator phase.
static inline qv_cf32 track_derotate(qv_cf32 x, float sn, float cs) QV_NOEXCEPT {
    return qv_cf32{x.re * cs + x.im * sn, x.im * cs - x.re * sn};
}

// Phase step of a fraction of a turn, by the frequency-to-increment rule:
// frac(v) * 2^32 truncated, 0 for NaN, infinities and whole turns.
//   turns  phase change in turns, any value
static inline uint32_t track_phase_step(double turns) QV_NOEXCEPT { return lo_freq_to_inc(turns); }

// -1 for a negative value or NaN, +1 otherwise.
static inline float track_sign(float v) QV_NOEXCEPT { return v < 0.0f || v != v ? -1.0f : 1.0f; }

// Whether an embedded lock detector restored from a blob is one a detector
// could have produced (counts >= 1, decision 0 or 1).
static inline bool track_lockdet_ok(const lockdet *d) QV_NOEXCEPT {
    return d->n_up >= 1 && d->n_down >= 1 && (d->locked == 0 || d->locked == 1);
}
