// Four-sample Farrow interpolator.
#include "track/farrow_core.h"

#include <stdlib.h>

namespace {

constexpr char kTag[4] = {'F', 'R', 'R', 'W'};

// The bulk of a block: every output's four samples are in the input itself,
// so the outputs are independent and the loop runs over the interleaved
// components (the same arithmetic for re and im), which vectorises. o and x
// must not overlap.
template <int Order>
void interp_block(const float *x, float *o, size_t nf, float mu) {
    for (size_t j = 6; j < nf; ++j)
        o[j] = farrow_interp1(x[j - 6], x[j - 4], x[j - 2], x[j], mu, Order);
}

}  // namespace

QV_API farrow *farrow_create(int32_t order) noexcept {
    auto *f = static_cast<farrow *>(calloc(1, sizeof(farrow)));
    if (!f) return nullptr;
    f->order = order;
    return f;
}

QV_API void farrow_destroy(farrow *f) noexcept { free(f); }

QV_API void farrow_reset(farrow *f) noexcept { memset(f->hist, 0, sizeof(f->hist)); }

QV_API size_t farrow_delay(farrow *f, const qv_cf32 *in, size_t n, qv_cf32 *out, size_t cap,
                           double mu) noexcept {
    const size_t m = n < cap ? n : cap;
    const float muf = (float)mu;
    const int32_t order = f->order;
    const uintptr_t a = (uintptr_t)in, b = (uintptr_t)out, bytes = m * sizeof(qv_cf32);
    const bool apart = b + bytes <= a || a + bytes <= b;
    if (!apart || m < 4) {
        // Sequential form: each input is read before its output is written,
        // so out may be in.
        for (size_t i = 0; i < m; ++i) {
            f->hist[0] = f->hist[1];
            f->hist[1] = f->hist[2];
            f->hist[2] = f->hist[3];
            f->hist[3] = in[i];
            out[i] = farrow_interp(f->hist, muf, order);
        }
        return m;
    }
    // The first three outputs still reach into the history.
    qv_cf32 y[4] = {f->hist[0], f->hist[1], f->hist[2], f->hist[3]};
    for (size_t i = 0; i < 3; ++i) {
        y[0] = y[1];
        y[1] = y[2];
        y[2] = y[3];
        y[3] = in[i];
        out[i] = farrow_interp(y, muf, order);
    }
    const float *x = reinterpret_cast<const float *>(in);
    float *o = reinterpret_cast<float *>(out);
    const size_t nf = 2 * m;
    if (order == 0) interp_block<0>(x, o, nf, muf);
    else if (order == 1) interp_block<1>(x, o, nf, muf);
    else interp_block<2>(x, o, nf, muf);
    f->hist[0] = in[m - 4];
    f->hist[1] = in[m - 3];
    f->hist[2] = in[m - 2];
    f->hist[3] = in[m - 1];
    return m;
}

QV_API size_t farrow_delay_max_out(const farrow *, size_t) noexcept { return 0; }
QV_API int farrow_get_group_delay(void) noexcept { return FARROW_GROUP_DELAY; }
QV_API size_t farrow_state_bytes(const farrow *) noexcept { return FARROW_STATE_BYTES; }

QV_API int farrow_get_state(const farrow *f, uint8_t *blob) noexcept {
    qv_blob_write_header(blob, kTag, 1, FARROW_STATE_BYTES);
    memcpy(blob + 16, f->hist, sizeof(f->hist));
    qv_put<int32_t>(blob, 48, f->order);
    return QV_OK;
}

QV_API int farrow_set_state(farrow *f, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, 1, FARROW_STATE_BYTES) != QV_OK) return QV_ERR_INVALID;
    memcpy(f->hist, blob + 16, sizeof(f->hist));
    f->order = qv_get<int32_t>(blob, 48);
    return QV_OK;
}
