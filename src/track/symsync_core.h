// Symbol-timing synchroniser: a 32-bit timing NCO over an oversampled complex
// baseband stream, a four-sample Farrow interpolator at its strobes, a Gardner
// or DTTL detector, a PI loop filter steering the NCO rate, and a lock
// detector over an eye-opening statistic. One output per symbol.
//
// Also the analytic S-curves of both detectors, which the rate-converter
// timing loop uses to normalise its detector gain.
#pragma once

#include "common/qv_common.h"
#include "detection/lockdet_core.h"
#include "track/loop_filter_core.h"

// Anti-windup of the timing loops (this synchroniser and the rate-converter
// timing loop that builds on it). A normalised detector output of a signal at
// the level the loop is tuned for (the running power here, the AGC's level in
// the receivers) stays small, noise included; a spike far above that level,
// or the aftermath of a NaN burst through an AGC, gives outputs that grow with
// the power. Integrated, they wind the loop beyond its pull-in range or to a
// rate where no strobe ever updates it again. So an output beyond
// +-TIMING_E_MAX (+-SYMSYNC_E_MAX here: the slow running power lets clean
// outputs spread wider while the loop pulls in) is taken as a saturated
// error: it drives the proportional path at that bound and is not integrated
// (conditional integration), so the integrator keeps the rate it had when the
// level returns. As a last guard the integrator and the whole control stay
// within [TIMING_INTEG_MIN, TIMING_INTEG_MAX], the range in which the tracked
// rate is reported ([0.5, 1.5] sps): the interpolator or converter always runs
// between 2/3 and 2 times its nominal rate. In normal tracking no bound is
// reached and the arithmetic is unchanged.
#define TIMING_E_MAX 4.0
#define SYMSYNC_E_MAX 16.0
#define TIMING_INTEG_MIN (-1.0 / 3.0)
#define TIMING_INTEG_MAX 1.0

struct qv_tlm;

#define SYMSYNC_STATE_BYTES 304
// Variance of one look of the eye-opening lock statistic.
#define SYMSYNC_LOCK_STAT_VARIANCE 1.343

// The layout is the state blob's payload (bytes 16..303): do not reorder.
typedef struct symsync {
    uint32_t phase;         // timing NCO phase; one turn = one symbol
    uint32_t phase_inc;     // current increment per input sample
    uint8_t reserved0[16];
    qv_cf32 history[4];     // Farrow history, oldest first (history[3] newest)
    int32_t order;          // 0 linear, 1 parabolic, other cubic
    uint8_t reserved1[4];
    loop_filter lf;         // PI loop filter, t = 1
    uint64_t sps;           // nominal samples per symbol, >= 1
    uint32_t nominal_inc;   // 2^32 / sps, truncated
    int32_t ted;            // 1 DTTL, other Gardner
    int32_t have_prev;      // 1 once an on-time sample has primed the detector
    qv_cf32 prev_on;        // previous on-time interpolant
    qv_cf32 mid;            // latest transition interpolant
    uint8_t reserved2[4];
    double bn;              // loop noise bandwidth as configured, cycles per symbol
    double zeta;            // damping as configured
    double timing_error;    // last normalised detector output
    double rate;            // smoothed tracked samples per symbol
    double on_power;        // exponential average of the on-time power
    double lock_sum;        // lock looks summed in the current block
    uint64_t lock_count;    // looks in the current block
    uint64_t avgs;          // looks per lock decision, >= 1
    double lock_stat;       // last block-averaged lock statistic
    struct lockdet lockdet;
    struct qv_tlm *tlm;     // borrowed telemetry context, or NULL
    int32_t probe_id[5];    // e, freq, rate, lock, locked
} symsync;

// New synchroniser; NULL only when memory runs out (no argument is refused).
//   sps: samples per symbol (0 is taken as 1; 1 never strobes)
//   order: interpolation order, 0 linear, 1 parabolic, other cubic
//   ted: 1 DTTL, other Gardner
//   bn: loop noise bandwidth, cycles per symbol
//   zeta: damping
QV_API symsync *symsync_create(size_t sps, int order, int ted, double bn,
                               double zeta) QV_NOEXCEPT;
// Initialises an object in place (every field), as symsync_create does.
//   s: storage; other arguments as for symsync_create
QV_API void symsync_init(symsync *s, size_t sps, int order, int ted, double bn,
                         double zeta) QV_NOEXCEPT;
// Frees it; NULL does nothing.
//   s: synchroniser or NULL
QV_API void symsync_destroy(symsync *s) QV_NOEXCEPT;
// Running state back to the post-create state, integrator cleared; configuration kept.
//   s: synchroniser
QV_API void symsync_reset(symsync *s) QV_NOEXCEPT;
// New loop gains (integrator, NCO and rate kept); unchecked.
//   s: synchroniser
//   bn: loop noise bandwidth, cycles per symbol
//   zeta: damping
QV_API void symsync_configure(symsync *s, double bn, double zeta) QV_NOEXCEPT;
//   s: synchroniser; bn: as for symsync_configure, with the stored zeta
QV_API void symsync_set_bn(symsync *s, double bn) QV_NOEXCEPT;
//   s: synchroniser (for each query below)
QV_API double symsync_get_bn(const symsync *s) QV_NOEXCEPT;
QV_API double symsync_get_timing_error(const symsync *s) QV_NOEXCEPT;
QV_API double symsync_get_rate(const symsync *s) QV_NOEXCEPT;
QV_API double symsync_get_lock_stat(const symsync *s) QV_NOEXCEPT;
QV_API int symsync_get_locked(const symsync *s) QV_NOEXCEPT;
// Lock test sized for a pulse and a worst Es/N0; 0, or -4 with nothing changed.
//   s: synchroniser
//   rolloff: pulse roll-off, 0..1
//   esno_min_db: lowest Es/N0 to detect, dB
//   pfa: false-lock probability per decision, (0, 1)
//   pd: lock probability per decision, (pfa, 1)
QV_API int symsync_configure_lock(symsync *s, double rolloff, double esno_min_db, double pfa,
                                  double pd) QV_NOEXCEPT;
// Lock settings; block cleared, a held lock survives.
//   s: synchroniser
//   avgs: looks per decision (0 is taken as 1)
//   up_thresh: declare level
//   down_thresh: drop level
//   n_up: straight hits to declare (0 is taken as 1)
//   n_down: straight misses to drop (0 is taken as 1)
QV_API void symsync_configure_lock_raw(symsync *s, size_t avgs, double up_thresh,
                                       double down_thresh, uint32_t n_up,
                                       uint32_t n_down) QV_NOEXCEPT;
// Registers e, freq, rate, lock, locked under prefix (NULL: "sync"); 0, or -4
// with the context and the attachment unchanged.
//   s: synchroniser
//   tlm: borrowed context, NULL detaches
//   prefix: probe-name prefix; every name must fit 31 bytes
//   decim: probe decimation, >= 1
QV_API int symsync_set_telemetry(symsync *s, struct qv_tlm *tlm, const char *prefix,
                                 uint32_t decim) QV_NOEXCEPT;
// Points an attached synchroniser at tlm, a context with the same probe table.
//   s: synchroniser
//   tlm: context
QV_API void symsync_redirect_telemetry(symsync *s, struct qv_tlm *tlm) QV_NOEXCEPT;
// Emits the five probes once (nothing when detached).
//   s: synchroniser
QV_API void symsync_tlm_flush(symsync *s) QV_NOEXCEPT;
// Runs n inputs; returns symbols written (symbols beyond cap are dropped while
// the state advances).
//   s: synchroniser
//   x: n input samples
//   n: input count
//   out: cap symbols
//   cap: output capacity
QV_API size_t symsync_steps(symsync *s, const qv_cf32 *x, size_t n, qv_cf32 *out,
                            size_t cap) QV_NOEXCEPT;
// 0: as many outputs as inputs suffice.
//   s: synchroniser
QV_API size_t symsync_steps_max_out(const symsync *s) QV_NOEXCEPT;
// 304.
//   s: synchroniser (not read)
QV_API size_t symsync_state_bytes(const symsync *s) QV_NOEXCEPT;
// Writes the "SYNC" blob; returns 0.
//   s: synchroniser
//   blob: 304 bytes
QV_API int symsync_get_state(const symsync *s, uint8_t *blob) QV_NOEXCEPT;
// Restores state and configuration; 0, or -4 with nothing changed (bad header
// or a count out of range). The live telemetry attachment is kept.
//   s: synchroniser
//   blob: 304 bytes
QV_API int symsync_set_state(symsync *s, const uint8_t *blob) QV_NOEXCEPT;
// Expected detector output at timing offset tau.
//   ted: 1 DTTL, other Gardner
//   pulse: 0 rectangular (integrate and dump), other root-raised cosine
//   span: Gardner sum half-width, symbols
//   beta: RRC roll-off
//   tau: timing offset, symbols
QV_API double symsync_s_curve(int ted, int pulse, size_t span, double beta,
                              double tau) QV_NOEXCEPT;
// |S(1e-4) - S(-1e-4)| * 5000: the S-curve slope at zero offset.
//   ted, pulse, span, beta: as for symsync_s_curve
QV_API double symsync_ted_slope(int ted, int pulse, size_t span, double beta) QV_NOEXCEPT;
