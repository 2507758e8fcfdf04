// Down-converters: mix a band to 0 Hz with the table oscillator and change the
// rate through a planned RateConverter, in one pass.
//   ddc:  complex input, mixer and converter at the input rate.
//   ddcr: real input; a real-to-complex halfband halves the rate and moves
//         +1/4 of the input rate to 0 Hz before the mixer, so the mixer and the
//         converter run at half the input rate.
//
// Mixing multiplies by exp(+j phase): a component at f leaves at f + norm_freq.
//
// The tracking receivers read `rc` directly (second field of ddc, third of
// ddcr), so the leading fields are a layout contract: append, never reorder.
#pragma once

#include "common/qv_common.h"
#include "ddc/halfband_core.h"
#include "ddc/lo_core.h"
#include "ddc/rate_converter_core.h"

typedef struct ddc {
    struct lo *lo;         // owned; frequency in cycles per input sample
    RateConverter *rc;     // owned cascade; its rate is the down-converter's rate
    uint8_t narrow_pulse;  // 1: matched with an integrate-and-dump pulse under 4 samples/symbol
    qv_cf32 *mix;          // owned scratch: one mixed chunk of the block forms
    size_t mix_cap;        // its capacity in samples (per half for ddcr)
} ddc;

typedef struct ddcr {
    hbdecim_r2c *hb;       // owned real-to-complex halfband, 19 branch taps
    struct lo *lo;         // owned; frequency in cycles per intermediate sample (input rate / 2)
    RateConverter *rc;     // owned cascade at twice the total rate
    double rate;           // total rate: output rate / input rate
    uint8_t narrow_pulse;  // as for ddc
    qv_cf32 *mix;          // owned scratch: mixed samples, then the halfband's output (mix_cap each)
    size_t mix_cap;        // its capacity in samples (per half for ddcr)
    uint8_t *hb_undo;      // owned copy of the halfband's blob, so a refused restore can be undone
} ddcr;

// ---- complex input -------------------------------------------------------

// Plain down-converter; NULL when rate is not finite and > 0 or a part fails.
//   norm_freq: oscillator frequency, cycles per input sample, any value
//   rate: output rate / input rate, finite, > 0
QV_API ddc *ddc_create(double norm_freq, double rate) QV_NOEXCEPT;

// Down-converter whose cascade ends in a matched filter (CIC droop folded in);
// NULL on a refused argument or when a part fails.
//   pulse: RC_PULSE_IANDD or RC_PULSE_RRC
//   span: RRC one-sided span, symbols, >= 1
//   num_phases: arms of the matched bank, a power of two >= 2
//   norm_freq: oscillator frequency, cycles per input sample
//   rate: output rate / input rate, finite, > 0
//   beta: RRC roll-off, 0..1
//   pulse_sps: symbol period in output samples, finite, > 0
QV_API ddc *ddc_create_matched(int pulse, size_t span, size_t num_phases, double norm_freq,
                               double rate, double beta, double pulse_sps) QV_NOEXCEPT;

// Frees the oscillator, the converter and the object; NULL does nothing.
//   d: down-converter or NULL
QV_API void ddc_destroy(ddc *d) QV_NOEXCEPT;

// Oscillator phase and all cascade history (and its AGC) to their start.
//   d: down-converter
QV_API void ddc_reset(ddc *d) QV_NOEXCEPT;

//   d: down-converter (for each query below)
QV_API double ddc_get_norm_freq(const ddc *d) QV_NOEXCEPT;
QV_API double ddc_get_rate(const ddc *d) QV_NOEXCEPT;
QV_API double ddc_get_bank_sps(const ddc *d) QV_NOEXCEPT;
QV_API int ddc_get_clipped(const ddc *d) QV_NOEXCEPT;
QV_API int ddc_get_narrow_pulse(const ddc *d) QV_NOEXCEPT;

// Retunes the oscillator; the phase is kept.
//   d: down-converter
//   norm_freq: cycles per input sample, any value
QV_API void ddc_set_norm_freq(ddc *d, double norm_freq) QV_NOEXCEPT;

// Attaches (tlm NULL: detaches) the cascade's AGC probes.
//   d: down-converter
//   tlm: borrowed telemetry context or NULL
//   prefix: probe-name prefix, NULL for "agc"
//   decim: probe decimation, >= 1
QV_API int ddc_set_telemetry(ddc *d, struct qv_tlm *tlm, const char *prefix,
                             int decim) QV_NOEXCEPT;

// Block form: mixes x and converts it; returns outputs written. With cap at
// least ddc_execute_max_out(d, n) every input is used. The block runs in
// chunks, so out must not overlap x beyond the part already consumed (in place
// is fine up to rate 1).
//   d: down-converter
//   x: n input samples
//   n: input count
//   out: output buffer
//   cap: output capacity, samples
QV_API size_t ddc_execute(ddc *d, const qv_cf32 *x, size_t n, qv_cf32 *out,
                          size_t cap) QV_NOEXCEPT;

// Block form with control ports valid for this call only.
//   d, x, n, out, cap: as for ddc_execute (bound: ddc_execute_ctrl_max_out)
//   rate_ctrl: added to the terminal resampler's rate (output/input ratio)
//   freq_ctrl: added to the oscillator's frequency, cycles per input sample
QV_API size_t ddc_execute_ctrl(ddc *d, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap,
                               double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;

// One input: returns the outputs it completes.
//   d: down-converter
//   out: output buffer
//   cap: output capacity; 0 still steps the oscillator but the cascade takes nothing
//   mix_out: receives the mixed sample, or NULL
//   mix_valid: set to 1 when mix_out was written, or NULL
//   tap_out: receives the sample entering the terminal stage, or NULL
//   x: the input sample
//   rate_ctrl: as for ddc_execute_ctrl
//   freq_ctrl: as for ddc_execute_ctrl
//   tap_valid: set to 1 when a sample entered the terminal stage, else 0; or NULL
QV_API size_t ddc_execute_ctrl_push_tap2(ddc *d, qv_cf32 *out, size_t cap, qv_cf32 *mix_out,
                                         int *mix_valid, qv_cf32 *tap_out, qv_cf32 x,
                                         double rate_ctrl, double freq_ctrl,
                                         int *tap_valid) QV_NOEXCEPT;
// ddc_execute_ctrl_push_tap2 of a matched down-converter with the terminal
// resampler's outputs deferred (resamp_execute_ctrl_push_defer): for a caller
// that needs only some outputs at once and computes the rest together later.
//   d: matched down-converter
//   out: cap deferred outputs, for resamp_outputs on the cascade's last stage
//   cap: capacity; 0 still steps the oscillator but the cascade takes nothing
//   x, rate_ctrl, freq_ctrl: as for ddc_execute_ctrl_push_tap2
QV_API size_t ddc_execute_ctrl_push_defer(ddc *d, struct resamp_tap *out, size_t cap, qv_cf32 x,
                                          double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;
// ddc_execute_ctrl_push_tap2 without the stage tap.
//   d, out, cap, mix_out, mix_valid, x, rate_ctrl, freq_ctrl: as there
QV_API size_t ddc_execute_ctrl_push_tap(ddc *d, qv_cf32 *out, size_t cap, qv_cf32 *mix_out,
                                        int *mix_valid, qv_cf32 x, double rate_ctrl,
                                        double freq_ctrl) QV_NOEXCEPT;
// ddc_execute_ctrl_push_tap2 without any tap.
//   d, out, cap, x, rate_ctrl, freq_ctrl: as there
QV_API size_t ddc_execute_ctrl_push(ddc *d, qv_cf32 *out, size_t cap, qv_cf32 x,
                                    double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;

// Output bounds: the most outputs the call can produce, never less than n
// (one push: never less than 3, or trunc(rate) + 2 above rate 1), provided
// earlier calls were given their bounds too (a push short of capacity leaves
// outputs owed to later pushes). SIZE_MAX when the count has no bound (a
// controlled rate above 2^32).
//   d: down-converter
//   n: input count of the block
//   rate_ctrl: the rate control the call will be given
QV_API size_t ddc_execute_max_out(const ddc *d, size_t n) QV_NOEXCEPT;
QV_API size_t ddc_execute_ctrl_max_out(const ddc *d, size_t n, double rate_ctrl) QV_NOEXCEPT;
QV_API size_t ddc_execute_ctrl_push_max_out(const ddc *d, double rate_ctrl) QV_NOEXCEPT;

// State blob "DDC_" v1: the rate, the oscillator's "LO__", the converter's "RCVT".
//   d: down-converter
QV_API size_t ddc_state_bytes(const ddc *d) QV_NOEXCEPT;
// Writes ddc_state_bytes bytes.
//   d: down-converter
//   out: destination of ddc_state_bytes bytes
QV_API void ddc_get_state(const ddc *d, uint8_t *out) QV_NOEXCEPT;
// Restores all parts or none: 0, -4 for a refused blob (another rate included).
//   d: down-converter
//   blob: ddc_state_bytes bytes
QV_API int ddc_set_state(ddc *d, const uint8_t *blob) QV_NOEXCEPT;

// Restore (when state_in is given), run ddc_execute, save (when state_out is
// given); 0 without processing when state_in is refused.
//   d: down-converter
//   state_in: ddc_state_bytes bytes or NULL
//   state_out: ddc_state_bytes bytes or NULL
//   x, n, out, cap: as for ddc_execute
QV_API size_t ddc_run(ddc *d, const void *state_in, void *state_out, const qv_cf32 *x, size_t n,
                      qv_cf32 *out, size_t cap) QV_NOEXCEPT;

// ---- real input ------------------------------------------------------------
// The same set; frequencies are in cycles per intermediate sample (input rate
// / 2), rates are total (output rate / input rate) and must lie in (0, 0.5),
// inputs are float32. A real tone at f_c cycles per input sample leaves the
// halfband at 2 f_c - 1/2, so norm_freq = -(2 f_c + 1/2) brings it to 0 Hz.

//   norm_freq: cycles per intermediate sample
//   rate: total output rate / input rate, in (0, 0.5)
QV_API ddcr *ddcr_create(double norm_freq, double rate) QV_NOEXCEPT;
//   pulse, span, num_phases, beta, pulse_sps: as for ddc_create_matched
//   norm_freq: cycles per intermediate sample
//   rate: total output rate / input rate, in (0, 0.5)
QV_API ddcr *ddcr_create_matched(int pulse, size_t span, size_t num_phases, double norm_freq,
                                 double rate, double beta, double pulse_sps) QV_NOEXCEPT;
//   d: down-converter or NULL
QV_API void ddcr_destroy(ddcr *d) QV_NOEXCEPT;
//   d: down-converter (here and below)
QV_API void ddcr_reset(ddcr *d) QV_NOEXCEPT;
QV_API double ddcr_get_norm_freq(const ddcr *d) QV_NOEXCEPT;
QV_API double ddcr_get_rate(const ddcr *d) QV_NOEXCEPT;
QV_API double ddcr_get_bank_sps(const ddcr *d) QV_NOEXCEPT;
QV_API int ddcr_get_clipped(const ddcr *d) QV_NOEXCEPT;
QV_API int ddcr_get_narrow_pulse(const ddcr *d) QV_NOEXCEPT;
//   norm_freq: cycles per intermediate sample
QV_API void ddcr_set_norm_freq(ddcr *d, double norm_freq) QV_NOEXCEPT;
//   tlm, prefix, decim: as for ddc_set_telemetry
QV_API int ddcr_set_telemetry(ddcr *d, struct qv_tlm *tlm, const char *prefix,
                              int decim) QV_NOEXCEPT;
//   x: n real input samples; n, out, cap: as for ddc_execute
QV_API size_t ddcr_execute(ddcr *d, const float *x, size_t n, qv_cf32 *out,
                           size_t cap) QV_NOEXCEPT;
//   x, n, out, cap: as for ddcr_execute
//   rate_ctrl: added to the terminal resampler's rate (of the cascade at twice the total rate)
//   freq_ctrl: cycles per intermediate sample
QV_API size_t ddcr_execute_ctrl(ddcr *d, const float *x, size_t n, qv_cf32 *out, size_t cap,
                                double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;
//   x: one real input; the rest as for ddc_execute_ctrl_push_tap2. Every other
//   push completes no halfband output: then mix_valid and tap_valid are 0 and
//   the oscillator does not move.
QV_API size_t ddcr_execute_ctrl_push_tap2(ddcr *d, qv_cf32 *out, size_t cap, qv_cf32 *mix_out,
                                          int *mix_valid, qv_cf32 *tap_out, float x,
                                          double rate_ctrl, double freq_ctrl,
                                          int *tap_valid) QV_NOEXCEPT;
QV_API size_t ddcr_execute_ctrl_push_tap(ddcr *d, qv_cf32 *out, size_t cap, qv_cf32 *mix_out,
                                         int *mix_valid, float x, double rate_ctrl,
                                         double freq_ctrl) QV_NOEXCEPT;
QV_API size_t ddcr_execute_ctrl_push(ddcr *d, qv_cf32 *out, size_t cap, float x,
                                     double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;
//   x: one real input; the rest as for ddc_execute_ctrl_push_defer
QV_API size_t ddcr_execute_ctrl_push_defer(ddcr *d, struct resamp_tap *out, size_t cap, float x,
                                           double rate_ctrl, double freq_ctrl) QV_NOEXCEPT;
//   n: input count of the block; rate_ctrl: the rate control the call will be given
QV_API size_t ddcr_execute_max_out(const ddcr *d, size_t n) QV_NOEXCEPT;
QV_API size_t ddcr_execute_ctrl_max_out(const ddcr *d, size_t n, double rate_ctrl) QV_NOEXCEPT;
QV_API size_t ddcr_execute_ctrl_push_max_out(const ddcr *d, double rate_ctrl) QV_NOEXCEPT;
// State blob "DDCR" v1: the total rate, "HBR2", "LO__", "RCVT".
QV_API size_t ddcr_state_bytes(const ddcr *d) QV_NOEXCEPT;
//   out: destination of ddcr_state_bytes bytes
QV_API void ddcr_get_state(const ddcr *d, uint8_t *out) QV_NOEXCEPT;
//   blob: ddcr_state_bytes bytes
QV_API int ddcr_set_state(ddcr *d, const uint8_t *blob) QV_NOEXCEPT;
//   state_in, state_out: ddcr_state_bytes bytes or NULL; x, n, out, cap: as for ddcr_execute
QV_API size_t ddcr_run(ddcr *d, const void *state_in, void *state_out, const float *x, size_t n,
                       qv_cf32 *out, size_t cap) QV_NOEXCEPT;
