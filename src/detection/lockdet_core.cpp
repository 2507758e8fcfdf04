/*
 * Manages the lock detector's lifetime and runs its inline lockdet_step over whole blocks. It also
 * saves and restores the detector as a fixed 48-byte tagged, versioned blob. lockdet_create
 * zero-fills the structure and then calls lockdet_init. lockdet_configure re-tunes and clears the
 * run in flight. lockdet_reset clears both the run and the lock. lockdet_set_state checks the blob
 * before it writes any field of the detector.
 */
#include "detection/lockdet_core.h"

#include <cstdlib>

namespace {
constexpr char kTag[4] = {'L', 'K', 'D', 'T'};
constexpr uint16_t kVersion = 1;
} // namespace

lockdet *lockdet_create(double up_thresh, double down_thresh, uint32_t n_up,
                        uint32_t n_down) noexcept {
    // calloc zero-fills, so cnt and locked start at 0 (unlocked, no run), because lockdet_init
    // never touches them.
    auto *d = static_cast<lockdet *>(std::calloc(1, sizeof(lockdet)));
    if (d) lockdet_init(d, up_thresh, down_thresh, n_up, n_down);
    return d;
}

void lockdet_init(lockdet *d, double up_thresh, double down_thresh, uint32_t n_up,
                  uint32_t n_down) noexcept {
    d->up_thresh = up_thresh;
    d->down_thresh = down_thresh;
    // This keeps n_up >= 1, which lockdet_set_state requires. A count of 0 would act like 1
    // anyway, since ++cnt >= 0 always holds.
    d->n_up = n_up ? n_up : 1;
    d->n_down = n_down ? n_down : 1;
}

void lockdet_configure(lockdet *d, double up_thresh, double down_thresh, uint32_t n_up,
                       uint32_t n_down) noexcept {
    lockdet_init(d, up_thresh, down_thresh, n_up, n_down);
    d->cnt = 0;
}

void lockdet_reset(lockdet *d) noexcept {
    d->cnt = 0;
    d->locked = 0;
}

void lockdet_destroy(lockdet *d) noexcept { std::free(d); }

size_t lockdet_steps(lockdet *d, const double *x, int32_t *out, size_t n) noexcept {
    // A local copy lets the compiler keep the fields in registers across the
    // block; out may not alias the detector otherwise.
    lockdet s = *d;
    for (size_t i = 0; i < n; ++i) out[i] = lockdet_step(&s, x[i]);
    *d = s;
    return n;
}

size_t lockdet_state_bytes(const lockdet *) noexcept { return LOCKDET_STATE_BYTES; }

int lockdet_get_state(const lockdet *d, uint8_t *out) noexcept {
    qv_blob_write_header(out, kTag, kVersion, LOCKDET_STATE_BYTES);
    // The header comes first. The two doubles sit at offsets 16 and 24 and the four 4-byte fields
    // at 32 to 44, which ends at 48, the value of LOCKDET_STATE_BYTES.
    qv_put(out, 16, d->up_thresh);
    qv_put(out, 24, d->down_thresh);
    qv_put(out, 32, d->n_up);
    qv_put(out, 36, d->n_down);
    qv_put(out, 40, d->cnt);
    qv_put(out, 44, d->locked);
    return QV_OK;
}

int lockdet_set_state(lockdet *d, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, LOCKDET_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    // The blob is decoded into a local first, so a rejected blob leaves *d unchanged.
    lockdet s;
    s.up_thresh = qv_get<double>(blob, 16);
    s.down_thresh = qv_get<double>(blob, 24);
    s.n_up = qv_get<uint32_t>(blob, 32);
    s.n_down = qv_get<uint32_t>(blob, 36);
    s.cnt = qv_get<uint32_t>(blob, 40);
    s.locked = qv_get<int32_t>(blob, 44);
    // Counts of 0 and a decision other than 0/1 cannot come from a detector.
    if (s.n_up == 0 || s.n_down == 0 || (s.locked != 0 && s.locked != 1)) return QV_ERR_INVALID;
    *d = s;
    return QV_OK;
}
