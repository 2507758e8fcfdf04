// Rate-converter timing loop: symbol timing recovered by steering the rate of
// a matched RateConverter whose terminal stage is a polyphase matched-filter
// bank (the selected arm is the fractional delay), plus `ratesync`, the
// stand-alone synchroniser that owns such a converter.
//
// ratesync_loop is embedded by value (ratesync, the receivers' loop bundle):
// its field order and widths are a contract, and the per-output timing update
// is the inline ratesync_loop_update below, so every embedder runs the same
// arithmetic.
#pragma once

#include <math.h>

#include "common/qv_common.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/loop_filter_core.h"
#include "track/symsync_core.h"

struct resamp;
struct RateConverter;

#define RATESYNC_LOOP_STATE_BYTES 216
#define RATESYNC_RING 5

typedef struct ratesync_loop {
    loop_filter lf;           // PI filter, t = 1 (one update per symbol)
    double sps;               // nominal input samples per symbol, >= m
    uint64_t m;               // terminal outputs per symbol: even, 2..8
    double term_rate;         // terminal stage's rate (outputs per input), 0 without one
    uint64_t num_taps;        // taps per arm of the terminal bank, 0 without one
    struct resamp *resamp;    // terminal stage, borrowed; NULL when there is none
    double bn;                // loop noise bandwidth, normalised to the symbol rate
    double zeta;              // damping
    int32_t ted;              // 0 Gardner, 1 DTTL
    double ted_gain;          // 1 / S-curve slope at zero offset (1.0 until known)
    double ctrl;              // rate control added to the terminal stage on every input
    double timing_error;      // last normalised detector output
    double rate;              // tracked samples per symbol
    int32_t have_prev;        // 1 once an on-time sample has primed the detector
    uint64_t prime;           // terminal outputs still to pass before strobes count
    uint64_t out_count;       // terminal outputs counted since priming ended
    qv_cf32 ring[RATESYNC_RING];  // last m/2 + 1 terminal outputs, newest first
    uint64_t ring_fill;       // valid ring entries, 0..m/2 + 1
    qv_cf32 prev_on;          // previous on-time sample
    double lock_sum;          // lock looks summed in the current block
    uint64_t lock_count;      // looks in the current block
    uint64_t avgs;            // looks per lock decision, >= 1
    double lock_stat;         // last block-averaged lock statistic
    struct lockdet lockdet;          // n_up 1, n_down 8 by default
    struct qv_tlm *tlm;       // borrowed telemetry context, or NULL
    int32_t probe_id[6];      // e, ctrl, rate, lock, locked, mu
} ratesync_loop;

typedef struct ratesync {
    struct RateConverter *rc;  // owned matched converter
    ratesync_loop loop;
    uint32_t pulse;            // 0 integrate-and-dump, 1 root-raised cosine
    double beta;               // RRC roll-off, 0..1
    uint64_t span;             // RRC one-sided span, symbols
    uint64_t num_phases;       // arms of the matched bank
} ratesync;

// ---- ratesync_loop (no create/destroy: it lives inside its owner) ----

// Initialises in place (all fields), then resets; no stage bound.
//   L: loop storage
//   m: terminal outputs per symbol (even, 2..8; not checked here)
//   ted: 0 Gardner, 1 DTTL
//   sps: nominal input samples per symbol
//   bn: loop noise bandwidth, cycles per symbol
//   zeta: damping
QV_API void ratesync_loop_init(ratesync_loop *L, size_t m, int ted, double sps, double bn,
                               double zeta) QV_NOEXCEPT;

// Stores the terminal bank's taps per arm and rate; prime = num_taps + 1; unbinds the stage.
//   L: loop
//   num_taps: taps per arm of the terminal bank
//   term_rate: the terminal stage's rate, outputs per input
QV_API void ratesync_loop_set_cascade(ratesync_loop *L, size_t num_taps,
                                      double term_rate) QV_NOEXCEPT;

// Binds to a converter's terminal resampler (or to none) and sets ted_gain
// from the S-curve slope of the converter's matched pulse.
//   L: loop
//   rc: converter, borrowed for the loop's life
QV_API void ratesync_loop_bind_cascade(ratesync_loop *L, struct RateConverter *rc) QV_NOEXCEPT;

// Running state back to the post-init state; configuration, binding and telemetry kept.
//   L: loop
QV_API void ratesync_loop_reset(ratesync_loop *L) QV_NOEXCEPT;

// New gains (integrator kept) when bn >= 0 and zeta > 0; otherwise nothing changes.
//   L: loop
//   bn: loop noise bandwidth, >= 0
//   zeta: damping, > 0
QV_API void ratesync_loop_configure(ratesync_loop *L, double bn, double zeta) QV_NOEXCEPT;

// Lock settings; the block, lock_stat and the lock itself are cleared.
//   L: loop
//   avgs: looks per decision (0 is taken as 1)
//   up_thresh: declare level
//   down_thresh: drop level
//   n_up: straight hits to declare (0 is taken as 1)
//   n_down: straight misses to drop (0 is taken as 1)
QV_API void ratesync_loop_configure_lock_raw(ratesync_loop *L, size_t avgs, double up_thresh,
                                             double down_thresh, uint32_t n_up,
                                             uint32_t n_down) QV_NOEXCEPT;

// Registers e, ctrl, rate, lock, locked, mu under prefix (NULL: "sync"); 0, or -4
// with the context and the attachment unchanged.
//   L: loop
//   tlm: borrowed context, NULL detaches
//   prefix: probe-name prefix; every name must fit 31 bytes
//   decim: probe decimation, >= 1
QV_API int ratesync_loop_set_telemetry(ratesync_loop *L, struct qv_tlm *tlm, const char *prefix,
                                       uint32_t decim) QV_NOEXCEPT;
// Points an attached loop at tlm, a context with the same probe table (ids kept).
//   L: loop
//   tlm: context
QV_API void ratesync_loop_redirect_telemetry(ratesync_loop *L, struct qv_tlm *tlm) QV_NOEXCEPT;

// Emits the six probes once (nothing when detached).
//   L: loop
QV_API void ratesync_loop_tlm_flush(ratesync_loop *L) QV_NOEXCEPT;

// Size of the "RSLP" blob: 216.
//   L: loop (not read)
QV_API size_t ratesync_loop_state_bytes(const ratesync_loop *L) QV_NOEXCEPT;
// Writes the "RSLP" blob.
//   L: loop
//   blob: ratesync_loop_state_bytes bytes
QV_API void ratesync_loop_get_state(const ratesync_loop *L, uint8_t *blob) QV_NOEXCEPT;
// Restores the running state and the nested loop filter; 0, or -4 with nothing
// changed (bad header, nested header, or a count out of range for this loop).
//   L: loop
//   blob: ratesync_loop_state_bytes bytes
QV_API int ratesync_loop_set_state(ratesync_loop *L, const uint8_t *blob) QV_NOEXCEPT;
// The check ratesync_loop_set_state makes, without restoring: 0 or -4.
//   L: loop the blob is meant for
//   blob: ratesync_loop_state_bytes bytes
QV_API int ratesync_loop_check_state(const ratesync_loop *L, const uint8_t *blob) QV_NOEXCEPT;

// The shared timing update on one terminal output y. Returns 1 and sets *sym
// when y is an on-time symbol, else 0. Dttl selects the detector (0 Gardner).
// A non-finite detector output (NaN or infinite samples) counts as no timing
// information: the loop holds its rate and recovers with the next clean symbols.
static inline int ratesync_loop_update_ted(ratesync_loop *L, qv_cf32 y, qv_cf32 *sym,
                                           int dttl) QV_NOEXCEPT {
    const uint64_t half = L->m >> 1;
    uint64_t h = L->ring_fill < half ? L->ring_fill : half;
    for (uint64_t k = h; k > 0; --k) L->ring[k] = L->ring[k - 1];
    L->ring[0] = y;
    if (L->ring_fill <= half) L->ring_fill += 1;
    if (L->prime > 0) {
        L->prime -= 1;
        return 0;
    }
    const uint64_t c = L->out_count++;
    if (c % L->m != 0) return 0;
    if (L->ring_fill <= half) return 0;
    if (!L->have_prev) {
        L->have_prev = 1;
        L->prev_on = y;
        return 0;
    }
    const qv_cf32 on = y;
    const qv_cf32 mid = L->ring[half];
    double det;
    if (dttl) {
        const double dr = (on.re >= 0.0f ? 1.0 : -1.0) - (L->prev_on.re >= 0.0f ? 1.0 : -1.0);
        const double di = (on.im >= 0.0f ? 1.0 : -1.0) - (L->prev_on.im >= 0.0f ? 1.0 : -1.0);
        det = dr * (double)mid.re + di * (double)mid.im;
    } else {
        const float g = (on.re - L->prev_on.re) * mid.re + (on.im - L->prev_on.im) * mid.im;
        det = (double)g;
    }
    double e = det * L->ted_gain;
    if (!isfinite(e)) e = 0.0;
    L->timing_error = e;  // reported as detected; the loop takes it bounded
    double integ = L->lf.integ;
    if (e > TIMING_E_MAX) e = TIMING_E_MAX;
    else if (e < -TIMING_E_MAX) e = -TIMING_E_MAX;
    else integ = L->lf.ki * e + integ;
    // Written so that a NaN (only a restored blob can bring one) lands on a bound.
    if (!(integ >= TIMING_INTEG_MIN)) integ = TIMING_INTEG_MIN;
    if (!(integ <= TIMING_INTEG_MAX)) integ = TIMING_INTEG_MAX;
    L->lf.integ = integ;
    double u = L->lf.kp * e + integ;
    if (!(u >= TIMING_INTEG_MIN)) u = TIMING_INTEG_MIN;
    if (!(u <= TIMING_INTEG_MAX)) u = TIMING_INTEG_MAX;
    L->ctrl = u * L->term_rate;
    const double r = L->sps / (L->lf.integ + 1.0);
    L->rate = r > 0.5 * L->sps ? (1.5 * L->sps < r ? 1.5 * L->sps : r) : 0.5 * L->sps;
    const double P = (double)(on.re * on.re + on.im * on.im);
    const double M = (double)(mid.re * mid.re + mid.im * mid.im);
    L->lock_sum += 2.0 * (P - M) / ((1e-12 + M) + P);
    L->lock_count += 1;
    if (L->lock_count >= L->avgs) {
        L->lock_stat = L->lock_sum / (double)L->avgs;
        lockdet_step(&L->lockdet, L->lock_stat);
        L->lock_sum = 0.0;
        L->lock_count = 0;
    }
    L->prev_on = on;
    *sym = on;
    return 1;
}

// The update with the loop's own detector.
static inline int ratesync_loop_update(ratesync_loop *L, qv_cf32 y, qv_cf32 *sym) QV_NOEXCEPT {
    return ratesync_loop_update_ted(L, y, sym, L->ted == 1);
}

// ---- ratesync ----

// Matched converter at rate m/sps plus the loop; NULL unless 0 <= beta <= 1,
// m even in 2..8, span >= 1, num_phases a power of two >= 2, bn >= 0,
// zeta > 0, pulse and ted each 0 or 1, sps >= m (no NaN), and the converter
// can be built (its bank within RC_MAX_BANK_TAPS); NULL also without memory.
//   pulse: 0 integrate-and-dump, 1 root-raised cosine
//   span: RRC one-sided span, symbols
//   m: terminal outputs per symbol
//   num_phases: arms of the matched bank
//   ted: 0 Gardner, 1 DTTL
//   sps: input samples per symbol (need not be whole)
//   beta: RRC roll-off
//   bn: loop noise bandwidth, cycles per symbol
//   zeta: damping
QV_API ratesync *ratesync_create(int pulse, size_t span, size_t m, size_t num_phases, int ted,
                                 double sps, double beta, double bn, double zeta) QV_NOEXCEPT;
// Destroys the converter, then frees; NULL does nothing.
//   s: synchroniser or NULL
QV_API void ratesync_destroy(ratesync *s) QV_NOEXCEPT;
// Converter history and loop running state cleared.
//   s: synchroniser
QV_API void ratesync_reset(ratesync *s) QV_NOEXCEPT;
// ratesync_loop_configure.
//   s: synchroniser
//   bn: loop noise bandwidth, >= 0
//   zeta: damping, > 0
QV_API void ratesync_configure(ratesync *s, double bn, double zeta) QV_NOEXCEPT;
//   s: synchroniser; bn: as for ratesync_configure, with the stored zeta
QV_API void ratesync_set_bn(ratesync *s, double bn) QV_NOEXCEPT;
//   s: synchroniser (for each query below)
QV_API double ratesync_get_bn(const ratesync *s) QV_NOEXCEPT;
QV_API double ratesync_get_timing_error(const ratesync *s) QV_NOEXCEPT;
QV_API double ratesync_get_rate(const ratesync *s) QV_NOEXCEPT;
QV_API double ratesync_get_ctrl(const ratesync *s) QV_NOEXCEPT;
QV_API double ratesync_get_lock_stat(const ratesync *s) QV_NOEXCEPT;
QV_API int ratesync_get_locked(const ratesync *s) QV_NOEXCEPT;
// 1 when the converter's CIC stage has clipped since reset.
QV_API int ratesync_get_clipped(const ratesync *s) QV_NOEXCEPT;
// ratesync_loop_configure_lock_raw.
//   s: synchroniser; other arguments as there
QV_API void ratesync_configure_lock_raw(ratesync *s, size_t avgs, double up_thresh,
                                        double down_thresh, uint32_t n_up,
                                        uint32_t n_down) QV_NOEXCEPT;
// ratesync_loop_set_telemetry.
//   s: synchroniser; other arguments as there
QV_API int ratesync_set_telemetry(ratesync *s, struct qv_tlm *tlm, const char *prefix,
                                  uint32_t decim) QV_NOEXCEPT;
// ratesync_loop_redirect_telemetry.
//   s: synchroniser; tlm: as there
QV_API void ratesync_redirect_telemetry(ratesync *s, struct qv_tlm *tlm) QV_NOEXCEPT;
// One converter push per input, timing update per terminal output; returns
// symbols written. Stops at cap (later inputs are not consumed).
//   s: synchroniser
//   x: n input samples
//   n: input count
//   out: cap symbols
//   cap: output capacity
QV_API size_t ratesync_steps(ratesync *s, const qv_cf32 *x, size_t n, qv_cf32 *out,
                             size_t cap) QV_NOEXCEPT;
// 0: a block never yields more symbols than samples.
//   s: synchroniser
QV_API size_t ratesync_steps_max_out(const ratesync *s) QV_NOEXCEPT;
// "RATS" blob size: 16 + RateConverter_state_bytes + 216.
//   s: synchroniser
QV_API size_t ratesync_state_bytes(const ratesync *s) QV_NOEXCEPT;
// Writes the blob.
//   s: synchroniser
//   blob: ratesync_state_bytes bytes
QV_API void ratesync_get_state(const ratesync *s, uint8_t *blob) QV_NOEXCEPT;
// Restores converter and loop together or neither: 0, -4, or the converter's refusal.
//   s: synchroniser
//   blob: ratesync_state_bytes bytes
QV_API int ratesync_set_state(ratesync *s, const uint8_t *blob) QV_NOEXCEPT;
