// Log-domain feedback AGC for complex float32 samples: a dB loop integrator
// sets the gain, an EMA detector measures the gained output's power.
//
// The fast conversions and the per-sample step are inline because the rate
// converter and the receivers run them in their own loops and must reproduce
// the same numbers bit for bit.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "common/qv_common.h"
#include "qv_tlm/qv_tlm_core.h"

typedef struct agc {
    double ref_db;                // target output power, dB
    double loop_bw;               // loop noise bandwidth, cycles/sample; loop gain 4*loop_bw
    double alpha;                 // detector EMA coefficient, (0, 1]
    uint64_t decim;               // chunk length of agc_steps; 0 acts as 1
    double clip_db;               // output clamp, dB of amplitude
    uint64_t gain_update_period;  // samples per loop update in agc_step; 0 acts as 1
    double gain_db;               // loop integrator: commanded gain, dB
    double p_avg;                 // detector EMA of output power, linear
    double g_last;                // linear gain last applied
    uint64_t count;               // samples since the last update in agc_step
    float clip_lin;               // clamp level of agc_step, A(clip_db)
    uint8_t reserved[4];          // kept from restored blobs
    qv_tlm *tlm;                  // borrowed telemetry context or NULL
    int32_t id_gain_db;
    int32_t id_level_db;
} agc;

#define QV_AGC_STATE_BYTES 120

namespace qv_agc {

inline constexpr double kLn10 = 2.302585092994046;
inline constexpr double kDbRange = 6159.073711285056;
inline constexpr double kPowerCap = 2.315841784746324e77;  // 2^257
inline constexpr double kLevelAtZero = -300.00004019312837;
inline constexpr double kLevelAtCap = 773.6470888564317;

// A(x) ~ 10^(x/20): amplitude from dB.
inline double amp_from_db(double x) noexcept {
    if (x != x || x < -kDbRange) return 0.0;
    if (x > kDbRange) return 0x1p1023;
    double m = x * 0.16609640474436813;
    double e = floor(m);
    // At the very bottom of the range m rounds just below -1023; 2^e underflows
    // to 0 there as it does at e = -1023 (the exponent field cannot hold -1).
    if (e < -1023) return 0.0;
    double t = (m - e) * 0.6931471805599453;
    double p = ((((t * 0.041666666666666664 + 0.16666666666666666) * t + 0.5) * t + 1) * t + 1);
    // 2^e from the exponent field; e = -1023 gives 0.
    uint64_t bits = (uint64_t)((int64_t)e + 1023) << 52;
    double scale;
    memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// L(v) ~ 10*log10(v) for 0 <= v <= 2^257.
inline double db_from_power(double v) noexcept {
    double w = v + 1e-30;
    uint64_t bits;
    memcpy(&bits, &w, sizeof bits);
    int64_t e = (int64_t)((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & 0x000fffffffffffffULL) | (1023ULL << 52);
    double m;
    memcpy(&m, &bits, sizeof m);
    double s = (m - 1) / (m + 1);
    return ((s * s * 0.3333333333333333 + 1) * (s * 2.885390081777927) + (double)e) *
           3.010299956639812;
}

// The detector level with the fixed values outside L's range.
inline double level_db(double p_avg) noexcept {
    if (p_avg >= 0 && p_avg <= kPowerCap) return db_from_power(p_avg);
    if (p_avg < 0) return kLevelAtZero;
    return kLevelAtCap;
}

inline double power_capped(double p) noexcept {
    return (p >= 0 && p <= kPowerCap) ? p : kPowerCap;
}

// fminf(clip, fmaxf(-clip, u)) for a clip that is never NaN: a NaN component
// comes out as -clip. Written with compares so that it vectorises.
inline float clamp(float u, float clip) noexcept {
    float v = u > -clip ? u : -clip;
    return v < clip ? v : clip;
}

}  // namespace qv_agc

// Per-sample step: zero-order-hold gain refreshed every gain_update_period samples.
static inline qv_cf32 agc_step(agc *a, qv_cf32 x) noexcept {
    uint64_t period = a->gain_update_period ? a->gain_update_period : 1;
    if (a->count == 0) a->g_last = qv_agc::amp_from_db(a->gain_db);
    float g = (float)a->g_last;
    qv_cf32 y = {g * x.re, g * x.im};
    double p = qv_agc::power_capped((double)y.re * (double)y.re + (double)y.im * (double)y.im);
    a->count += 1;
    if (a->alpha >= 1) a->p_avg = p;
    else a->p_avg = (p - a->p_avg) * a->alpha + a->p_avg;
    if (a->count >= period) {
        double level = qv_agc::level_db(a->p_avg);
        a->gain_db = ((a->ref_db - level) * (double)period) * (4 * a->loop_bw) + a->gain_db;
        a->clip_lin = (float)qv_agc::amp_from_db(a->clip_db);
        a->count = 0;
        qv_tlm_emit(a->tlm, a->id_gain_db, a->gain_db);
        qv_tlm_emit(a->tlm, a->id_level_db, level);
    }
    return qv_cf32{qv_agc::clamp(y.re, a->clip_lin), qv_agc::clamp(y.im, a->clip_lin)};
}

// ref_db: target power, dB; loop_bw: cycles/sample; alpha: detector EMA in (0, 1].
// NULL only when memory runs out.
QV_API agc *agc_create(double ref_db, double loop_bw, double alpha) QV_NOEXCEPT;
// a: object or NULL (no-op).
QV_API void agc_destroy(agc *a) QV_NOEXCEPT;
// Returns the running state to its create values; parameters are kept.
QV_API void agc_reset(agc *a) QV_NOEXCEPT;
// x, y: n complex samples (y may be x). One loop update per chunk of decim samples.
QV_API void agc_steps(agc *a, const qv_cf32 *x, qv_cf32 *y, size_t n) QV_NOEXCEPT;
// Samples a gain error of gain_err_db takes to settle within tol_db; 0 when invalid or never.
QV_API uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db,
                                     double tol_db) QV_NOEXCEPT;
// tlm: context or NULL (detach); prefix: probe-name prefix, NULL for "agc"; decim: >= 1.
// Registers <prefix>.gain_db and <prefix>.level_db; -4, with the context and the
// attachment unchanged, when a name would exceed 31 bytes or the context is full.
QV_API int agc_set_telemetry(agc *a, qv_tlm *tlm, const char *prefix, uint32_t decim) QV_NOEXCEPT;
// Points an attached AGC at tlm, a context with the same probe table (its probe ids
// kept); a detached one stays detached.
QV_API void agc_redirect_telemetry(agc *a, qv_tlm *tlm) QV_NOEXCEPT;
// 20*log10 of the gain the most recent sample saw, dB.
QV_API double agc_get_applied_gain_db(const agc *a) QV_NOEXCEPT;
QV_API size_t agc_state_bytes(const agc *a) QV_NOEXCEPT;
// out: agc_state_bytes bytes.
QV_API void agc_get_state(const agc *a, uint8_t *out) QV_NOEXCEPT;
// blob: agc_state_bytes bytes. 0, or -4 leaving the object unchanged.
QV_API int agc_set_state(agc *a, const uint8_t *blob) QV_NOEXCEPT;
