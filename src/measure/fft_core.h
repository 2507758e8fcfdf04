// Complex discrete Fourier transforms for the measurement cores.
//
// Two layers. The backend wrapper (pocketfft_plan) owns FFTW plans: single
// precision (fftwf) for complex-float transforms of lengths that are multiples
// of 16 with no prime factor above 5, up to 2^26 points; double precision
// (fftw) for every complex-double transform and the complex-float transforms
// of all other lengths, which are widened to double and rounded back. The fft
// object wraps one double and one single plan of a length behind the usual
// calling form (caller's buffer with a capacity, count returned).
//
// Convention of every form: X[k] = sum_j x[j] exp(-2 pi i j k / n) forward
// (sign < 0), exp(+2 pi i j k / n) backward (sign >= 0). Neither direction
// scales: forward then backward gives n times the input. Natural order (bin 0
// first). Plans are built with FFTW_ESTIMATE, so a length always gets the same
// plan and the same bits; caller arrays that FFTW cannot use directly (wrong
// alignment, in place) are staged through the plan's own aligned buffers, so
// they give exactly the same bits as direct ones.
#pragma once

#include "common/qv_common.h"

typedef struct pocketfft_plan pocketfft_plan;
typedef struct fft fft;

// ---------------------------------------------------------------------------
// Backend wrapper. A plan serves one call at a time (it owns working buffers).
// `in` and `out` may be the same array; they hold exactly the plan's size.

// 1-D plan. NULL when n is 0 or memory runs out.
//   n:    transform length, >= 1
//   sign: < 0 forward, >= 0 backward
QV_API pocketfft_plan *pocketfft_plan_1d(size_t n, int sign) QV_NOEXCEPT;
// 2-D plan of a row-major rows x cols array. NULL when rows or cols is 0, the
// size overflows or memory runs out.
//   rows, cols: shape, >= 1 each
//   sign:       < 0 forward, >= 0 backward
QV_API pocketfft_plan *pocketfft_plan_2d(size_t rows, size_t cols, int sign) QV_NOEXCEPT;
// Frees the plan and everything it owns; NULL does nothing.
QV_API void pocketfft_destroy_plan(pocketfft_plan *plan) QV_NOEXCEPT;

// 1-D complex double, n elements, always through the double-precision backend.
QV_API void pocketfft_execute_1d(pocketfft_plan *plan, const qv_cf64 *in, qv_cf64 *out) QV_NOEXCEPT;
// 1-D complex float, n elements.
QV_API void pocketfft_execute_1d_cf32(pocketfft_plan *plan, const qv_cf32 *in,
                                      qv_cf32 *out) QV_NOEXCEPT;
// 1-D interleaved int16 pairs (I, Q), scaled by 2^-15, n pairs in, n complex floats out.
QV_API void pocketfft_execute_1d_ci16(pocketfft_plan *plan, const int16_t *in,
                                      qv_cf32 *out) QV_NOEXCEPT;
// 1-D interleaved int8 pairs (I, Q), scaled by 2^-7, n pairs in, n complex floats out.
QV_API void pocketfft_execute_1d_ci8(pocketfft_plan *plan, const int8_t *in,
                                     qv_cf32 *out) QV_NOEXCEPT;
// 2-D complex double, rows*cols elements, row-major.
QV_API void pocketfft_execute_2d(pocketfft_plan *plan, const qv_cf64 *in, qv_cf64 *out) QV_NOEXCEPT;
// 2-D complex float, rows*cols elements, row-major.
QV_API void pocketfft_execute_2d_cf32(pocketfft_plan *plan, const qv_cf32 *in,
                                      qv_cf32 *out) QV_NOEXCEPT;

// ---------------------------------------------------------------------------
// FFT object. Every form takes (object, input, input count, output, output
// capacity in elements) and returns the count written: n when cap >= n,
// otherwise cap (the full transform is computed and its first cap bins kept;
// 0 when the scratch for that cannot be had). An input shorter than n
// (n_in < n) is zero-padded to n.

// NULL when n is 0 or memory runs out.
//   n:        transform length, >= 1
//   sign:     < 0 forward, >= 0 backward
//   reserved: accepted, not used
QV_API fft *fft_create(size_t n, int sign, int reserved) QV_NOEXCEPT;
// Frees the object; NULL does nothing.
QV_API void fft_destroy(fft *f) QV_NOEXCEPT;
// Nothing to reset: the object keeps no state between calls.
QV_API void fft_reset(fft *f) QV_NOEXCEPT;

// Out-of-place complex double / complex float transforms.
//   in:  n_in complex samples (only the first n are read)
//   out: cap complex samples, must not overlap in
QV_API size_t fft_execute_cf64(fft *f, const qv_cf64 *in, size_t n_in, qv_cf64 *out,
                               size_t cap) QV_NOEXCEPT;
QV_API size_t fft_execute_cf32(fft *f, const qv_cf32 *in, size_t n_in, qv_cf32 *out,
                               size_t cap) QV_NOEXCEPT;
// Transforms in the output array: min(n_in, n) inputs are copied to buf (or
// to the scratch when cap < n), zero-padded to n, and transformed there.
//   in:  n_in complex samples (may be buf itself)
//   buf: cap complex samples
QV_API size_t fft_execute_inplace_cf64(fft *f, const qv_cf64 *in, size_t n_in, qv_cf64 *buf,
                                       size_t cap) QV_NOEXCEPT;
QV_API size_t fft_execute_inplace_cf32(fft *f, const qv_cf32 *in, size_t n_in, qv_cf32 *buf,
                                       size_t cap) QV_NOEXCEPT;
// Interleaved integer pairs (I, Q) in, complex floats out.
//   in:   n_in pairs (2*n_in integers), scaled by 2^-15 (int16) or 2^-7 (int8)
//   out:  cap complex floats
QV_API size_t fft_execute_ci16(fft *f, const int16_t *in, size_t n_in, qv_cf32 *out,
                               size_t cap) QV_NOEXCEPT;
QV_API size_t fft_execute_ci8(fft *f, const int8_t *in, size_t n_in, qv_cf32 *out,
                              size_t cap) QV_NOEXCEPT;

// Capacity each form needs: n.
QV_API size_t fft_execute_cf64_max_out(const fft *f) QV_NOEXCEPT;
QV_API size_t fft_execute_cf32_max_out(const fft *f) QV_NOEXCEPT;
QV_API size_t fft_execute_inplace_cf64_max_out(const fft *f) QV_NOEXCEPT;
QV_API size_t fft_execute_inplace_cf32_max_out(const fft *f) QV_NOEXCEPT;
QV_API size_t fft_execute_ci16_max_out(const fft *f) QV_NOEXCEPT;
QV_API size_t fft_execute_ci8_max_out(const fft *f) QV_NOEXCEPT;
