// Streaming FIR filter over complex samples with complex or real taps.
#pragma once

#include "common/qv_common.h"

typedef struct fir fir;

// Complex taps; NULL when taps is NULL, n is 0 or memory runs out.
// taps: n complex taps, copied. n: tap count (>= 1).
QV_API fir *fir_create(const qv_cf32 *taps, size_t n) QV_NOEXCEPT;
// Real taps; same refusals. taps: n float32 taps, copied. n: tap count (>= 1).
QV_API fir *fir_create_real(const float *taps, size_t n) QV_NOEXCEPT;
// Frees. q: from a create function, or NULL (no-op).
QV_API void fir_destroy(fir *q) QV_NOEXCEPT;
// Zeroes the history. q: non-NULL.
QV_API void fir_reset(fir *q) QV_NOEXCEPT;
// Filters count samples; returns count, or 0 when an argument is missing or
// the working buffer cannot grow (nothing changed then).
// q: the filter. x: count inputs. count: samples. out: count outputs, may be x.
QV_API size_t fir_execute(fir *q, const qv_cf32 *x, size_t count, qv_cf32 *out) QV_NOEXCEPT;
// 0: as many outputs as inputs.
QV_API size_t fir_execute_max_out(void) QV_NOEXCEPT;
// Tap count. q: non-NULL.
QV_API size_t fir_get_num_taps(const fir *q) QV_NOEXCEPT;
// 1 when the taps are real. q: non-NULL.
QV_API int fir_get_is_real(const fir *q) QV_NOEXCEPT;
// Sum of the taps (real parts for complex taps), in double. q: non-NULL.
QV_API double fir_dc_gain(const fir *q) QV_NOEXCEPT;
// "FIR_" blob size: 16 + 8 (n - 1). q: non-NULL.
QV_API size_t fir_state_bytes(const fir *q) QV_NOEXCEPT;
// Writes the blob. q: non-NULL. blob: fir_state_bytes bytes.
QV_API void fir_get_state(const fir *q, void *blob) QV_NOEXCEPT;
// Restores the history; 0, or -4 with nothing changed.
// q: non-NULL. blob: fir_state_bytes bytes.
QV_API int fir_set_state(fir *q, const void *blob) QV_NOEXCEPT;
