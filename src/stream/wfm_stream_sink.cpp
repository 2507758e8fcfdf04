/*
 * Converts blocks of complex float32 samples into the sink's wire type and hands them to its
 * publishing context. Open maps a wire index to a sample code and creates a publisher, while over
 * wraps a context the caller made and owns it from then on. Send converts into a scratch buffer
 * held by the sink and reused across calls, except for cf32 at unit gain, which publishes the
 * caller's samples directly. The conversion kernels are picked once per process from the detected
 * instruction-set level, and the integer ones update the peak, clip and saturation fields the
 * getters read.
 */
#include "stream/wfm_stream_sink.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "common/qv_dispatch.h"

namespace {

// Indexed by wire (0 cf32, 1 cf64, 2 ci32, 3 ci16, 4 ci8), so the order must match the header's
// numbering; open checks wire <= 4 before indexing.
constexpr uint16_t kWireCodes[5] = {QV_SAMPLE_CODE('C', 'F'), QV_SAMPLE_CODE('C', 'D'),
                                    QV_SAMPLE_CODE('C', 'L'), QV_SAMPLE_CODE('C', 'I'),
                                    QV_SAMPLE_CODE('C', 'B')};

// Only ever grows; if realloc fails, the old buffer and capacity stay in place, so the sink is
// still usable and the send reports failure.
bool grow(wfm_stream_sink *s, size_t bytes) {
    if (s->buf_cap >= bytes) return true;
    void *p = realloc(s->buf, bytes);
    if (!p) return false;
    s->buf = (uint8_t *)p;
    s->buf_cap = bytes;
    return true;
}

// The conversions of one instruction-set level (the integer ones also follow
// peak and clipping).
struct SinkKernels {
    void (*f32)(const qv_cf32 *, size_t, float, uint8_t *);
    void (*f64)(const qv_cf32 *, size_t, float, uint8_t *);
    // The integer kernels take the whole sink so they can update peak, clipped, components and
    // saturated as they convert.
    void (*ints[3])(wfm_stream_sink *, const qv_cf32 *, size_t);  // ci32, ci16, ci8
};

}  // namespace

// The kernels for each level: element-wise conversions and order-free
// reductions (peak, clip count), so every level gives the same bytes.
// (Internal linkage: other families compile kernels of the same names into
// the same modules.)
namespace qv_base {
namespace {
// Read by the shared kernel source: false at the base level, true in the AVX2 and AVX-512 builds.
constexpr bool kBlendDoubles = false;
#include "stream/wfm_stream_sink_kernels.inc"
}  // namespace
}  // namespace qv_base
// Code between these markers is built for the AVX2 level; the same kernel source is included again
// under its own namespace.
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
namespace {
constexpr bool kBlendDoubles = true;
#include "stream/wfm_stream_sink_kernels.inc"
}  // namespace
}  // namespace qv_avx2
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
namespace {
constexpr bool kBlendDoubles = true;
#include "stream/wfm_stream_sink_kernels.inc"
}  // namespace
}  // namespace qv_avx512
QV_ISA_END

namespace {

// Function-local statics fix the level on the first call, so every later send uses the same table;
// kLevels must follow qv_isa()'s order: base, AVX2, AVX-512.
const SinkKernels &kernels() {
    static const SinkKernels *const kLevels[QV_ISA_LEVELS] = {&qv_base::kKernels, &qv_avx2::kKernels,
                                                             &qv_avx512::kKernels};
    static const SinkKernels &k = *kLevels[qv_isa()];
    return k;
}

}  // namespace

int wfm_stream_sink_available(void) noexcept { return 1; }

wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire) noexcept {
    if (wire > 4) return nullptr;
    return wfm_stream_sink_over(qv_pub_create(endpoint, kWireCodes[wire]), wire);
}

// Ownership rule traced: with wire 7, s stays null, ctx is destroyed and null is returned. calloc
// zeroes the buffer, peak and counters, and gain 1 makes cf32 take the direct path.
wfm_stream_sink *wfm_stream_sink_over(qv_ctx *ctx, uint32_t wire) noexcept {
    if (!ctx) return nullptr;
    auto *s = wire <= 4 ? (wfm_stream_sink *)calloc(1, sizeof(wfm_stream_sink)) : nullptr;
    if (!s) {
        qv_pub_destroy(ctx);
        return nullptr;
    }
    s->wire = wire;
    s->gain = 1.0f;
    s->ctx = ctx;
    return s;
}

int wfm_stream_sink_send(wfm_stream_sink *s, const qv_cf32 *iq, size_t n, double fs,
                         double fc) noexcept {
    // An empty block may come with a null iq.
    if (!s || (n > 0 && !iq)) return QV_ERR_INIT;
    // A copy outside the opener is refused before it converts anything.
    if (int rc = nats_ctx_opener_check(s->ctx)) return rc;
    const float g = s->gain;
    size_t bytes;
    // n times the sample size is checked for overflow before anything is published or allocated.
    if (!qv_mul_ok(n, qv_sample_type_bytes[s->wire], &bytes)) return QV_ERR_INIT;
    if (s->wire == 0 && g == 1.0f) return qv_pub_send_cf32(s->ctx, iq, n, fs, fc);
    // With n == 0 the buffer is not grown, so the kernels may run with zero samples over a
    // still-null buffer.
    if (n > 0 && !grow(s, bytes)) return QV_ERR_INIT;
    const SinkKernels &k = kernels();
    switch (s->wire) {
    case 0:
        k.f32(iq, n, g, s->buf);
        return qv_pub_send_cf32(s->ctx, s->buf, n, fs, fc);
    case 1:
        k.f64(iq, n, g, s->buf);
        return qv_pub_send_cf64(s->ctx, s->buf, n, fs, fc);
    case 2:
        k.ints[0](s, iq, n);
        return qv_pub_send_ci32(s->ctx, s->buf, n, fs, fc);
    case 3:
        k.ints[1](s, iq, n);
        return qv_pub_send_ci16(s->ctx, s->buf, n, fs, fc);
    // Only wire 4 reaches here, since creation refuses anything above 4.
    default:
        k.ints[2](s, iq, n);
        return qv_pub_send_ci8(s->ctx, s->buf, n, fs, fc);
    }
}

// A byte count that overflows answers true.
bool wfm_stream_sink_writes_here(wfm_stream_sink *s, size_t n) noexcept {
    size_t bytes;
    if (!s) return false;
    return !qv_mul_ok(n, qv_sample_type_bytes[s->wire], &bytes) || nats_writes_here(s->ctx, bytes);
}

int wfm_stream_sink_send_eos(wfm_stream_sink *s) noexcept {
    if (!s || !s->ctx) return QV_OK;
    return qv_pub_send_eos(s->ctx);
}

int wfm_stream_sink_drain(wfm_stream_sink *s, int timeout_ms) noexcept {
    if (!s || !s->ctx) return QV_OK;
    return qv_stream_drain(s->ctx, timeout_ms <= 0 ? 5000 : timeout_ms);
}

void wfm_stream_sink_close(wfm_stream_sink *s) noexcept {
    if (!s) return;
    qv_pub_destroy(s->ctx);
    free(s->buf);
    free(s);
}

void wfm_stream_sink_track_clipping(wfm_stream_sink *s, int on) noexcept {
    if (s) s->track_clipping = on != 0;
}

void wfm_stream_sink_set_gain(wfm_stream_sink *s, double gain) noexcept {
    // The direct cf32 path is taken only when the float32 result is exactly 1.0.
    if (s) s->gain = (float)gain;
}

double wfm_stream_sink_peak(const wfm_stream_sink *s) noexcept { return s ? s->peak : 0.0; }

// For example, 3 clipped out of 12 components gives 0.25; with no components it returns 0 instead
// of dividing.
double wfm_stream_sink_clip_fraction(const wfm_stream_sink *s) noexcept {
    if (!s || s->components == 0) return 0.0;
    return (double)s->clipped / (double)s->components;
}

int wfm_stream_sink_clipped(const wfm_stream_sink *s) noexcept {
    return s && s->saturated ? 1 : 0;
}
