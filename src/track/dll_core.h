// Delay-locked code loop: early/prompt/late correlation of carrier-wiped
// complex samples against a 0/1 spreading code, a normalised early-minus-late
// power discriminator closing a PI loop on a 32-bit code oscillator, and the
// despread prompt out: one value per code period, or `segments` partial
// prompts per period (a streaming despreader for data whose symbol clock is
// not tied to the code). A noise tap at a random code offset feeds a
// non-coherent code-lock detector; with several segments a look-back picks
// the best one-period window of partials, and an optional symbol-period aid
// finds the data-symbol timing and lets the loop work on whole symbols.
//
// The record below is the payload of the "DLL " state blob (offsets are the
// record offsets + 16): field order, widths and padding are fixed. The two
// replica energies of the look in progress sit in 4-byte gaps the layout
// leaves after `noise` and after `rng`, the symbol aid's claimed window in
// the one after `reserved`.
#pragma once

#include "common/qv_common.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/loop_filter_core.h"

typedef struct dll {
    loop_filter lf;          // kp, ki, integ, bn, zeta, t (t = loop update period, epochs)
    uint32_t phase;          // code oscillator phase, fraction of a period in 2^-32
    uint32_t phase_inc;      // increment per input sample
    double nominal_inc;      // 1/N
    uint32_t reserved;       // 0
    uint32_t aid_pending;    // partials the symbol aid's claimed window still needs, 0: none
    const uint8_t *code;     // chips, bit 0 of each byte: 1 means -1, 0 means +1
    uint64_t code_len;       // chips per period
    uint64_t sps;            // input samples per chip
    double inv_sps;          // 1/sps
    double inv_n;            // 1/N, N = sps * code_len
    double inv_n2;           // (1/N)^2
    double inv_nl;           // 1/(N * code_len)
    double gain_scale;       // 1/t of the loop filter
    double spacing;          // early/late offset from the prompt, chips
    double code_phase;       // prompt code phase, chips, [0, code_len)
    double code_rate;        // code rate the loop applies, nominal = 1.0, rate aid excluded
    double rate_aid;         // fractional code-rate bias (0 = off)
    int32_t coast;           // 1: discriminator runs, filter and oscillator are not steered
    uint32_t held_inc;       // phase_inc captured by the last hold (0 = none)
    loop_filter held_filter; // loop filter captured by the last hold
    double g_int;            // integrator gain on phase_inc
    double g_prop;           // proportional gain on phase_inc
    double r_int;            // integrator gain on code_rate
    double r_prop;           // proportional gain on code_rate
    double err_sum;          // discriminator outputs since the last take
    uint64_t err_count;      // their count
    double init_chip;        // code phase reset returns to, chips
    double bn;               // configured loop noise bandwidth
    double zeta;             // configured damping
    qv_cf32 early;           // early correlator (replica at +spacing)
    qv_cf32 prompt;          // prompt correlator
    qv_cf32 late;            // late correlator (replica at -spacing)
    double last_error;       // last discriminator output, [-1, 1]
    uint64_t segments;       // partial correlations per epoch, >= 1
    double seg_chips;        // code_len / segments
    double seg_samples;      // N / segments
    uint64_t seg_index;      // segments closed in the epoch in progress
    int32_t force_close;     // close the epoch in progress on the next sample
    int32_t skip_wrap;       // drop the epoch in progress at the next wrap
    qv_cf32 *seg_prompt;     // per segment, this epoch's prompts (segments >= 2)
    qv_cf32 *seg_early;      // per segment, this epoch's earlies
    qv_cf32 *seg_late;       // per segment, this epoch's lates
    qv_cf32 *prefix;         // scratch prefix sums of seg_prompt
    qv_cf32 *prev_suffix;    // suffix sums of the previous epoch's prompts
    qv_cf32 *prev_early;     // the previous epoch's earlies
    qv_cf32 *prev_late;      // the previous epoch's lates
    int32_t have_prev;       // the prev_* arrays are valid
    qv_cf32 noise;           // noise-tap correlator
    float noise_energy;      // sum of the noise tap's squared replica values this look
    double noise_offset;     // whole-chip offset of the noise tap from the prompt
    double noise_guard;      // spacing + 2
    uint32_t rng;            // xorshift32 state
    float prompt_energy;     // sum of the prompt's squared replica values this look
    double noise_est;        // noise reference: average noise-tap power, full-energy replica
    double alpha;            // its averaging coefficient
    double blk_power;        // prompt power summed over the look block
    uint64_t blk_count;      // looks in the block
    uint64_t n_looks;        // looks per decision, >= 1
    double lock_stat;        // last lock statistic R
    uint64_t looks;          // looks since the last lock configuration or reset
    lockdet code_lock;       // hysteresis decision on R
    double symbol_period;    // P, partials per data symbol, 0 = aid off
    uint64_t symbol_window;  // L, partials per window
    uint64_t n_hyp;          // H = ceil(P)
    uint64_t ring_size;      // aid ring length, a power of two
    uint64_t best_hyp;       // hypothesis with the largest energy
    uint64_t seg_seen;       // partials fed to the aid
    uint64_t last_window_end;// seg_seen after the last window used
    double hyp_alpha;        // hypothesis energy averaging coefficient
    qv_cf32 *ring_prompt;    // ring_size each: the last partials
    qv_cf32 *ring_noise;
    qv_cf32 *ring_early;
    qv_cf32 *ring_late;
    double *hyp_energy;      // n_hyp energy averages, then the replica energies (prompt
                             // and noise, float each) of the ring_size partials in the rings
    int32_t owns_code;       // 1: code is a private copy to free
    uint32_t pad3;
    qv_tlm *tlm;             // borrowed telemetry context
    int32_t probe_ids[4];    // "e", "rate", "lock", "locked"
} dll;

#ifdef __cplusplus
static_assert(sizeof(dll) == 688, "the dll record is the state blob payload");
static_assert(offsetof(dll, phase) == 48 && offsetof(dll, code) == 72);
static_assert(offsetof(dll, held_filter) == 176 && offsetof(dll, early) == 296);
static_assert(offsetof(dll, segments) == 328 && offsetof(dll, seg_prompt) == 368);
static_assert(offsetof(dll, noise) == 428 && offsetof(dll, noise_offset) == 440);
static_assert(offsetof(dll, code_lock) == 520 && offsetof(dll, symbol_period) == 552);
static_assert(offsetof(dll, ring_prompt) == 616 && offsetof(dll, owns_code) == 656);
static_assert(offsetof(dll, probe_ids) == 672);
#endif

// Limits that keep every size and count of the loop representable.
#define DLL_MAX_N 4294967296ull         // sps * code_len
#define DLL_MAX_SEGMENTS 1048576ull     // partials per epoch
#define DLL_MAX_SYMBOL_PERIOD 1048576.0 // partials per data symbol

// New loop over a private copy of the code; NULL when code is NULL, code_len or
// segments is 0, sps * code_len or segments exceeds its limit, spacing is not
// in [0, code_len/2], init_chip, bn or zeta is not finite, or memory runs out.
//   code       code_len chips, bit 0 of each byte (1 means -1)
//   code_len   chips per period, >= 1
//   sps        input samples per chip (0 is taken as 1)
//   segments   partial prompts per period, 1..DLL_MAX_SEGMENTS
//   init_chip  start code phase, chips, finite
//   bn         loop noise bandwidth, cycles per loop update, finite
//   zeta       damping, finite
//   spacing    early/late offset from the prompt, chips, [0, code_len/2]
QV_API dll *dll_create(const uint8_t *code, size_t code_len, size_t sps, size_t segments,
                       double init_chip, double bn, double zeta, double spacing) QV_NOEXCEPT;

// Initialises a caller's record in place over a borrowed code (kept alive by
// the caller), one segment, no allocation. 0, or -4 leaving the record as it
// was for a NULL record or code and the parameter limits of dll_create (code_len
// and sps 0 are taken as 1).
//   d, code, code_len, sps, init_chip, bn, zeta, spacing: as for dll_create
QV_API int dll_init(dll *d, const uint8_t *code, size_t code_len, size_t sps, double init_chip,
                    double bn, double zeta, double spacing) QV_NOEXCEPT;

// Frees the owned code, the segment and aid arrays and the object.
//   d  loop from dll_create, or NULL (no-op)
QV_API void dll_destroy(dll *d) QV_NOEXCEPT;

// Back to the start state; parameters, gains, rate aid, coast, hold, error sum,
// lock and aid configuration are kept.
//   d  loop, not NULL
QV_API void dll_reset(dll *d) QV_NOEXCEPT;

// Runs n samples; writes at most cap prompts (one per period, or `segments` per
// period) and returns the count. Outputs beyond cap are dropped. A period,
// partial or aid window whose correlations have no finite float32 power (a
// NaN, infinite or overflowing sample) leaves the loop filter, oscillator and
// lock test as they were; its prompt is emitted as computed.
//   d    loop, not NULL
//   x    n carrier-wiped complex samples
//   out  cap complex prompts
QV_API size_t dll_steps(dll *d, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) QV_NOEXCEPT;

// Capacity that one dll_steps call of n samples needs: n with one segment;
// with several, `segments` per period the oscillator can finish in n samples
// at up to twice its present (or rate-aided) rate, never more than n *
// segments. 0 for n = 0.
//   d  loop, not NULL
//   n  samples of the call
QV_API size_t dll_steps_max_out(const dll *d, size_t n) QV_NOEXCEPT;

// New bandwidth and damping at the present update period; integrator kept.
//   bn    loop noise bandwidth, cycles per loop update
//   zeta  damping
QV_API void dll_configure(dll *d, double bn, double zeta) QV_NOEXCEPT;
QV_API double dll_get_bn(const dll *d) QV_NOEXCEPT;
// dll_configure(d, bn, zeta) with the present zeta.
QV_API void dll_set_bn(dll *d, double bn) QV_NOEXCEPT;

// rate_aid: fractional code-rate bias applied from the next loop update (at
// once while coasting).
QV_API void dll_set_rate_aid(dll *d, double rate_aid) QV_NOEXCEPT;
// Snapshot of the loop filter and the oscillator increment for a later coast.
QV_API void dll_hold_here(dll *d) QV_NOEXCEPT;
// coast: non-zero freezes the loop (at the held rate when a hold exists).
QV_API void dll_set_coast(dll *d, int coast) QV_NOEXCEPT;
// chips: new prompt code phase, any finite value (taken modulo code_len).
QV_API void dll_set_code_phase(dll *d, double chips) QV_NOEXCEPT;
// Draws a new noise-tap offset; returns it (whole chips).
QV_API double dll_lock_epoch(dll *d) QV_NOEXCEPT;

QV_API double dll_get_code_phase(const dll *d) QV_NOEXCEPT;
QV_API double dll_get_code_rate(const dll *d) QV_NOEXCEPT;
QV_API double dll_get_last_error(const dll *d) QV_NOEXCEPT;
QV_API size_t dll_get_segments(const dll *d) QV_NOEXCEPT;

// tlm: context or NULL (detach); prefix: probe prefix, NULL for "code";
// decim: records one epoch in decim. 0, or -4 with the context and the attachment
// unchanged (a name longer than 31 bytes, decim 0, a full context).
QV_API int dll_set_telemetry(dll *d, qv_tlm *tlm, const char *prefix, int decim) QV_NOEXCEPT;
// Points an attached loop at tlm, a context with the same probe table (ids kept).
QV_API void dll_redirect_telemetry(dll *d, qv_tlm *tlm) QV_NOEXCEPT;
// Emits "e", "rate", "lock" and "locked" once.
QV_API void dll_tlm_flush(dll *d) QV_NOEXCEPT;

QV_API size_t dll_state_bytes(const dll *d) QV_NOEXCEPT;
// Size of a version-13 blob of this loop, which dll_set_state still takes:
// with the aid on it lacks the partials' replica energies (8 bytes per ring
// entry), which then load as full energy.
static inline size_t dll_state_bytes_v13(const dll *d) QV_NOEXCEPT {
    return dll_state_bytes(d) - (d->symbol_period > 0 ? 8 * d->ring_size : 0);
}
// out: dll_state_bytes(d) bytes (cap: its size). 0, or -4 when cap is short.
QV_API int dll_get_state(const dll *d, uint8_t *out, size_t cap) QV_NOEXCEPT;
// blob: n bytes from dll_get_state of a loop with the same code length, sps,
// segments and symbol-aid sizes (version 14, or version 13 of
// dll_state_bytes_v13 bytes). 0, or -4 leaving the loop unchanged.
QV_API int dll_set_state(dll *d, const uint8_t *blob, size_t n) QV_NOEXCEPT;

// ---- code-lock detection, look-back and symbol-period aid ----
//
// R = sqrt(2 sum|p|^2 / noise_est) over n_looks looks. Each look's prompt and
// noise-tap powers are referred to a replica of full energy (times the look's
// nominal sample count over its replica's energy): the ramps between chips
// make that energy follow the fractional code phase, most at one sample per
// chip, and the loop moves the phase while noise_est averages many looks. So
// on noise R^2 is chi-square with 2 n_looks degrees of freedom at any phase.
// With the symbol-period aid a look is one symbol window of L partials,
// referred likewise (L partials' samples over the sum of their replica
// energies), and claimed by the best hypothesis known before its first
// partial, so that the windows taken are not chosen by their own power.

// Lock test of n_looks looks at false-alarm rate pfa; ref_snr_db <= 0 derives
// the noise-reference averaging from n_looks. 0, or -4 with nothing changed for
// pfa outside (0, 1) or n_looks above 2^31 - 1.
//   n_looks     looks per decision (0 is taken as 1)
//   pfa         false-alarm probability per decision, (0, 1)
//   ref_snr_db  SNR wanted from the noise reference, dB (<= 0: derived)
QV_API int dll_configure_lock(dll *d, size_t n_looks, double pfa, double ref_snr_db) QV_NOEXCEPT;
// The lock test as given (counts below 1 become 1); restarts the statistic and
// drops the lock. Nothing is validated.
QV_API void dll_configure_lock_raw(dll *d, size_t n_looks, int n_up, int n_down, double up_thresh,
                                   double down_thresh, double alpha) QV_NOEXCEPT;
// New verify counts, thresholds kept, lock dropped. 0, or -4 when either is 0.
QV_API int dll_set_lock_verify(dll *d, int n_up, int n_down) QV_NOEXCEPT;
QV_API int dll_get_locked(const dll *d) QV_NOEXCEPT;
QV_API double dll_get_lock_stat(const dll *d) QV_NOEXCEPT;
QV_API double dll_get_noise_est(const dll *d) QV_NOEXCEPT;

// Symbol-period aid: P partials per data symbol; P <= 0 switches it off. The
// loop then steers once per symbol window of the best boundary hypothesis,
// and the lock test looks once per symbol window, claimed as its first
// partial arrives by the best boundary hypothesis known then.
// 0; -4 for 0 < P < 2, P above DLL_MAX_SYMBOL_PERIOD, NaN or one segment; -6
// when the rings cannot be allocated (the aid keeps its previous setting).
QV_API int dll_set_symbol_period(dll *d, double partials_per_symbol) QV_NOEXCEPT;
// Partials per aid window, 0 with the aid off.
QV_API size_t dll_get_symbol_window(const dll *d) QV_NOEXCEPT;

// Hands out the sum of discriminator outputs since the last take (into *sum
// when not NULL) and returns their count; both are cleared.
QV_API uint64_t dll_take_error(dll *d, double *sum) QV_NOEXCEPT;
// Mean discriminator output since the last take (cleared); NaN for none.
QV_API double dll_take_error_mean(dll *d) QV_NOEXCEPT;
// One lock look on the live prompt and noise correlators scaled by 1/samples,
// each power referred to its replica's energy over the look (times samples /
// energy); clears the noise correlator and its energy.
QV_API void dll_lock_look(dll *d, double samples) QV_NOEXCEPT;
// Segments per period that keep the look-back loss near loss_db for an
// n-chip code (a divisor of n). n = 0 gives 1.
QV_API size_t dll_lookback_segments(size_t n, double loss_db) QV_NOEXCEPT;
