// Polyphase resampler for complex streams by an arbitrary ratio.
//
// Three ways of running share one input history:
//   - block form resamp_execute: direct form (interpolating) when rate >= 1,
//     transposed form (decimating, cutoff at the output band edge) when rate < 1;
//   - push form resamp_execute_ctrl_push / resamp_execute_ctrl: one input at a
//     time with a per-input rate deviation, always direct form, paced by the
//     fractional accumulator mu;
//   - pull pair resamp_interp_inputs_needed / resamp_interp_fill: an exact
//     number of direct-form outputs.
// The block form and the push form are different filters below rate 1.
#pragma once

#include "common/qv_common.h"

typedef struct resamp resamp;

// Arms and taps per arm of the default Kaiser-windowed sinc bank.
#define RESAMP_DEFAULT_PHASES 4096
#define RESAMP_DEFAULT_TAPS 19

// Default bank (4096 arms x 19 taps, Kaiser beta 5.65326). NULL when rate is
// not finite, is <= 0, or gives a phase step of 0 other than at rate 1
// (below 2^-32 or above 2^32), or when memory runs out.
// rate: output/input sample-rate ratio, > 0.
QV_API resamp *resamp_create(double rate) QV_NOEXCEPT;

// Caller's bank, copied. NULL unless P is a power of two no larger than 2^32,
// T >= 1, bank is given, the sizes fit and rate is valid as for resamp_create.
// P: number of arms, a power of two in [1, 2^32].
// T: taps per arm, >= 1.
// bank: P x T float32 taps, arm-major (arm p's T taps contiguous).
// rate: output/input sample-rate ratio, > 0.
QV_API resamp *resamp_create_custom(size_t P, size_t T, const float *bank,
                                    double rate) QV_NOEXCEPT;

// Frees everything. q: from a create function, or NULL (no-op).
QV_API void resamp_destroy(resamp *q) QV_NOEXCEPT;

// Clears phase, mu, countdown, pending, the history and the transposed-form
// accumulators; rate and bank are kept. q: non-NULL.
QV_API void resamp_reset(resamp *q) QV_NOEXCEPT;

// Block form; returns outputs written. Inputs past the point where cap filled
// are not taken. q: non-NULL. x: n inputs. n: input samples.
// out: cap outputs. cap: capacity of out in samples.
QV_API size_t resamp_execute(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out,
                             size_t cap) QV_NOEXCEPT;

// Push form: takes x (always, even at cap 0) and writes the outputs now due,
// direct form at rate + rate_ctrl; returns outputs written.
// q: non-NULL. out: cap outputs. cap: capacity of out in samples.
// x: the input sample. rate_ctrl: added to the rate for this push (ratio units).
QV_API size_t resamp_execute_ctrl_push(resamp *q, qv_cf32 *out, size_t cap, qv_cf32 x,
                                       double rate_ctrl) QV_NOEXCEPT;

// One output of the push form, deferred: the arm of the bank and the offset of
// the history window it reads.
typedef struct resamp_tap {
    uint32_t arm;
    uint32_t win;
} resamp_tap;

// resamp_execute_ctrl_push with its outputs deferred: the same state changes,
// each output returned as a resamp_tap for resamp_outputs. A tap can be
// computed as long as at most resamp_defer_room(q) pushes, its own included,
// have taken place since it was returned.
// q: non-NULL. out: cap taps. cap: capacity of out. x, rate_ctrl: as for the push form.
QV_API size_t resamp_execute_ctrl_push_defer(resamp *q, resamp_tap *out, size_t cap, qv_cf32 x,
                                             double rate_ctrl) QV_NOEXCEPT;
// Pushes a deferred tap stays computable for, its own included (0: taps of this
// resampler cannot be deferred). q: non-NULL.
QV_API size_t resamp_defer_room(const resamp *q) QV_NOEXCEPT;
// The outputs of n deferred taps, bit for bit those of the push form; several
// at once. q: non-NULL. t: n taps still computable. out: n outputs.
QV_API void resamp_outputs(const resamp *q, const resamp_tap *t, size_t n,
                           qv_cf32 *out) QV_NOEXCEPT;

// The push form over x[i] with rate_ctrl[i] in turn until the inputs are used
// or out is full (later inputs are not taken); returns outputs written.
// q: non-NULL. x: n inputs. rate_ctrl: n rate deviations (ratio units).
// n: input samples. out: cap outputs. cap: capacity of out in samples.
QV_API size_t resamp_execute_ctrl(resamp *q, const qv_cf32 *x, const double *rate_ctrl,
                                  size_t n, qv_cf32 *out, size_t cap) QV_NOEXCEPT;

#ifdef __cplusplus
// Within the family (not exported): the push form over a block at one rate
// deviation, computing the due outputs several at a time with the same
// per-output sums. resamp_ctrl_block_room gives the output room a block of n
// inputs needs (0: take them one push at a time instead: a held-back input,
// a block over 512, or no bound on the outputs per input);
// resamp_execute_ctrl_block then equals resamp_execute_ctrl_push over
// x[0..n) in turn, given out has that room. Returns outputs written.
size_t resamp_ctrl_block_room(const resamp *q, double rate_ctrl, size_t n) noexcept;
size_t resamp_execute_ctrl_block(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                 double rate_ctrl) noexcept;
#endif

// Inputs resamp_interp_fill takes for n_out outputs from the current phase.
// q: non-NULL. n_out: outputs wanted.
QV_API size_t resamp_interp_inputs_needed(const resamp *q, size_t n_out) QV_NOEXCEPT;

// Writes exactly n_out direct-form outputs whatever the rate; returns inputs
// taken. q: non-NULL. x: resamp_interp_inputs_needed(q, n_out) inputs.
// out: n_out outputs. n_out: outputs to produce.
QV_API size_t resamp_interp_fill(resamp *q, const qv_cf32 *x, qv_cf32 *out,
                                 size_t n_out) QV_NOEXCEPT;

// Sets rate, block form and phase step; the history is kept.
// q: non-NULL. rate: output/input sample-rate ratio, finite and > 0; a rate
// creation would refuse (its phase step truncates to 0) is ignored.
QV_API void resamp_set_rate(resamp *q, double rate) QV_NOEXCEPT;

// Nominal output/input ratio. q: non-NULL.
QV_API double resamp_get_rate(const resamp *q) QV_NOEXCEPT;
// Number of arms P. q: non-NULL.
QV_API size_t resamp_get_num_phases(const resamp *q) QV_NOEXCEPT;
// Taps per arm T. q: non-NULL.
QV_API size_t resamp_get_num_taps(const resamp *q) QV_NOEXCEPT;
// Push-form fractional accumulator mu in input periods, [0, 1). q: non-NULL.
QV_API double resamp_get_ctrl_acc(const resamp *q) QV_NOEXCEPT;
// Group delay in input samples: floor(P T / 2) / P + 1 (10.5 by default).
// q: non-NULL.
QV_API double resamp_get_delay(const resamp *q) QV_NOEXCEPT;
// Sum of arm 0's taps, in double. q: non-NULL.
QV_API double resamp_dc_gain(const resamp *q) QV_NOEXCEPT;

// "RSMP" blob size: 16 ring + 16 T + 32 (16 ring + 48 when T = 1), with ring
// the smallest power of two >= T; 848 for the default bank. q: non-NULL.
QV_API size_t resamp_state_bytes(const resamp *q) QV_NOEXCEPT;
// Writes the blob. q: non-NULL. blob: resamp_state_bytes(q) bytes.
QV_API void resamp_get_state(const resamp *q, void *blob) QV_NOEXCEPT;
// Restores the evolving state of an object with the same T; 0, or -4 with
// nothing changed (bad header, or an index or count out of range).
// q: non-NULL. blob: resamp_state_bytes(q) bytes.
QV_API int resamp_set_state(resamp *q, const void *blob) QV_NOEXCEPT;
