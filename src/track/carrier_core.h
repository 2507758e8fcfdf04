// Decision-directed M-PSK carrier loop over integrate-and-dump symbols, and
// the non-data-aided M-th-power carrier loop that runs every sample.
#pragma once

#include <math.h>

#include "common/qv_common.h"
#include "ddc/lo_core.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/loop_filter_core.h"

#define CARRIER_MPSK_STATE_BYTES 192u
#define CARRIER_NDA_STATE_BYTES 768u

typedef struct carrier_mpsk {
    struct lo lo;           // oscillator, driven directly through its fields
    loop_filter lf;         // t = 1; integ in radians per dump
    uint64_t tsamps;        // samples per dump (symbol), >= 1
    double init_norm_freq;  // start frequency, cycles per sample
    double bn;              // as configured
    double zeta;            // as configured
    double bn_fll;          // frequency-assist bandwidth (<= 0: off)
    double fll_gain;        // 4 * bn_fll
    int32_t m;              // constellation order 2, 4 or 8
    qv_cf32 prompt;         // integrate-and-dump accumulator
    uint32_t reserved0;     // zero
    uint64_t count;         // samples in the accumulator
    qv_cf32 prev_rot;       // previous dump's decision-rotated prompt
    double prev_mag;        // previous dump's |P| + 1e-12
    int32_t have_prev;      // 1 once a dump has been made
    uint32_t reserved1;     // zero
    double lock_metric;     // exponential average of Re(P conj(a)) / |P|
    double last_error;      // last discriminator output
} carrier_mpsk;

typedef struct carrier_nda {
    struct lo lo;           // oscillator at init_norm_freq; the loop acts through freq_ctrl
    loop_filter lf;         // t = 1; kp, ki scaled by 1/(2 pi): output in cycles per sample
    uint64_t sps;           // samples per symbol
    int32_t m;              // constellation order 2, 4 or 8
    int32_t n;              // arm windows per symbol
    uint64_t window;        // arm length sps/n, 1..64
    double init_norm_freq;  // oscillator frequency, cycles per sample
    double bn;              // as configured
    double zeta;            // as configured
    boxcar arm;             // moving average of the de-rotated samples, gain 1
    double lock;            // exponential average of cos(M phi)
    double last_error;      // last discriminator output
    double freq_ctrl;       // frequency added to the next oscillator step, cycles/sample
    struct lockdet lockdet; // n_up 64, n_down 32, up 0.5, down 0.4
    qv_tlm *tlm;            // borrowed telemetry context, or NULL
    int32_t id_lock, id_e, id_freq, id_locked;  // probe ids
} carrier_nda;

#ifdef __cplusplus
static_assert(sizeof(carrier_mpsk) == CARRIER_MPSK_STATE_BYTES - 16, "blob payload");
static_assert(sizeof(carrier_nda) == CARRIER_NDA_STATE_BYTES - 16, "blob payload");
#endif

// ---------------------------------------------------------------------------
// M-PSK loop.

// The nearest constellation index of a prompt by the defining rule: u =
// (m / 2 pi) (atan2(im, re) - offset), offset pi/4 for m = 4 and 0 otherwise,
// rounded half away from zero, modulo m. m: 2, 4 or 8.
static inline int carrier_mpsk_decide_exact(int m, float re, float im) QV_NOEXCEPT {
    const double t = m == 4 ? 0.7853981633974483 : 0.0;
    const double u = ((double)m / 6.283185307179586) * (atan2((double)im, (double)re) - t);
    return (int)(int64_t)round(u) & (m - 1);
}

// The same index from signs and comparisons, without atan2. Points within a
// relative 1e-7 of a decision boundary, where the rounding of the defining
// rule decides, take the exact rule.
static inline int carrier_mpsk_decide(int m, float re, float im) QV_NOEXCEPT {
    const double x = re, y = im, a = fabs(x), b = fabs(y), margin = 1e-7 * (a + b);
    if (m == 2) return a > margin ? (x > 0.0 ? 0 : 1) : carrier_mpsk_decide_exact(m, re, im);
    if (m == 4) {
        if (!(a > margin && b > margin)) return carrier_mpsk_decide_exact(m, re, im);
        return y > 0.0 ? (x > 0.0 ? 0 : 1) : (x > 0.0 ? 3 : 2);
    }
    // m = 8: boundaries at 22.5 + k 45 degrees, none on the axes, so fold into
    // the first quadrant; d = b cos(beta) - a sin(beta) for beta = 22.5, 67.5.
    const double c1 = 0.9238795325112867, s1 = 0.3826834323650898;
    const double d1 = b * c1 - a * s1, d2 = b * s1 - a * c1;
    if (!(fabs(d1) > margin && fabs(d2) > margin)) return carrier_mpsk_decide_exact(m, re, im);
    const int q = d1 < 0.0 ? 0 : d2 < 0.0 ? 1 : 2;
    if (y >= 0.0) return x >= 0.0 ? q : 4 - q;
    return x >= 0.0 ? (8 - q) & 7 : 4 + q;
}

// New loop through carrier_mpsk_init; NULL unless m is 2, 4 or 8, or when
// memory runs out.
//   tsamps          samples per symbol (0 is taken as 1)
//   m               constellation order: 2, 4 (points at 45 + k 90 degrees) or 8
//   bn              loop noise bandwidth, normalised to the symbol rate
//   zeta            damping factor
//   init_norm_freq  start frequency, cycles per sample
//   bn_fll          frequency-assist bandwidth, 0 for a pure phase loop
QV_API carrier_mpsk *carrier_mpsk_create(size_t tsamps, int m, double bn, double zeta,
                                         double init_norm_freq, double bn_fll) QV_NOEXCEPT;
// Initialises in place (arguments as carrier_mpsk_create, m unchecked).
QV_API void carrier_mpsk_init(carrier_mpsk *c, size_t tsamps, int m, double bn, double zeta,
                              double init_norm_freq, double bn_fll) QV_NOEXCEPT;
// Frees it. c: from carrier_mpsk_create, or NULL (no-op).
QV_API void carrier_mpsk_destroy(carrier_mpsk *c) QV_NOEXCEPT;
// Re-seeds integrator and oscillator at init_norm_freq, clears accumulators
// and diagnostics; tuning kept. c: not NULL.
QV_API void carrier_mpsk_reset(carrier_mpsk *c) QV_NOEXCEPT;
// init_norm_freq = f, then the reset. c: not NULL; f: cycles per sample.
QV_API void carrier_mpsk_set_norm_freq(carrier_mpsk *c, double f) QV_NOEXCEPT;
// The oscillator frequency, cycles per sample. c: not NULL.
QV_API double carrier_mpsk_get_norm_freq(const carrier_mpsk *c) QV_NOEXCEPT;
// New gains (t = 1), integrator kept; no validation. c: not NULL.
QV_API void carrier_mpsk_configure(carrier_mpsk *c, double bn, double zeta) QV_NOEXCEPT;
QV_API void carrier_mpsk_set_bn(carrier_mpsk *c, double bn) QV_NOEXCEPT;
QV_API double carrier_mpsk_get_bn(const carrier_mpsk *c) QV_NOEXCEPT;
// bn_fll = v, fll_gain = 4 v. c: not NULL.
QV_API void carrier_mpsk_set_bn_fll(carrier_mpsk *c, double v) QV_NOEXCEPT;
QV_API double carrier_mpsk_get_bn_fll(const carrier_mpsk *c) QV_NOEXCEPT;
QV_API double carrier_mpsk_get_lock_metric(const carrier_mpsk *c) QV_NOEXCEPT;
QV_API double carrier_mpsk_get_last_error(const carrier_mpsk *c) QV_NOEXCEPT;
QV_API int carrier_mpsk_get_m(const carrier_mpsk *c) QV_NOEXCEPT;
// Runs n samples; one symbol (average prompt) per tsamps inputs while fewer
// than cap are written (later ones dropped, the loop goes on); returns the
// count written. The partial symbol carries across calls.
//   c  not NULL; x  n samples; n  count; out  cap symbols; cap  capacity
QV_API size_t carrier_mpsk_steps(carrier_mpsk *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                 size_t cap) QV_NOEXCEPT;
// 0: at most one symbol per input. c: not read.
QV_API size_t carrier_mpsk_steps_max_out(const carrier_mpsk *c) QV_NOEXCEPT;
// Size of the "CMPK" blob: 192. c: not read.
QV_API size_t carrier_mpsk_state_bytes(const carrier_mpsk *c) QV_NOEXCEPT;
// Writes the "CMPK" blob; returns 0. c: not NULL; blob: 192 bytes.
QV_API int carrier_mpsk_get_state(const carrier_mpsk *c, uint8_t *blob) QV_NOEXCEPT;
// Restores the whole object; 0, or -4 with nothing changed on a header
// mismatch, m not 2, 4 or 8, tsamps 0 or a count not below tsamps.
//   c  not NULL; blob  192 bytes
QV_API int carrier_mpsk_set_state(carrier_mpsk *c, const uint8_t *blob) QV_NOEXCEPT;

// ---------------------------------------------------------------------------
// Non-data-aided loop.

// New loop through carrier_nda_init; NULL unless m is 2, 4 or 8, sps >= 1,
// n >= 1, sps a multiple of n and sps/n <= 64, or when memory runs out.
//   sps             samples per symbol
//   n               arm windows per symbol (arm length sps/n)
//   m               constellation order 2, 4 or 8
//   bn              loop noise bandwidth, cycles per sample
//   zeta            damping factor
//   init_norm_freq  oscillator frequency, cycles per sample
QV_API carrier_nda *carrier_nda_create(size_t sps, int n, int m, double bn, double zeta,
                                       double init_norm_freq) QV_NOEXCEPT;
// Initialises in place, unchecked (sps 0 taken as 1, n < 1 as 1; window
// sps/n, 1 when sps < n; the arm clamps its own length to 1..64).
QV_API void carrier_nda_init(carrier_nda *c, size_t sps, int n, int m, double bn, double zeta,
                             double init_norm_freq) QV_NOEXCEPT;
// Frees it. c: from carrier_nda_create, or NULL (no-op).
QV_API void carrier_nda_destroy(carrier_nda *c) QV_NOEXCEPT;
// Re-seeds integrator, oscillator, control, arm, lock and detector; tuning
// and lock settings kept. c: not NULL.
QV_API void carrier_nda_reset(carrier_nda *c) QV_NOEXCEPT;
// init_norm_freq = f, then the reset. c: not NULL; f: cycles per sample.
QV_API void carrier_nda_set_norm_freq(carrier_nda *c, double f) QV_NOEXCEPT;
// The tracked carrier: oscillator frequency + integrator, cycles per sample.
QV_API double carrier_nda_get_norm_freq(const carrier_nda *c) QV_NOEXCEPT;
// Oscillator frequency + freq_ctrl, cycles per sample.
QV_API double carrier_nda_get_nco_freq(const carrier_nda *c) QV_NOEXCEPT;
// bn = v and new gains (scaled by 1/(2 pi)), integrator kept. c: not NULL.
QV_API void carrier_nda_set_bn(carrier_nda *c, double v) QV_NOEXCEPT;
QV_API double carrier_nda_get_bn(const carrier_nda *c) QV_NOEXCEPT;
QV_API double carrier_nda_get_lock(const carrier_nda *c) QV_NOEXCEPT;
QV_API double carrier_nda_get_last_error(const carrier_nda *c) QV_NOEXCEPT;
QV_API int carrier_nda_get_locked(const carrier_nda *c) QV_NOEXCEPT;
QV_API int carrier_nda_get_m(const carrier_nda *c) QV_NOEXCEPT;
QV_API int carrier_nda_get_n(const carrier_nda *c) QV_NOEXCEPT;
QV_API size_t carrier_nda_get_sps(const carrier_nda *c) QV_NOEXCEPT;
// New lock thresholds and counts (at least 1); a held lock is kept.
QV_API void carrier_nda_configure_lock(carrier_nda *c, double up_thresh, double down_thresh,
                                       uint32_t n_up, uint32_t n_down) QV_NOEXCEPT;
// Attaches probes "<prefix>.lock", ".e", ".freq", ".locked" (prefix NULL:
// "car"); tlm NULL detaches. 0, or -4 with the context and the old attachment
// unchanged (a name longer than 31 bytes, decim 0, a full context).
QV_API int carrier_nda_set_telemetry(carrier_nda *c, qv_tlm *tlm, const char *prefix,
                                     uint32_t decim) QV_NOEXCEPT;
// Points an attached loop at tlm, a context with the same probe table (ids kept).
QV_API void carrier_nda_redirect_telemetry(carrier_nda *c, qv_tlm *tlm) QV_NOEXCEPT;
// Emits the four probes once. c: not NULL.
QV_API void carrier_nda_tlm_flush(carrier_nda *c) QV_NOEXCEPT;
// Runs n samples, writing each de-rotated sample while fewer than cap are
// written; returns the count written.
//   c  not NULL; x  n samples; n  count; out  cap samples; cap  capacity
QV_API size_t carrier_nda_steps(carrier_nda *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                size_t cap) QV_NOEXCEPT;
// 0: one output per input. c: not read.
QV_API size_t carrier_nda_steps_max_out(const carrier_nda *c) QV_NOEXCEPT;
// Size of the "CNDA" blob: 768. c: not read.
QV_API size_t carrier_nda_state_bytes(const carrier_nda *c) QV_NOEXCEPT;
// Writes the "CNDA" blob (telemetry words zero); returns 0.
QV_API int carrier_nda_get_state(const carrier_nda *c, uint8_t *blob) QV_NOEXCEPT;
// Restores all but the telemetry attachment; 0, or -4 with nothing changed on
// a header mismatch, an arm window outside 1..64 or index outside it, m not
// 2, 4 or 8, or a lock detector no detector could have.
QV_API int carrier_nda_set_state(carrier_nda *c, const uint8_t *blob) QV_NOEXCEPT;
