// Table-driven local oscillator and the process-wide sine table it shares
// with the carrier loops and the NCO.
#pragma once

#include <math.h>

#include "common/qv_common.h"

// Field order is a layout contract: carrier loops embed an lo by value as
// their first member and drive phase/phase_inc directly.
typedef struct lo {
    uint32_t phase;     // current phase, 2^-32 turn units, wraps mod 2^32
    uint32_t phase_inc; // phase added per output sample, same units
    double norm_freq;   // frequency last set, cycles/sample, exactly as passed
} lo;

#define LO_LUT_SIZE 65536u
#define LO_STATE_BYTES 20u

// One full turn of float32 sines; entry i = sinf((float)i * k), k the float32
// nearest 2 pi / 65536. Sine of phase p is entry p >> 16, cosine is entry
// ((p >> 16) + 16384) & 65535. Filled by the first lo_init of the module.
QV_API float lo_sin_lut[LO_LUT_SIZE];
// 0 until lo_sin_lut has been filled, then 1 (written with release order).
QV_API int lut_ready;

// Frequency-to-increment rule shared by every user of a 32-bit phase:
// trunc(frac(f) * 2^32), 0 when that is not positive (0, whole numbers, NaN,
// infinities), 0xFFFFFFFF when frac(f) rounds up to 1.
// f: frequency in cycles per sample, any value.
static inline uint32_t lo_freq_to_inc(double f) QV_NOEXCEPT {
    double frac = f - floor(f);
    double v = frac * 4294967296.0;
    if (!(v > 0.0)) return 0;
    if (frac >= 1.0) return 0xFFFFFFFFu;
    return (uint32_t)v;
}

// Allocates an oscillator at phase 0; NULL when memory runs out.
// norm_freq: cycles per sample, any value (non-finite gives a zero increment).
QV_API lo *lo_create(double norm_freq) QV_NOEXCEPT;
// Initialises an lo in place (embedded or heap) and fills the table once.
// o: the oscillator, non-NULL. norm_freq: cycles per sample, any value.
QV_API void lo_init(lo *o, double norm_freq) QV_NOEXCEPT;
// Frees a heap oscillator. o: from lo_create, or NULL (no-op).
QV_API void lo_destroy(lo *o) QV_NOEXCEPT;
// Clears the phase; increment and frequency kept. o: non-NULL.
QV_API void lo_reset(lo *o) QV_NOEXCEPT;
// The stored frequency. o: non-NULL.
QV_API double lo_get_norm_freq(const lo *o) QV_NOEXCEPT;
// Sets the frequency, keeping the phase. o: non-NULL. norm_freq: cycles/sample.
QV_API void lo_set_norm_freq(lo *o, double norm_freq) QV_NOEXCEPT;
// Raw phase. o: non-NULL.
QV_API uint32_t lo_get_phase(const lo *o) QV_NOEXCEPT;
// Sets the raw phase. o: non-NULL. phase: 2^-32 turn units.
QV_API void lo_set_phase(lo *o, uint32_t phase) QV_NOEXCEPT;
// Raw increment. o: non-NULL.
QV_API uint32_t lo_get_phase_inc(const lo *o) QV_NOEXCEPT;
// Writes min(n, cap) oscillator samples and returns that count.
// o: non-NULL. n: samples wanted. out: cap samples (may be NULL when cap is 0).
// cap: capacity of out in samples.
QV_API size_t lo_steps(lo *o, size_t n, qv_cf32 *out, size_t cap) QV_NOEXCEPT;
// As lo_steps, each step adding the increment of freq_ctrl[k] to phase_inc.
// o: non-NULL. freq_ctrl: n deviations, cycles/sample, any sign. n: samples.
// out: cap samples. cap: capacity of out in samples.
QV_API size_t lo_steps_ctrl(lo *o, const double *freq_ctrl, size_t n, qv_cf32 *out,
                            size_t cap) QV_NOEXCEPT;
// Output bound of one lo_steps call: 65536.
QV_API size_t lo_steps_max_out(void) QV_NOEXCEPT;
// Output bound of one lo_steps_ctrl call: 65536.
QV_API size_t lo_steps_ctrl_max_out(void) QV_NOEXCEPT;
// Blob size: 20. o: non-NULL.
QV_API size_t lo_state_bytes(const lo *o) QV_NOEXCEPT;
// Writes the "LO__" blob. o: non-NULL. blob: lo_state_bytes bytes.
QV_API void lo_get_state(const lo *o, void *blob) QV_NOEXCEPT;
// Restores the phase from a "LO__" blob; 0, or -4 with nothing changed.
// o: non-NULL. blob: lo_state_bytes bytes.
QV_API int lo_set_state(lo *o, const void *blob) QV_NOEXCEPT;
