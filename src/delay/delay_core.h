// Integer-sample delay line for complex float64 samples. The history lives in
// a mirrored ring (a power-of-two ring stored twice back to back), so the
// window of the num_taps most recent samples is always one contiguous run of
// memory, newest first: matched filters and correlators read it directly.
#pragma once

#include "common/qv_common.h"

typedef struct delay delay;

// Creates a delay line with an all-zero history; NULL when memory is exhausted
// or num_taps is too large for the buffer size to be represented.
//   num_taps: window length in samples, 0 to 2^58
QV_API delay *delay_create(size_t num_taps) QV_NOEXCEPT;

// Frees the line; nothing for NULL.
//   d: delay line or NULL
QV_API void delay_destroy(delay *d) QV_NOEXCEPT;

// Zeroes the whole history and the position.
//   d: delay line
QV_API void delay_reset(delay *d) QV_NOEXCEPT;

// Pushes one sample; it becomes the first window entry.
//   d: delay line
//   x: new sample
QV_API void delay_push(delay *d, qv_cf64 x) QV_NOEXCEPT;

// The same as delay_push.
//   d: delay line
//   x: new sample
QV_API void delay_write(delay *d, qv_cf64 x) QV_NOEXCEPT;

// Capacity delay_ptr needs for a request of n entries: min(n, num_taps).
//   d: delay line
//   n: entries asked for, any size
QV_API size_t delay_ptr_max_out(const delay *d, size_t n) QV_NOEXCEPT;

// Copies the first min(n, dst_cap, num_taps) window entries, newest first;
// returns that count.
//   d:       delay line
//   n:       entries asked for, any size
//   dst:     destination of dst_cap cf64 values
//   dst_cap: capacity of dst in samples
QV_API size_t delay_ptr(const delay *d, size_t n, qv_cf64 *dst, size_t dst_cap) QV_NOEXCEPT;

// Capacity delay_push_ptr needs: num_taps.
//   d: delay line
QV_API size_t delay_push_ptr_max_out(const delay *d) QV_NOEXCEPT;

// Pushes x, then copies min(num_taps, dst_cap) window entries; returns that count.
//   d:       delay line
//   dst:     destination of dst_cap cf64 values
//   dst_cap: capacity of dst in samples
//   x:       new sample
QV_API size_t delay_push_ptr(delay *d, qv_cf64 *dst, size_t dst_cap, qv_cf64 x) QV_NOEXCEPT;

// Window length asked for at creation.
//   d: delay line
QV_API size_t delay_num_taps(const delay *d) QV_NOEXCEPT;

// Ring size: 1 when num_taps <= 1, else the smallest power of two >= num_taps.
//   d: delay line
QV_API size_t delay_capacity(const delay *d) QV_NOEXCEPT;

// Length of the state blob in bytes: capacity * 32 + 24.
//   d: delay line
QV_API size_t delay_state_bytes(const delay *d) QV_NOEXCEPT;

// Writes the state blob (tag "DLAY", version 1): position and whole buffer.
//   d:   delay line
//   out: delay_state_bytes(d) bytes
QV_API void delay_get_state(const delay *d, uint8_t *out) QV_NOEXCEPT;

// Restores a blob from a line of the same capacity; QV_ERR_INVALID (and
// nothing changed) for a wrong header, a position outside the ring or two
// buffer halves that disagree.
//   d:    delay line
//   blob: delay_state_bytes(d) bytes
QV_API int delay_set_state(delay *d, const uint8_t *blob) QV_NOEXCEPT;
