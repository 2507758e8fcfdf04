#include "stream/wfm_stream_sink.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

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
// max-then-min (a NaN lands on the lower bound, as fmaxf gives), rounding
// halves away from zero by adding the largest float below 0.5 with the value's
// sign, then truncating.
template <class I, int Full> struct SmallInt {
    using out_t = I;
    static inline I convert(float u) {
        float v = (float)Full * u;
        v = !(v >= -(float)Full) ? -(float)Full : v;
        v = v > (float)(Full - 1) ? (float)(Full - 1) : v;
        return (I)(int32_t)(v + copysignf(0.49999997f, v));
    }
    // u < -1 or u > (Full-1)/Full; both bounds are exact in float.
    static inline bool clips(float u) {
        return (u < -1.0f) | (u > (float)(Full - 1) / (float)Full);
    }
};

struct Int32 {
    using out_t = int32_t;
    static inline int32_t convert(float u) {
        double d = (double)u;
        const bool high = d > 0.9999999995343387;  // (2^31 - 1) / 2^31
        d = !(d >= -1.0) ? -1.0 : d;               // below -1, and NaN, take the lower bound
        double v = high ? 2147483647.0 : d * 2147483648.0;
        return (int32_t)(v + copysign(0.49999999999999994, v));
    }
    // A float above (2^31 - 1) / 2^31 is one of at least 1.0.
    static inline bool clips(float u) { return (u < -1.0f) | (u >= 1.0f); }
};

// The magnitude of a float as ordered bits, NaN as 0: non-negative floats
// order like their bit patterns, so the peak is an integer maximum.
inline int32_t magnitude_bits(float x) {
    int32_t b;
    memcpy(&b, &x, 4);
    b &= 0x7fffffff;
    return b > 0x7f800000 ? 0 : b;
}

// Converts n samples (2n components) to an integer wire type; peak, components
// and clip counts follow the gained components.
template <class C> void convert_int(wfm_stream_sink *s, const qv_cf32 *iq, size_t n) {
    using I = typename C::out_t;
    I *out = (I *)s->buf;
    const float *in = (const float *)iq;
    const float g = s->gain;
    int32_t peak_bits = magnitude_bits(s->peak);
    uint64_t sat = 0;
    const size_t m = 2 * n;
    constexpr size_t kChunk = (size_t)1 << 20;  // the 32-bit clip counter cannot wrap
    for (size_t base = 0; base < m; base += kChunk) {
        const size_t end = m - base < kChunk ? m : base + kChunk;
        for (size_t k = base; k < end; ++k) out[k] = C::convert(in[k] * g);
        int32_t pk = peak_bits;
        uint32_t cnt = 0;
        for (size_t k = base; k < end; ++k) {
            const float u = in[k] * g;
            const int32_t b = magnitude_bits(u);
            pk = b > pk ? b : pk;
            cnt += (uint32_t)C::clips(u);
        }
        peak_bits = pk;
        sat += cnt;
    }
    memcpy(&s->peak, &peak_bits, 4);
    s->components += m;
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
        convert_int<Int32>(s, iq, n);
        return qv_pub_send_ci32(s->ctx, s->buf, n, fs, fc);
    case 3:
        convert_int<SmallInt<int16_t, 32768>>(s, iq, n);
        return qv_pub_send_ci16(s->ctx, s->buf, n, fs, fc);
    default:
        convert_int<SmallInt<int8_t, 128>>(s, iq, n);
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
