// State of the 4-stage fixed-point CIC decimator, its decimation loop, and
// the droop-compensator design.
#pragma once

#include "common/qv_common.h"

#define CIC_STAGES 4
#define CIC_STATE_BYTES 149u

// Fields in this order; the rate converter runs the loop over them directly.
typedef struct cic {
    int64_t integ_i[CIC_STAGES]; // integrators, in-phase, stages 1..4
    int64_t integ_q[CIC_STAGES]; // integrators, quadrature
    int64_t comb_i[CIC_STAGES];  // previous input of comb stages 1..4, in-phase
    int64_t comb_q[CIC_STAGES];  // likewise, quadrature
    uint32_t R;                  // decimation, power of two in [2, 2048]
    uint32_t phase;              // inputs since the last output, 0..R-1
    uint32_t shift;              // 4 log2 R, removes the gain R^4
    uint8_t clipped;             // sticky: an input fell outside [-2, 2 - 2^-14]
} cic;

// NULL unless R is a power of two in [2, 2048], or when memory runs out.
// R: decimation.
QV_API cic *cic_create(unsigned R) QV_NOEXCEPT;
// Frees. q: from cic_create, or NULL (no-op).
QV_API void cic_destroy(cic *q) QV_NOEXCEPT;
// Zeroes accumulators, phase and clipped. q: non-NULL.
QV_API void cic_reset(cic *q) QV_NOEXCEPT;
// With a valid R sets R and shift and resets; otherwise does nothing.
// q: non-NULL. R: power of two in [2, 2048].
QV_API void cic_reconfigure(cic *q, unsigned R) QV_NOEXCEPT;
// R^4 / 2^shift (1.0). q: non-NULL.
QV_API double cic_dc_gain(const cic *q) QV_NOEXCEPT;
// 0: cic_decimate's bound is its input count (it writes at most n / R + 1).
QV_API size_t cic_decimate_max_out(void) QV_NOEXCEPT;
// Runs the fixed-point loop over a block; returns outputs written (at most
// cap; the state advances over every input regardless).
// q: non-NULL. x: n inputs. n: input samples. out: cap outputs.
// cap: capacity of out in samples.
QV_API size_t cic_decimate(cic *q, const qv_cf32 *x, size_t n, qv_cf32 *out,
                           size_t cap) QV_NOEXCEPT;
// "CIC_" blob size: 149. q: non-NULL.
QV_API size_t cic_state_bytes(const cic *q) QV_NOEXCEPT;
// Writes the blob. q: non-NULL. blob: 149 bytes.
QV_API void cic_get_state(const cic *q, void *blob) QV_NOEXCEPT;
// Restores accumulators, phase and clipped; 0, or -4 with nothing changed
// (also when the phase is not below R or clipped is not 0/1).
// q: non-NULL. blob: 149 bytes.
QV_API int cic_set_state(cic *q, const void *blob) QV_NOEXCEPT;

// Droop compensator for an N-stage CIC decimating by R, matched at DC by
// Taylor coefficients; unsupported lengths give all zeros.
// h: ntaps doubles written. N: CIC stages. R: decimation.
// ntaps: 1..19 odd or 2..18 even.
QV_API void ciccompmf(double *h, unsigned N, unsigned R, unsigned ntaps) QV_NOEXCEPT;
// Solves A x = b in place by Gaussian elimination with partial pivoting.
// A: n x n row-major, overwritten. b: n values, replaced by x. n: 1..9.
QV_API void ciccomp_solve(double *A, double *b, int n) QV_NOEXCEPT;

#ifdef __cplusplus
// 16-bit offset-binary code of one component; sets *clip when v is outside
// [-2, 32767/16384]. NaN maps to the zero code 32768 without a mark. Written
// with selects only, so no out-of-range value reaches the integer conversion.
static inline uint32_t cic_quantise(float v, int *clip) noexcept {
    const float hi = 1.99993896484375f;
    *clip |= (v > hi) | (v < -2.0f);
    float c = v != v ? 0.0f : v;
    c = c > hi ? hi : c;
    c = c < -2.0f ? -2.0f : c;
    return (uint32_t)((int32_t)(c * 16384.0f) + 32768);
}

// The four combs over the fourth integrators, and the output sample.
static inline qv_cf32 cic_comb(cic *q, uint64_t vi, uint64_t vq) noexcept {
    uint64_t *di = (uint64_t *)q->comb_i, *dq = (uint64_t *)q->comb_q;
    for (int s = 0; s < CIC_STAGES; s++) {
        uint64_t ti = vi - di[s], tq = vq - dq[s];
        di[s] = vi;
        dq[s] = vq;
        vi = ti;
        vq = tq;
    }
    return qv_cf32{((float)((vi >> q->shift) & 0xFFFFu) - 32768.0f) * 0x1p-14f,
                   ((float)((vq >> q->shift) & 0xFFFFu) - 32768.0f) * 0x1p-14f};
}

// One input through the loop: quantise, integrate, and when the decimation
// completes run the combs into *y and return 1 (else 0). The clip mark goes
// straight into q->clipped.
static inline int cic_push(cic *q, qv_cf32 x, qv_cf32 *y) noexcept {
    int clip = 0;
    uint64_t ci = cic_quantise(x.re, &clip), cq = cic_quantise(x.im, &clip);
    q->clipped |= (uint8_t)clip;
    // Unsigned arithmetic gives the accumulators their modulo-2^64 wrap.
    uint64_t *ii = (uint64_t *)q->integ_i, *iq = (uint64_t *)q->integ_q;
    ii[0] += ci; ii[1] += ii[0]; ii[2] += ii[1]; ii[3] += ii[2];
    iq[0] += cq; iq[1] += iq[0]; iq[2] += iq[1]; iq[3] += iq[2];
    if (++q->phase < q->R) return 0;
    q->phase = 0;
    *y = cic_comb(q, ii[3], iq[3]);
    return 1;
}
#endif
