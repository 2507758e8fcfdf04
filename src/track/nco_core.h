// Phase-only numerically controlled oscillator: emits its raw 32-bit phase
// (or the phase scaled to a table size, or the phase with a per-sample wrap
// flag), optionally steered per sample, for callers that turn phase into a
// waveform themselves.
#pragma once

#include "common/qv_common.h"

typedef struct nco {
    uint32_t phase;      // current phase, 2^-32 turn units, wraps mod 2^32
    uint32_t phase_inc;  // per-sample increment (frequency-to-increment rule)
    double norm_freq;    // nominal frequency, cycles per sample, as given
    uint32_t scale;      // output scale of the scaled forms; 0 means raw phase
} nco;

#define NCO_MAX_OUT 65536u
#define NCO_STATE_BYTES 20u

// New oscillator at phase 0; NULL when memory runs out. No value is refused.
//   norm_freq  cycles per sample, any value (mapped by the increment rule)
//   scale      output scale of the scaled forms (0: raw phase)
QV_API nco *nco_create(double norm_freq, uint32_t scale) QV_NOEXCEPT;
// Frees it. o: from nco_create, or NULL (no-op).
QV_API void nco_destroy(nco *o) QV_NOEXCEPT;
// Phase = 0; increment, frequency and scale kept. o: not NULL.
QV_API void nco_reset(nco *o) QV_NOEXCEPT;
// The stored frequency. o: not NULL.
QV_API double nco_get_norm_freq(const nco *o) QV_NOEXCEPT;
// Stores the frequency and recomputes the increment; phase kept.
//   o  not NULL; norm_freq  cycles per sample, any value
QV_API void nco_set_norm_freq(nco *o, double norm_freq) QV_NOEXCEPT;
// Raw phase. o: not NULL.
QV_API uint32_t nco_get_phase(const nco *o) QV_NOEXCEPT;
// Sets the raw phase. o: not NULL; phase: 2^-32 turn units.
QV_API void nco_set_phase(nco *o, uint32_t phase) QV_NOEXCEPT;
// Raw increment. o: not NULL.
QV_API uint32_t nco_get_phase_inc(const nco *o) QV_NOEXCEPT;

// Each step form writes min(n, cap) outputs, the phase before each step, and
// returns that count. Arguments alike:
//   o     not NULL
//   ctrl  n frequency deviations, cycles per sample, applied to one step each
//   n     outputs asked for
//   out   cap phases (raw or scaled)
//   wrap  cap flags, 0 or 1
//   cap   capacity of out (and wrap)
// out[i] = phase; phase += phase_inc.
QV_API size_t nco_steps_u32(nco *o, size_t n, uint32_t *out, size_t cap) QV_NOEXCEPT;
// out[i] = scale ? (phase * scale) >> 32 : phase; phase += phase_inc.
QV_API size_t nco_steps_u32_scaled(nco *o, size_t n, uint32_t *out, size_t cap) QV_NOEXCEPT;
// As nco_steps_u32; wrap[i] = 1 when phase + phase_inc carries out of 32 bits.
QV_API size_t nco_steps_u32_ovf(nco *o, size_t n, uint32_t *out, uint8_t *wrap,
                                size_t cap) QV_NOEXCEPT;
// out[i] = phase; phase += phase_inc + inc(ctrl[i]).
QV_API size_t nco_steps_u32_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                 size_t cap) QV_NOEXCEPT;
// Scaled output; phase advanced as in the control form.
QV_API size_t nco_steps_u32_scaled_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                        size_t cap) QV_NOEXCEPT;
// Control form with a signed wrap flag: with f = ctrl[i] + norm_freq, a
// forward wrap (or f >= 1) when f > 0, a backward wrap (or f <= -1) when f < 0,
// 0 when f is 0 or NaN.
QV_API size_t nco_steps_u32_ovf_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                     uint8_t *wrap, size_t cap) QV_NOEXCEPT;

// Output bounds of one call of each step form: 65536, whatever the arguments.
QV_API size_t nco_steps_u32_max_out(const nco *o, size_t n) QV_NOEXCEPT;
QV_API size_t nco_steps_u32_scaled_max_out(const nco *o, size_t n) QV_NOEXCEPT;
QV_API size_t nco_steps_u32_ovf_max_out(const nco *o, size_t n) QV_NOEXCEPT;
QV_API size_t nco_steps_u32_ctrl_max_out(const nco *o, size_t n) QV_NOEXCEPT;
QV_API size_t nco_steps_u32_scaled_ctrl_max_out(const nco *o, size_t n) QV_NOEXCEPT;
QV_API size_t nco_steps_u32_ovf_ctrl_max_out(const nco *o, size_t n) QV_NOEXCEPT;

// Size of the "NCO_" blob: 20. o: not read.
QV_API size_t nco_state_bytes(const nco *o) QV_NOEXCEPT;
// Writes the "NCO_" blob (the phase only); returns 0.
//   o  not NULL; blob  nco_state_bytes() bytes
QV_API int nco_get_state(const nco *o, uint8_t *blob) QV_NOEXCEPT;
// Restores the phase; increment, frequency and scale stay. 0, or -4 with
// nothing changed on a header mismatch.
//   o  not NULL; blob  nco_state_bytes() bytes
QV_API int nco_set_state(nco *o, const uint8_t *blob) QV_NOEXCEPT;
