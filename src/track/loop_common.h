// Pieces the tracking loops share: the sine-table rotation, the phase nudge,
// the integrate-and-dump of the carrier loops, their telemetry probes and the
// checks a restored blob's embedded parts must pass.
#pragma once

#include <math.h>

#include "common/qv_common.h"
#include "ddc/lo_core.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"

#define TRACK_TWO_PI 6.283185307179586

// Sine and cosine of a 32-bit phase from the shared table (lo_init fills it).
static inline void track_sincos(uint32_t phase, float *sn, float *cs) QV_NOEXCEPT {
    const uint32_t i = phase >> 16;
    *sn = lo_sin_lut[i];
    *cs = lo_sin_lut[(i + 0x4000u) & 0xFFFFu];
}

// x * (cs - j sn): the sample de-rotated by the oscillator phase.
static inline qv_cf32 track_derotate(qv_cf32 x, float sn, float cs) QV_NOEXCEPT {
    return qv_cf32{x.re * cs + x.im * sn, x.im * cs - x.re * sn};
}

// Phase step of a fraction of a turn, by the frequency-to-increment rule:
// frac(v) * 2^32 truncated, 0 for NaN, infinities and whole turns.
//   turns  phase change in turns, any value
static inline uint32_t track_phase_step(double turns) QV_NOEXCEPT { return lo_freq_to_inc(turns); }

// -1 for a negative value or NaN, +1 otherwise.
static inline float track_sign(float v) QV_NOEXCEPT { return v < 0.0f || v != v ? -1.0f : 1.0f; }

// The integrate-and-dump of a carrier loop C (fields lo, prompt, count,
// tsamps): each sample de-rotated by the oscillator is summed into the prompt;
// every tsamps samples the loop's own step_loop(c, prompt) runs (it may move
// the oscillator) and the prompt's mean goes to out while out has room.
// Returns the count written.
template <class C, class StepLoop>
inline size_t track_integrate_dump(C *c, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap,
                                   StepLoop step_loop) QV_NOEXCEPT {
    size_t written = 0;
    uint32_t phase = c->lo.phase;
    qv_cf32 acc = c->prompt;
    uint64_t count = c->count;
    const uint64_t tsamps = c->tsamps;
    const float t = (float)tsamps;
    for (size_t i = 0; i < n; ++i) {
        float sn, cs;
        track_sincos(phase, &sn, &cs);
        phase += c->lo.phase_inc;
        const qv_cf32 y = track_derotate(x[i], sn, cs);
        acc.re += y.re;
        acc.im += y.im;
        if (++count < tsamps) continue;
        c->lo.phase = phase;
        step_loop(c, acc);
        phase = c->lo.phase;
        if (written < cap) out[written++] = qv_cf32{acc.re / t, acc.im / t};
        acc = qv_cf32{0.0f, 0.0f};
        count = 0;
    }
    c->lo.phase = phase;
    c->prompt = acc;
    c->count = count;
    return written;
}

// Attaches a carrier loop C (fields tlm, id_lock, id_e, id_freq, id_locked)
// to tlm as the probes <prefix>.lock, .e, .freq and .locked (prefix "car" when
// NULL); a NULL tlm detaches it. QV_ERR_INVALID, with the context and the
// attachment unchanged, when the probes are refused.
template <class C>
inline int track_carrier_set_telemetry(C *c, qv_tlm *tlm, const char *prefix,
                                       uint32_t decim) QV_NOEXCEPT {
    if (!tlm) {
        c->tlm = nullptr;
        return QV_OK;
    }
    static const char *const names[4] = {"lock", "e", "freq", "locked"};
    int32_t ids[4];
    if (qv_tlm_probe_list(tlm, prefix ? prefix : "car", names, 4, decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    c->id_lock = ids[0];
    c->id_e = ids[1];
    c->id_freq = ids[2];
    c->id_locked = ids[3];
    c->tlm = tlm;
    return QV_OK;
}

// Points an attached carrier loop at tlm, a context with the same probe table.
template <class C> inline void track_redirect_telemetry(C *c, qv_tlm *tlm) QV_NOEXCEPT {
    if (c->tlm) c->tlm = tlm;
}

// Whether an embedded lock detector restored from a blob is one a detector
// could have produced (counts >= 1, decision 0 or 1).
static inline bool track_lockdet_ok(const lockdet *d) QV_NOEXCEPT {
    return d->n_up >= 1 && d->n_down >= 1 && (d->locked == 0 || d->locked == 1);
}
