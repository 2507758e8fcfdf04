// Halfband 2:1 decimators: complex in/complex out, and real in/complex out
// with the +fs/4 component moved to 0 Hz.
#pragma once

#include "common/qv_common.h"

// Branch taps of the shipped halfband (n = 19): a Kaiser-windowed sinc,
// beta 5.65326, the last entry unused by an odd-length branch.
#define QV_HB_FIR_LEN 19
#ifdef __cplusplus
inline constexpr float QV_HB_FIR[QV_HB_FIR_LEN] = {
    0.001579053234308958f, -0.004675773438066244f, 0.010443178936839104f,
    -0.020174624398350716f, 0.035798925906419754f, -0.06086637079715729f,
    0.10411340743303299f,  -0.19753780961036682f,  0.6316009163856506f,
    0.6316009163856506f,   -0.19753780961036682f,  0.10411340743303299f,
    -0.06086637079715729f, 0.035798925906419754f,  -0.020174624398350716f,
    0.010443178936839104f, -0.004675773438066244f, 0.001579053234308958f,
    0.0f};
#endif

typedef struct hbdecim hbdecim;
typedef struct hbdecim_r2c hbdecim_r2c;

// Complex halfband decimator; NULL when n is 0, branch_taps is NULL or memory
// runs out. n: branch taps (>= 1). branch_taps: n float32 values, copied.
QV_API hbdecim *hbdecim_create(size_t n, const float *branch_taps) QV_NOEXCEPT;
// Frees. q: from hbdecim_create, or NULL (no-op).
QV_API void hbdecim_destroy(hbdecim *q) QV_NOEXCEPT;
// Clears history, indices and the pending input. q: non-NULL.
QV_API void hbdecim_reset(hbdecim *q) QV_NOEXCEPT;
// Decimates; returns outputs written, floor((pending + count) / 2) when cap
// allows. q: non-NULL. x: count inputs. count: input samples.
// out: cap outputs. cap: capacity of out in samples.
QV_API size_t hbdecim_execute(hbdecim *q, const qv_cf32 *x, size_t count, qv_cf32 *out,
                              size_t cap) QV_NOEXCEPT;
// 0.5. q: non-NULL.
QV_API double hbdecim_get_rate(const hbdecim *q) QV_NOEXCEPT;
// Branch taps n. q: non-NULL.
QV_API size_t hbdecim_get_num_taps(const hbdecim *q) QV_NOEXCEPT;
// 0.5 + sum of the first n/2 branch taps (0.5 when n < 2). q: non-NULL.
QV_API double hbdecim_dc_gain(const hbdecim *q) QV_NOEXCEPT;
// "HBDC" blob size: 44 + 32 * ring size. q: non-NULL.
QV_API size_t hbdecim_state_bytes(const hbdecim *q) QV_NOEXCEPT;
// Writes the blob. q: non-NULL. blob: hbdecim_state_bytes bytes.
QV_API void hbdecim_get_state(const hbdecim *q, void *blob) QV_NOEXCEPT;
// Restores; 0, or -4 with nothing changed. q: non-NULL. blob: state_bytes bytes.
QV_API int hbdecim_set_state(hbdecim *q, const void *blob) QV_NOEXCEPT;

// Real-to-complex halfband decimator; arguments and refusals as hbdecim_create.
QV_API hbdecim_r2c *hbdecim_r2c_create(size_t n, const float *branch_taps) QV_NOEXCEPT;
// Frees. q: from hbdecim_r2c_create, or NULL (no-op).
QV_API void hbdecim_r2c_destroy(hbdecim_r2c *q) QV_NOEXCEPT;
// Clears history, indices, the pending input and the output sign. q: non-NULL.
QV_API void hbdecim_r2c_reset(hbdecim_r2c *q) QV_NOEXCEPT;
// Decimates real x into complex out; returns outputs written.
// q: non-NULL. x: count real inputs. count: inputs. out: cap outputs.
// cap: capacity of out in samples.
QV_API size_t hbdecim_r2c_execute(hbdecim_r2c *q, const float *x, size_t count, qv_cf32 *out,
                                  size_t cap) QV_NOEXCEPT;
// 0.5. q: non-NULL.
QV_API double hbdecim_r2c_get_rate(const hbdecim_r2c *q) QV_NOEXCEPT;
// Branch taps n. q: non-NULL.
QV_API size_t hbdecim_r2c_get_num_taps(const hbdecim_r2c *q) QV_NOEXCEPT;
// "HBR2" blob size: 44 + 16 * ring size. q: non-NULL.
QV_API size_t hbdecim_r2c_state_bytes(const hbdecim_r2c *q) QV_NOEXCEPT;
// Writes the blob. q: non-NULL. blob: hbdecim_r2c_state_bytes bytes.
QV_API void hbdecim_r2c_get_state(const hbdecim_r2c *q, void *blob) QV_NOEXCEPT;
// Restores; 0, or -4 with nothing changed. q: non-NULL. blob: state_bytes bytes.
QV_API int hbdecim_r2c_set_state(hbdecim_r2c *q, const void *blob) QV_NOEXCEPT;
