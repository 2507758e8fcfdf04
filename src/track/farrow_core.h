// Four-sample Farrow fractional-delay interpolator of complex samples, in
// linear, piecewise-parabolic and cubic (Lagrange) orders. The symbol-timing
// synchroniser carries the same history and calls farrow_interp inline.
#pragma once

#include "common/qv_common.h"

typedef struct farrow {
    qv_cf32 hist[4];  // y0..y3, oldest first; y3 the newest input
    int32_t order;    // 0 linear, 1 piecewise parabolic, any other value cubic
} farrow;

#define FARROW_STATE_BYTES 52u
#define FARROW_GROUP_DELAY 2

// One interpolated value between y1 (mu = 0) and y2 (mu = 1) of the four
// samples y0..y3, for one component; all float32, in the order the
// interpolator fixes.
//   y0..y3  samples, oldest first
//   mu      fractional position, float32
//   order   0 linear, 1 piecewise parabolic, other cubic
static inline float farrow_interp1(float y0, float y1, float y2, float y3, float mu,
                                   int32_t order) QV_NOEXCEPT {
    if (order == 0) return (y2 - y1) * mu + y1;
    if (order == 1) {
        const float a = 0.5f * ((y0 + y3) - (y1 + y2));
        return y1 + mu * ((y2 - y1) + a * (-1.0f + mu));
    }
    const float sixth = 0.16666667f;
    const float f = ((6.0f * y2 + -2.0f * y0) - (y3 + 3.0f * y1)) * sixth;
    const float g = 0.5f * ((y2 + y0) - (y1 + y1));
    const float r = (y3 - 3.0f * y2) + (3.0f * y1 - y0);
    return y1 + mu * (f + mu * (g + r * (mu * sixth)));
}

// The complex form over a history y[0..3], each component alike.
static inline qv_cf32 farrow_interp(const qv_cf32 y[4], float mu, int32_t order) QV_NOEXCEPT {
    return qv_cf32{farrow_interp1(y[0].re, y[1].re, y[2].re, y[3].re, mu, order),
                   farrow_interp1(y[0].im, y[1].im, y[2].im, y[3].im, mu, order)};
}

// New interpolator with a zero history; order stored unchecked; NULL when
// memory runs out.
//   order  0 linear, 1 piecewise parabolic, any other value cubic (2 documented)
QV_API farrow *farrow_create(int32_t order) QV_NOEXCEPT;
// Frees it. f: from farrow_create, or NULL (no-op).
QV_API void farrow_destroy(farrow *f) QV_NOEXCEPT;
// Zeroes the history; order kept. f: not NULL.
QV_API void farrow_reset(farrow *f) QV_NOEXCEPT;
// Writes min(n, cap) outputs, one per input: each input enters the history,
// then the value at mu between y1 and y2 is written. out may be in.
//   f    not NULL
//   in   n samples
//   n    input count
//   out  cap samples
//   cap  capacity of out
//   mu   fractional position, 0 gives y1 (two samples late), 1 gives y2;
//        converted to float32 once
QV_API size_t farrow_delay(farrow *f, const qv_cf32 *in, size_t n, qv_cf32 *out, size_t cap,
                           double mu) QV_NOEXCEPT;
// 0: as many outputs as inputs. f: not read.
QV_API size_t farrow_delay_max_out(const farrow *f, size_t n) QV_NOEXCEPT;
// Group delay of mu = 0, samples: 2.
QV_API int farrow_get_group_delay(void) QV_NOEXCEPT;
// Size of the "FRRW" blob: 52. f: not read.
QV_API size_t farrow_state_bytes(const farrow *f) QV_NOEXCEPT;
// Writes the "FRRW" blob (history and order); returns 0.
//   f  not NULL; blob  farrow_state_bytes() bytes
QV_API int farrow_get_state(const farrow *f, uint8_t *blob) QV_NOEXCEPT;
// Restores history and order; 0, or -4 with nothing changed on a header mismatch.
//   f  not NULL; blob  farrow_state_bytes() bytes
QV_API int farrow_set_state(farrow *f, const uint8_t *blob) QV_NOEXCEPT;
