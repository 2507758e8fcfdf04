/*
 * Keeps one double-precision trace per accumulator and folds float32 frames into it by the mode
 * fixed at creation. The first frame after creation or reset is copied as it is, so every mode
 * starts from real data rather than from the zeroed buffer. acc_trace_value reads the trace back
 * as float32. get_state and set_state save and restore the frame count and the trace in a tagged
 * blob whose length depends only on len, so a blob restores only into a trace of the same length.
 */
#include "measure/acc_trace_core.h"

#include <cstdlib>
#include <new>

namespace {

constexpr char kTag[4] = {'A', 'T', 'R', 'C'};
constexpr uint16_t kVersion = 1;
// The frame count sits right after the common blob header, and the trace follows 8 bytes later,
// which gives the 24 + 8 * len total that state_bytes returns.
constexpr size_t kFramesOffset = QV_BLOB_HEADER_BYTES;
constexpr size_t kTraceOffset = kFramesOffset + 8;
// The blob is 24 + 8 * len bytes, and a psd wraps it in 16 more.
constexpr uint64_t kMaxLen = (UINT64_MAX - 64) / 8;

}  // namespace

QV_API acc_trace *acc_trace_create(size_t len, uint32_t mode, double alpha) noexcept {
    // The bound on len keeps t->len * sizeof(double) and the blob length within 64 bits. Any mode
    // above 3 is refused, so the default branch of accumulate only ever sees mode 3.
    if (len == 0 || len > kMaxLen || mode > 3) return nullptr;
    acc_trace *t = new (std::nothrow) acc_trace{};
    if (!t) return nullptr;
    t->trace = static_cast<double *>(std::calloc(len, sizeof(double)));
    if (!t->trace) {
        delete t;
        return nullptr;
    }
    t->len = len;
    t->mode = mode;
    t->alpha = alpha;
    t->frames = 0;
    return t;
}

QV_API void acc_trace_destroy(acc_trace *t) noexcept {
    if (!t) return;
    std::free(t->trace);
    delete t;
}

QV_API void acc_trace_reset(acc_trace *t) noexcept {
    memset(t->trace, 0, t->len * sizeof(double));
    t->frames = 0;
}

QV_API void acc_trace_accumulate(acc_trace *t, const float *x, size_t count) noexcept {
    // A short frame is skipped whole rather than folded in part. Values beyond len in a longer
    // frame are never read.
    if (count < t->len) return;
    double *tr = t->trace;
    const size_t len = t->len;
    // Copying the first frame matters most for the hold modes: a maximum hold started from the
    // zeroed buffer would report 0 for an all-negative input.
    if (t->frames == 0) {
        for (size_t i = 0; i < len; ++i) tr[i] = x[i];
        t->frames = 1;
        return;
    }
    const uint64_t before = t->frames;
    // The count saturates: a restored count at the top of its range must not
    // wrap to 0 (an empty trace) nor turn the mean's weight into 1/0.
    t->frames = before == UINT64_MAX ? before : before + 1;
    switch (t->mode) {
    case 0: {
        // before is the count already combined, so the weight is 1/(before+1). Example: a trace
        // value of 4 after one frame, then x = 10, gives w = 0.5 and a result of 4 + 6 * 0.5 = 7,
        // the mean of the two.
        const double w = 1.0 / ((double)before + 1.0);
        for (size_t i = 0; i < len; ++i) tr[i] = tr[i] + ((double)x[i] - tr[i]) * w;
        break;
    }
    case 1:
        // With alpha >= 1 the frame is copied, so alpha = 3 acts like 1 instead of stepping past x
        // (4 + 6 * 3 = 22 in the example above).
        if (t->alpha >= 1.0) {
            for (size_t i = 0; i < len; ++i) tr[i] = x[i];
        } else {
            const double a = t->alpha;
            for (size_t i = 0; i < len; ++i) tr[i] = tr[i] + ((double)x[i] - tr[i]) * a;
        }
        break;
    case 2:
        for (size_t i = 0; i < len; ++i) {
            const double v = x[i];
            tr[i] = tr[i] < v ? v : tr[i];
        }
        break;
    default:
        for (size_t i = 0; i < len; ++i) {
            const double v = x[i];
            tr[i] = tr[i] > v ? v : tr[i];
        }
        break;
    }
}

QV_API size_t acc_trace_value(const acc_trace *t, size_t, float *out, size_t cap) noexcept {
    // Writing nothing before the first frame lets callers tell an empty trace from a trace of
    // zeros.
    if (t->frames == 0) return 0;
    const size_t m = cap < t->len ? cap : t->len;
    for (size_t i = 0; i < m; ++i) out[i] = (float)t->trace[i];
    return m;
}

QV_API size_t acc_trace_value_max_out(const acc_trace *t) noexcept { return t->len; }

QV_API size_t acc_trace_state_bytes(const acc_trace *t) noexcept {
    return kTraceOffset + t->len * sizeof(double);
}

QV_API void acc_trace_get_state(const acc_trace *t, uint8_t *out) noexcept {
    // The header carries the total length, so set_state rejects a blob from a trace of another
    // len.
    qv_blob_write_header(out, kTag, kVersion, acc_trace_state_bytes(t));
    qv_put<uint64_t>(out, kFramesOffset, t->frames);
    memcpy(out + kTraceOffset, t->trace, t->len * sizeof(double));
}

QV_API int acc_trace_set_state(acc_trace *t, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, acc_trace_state_bytes(t)) != QV_OK)
        return QV_ERR_INVALID;
    // A restored count of 0 makes the next frame overwrite the restored trace, just as after
    // reset.
    t->frames = qv_get<uint64_t>(blob, kFramesOffset);
    memcpy(t->trace, blob + kTraceOffset, t->len * sizeof(double));
    return QV_OK;
}
