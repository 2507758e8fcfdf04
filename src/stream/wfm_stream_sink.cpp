#include "stream/wfm_stream_sink.h"

#include <math.h>
#include <stdlib.h>

namespace {

constexpr uint16_t kWireCodes[5] = {QV_SAMPLE_CODE('C', 'F'), QV_SAMPLE_CODE('C', 'D'),
                                    QV_SAMPLE_CODE('C', 'L'), QV_SAMPLE_CODE('C', 'I'),
                                    QV_SAMPLE_CODE('C', 'B')};

bool grow(wfm_stream_sink *s, size_t bytes) {
    if (s->buf_cap >= bytes) return true;
    void *p = realloc(s->buf, bytes);
    if (!p) return false;
    s->buf = (uint8_t *)p;
    s->buf_cap = bytes;
    return true;
}

// Saturating conversion of a gained component for int16/int8. The clamp is
// fmaxf-then-fminf (a NaN lands on the lower bound), rounding halves away from
// zero by adding the largest float below 0.5 with the value's sign.
template <class I, int Full> inline I to_small_int(float u) {
    float v = (float)Full * u;
    v = !(v >= -(float)Full) ? -(float)Full : v;
    v = v > (float)(Full - 1) ? (float)(Full - 1) : v;
    return (I)(v + copysignf(0.49999997f, v));
}

inline int32_t to_int32(float u) {
    double d = (double)u;
    if (d > 0.9999999995343387) return INT32_MAX;
    // Below -1, and NaN, take the lower bound.
    if (!(d >= -1.0)) return INT32_MIN;
    double v = d * 2147483648.0;
    return (int32_t)(v + copysign(0.49999999999999994, v));
}

// Converts n samples to an integer wire type; peak, components and clip counts
// follow the gained components.
template <class I, class Conv>
void convert_int(wfm_stream_sink *s, const qv_cf32 *iq, size_t n, double clip_hi, Conv conv) {
    I *out = (I *)s->buf;
    const float g = s->gain;
    float peak = s->peak;
    uint64_t sat = 0;
    for (size_t k = 0; k < n; ++k) {
        const float i = iq[k].re * g, q = iq[k].im * g;
        out[2 * k] = conv(i);
        out[2 * k + 1] = conv(q);
        const float ai = fabsf(i), aq = fabsf(q);
        peak = ai > peak ? ai : peak;
        peak = aq > peak ? aq : peak;
        sat += (uint64_t)((double)i < -1.0 || (double)i > clip_hi) +
               (uint64_t)((double)q < -1.0 || (double)q > clip_hi);
    }
    s->peak = peak;
    s->components += 2 * (uint64_t)n;
    if (sat) s->saturated = 1;
    if (s->track_clipping) s->clipped += sat;
}

}  // namespace

int wfm_stream_sink_available(void) noexcept { return 1; }

wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire) noexcept {
    if (wire > 4) return nullptr;
    auto *s = (wfm_stream_sink *)calloc(1, sizeof(wfm_stream_sink));
    if (!s) return nullptr;
    s->wire = wire;
    s->gain = 1.0f;
    s->ctx = qv_pub_create(endpoint, kWireCodes[wire]);
    if (!s->ctx) {
        free(s);
        return nullptr;
    }
    return s;
}

int wfm_stream_sink_send(wfm_stream_sink *s, const qv_cf32 *iq, size_t n, double fs,
                         double fc) noexcept {
    if (!s || (n > 0 && !iq)) return QV_ERR_INIT;
    const float g = s->gain;
    size_t bytes;
    if (!qv_mul_ok(n, qv_sample_type_bytes[s->wire], &bytes)) return QV_ERR_INIT;
    if (s->wire == 0 && g == 1.0f) return qv_pub_send_cf32(s->ctx, iq, n, fs, fc);
    if (n > 0 && !grow(s, bytes)) return QV_ERR_INIT;
    switch (s->wire) {
    case 0: {
        auto *out = (float *)s->buf;
        for (size_t k = 0; k < n; ++k) {
            out[2 * k] = iq[k].re * g;
            out[2 * k + 1] = iq[k].im * g;
        }
        return qv_pub_send_cf32(s->ctx, s->buf, n, fs, fc);
    }
    case 1: {
        auto *out = (double *)s->buf;
        for (size_t k = 0; k < n; ++k) {
            out[2 * k] = (double)(iq[k].re * g);
            out[2 * k + 1] = (double)(iq[k].im * g);
        }
        return qv_pub_send_cf64(s->ctx, s->buf, n, fs, fc);
    }
    case 2:
        convert_int<int32_t>(s, iq, n, 0.9999999995343387, to_int32);
        return qv_pub_send_ci32(s->ctx, s->buf, n, fs, fc);
    case 3:
        convert_int<int16_t>(s, iq, n, 0.999969482421875, to_small_int<int16_t, 32768>);
        return qv_pub_send_ci16(s->ctx, s->buf, n, fs, fc);
    default:
        convert_int<int8_t>(s, iq, n, 0.9921875, to_small_int<int8_t, 128>);
        return qv_pub_send_ci8(s->ctx, s->buf, n, fs, fc);
    }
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
    if (s) s->gain = (float)gain;
}

double wfm_stream_sink_peak(const wfm_stream_sink *s) noexcept { return s ? s->peak : 0.0; }

double wfm_stream_sink_clip_fraction(const wfm_stream_sink *s) noexcept {
    if (!s || s->components == 0) return 0.0;
    return (double)s->clipped / (double)s->components;
}

int wfm_stream_sink_clipped(const wfm_stream_sink *s) noexcept {
    return s && s->saturated ? 1 : 0;
}
