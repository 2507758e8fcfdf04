// BPSK Costas carrier loop over integrate-and-dump symbols, with optional
// frequency assist, an embedded lock detector and telemetry.
#pragma once

#include "common/qv_common.h"
#include "ddc/lo_core.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/loop_filter_core.h"

#define COSTAS_LOCK_ALPHA 0.1
#define COSTAS_STATE_BYTES 232u

typedef struct costas {
    struct lo lo;                // oscillator, driven directly through its fields
    loop_filter lf;         // t = 1; integ in radians per dump
    uint64_t tsamps;        // samples per dump (symbol), >= 1
    double init_norm_freq;  // start frequency, cycles per sample
    double bn;              // loop noise bandwidth as configured, per symbol
    double zeta;            // damping as configured
    double bn_fll;          // frequency-assist bandwidth (<= 0: off)
    double fll_gain;        // 4 * bn_fll
    qv_cf32 prompt;         // integrate-and-dump accumulator
    uint64_t count;         // samples in the accumulator
    qv_cf32 prev_prompt;    // previous dump's prompt
    int32_t have_prev;      // 1 once a dump has been made
    uint32_t reserved;      // zero
    double lock_metric;     // exponential average of |Re P| / |P|
    struct lockdet lockdet;      // n_up 8, n_down 32, up 0.85, down 0.78
    double last_error;      // last discriminator output
    qv_tlm *tlm;            // borrowed telemetry context, or NULL
    int32_t id_lock, id_e, id_freq, id_locked;  // probe ids
} costas;

#ifdef __cplusplus
static_assert(sizeof(costas) == COSTAS_STATE_BYTES - 16, "costas is its blob payload");
#endif

// New loop through costas_init; NULL only when memory runs out.
//   tsamps          samples per symbol (0 is taken as 1)
//   bn              loop noise bandwidth, normalised to the symbol rate
//   zeta            damping factor
//   init_norm_freq  start frequency, cycles per sample
//   bn_fll          frequency-assist bandwidth, 0 for a pure phase loop
QV_API costas *costas_create(size_t tsamps, double bn, double zeta, double init_norm_freq,
                             double bn_fll) QV_NOEXCEPT;
// Initialises in place (arguments as costas_create); telemetry detached.
QV_API void costas_init(costas *c, size_t tsamps, double bn, double zeta, double init_norm_freq,
                        double bn_fll) QV_NOEXCEPT;
// Frees it. c: from costas_create, or NULL (no-op).
QV_API void costas_destroy(costas *c) QV_NOEXCEPT;
// Re-seeds at init_norm_freq with the lock dropped; tuning kept. c: not NULL.
QV_API void costas_reset(costas *c) QV_NOEXCEPT;
// init_norm_freq = f, then the reset. c: not NULL; f: cycles per sample.
QV_API void costas_set_norm_freq(costas *c, double f) QV_NOEXCEPT;
// The oscillator frequency, cycles per sample. c: not NULL.
QV_API double costas_get_norm_freq(const costas *c) QV_NOEXCEPT;
// norm_freq + kp * last_error / (2 pi tsamps). c: not NULL.
QV_API double costas_get_nco_freq(const costas *c) QV_NOEXCEPT;
// New gains (t = 1); integrator, oscillator and lock kept; no validation.
//   c  not NULL; bn  noise bandwidth per symbol; zeta  damping
QV_API void costas_configure(costas *c, double bn, double zeta) QV_NOEXCEPT;
// configure(bn, stored zeta). c: not NULL.
QV_API void costas_set_bn(costas *c, double bn) QV_NOEXCEPT;
QV_API double costas_get_bn(const costas *c) QV_NOEXCEPT;
// bn_fll = v, fll_gain = 4 v (<= 0 turns the assist off). c: not NULL.
QV_API void costas_set_bn_fll(costas *c, double v) QV_NOEXCEPT;
QV_API double costas_get_bn_fll(const costas *c) QV_NOEXCEPT;
QV_API double costas_get_lock_metric(const costas *c) QV_NOEXCEPT;
QV_API double costas_get_last_error(const costas *c) QV_NOEXCEPT;
// The lock flag, 0 or 1. c: not NULL.
QV_API int costas_get_locked(const costas *c) QV_NOEXCEPT;
// New lock thresholds and counts (counts at least 1); a held lock is kept.
//   c  not NULL; up_thresh, down_thresh  metric levels; n_up, n_down  straight looks
QV_API void costas_configure_lock(costas *c, double up_thresh, double down_thresh, uint32_t n_up,
                                  uint32_t n_down) QV_NOEXCEPT;
// Attaches probes "<prefix>.lock", ".e", ".freq", ".locked" (prefix NULL:
// "car"); tlm NULL detaches. 0, or -4 with the context and the old attachment
// unchanged (a name longer than 31 bytes, decim 0, a full context).
//   c  not NULL; tlm  borrowed context; prefix  probe-name prefix; decim  >= 1
QV_API int costas_set_telemetry(costas *c, qv_tlm *tlm, const char *prefix,
                                uint32_t decim) QV_NOEXCEPT;
// Points an attached loop at tlm, a context with the same probe table (ids kept).
QV_API void costas_redirect_telemetry(costas *c, qv_tlm *tlm) QV_NOEXCEPT;
// Emits the four probes once. c: not NULL.
QV_API void costas_tlm_flush(costas *c) QV_NOEXCEPT;
// Runs n samples; writes one symbol (average prompt) per tsamps inputs while
// fewer than cap have been written (later ones are dropped, the loop goes
// on); returns the symbols written. The dump boundary carries across calls.
//   c  not NULL; x  n samples; n  count; out  cap symbols; cap  capacity
QV_API size_t costas_steps(costas *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                           size_t cap) QV_NOEXCEPT;
// 0: at most one symbol per input. c: not read.
QV_API size_t costas_steps_max_out(const costas *c) QV_NOEXCEPT;
// Size of the "CSTS" blob: 232. c: not read.
QV_API size_t costas_state_bytes(const costas *c) QV_NOEXCEPT;
// Writes the "CSTS" blob (telemetry words zero); returns 0.
//   c  not NULL; blob  costas_state_bytes() bytes
QV_API int costas_get_state(const costas *c, uint8_t *blob) QV_NOEXCEPT;
// Restores everything but the telemetry attachment; 0, or -4 with nothing
// changed on a header mismatch, tsamps 0, a count not below tsamps or a lock
// detector no detector could have.
//   c  not NULL; blob  costas_state_bytes() bytes
QV_API int costas_set_state(costas *c, const uint8_t *blob) QV_NOEXCEPT;
