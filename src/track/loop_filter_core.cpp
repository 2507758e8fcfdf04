// Loop filter and complex moving average.
#include "track/loop_filter_core.h"

#include <stdlib.h>

namespace {
constexpr char kLpflTag[4] = {'L', 'P', 'F', 'L'};
constexpr char kBoxcTag[4] = {'B', 'O', 'X', 'C'};
}  // namespace

// Example: bn = 0.01 and zeta = 0.707 give 0.05656 / 2.9994, so wn is about 0.018857 per sample.
QV_API double loop_filter_wn(double bn, double zeta) noexcept {
    return (bn * 8.0) * zeta / (zeta * zeta * 4.0 + 1.0);
}

QV_API void loop_filter_init(loop_filter *f, double bn, double zeta, double t) noexcept {
    const double wn = loop_filter_wn(bn, zeta);
    // th is the natural frequency over one update period; with t = 1 and the values above, th is
    // 0.018857.
    const double th = wn * t;
    // With the example values, d = 4 * 1.013332 + 0.000356 = 4.053684, so kp is about 0.02631 and
    // ki is about 0.000351.
    const double d = (zeta * th + 1.0) * 4.0 + th * th;
    f->kp = 8.0 * zeta * th / d;
    f->ki = 4.0 * th * th / d;
    f->bn = bn;
    f->zeta = zeta;
    f->t = t;
}

QV_API loop_filter *loop_filter_create(double bn, double zeta, double t) noexcept {
    // NaN fails every comparison, so it is refused with the infinities.
    if (!(bn >= 0.0 && zeta > 0.0 && t > 0.0) || !isfinite(bn) || !isfinite(zeta) || !isfinite(t))
        return nullptr;
    // calloc zeroes integ, because init never touches it.
    auto *f = static_cast<loop_filter *>(calloc(1, sizeof(loop_filter)));
    if (!f) return nullptr;
    loop_filter_init(f, bn, zeta, t);
    return f;
}

QV_API void loop_filter_configure(loop_filter *f, double bn, double zeta, double t) noexcept {
    // This is the same as init, so the integrator keeps its estimate across a change of gains.
    loop_filter_init(f, bn, zeta, t);
}

QV_API void loop_filter_reset(loop_filter *f) noexcept { f->integ = 0.0; }

QV_API void loop_filter_steps(loop_filter *f, const double *x, double *out, size_t n) noexcept {
    // Locals keep the recurrence in registers; out may alias x.
    const double kp = f->kp, ki = f->ki;
    double integ = f->integ;
    for (size_t i = 0; i < n; ++i) {
        const double e = loop_filter_error(x[i]);
        // The integrator is updated before the output, so each control value already holds this
        // error's ki * e, exactly as in loop_filter_step.
        integ = ki * e + integ;
        out[i] = kp * e + integ;
    }
    // Storing the integrator back lets the next call continue the recurrence seamlessly.
    f->integ = integ;
}

QV_API size_t loop_filter_state_bytes(const loop_filter *) noexcept { return LOOP_FILTER_STATE_BYTES; }

QV_API void loop_filter_get_state(const loop_filter *f, uint8_t *blob) noexcept {
    qv_blob_write_header(blob, kLpflTag, 1, LOOP_FILTER_STATE_BYTES);
    // The payload is the struct's memory, placed right after the 16-byte header: six doubles, 48
    // bytes.
    memcpy(blob + 16, f, sizeof(loop_filter));
}

QV_API int loop_filter_set_state(loop_filter *f, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kLpflTag, 1, LOOP_FILTER_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    // The gains and parameters are taken as stored, not recomputed from bn, zeta and t.
    memcpy(f, blob + 16, sizeof(loop_filter));
    return QV_OK;
}

QV_API void loop_filter_destroy(loop_filter *f) noexcept { free(f); }

// ---------------------------------------------------------------------------

QV_API boxcar *boxcar_create(size_t window, double gain) noexcept {
    // create refuses an out-of-range window, whereas boxcar_init would clamp it.
    if (window < 1 || window > BOXCAR_MAX_WINDOW) return nullptr;
    auto *b = static_cast<boxcar *>(calloc(1, sizeof(boxcar)));
    if (!b) return nullptr;
    boxcar_init(b, window, gain);
    return b;
}

QV_API void boxcar_init(boxcar *b, size_t window, double gain) noexcept {
    if (window < 1) window = 1;
    if (window > BOXCAR_MAX_WINDOW) window = BOXCAR_MAX_WINDOW;
    b->window = window;
    b->inv_window = 1.0 / (double)window;
    b->gain = gain;
    // The scale is precomputed as a float, so each step needs a single multiply per component.
    b->scale = (float)(b->inv_window * gain);
    boxcar_reset(b);
}

QV_API void boxcar_reset(boxcar *b) noexcept {
    b->idx = 0;
    b->sum = qv_cf32{0.0f, 0.0f};
    // The sum must always equal the sum of the ring's window entries, so both start at zero.
    memset(b->ring, 0, sizeof(b->ring));
}

QV_API void boxcar_steps(boxcar *b, const qv_cf32 *x, qv_cf32 *out, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) out[i] = boxcar_step(b, x[i]);
}

QV_API size_t boxcar_state_bytes(const boxcar *) noexcept { return BOXCAR_STATE_BYTES; }

QV_API void boxcar_get_state(const boxcar *b, uint8_t *blob) noexcept {
    qv_blob_write_header(blob, kBoxcTag, 1, BOXCAR_STATE_BYTES);
    memcpy(blob + 16, b, sizeof(boxcar));
}

QV_API int boxcar_set_state(boxcar *b, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kBoxcTag, 1, BOXCAR_STATE_BYTES) != QV_OK) return QV_ERR_INVALID;
    // The ring holds 64 entries: a crafted window or idx must not index past it.
    const uint64_t window = qv_get<uint64_t>(blob, 16);
    const uint64_t idx = qv_get<uint64_t>(blob, 24);
    // An idx equal to or above window would break the wrap in boxcar_step, which resets idx only
    // on equality.
    if (window < 1 || window > BOXCAR_MAX_WINDOW || idx >= window) return QV_ERR_INVALID;
    memcpy(b, blob + 16, sizeof(boxcar));
    return QV_OK;
}

QV_API void boxcar_destroy(boxcar *b) noexcept { free(b); }
