// Trace accumulator: combines successive frames of per-bin values into one
// trace by running mean, exponential smoothing, maximum hold or minimum hold.
#pragma once

#include "common/qv_common.h"

typedef struct acc_trace {
    double *trace;    // len values, zero until the first frame
    uint64_t len;     // values per frame, >= 1
    uint32_t mode;    // 0 mean, 1 exponential, 2 maximum hold, 3 minimum hold
    double alpha;     // smoothing weight of mode 1 (>= 1 keeps only the last frame)
    uint64_t frames;  // frames combined since creation or reset
} acc_trace;

// Creates an empty trace; NULL when len is 0, mode > 3, the state blob length
// would not fit in 64 bits, or memory is exhausted.
//   len:   values per frame, >= 1
//   mode:  0 running mean, 1 exponential, 2 maximum hold, 3 minimum hold
//   alpha: weight of a new frame in mode 1, any value
QV_API acc_trace *acc_trace_create(size_t len, uint32_t mode, double alpha) QV_NOEXCEPT;

// Frees the trace; nothing for NULL.
//   t: trace or NULL
QV_API void acc_trace_destroy(acc_trace *t) QV_NOEXCEPT;

// Zeroes the trace and the frame count.
//   t: trace
QV_API void acc_trace_reset(acc_trace *t) QV_NOEXCEPT;

// Combines one frame; nothing when count < len (only len values are read).
//   t:     trace
//   x:     count float32 values
//   count: values in x
QV_API void acc_trace_accumulate(acc_trace *t, const float *x, size_t count) QV_NOEXCEPT;

// Writes min(len, cap) trace values as float32; 0 before the first frame.
//   t:      trace
//   n_hint: not used
//   out:    cap float32 values
//   cap:    capacity of out
QV_API size_t acc_trace_value(const acc_trace *t, size_t n_hint, float *out,
                              size_t cap) QV_NOEXCEPT;

// Capacity acc_trace_value needs: len.
//   t: trace
QV_API size_t acc_trace_value_max_out(const acc_trace *t) QV_NOEXCEPT;

// State blob length: 24 + 8 * len.
//   t: trace
QV_API size_t acc_trace_state_bytes(const acc_trace *t) QV_NOEXCEPT;

// Writes the blob (tag "ATRC", version 1): frames, then the trace.
//   t:   trace
//   out: acc_trace_state_bytes(t) bytes
QV_API void acc_trace_get_state(const acc_trace *t, uint8_t *out) QV_NOEXCEPT;

// Restores frames and trace from a blob of a trace of the same length;
// QV_ERR_INVALID (nothing changed) for a wrong header.
//   t:    trace
//   blob: acc_trace_state_bytes(t) bytes
QV_API int acc_trace_set_state(acc_trace *t, const uint8_t *blob) QV_NOEXCEPT;
