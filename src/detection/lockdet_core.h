// Lock detector: a stream of scalar lock-metric looks becomes a locked /
// unlocked decision with level hysteresis (declare above up_thresh, drop
// below down_thresh) and time hysteresis (n_up straight hits declare, n_down
// straight misses drop).
//
// The tracking loops embed a lockdet by value, run lockdet_step inline once
// per look and copy the 32-byte structure verbatim into their own state
// blobs: the field order and widths below are fixed.
#pragma once

#include "common/qv_common.h"

typedef struct lockdet {
    double up_thresh;    // declare level: unlocked, a look x is a hit when x > up_thresh
    double down_thresh;  // drop level: locked, a look x is a miss when x < down_thresh
    uint32_t n_up;       // consecutive hits that declare lock, >= 1
    uint32_t n_down;     // consecutive misses that drop lock, >= 1
    uint32_t cnt;        // run in flight: hits while unlocked, misses while locked
    int32_t locked;      // the decision, 0 or 1
} lockdet;

#ifdef __cplusplus
static_assert(sizeof(lockdet) == 32, "lockdet is copied verbatim into state blobs");
#endif

#define LOCKDET_STATE_BYTES 48

// New zero-filled detector passed through lockdet_init; NULL when out of memory.
//   up_thresh    declare level, any double
//   down_thresh  drop level, any double
//   n_up         straight hits to declare (0 is taken as 1)
//   n_down       straight misses to drop (0 is taken as 1)
QV_API lockdet *lockdet_create(double up_thresh, double down_thresh, uint32_t n_up,
                               uint32_t n_down) QV_NOEXCEPT;

// Stores thresholds and counts (a count of 0 becomes 1); keeps cnt and locked.
//   d            detector, not NULL
//   up_thresh    declare level
//   down_thresh  drop level
//   n_up         straight hits to declare
//   n_down       straight misses to drop
QV_API void lockdet_init(lockdet *d, double up_thresh, double down_thresh, uint32_t n_up,
                         uint32_t n_down) QV_NOEXCEPT;

// lockdet_init, then clears the run; a held lock survives the re-tune.
//   d            detector, not NULL
//   up_thresh    declare level
//   down_thresh  drop level
//   n_up         straight hits to declare
//   n_down       straight misses to drop
QV_API void lockdet_configure(lockdet *d, double up_thresh, double down_thresh, uint32_t n_up,
                              uint32_t n_down) QV_NOEXCEPT;

// Clears the run and the lock; thresholds and counts are kept.
//   d  detector, not NULL
QV_API void lockdet_reset(lockdet *d) QV_NOEXCEPT;

// Frees a created detector.
//   d  detector from lockdet_create, or NULL (no-op)
QV_API void lockdet_destroy(lockdet *d) QV_NOEXCEPT;

// Steps x[0..n-1] in order, writing each decision to out[i]; returns n.
//   d    detector, not NULL
//   x    looks, n doubles
//   out  decisions (0 or 1), n int32
//   n    look count, >= 0
QV_API size_t lockdet_steps(lockdet *d, const double *x, int32_t *out, size_t n) QV_NOEXCEPT;

// Size of the "LKDT" state blob: 48.
//   d  detector (not read)
QV_API size_t lockdet_state_bytes(const lockdet *d) QV_NOEXCEPT;

// Writes the "LKDT" blob; returns QV_OK.
//   d    detector, not NULL
//   out  buffer of lockdet_state_bytes() bytes
QV_API int lockdet_get_state(const lockdet *d, uint8_t *out) QV_NOEXCEPT;

// Restores thresholds, counts, run and lock from a blob; QV_OK, or
// QV_ERR_INVALID leaving the detector unchanged.
//   d     detector, not NULL
//   blob  lockdet_state_bytes() bytes
QV_API int lockdet_set_state(lockdet *d, const uint8_t *blob) QV_NOEXCEPT;

// One look; returns the decision after it (0 or 1). Only NaN is special: it
// never advances a declare and clears a half-built one, and while locked it
// counts as negative infinity, i.e. as a miss.
//   d  detector, not NULL
//   x  lock metric of this look
static inline int lockdet_step(lockdet *d, double x) QV_NOEXCEPT {
    if (!d->locked) {
        if (x > d->up_thresh) {
            if (++d->cnt >= d->n_up) {
                d->locked = 1;
                d->cnt = 0;
                return 1;
            }
        } else {
            d->cnt = 0;
        }
        return 0;
    }
    const double look = x == x ? x : -__builtin_inf();
    if (look < d->down_thresh) {
        if (++d->cnt >= d->n_down) {
            d->locked = 0;
            d->cnt = 0;
            return 0;
        }
    } else {
        d->cnt = 0;
    }
    return 1;
}
