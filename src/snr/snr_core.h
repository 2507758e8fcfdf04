// Es/N0 estimators for demodulated complex symbol streams: the data-aided
// estimator (known transmitted signs) and the blind M2M4 moment estimator for
// constant-modulus signals in circular white Gaussian noise. Block forms give
// one figure for the whole block; series forms give one figure per symbol over
// a centred sliding window. Results are in dB: NaN means no estimate, +inf a
// noiseless constant-modulus block, -inf pure noise.
#pragma once

#include "common/qv_common.h"

// Data-aided Es/N0 over the first min(n_soft, n_bits) symbol/sign pairs.
//   soft:      received symbols (cf32), may be NULL when n_soft is 0
//   n_soft:    number of symbols, any size
//   sign_bits: transmitted signs, one per byte, bit 0 read: 0 is +1, 1 is -1
//   n_bits:    number of sign bytes, any size
QV_API double snr_data_aided_db(const qv_cf32 *soft, size_t n_soft, const uint8_t *sign_bits,
                                size_t n_bits) QV_NOEXCEPT;

// Blind M2M4 Es/N0 of a constant-modulus block.
//   x: received symbols (cf32), may be NULL when n is 0
//   n: number of symbols, any size
QV_API double snr_m2m4_db(const qv_cf32 *x, size_t n) QV_NOEXCEPT;

// Data-aided estimate per symbol over a centred window; entries past the last
// paired symbol are NaN. Writes nothing when n_soft is 0.
//   soft:      received symbols (cf32)
//   n_soft:    number of symbols and of entries written to out
//   sign_bits: transmitted signs, one per byte, bit 0 read
//   n_bits:    number of sign bytes, any size
//   window:    window length in symbols, any value (0 and 1 mean one symbol;
//              an even window is widened by one to stay centred)
//   out:       n_soft float64 estimates in dB
QV_API void snr_data_aided_db_series(const qv_cf32 *soft, size_t n_soft,
                                     const uint8_t *sign_bits, size_t n_bits, size_t window,
                                     double *out) QV_NOEXCEPT;

// M2M4 estimate per symbol over a centred window. Writes nothing when n is 0.
//   x:      received symbols (cf32)
//   n:      number of symbols and of entries written to out
//   window: window length in symbols, any value (as for the data-aided series)
//   out:    n float64 estimates in dB
QV_API void snr_m2m4_db_series(const qv_cf32 *x, size_t n, size_t window,
                               double *out) QV_NOEXCEPT;
