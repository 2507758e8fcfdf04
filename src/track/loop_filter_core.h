// Second-order proportional-integral loop filter shared by every carrier,
// timing and code loop, and the complex moving average (boxcar) that the
// non-data-aided carrier loop carries as its arm filter.
//
// Both are embedded by value in later loops, which copy their fields into
// their own state blobs: field order and widths are fixed.
#pragma once

#include <math.h>

#include "common/qv_common.h"

typedef struct loop_filter {
    double kp;     // proportional gain, derived from bn, zeta, t
    double ki;     // integral gain, derived from bn, zeta, t
    double integ;  // integrator: the running frequency or rate estimate
    double bn;     // loop noise bandwidth, cycles per sample
    double zeta;   // damping factor
    double t;      // update period, samples
} loop_filter;

#define LOOP_FILTER_STATE_BYTES 64u

// The loop error an update takes: a NaN or infinite error carries no
// information and, integrated, would leave the filter non-finite for good, so
// it counts as none (the control is then the integrator alone: the loop
// coasts through it).
static inline double loop_filter_error(double x) QV_NOEXCEPT { return isfinite(x) ? x : 0.0; }

// One loop update for loop error x (a non-finite x counts as 0); returns the
// control value. Exactly one element of loop_filter_steps.
//   f  filter, not NULL
//   x  loop error
static inline double loop_filter_step(loop_filter *f, double x) QV_NOEXCEPT {
    x = loop_filter_error(x);
    f->integ = f->ki * x + f->integ;
    return f->kp * x + f->integ;
}

// Natural frequency per sample: 8 zeta bn / (4 zeta^2 + 1).
//   bn    noise bandwidth, cycles per sample
//   zeta  damping factor
QV_API double loop_filter_wn(double bn, double zeta) QV_NOEXCEPT;

// Stores bn, zeta, t and the gains they give; integ untouched; no validation
// (non-finite inputs propagate into the gains).
//   f     filter, not NULL
//   bn    noise bandwidth, cycles per sample
//   zeta  damping factor
//   t     update period, samples
QV_API void loop_filter_init(loop_filter *f, double bn, double zeta, double t) QV_NOEXCEPT;

// New zeroed filter (integ 0) through loop_filter_init; NULL unless bn >= 0,
// zeta > 0, t > 0, all finite, or when memory runs out.
//   bn    noise bandwidth, cycles per sample, >= 0
//   zeta  damping factor, > 0
//   t     update period, samples, > 0
QV_API loop_filter *loop_filter_create(double bn, double zeta, double t) QV_NOEXCEPT;

// New gains, integ kept (widen for acquisition, narrow for tracking); as init.
//   f     filter, not NULL
//   bn    noise bandwidth, cycles per sample
//   zeta  damping factor
//   t     update period, samples
QV_API void loop_filter_configure(loop_filter *f, double bn, double zeta, double t) QV_NOEXCEPT;

// integ = 0; gains and parameters kept.
//   f  filter, not NULL
QV_API void loop_filter_reset(loop_filter *f) QV_NOEXCEPT;

// n updates in order, as loop_filter_step; out may be x (each x[i] is read
// before out[i] is written).
//   f    filter, not NULL
//   x    n loop errors
//   out  n control values
//   n    count
QV_API void loop_filter_steps(loop_filter *f, const double *x, double *out, size_t n) QV_NOEXCEPT;

// Size of the "LPFL" blob: 64.
//   f  filter (not read)
QV_API size_t loop_filter_state_bytes(const loop_filter *f) QV_NOEXCEPT;

// Writes the "LPFL" blob: header, then the six fields.
//   f     filter, not NULL
//   blob  loop_filter_state_bytes() bytes
QV_API void loop_filter_get_state(const loop_filter *f, uint8_t *blob) QV_NOEXCEPT;

// Restores all six fields verbatim; 0, or -4 with nothing changed on a header
// mismatch.
//   f     filter, not NULL
//   blob  loop_filter_state_bytes() bytes
QV_API int loop_filter_set_state(loop_filter *f, const uint8_t *blob) QV_NOEXCEPT;

// Frees a created filter.
//   f  filter from loop_filter_create, or NULL (no-op)
QV_API void loop_filter_destroy(loop_filter *f) QV_NOEXCEPT;

// ---------------------------------------------------------------------------
// Complex moving average over the last `window` inputs (1..64).
#define BOXCAR_MAX_WINDOW 64u
#define BOXCAR_STATE_BYTES 576u

typedef struct boxcar {
    uint64_t window;                  // samples averaged, 1..64
    uint64_t idx;                     // ring position of the oldest sample, 0..window-1
    double inv_window;                // 1/window
    double gain;                      // output gain
    float scale;                      // (float)(inv_window * gain)
    qv_cf32 sum;                      // running sum of the last window inputs
    qv_cf32 ring[BOXCAR_MAX_WINDOW];  // the last window inputs
    uint8_t reserved[4];              // zero; travels in the blob
} boxcar;

#ifdef __cplusplus
static_assert(sizeof(boxcar) == BOXCAR_STATE_BYTES - 16, "boxcar is its blob payload");
#endif

// Recomputes the running sum from the ring, oldest first. The update calls it
// whenever the sum is not finite, so a NaN or infinity (or an overflow) spoils
// the output only while the samples that caused it are inside the window, and
// after a sample that dwarfed the window has left it (boxcar_left_huge).
//   b  filter, not NULL
static inline void boxcar_resum(boxcar *b) QV_NOEXCEPT {
    float re = 0.0f, im = 0.0f;
    const uint64_t w = b->window;
    for (uint64_t k = 0; k < w; ++k) {
        uint64_t j = b->idx + k;
        if (j >= w) j -= w;
        re += b->ring[j].re;
        im += b->ring[j].im;
    }
    b->sum.re = re;
    b->sum.im = im;
}

// True when the sample that has just left the window outweighs, by more than
// 2^12, both the sample that came in and the updated sum (sizes |re| + |im|).
// While such a sample sat in the float32 sum, the window's other samples were
// rounded to its precision or absorbed whole; subtracting it leaves that
// rounding behind as an offset that the incremental update would keep for
// good, so the sum is rebuilt from the ring. A smaller one leaves at most
// window * 2^-12 of the window's size behind. On ordinary input the sample
// leaving is of the size of those arriving and of their sum, and this does
// not hold (white noise through a window of one sample: about once in 10^8).
//   gone  the sample that left
//   x     the sample that came in
//   sum   the sum after the update
static inline int boxcar_left_huge(qv_cf32 gone, qv_cf32 x, qv_cf32 sum) QV_NOEXCEPT {
    const float rest = fabsf(x.re) + fabsf(x.im) + fabsf(sum.re) + fabsf(sum.im);
    return fabsf(gone.re) + fabsf(gone.im) > 4096.0f * rest;
}

// One moving-average update; returns the scaled average. Exactly one element
// of boxcar_steps. Requires 1 <= window <= 64 and idx < window.
//   b  filter, not NULL
//   x  input sample
static inline qv_cf32 boxcar_step(boxcar *b, qv_cf32 x) QV_NOEXCEPT {
    const qv_cf32 gone = b->ring[b->idx];
    b->sum.re = (b->sum.re + x.re) - gone.re;
    b->sum.im = (b->sum.im + x.im) - gone.im;
    b->ring[b->idx] = x;
    if (++b->idx == b->window) b->idx = 0;
    // NaN, and inf - inf, would stay in an incremental sum for good.
    if (!(isfinite(b->sum.re) && isfinite(b->sum.im)) || boxcar_left_huge(gone, x, b->sum))
        boxcar_resum(b);
    return qv_cf32{b->sum.re * b->scale, b->sum.im * b->scale};
}

// New zeroed filter through boxcar_init; NULL unless 1 <= window <= 64, or
// when memory runs out.
//   window  samples averaged, 1..64
//   gain    output gain
QV_API boxcar *boxcar_create(size_t window, double gain) QV_NOEXCEPT;

// Clamps window to 1..64, stores it with inv_window, gain and scale, then resets.
//   b       filter, not NULL
//   window  samples averaged (0 becomes 1, above 64 becomes 64)
//   gain    output gain
QV_API void boxcar_init(boxcar *b, size_t window, double gain) QV_NOEXCEPT;

// idx = 0, sum = 0, all 64 ring entries 0; window and gains kept.
//   b  filter, not NULL
QV_API void boxcar_reset(boxcar *b) QV_NOEXCEPT;

// n updates in order; out may be x.
//   b    filter, not NULL
//   x    n input samples
//   out  n averages
//   n    count
QV_API void boxcar_steps(boxcar *b, const qv_cf32 *x, qv_cf32 *out, size_t n) QV_NOEXCEPT;

// Size of the "BOXC" blob: 576.
//   b  filter (not read)
QV_API size_t boxcar_state_bytes(const boxcar *b) QV_NOEXCEPT;

// Writes the "BOXC" blob: header, then the fields verbatim.
//   b     filter, not NULL
//   blob  boxcar_state_bytes() bytes
QV_API void boxcar_get_state(const boxcar *b, uint8_t *blob) QV_NOEXCEPT;

// Restores every field; 0, or -4 with nothing changed on a header mismatch or
// a window outside 1..64 or an idx outside the window.
//   b     filter, not NULL
//   blob  boxcar_state_bytes() bytes
QV_API int boxcar_set_state(boxcar *b, const uint8_t *blob) QV_NOEXCEPT;

// Frees a created filter.
//   b  filter from boxcar_create, or NULL (no-op)
QV_API void boxcar_destroy(boxcar *b) QV_NOEXCEPT;
