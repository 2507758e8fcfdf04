// IQ stream sink: publishes blocks of complex float32 samples at unit full
// scale as frames of a chosen wire type, measuring the peak and counting clips
// while converting to an integer type.
#pragma once

#include "stream/qv_stream.h"

typedef struct wfm_stream_sink wfm_stream_sink;

// 1: the stream sink is built into this module.
QV_API int wfm_stream_sink_available(void) QV_NOEXCEPT;
// endpoint: "nats://HOST:PORT/NAME"; wire: 0 cf32, 1 cf64, 2 ci32, 3 ci16, 4 ci8. NULL on failure.
QV_API wfm_stream_sink *wfm_stream_sink_open(const char *endpoint, uint32_t wire) QV_NOEXCEPT;
// iq/n: n complex samples (not modified); fs, fc: Hz, carried in the header. 0 or < 0;
// -9 with nothing converted in a process other than the sink's opener (qv_nats.h).
QV_API int wfm_stream_sink_send(wfm_stream_sink *s, const qv_cf32 *iq, size_t n, double fs,
                                double fc) QV_NOEXCEPT;
QV_API int wfm_stream_sink_send_eos(wfm_stream_sink *s) QV_NOEXCEPT;
// timeout_ms: drain limit (<= 0: 5000). Ends with -8 on the interrupt flag; a
// drain already under way is waited for, a drained sink gives 0.
QV_API int wfm_stream_sink_drain(wfm_stream_sink *s, int timeout_ms) QV_NOEXCEPT;
QV_API void wfm_stream_sink_close(wfm_stream_sink *s) QV_NOEXCEPT;
// on: count clipping components from now on (non-zero) or stop.
QV_API void wfm_stream_sink_track_clipping(wfm_stream_sink *s, int on) QV_NOEXCEPT;
// gain: multiplier applied before conversion (rounded to float32).
QV_API void wfm_stream_sink_set_gain(wfm_stream_sink *s, double gain) QV_NOEXCEPT;
// Largest gained component magnitude converted to an integer type; 0 before any.
QV_API double wfm_stream_sink_peak(const wfm_stream_sink *s) QV_NOEXCEPT;
// clipped / components; 0 before any integer conversion.
QV_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink *s) QV_NOEXCEPT;
// 1 once any component converted to an integer type has saturated, tracking or not.
QV_API int wfm_stream_sink_clipped(const wfm_stream_sink *s) QV_NOEXCEPT;

#ifdef __cplusplus
struct wfm_stream_sink {
    qv_ctx *ctx;
    uint32_t wire;
    uint8_t *buf;
    uint64_t buf_cap;
    float peak;
    uint64_t clipped;
    uint64_t components;
    int32_t track_clipping;
    float gain;
    uint32_t saturated;  // any component saturated
};

// Whether sending n samples may write to the connection on the calling thread
// (nats_writes_here).
bool wfm_stream_sink_writes_here(wfm_stream_sink *s, size_t n) noexcept;
// A sink over a context the caller made (a PUSH context makes a work-queue
// producer: every send waits for the server to store the frame); wire: 0 to 4.
// Takes ctx over, also when it fails (NULL), which frees it.
wfm_stream_sink *wfm_stream_sink_over(qv_ctx *ctx, uint32_t wire) noexcept;
#endif
