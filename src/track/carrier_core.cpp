// M-PSK decision-directed and non-data-aided carrier loops.
#include "track/carrier_core.h"

#include <stdlib.h>

#include "track/loop_common.h"

namespace {

// Tags and versions are written into, and checked against, the 16-byte state blob header, so a
// blob whose version differs is refused by set_state.
constexpr char kMpskTag[4] = {'C', 'M', 'P', 'K'};
constexpr char kNdaTag[4] = {'C', 'N', 'D', 'A'};
constexpr uint16_t kMpskVersion = 1;
constexpr uint16_t kNdaVersion = 5;
// On set_state, the fields of carrier_nda past these first bytes keep their current values.
constexpr size_t kNdaPayload = 728;  // bytes 16..743: all but the telemetry words
constexpr double kInvTwoPi = 1.0 / TRACK_TWO_PI;
// Used only for m == 4, which puts the QPSK points at 45, 135, 225 and 315 degrees.
constexpr double kQuarterPi = 0.7853981633974483;

// The only orders with decision tables and discriminators here.
bool valid_m(int m) { return m == 2 || m == 4 || m == 8; }

// ---------------------------------------------------------------------------
// M-PSK

// The decision points as float32 (cos, sin) of k 2 pi / m + offset, computed
// once per order exactly as a dump would compute them.
struct Points {
    float c[8], s[8];
};
struct PointTables {
    Points p[3];
};
// The tables are built once on first use; any m other than 2 or 4 maps to the 8-point table, so
// callers pass an m already checked by valid_m.
const Points &points(int m) {
    static const PointTables tables = [] {
        PointTables all = {};
        Points *p = all.p;
        const int orders[3] = {2, 4, 8};
        for (int o = 0; o < 3; ++o) {
            const int m = orders[o];
            const double t = m == 4 ? kQuarterPi : 0.0;
            for (int k = 0; k < m; ++k) {
                // For example, m = 4 and k = 1 give phi = pi/2 + pi/4 = 3pi/4, stored as (-0.7071,
                // 0.7071).
                const double phi = (double)k * TRACK_TWO_PI / m + t;
                p[o].c[k] = (float)cos(phi);
                p[o].s[k] = (float)sin(phi);
            }
        }
        return all;
    }();
    return tables.p[m == 2 ? 0 : m == 4 ? 1 : 2];
}

void mpsk_seed(carrier_mpsk *c) {
    lo_init(&c->lo, c->init_norm_freq);
    c->prompt = qv_cf32{0.0f, 0.0f};
    c->count = 0;
    c->prev_rot = qv_cf32{0.0f, 0.0f};
    c->prev_mag = 0.0;
    c->have_prev = 0;
    c->lock_metric = 0.0;
    c->last_error = 0.0;
    c->lf.integ = c->init_norm_freq * TRACK_TWO_PI * (double)c->tsamps;
}

void mpsk_dump(carrier_mpsk *c, qv_cf32 p) {
    // A NaN or infinite input sample: the loop coasts through this dump
    // rather than carrying NaN in its integrator and metric for good.
    if (!(isfinite(p.re) && isfinite(p.im))) return;
    const int m = c->m;
    // Rotating the prompt by the conjugate of the decided point leaves r.im proportional to the
    // phase error and r.re to the in-phase amplitude.
    const int k = carrier_mpsk_decide(m, p.re, p.im);
    const Points &pt = points(m);
    const float cs = pt.c[k], sn = pt.s[k];
    const qv_cf32 r = {p.re * cs + p.im * sn, p.im * cs - p.re * sn};
    // A prompt near the float range overflows its rotation: coast likewise.
    if (!(isfinite(r.re) && isfinite(r.im))) return;
    // The error is normalized by the prompt magnitude; the small constant keeps the divisor
    // non-zero, so a zero prompt gives e = 0.
    const double e_mag = (double)sqrtf(p.re * p.re + p.im * p.im) + 9.999999960041972e-13;
    const double e = (double)r.im / e_mag;
    c->last_error = e;
    double f = c->lf.integ;
    // The cross product of this and the previous derotated prompt, over both magnitudes, follows
    // the phase change between dumps; the first dump after seeding has no previous prompt and
    // skips it, and a zero fll_gain turns it off.
    if (c->fll_gain > 0.0 && c->have_prev) {
        const float cross = r.im * c->prev_rot.re - c->prev_rot.im * r.re;
        // Overflowed over overflowed magnitudes would be NaN in the integrator.
        if (isfinite(cross)) f += c->fll_gain * (double)cross / (c->prev_mag * e_mag);
    }
    c->prev_rot = r;
    c->have_prev = 1;
    c->prev_mag = e_mag;
    // integ holds the phase advance per dump in radians, so dividing by tsamps and 2pi gives
    // cycles per sample for the oscillator.
    c->lf.integ = c->lf.ki * e + f;
    const double f_new = c->lf.integ / (double)c->tsamps / TRACK_TWO_PI;
    c->lo.norm_freq = f_new;  // lo_set_norm_freq, inline
    c->lo.phase_inc = lo_freq_to_inc(f_new);
    // The proportional term is applied once as a phase step rather than as a lasting frequency
    // change.
    c->lo.phase += track_phase_step(c->lf.kp * e / TRACK_TWO_PI);
    // Exponential average with weight 0.1 of the in-phase fraction; from 0, a fully aligned dump
    // (r.re / e_mag = 1) moves it to 0.1.
    c->lock_metric = c->lock_metric + 0.1 * ((double)r.re / e_mag - c->lock_metric);
}

// ---------------------------------------------------------------------------
// Non-data-aided

void nda_seed(carrier_nda *c) {
    // Clears the loop state and the arm window, but keeps the gains and the lock detector's
    // thresholds.
    loop_filter_reset(&c->lf);
    lo_init(&c->lo, c->init_norm_freq);
    c->freq_ctrl = 0.0;
    boxcar_init(&c->arm, c->window, 1.0);
    c->lock = 0.0;
    c->last_error = 0.0;
    lockdet_reset(&c->lockdet);
}

// Scaled by 1/2pi, as mpsk_dump divides its proportional term before track_phase_step.
void nda_gains(carrier_nda *c) {
    loop_filter_configure(&c->lf, c->bn, c->zeta, 1.0);
    c->lf.kp *= kInvTwoPi;
    c->lf.ki *= kInvTwoPi;
}

template <int M, bool Tlm>
size_t nda_run(carrier_nda *c, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    // State is copied into locals and written back after the loop; in telemetry mode a few of them
    // are also written back each sample so that flush emits current values.
    size_t written = 0;
    uint32_t phase = c->lo.phase;
    const uint32_t inc = c->lo.phase_inc;
    boxcar a = c->arm;
    const double kp = c->lf.kp, ki = c->lf.ki;
    double integ = c->lf.integ, ctrl = c->freq_ctrl, lock = c->lock, last = c->last_error;
    for (size_t i = 0; i < n; ++i) {
        float sn, cs;
        track_sincos(phase, &sn, &cs);
        // The phase takes the nominal increment plus the previous sample's control, so each
        // correction shows up one sample later.
        phase = phase + inc + track_phase_step(ctrl);
        const qv_cf32 y = track_derotate(x[i], sn, cs);
        // Running-sum boxcar: the oldest sample leaves and the newest enters. With window 4 the
        // sum covers the last four derotated samples.
        const qv_cf32 gone = a.ring[a.idx];
        a.sum.re = (a.sum.re - gone.re) + y.re;
        a.sum.im = (a.sum.im - gone.im) + y.im;
        a.ring[a.idx] = y;
        if (++a.idx == a.window) a.idx = 0;
        // NaN, and inf - inf, would stay in the running sum for good, and so
        // would the rounding a huge sample left in it; rebuilt from the ring,
        // the arm recovers once the bad sample has left it.
        if (!(isfinite(a.sum.re) && isfinite(a.sum.im)) || boxcar_left_huge(gone, y, a.sum))
            boxcar_resum(&a);
        const float zr = a.sum.re * a.scale, zi = a.sum.im * a.scale;
        // t is |z|^2, and c2 and s2 are the cosine and sine of twice the arm angle theta, taken
        // from z squared over |z|^2.
        const float t = zi * zi + zr * zr;
        float err = 0.0f, sig = 0.0f;
        // An infinite arm power has no phase to follow: coast as for silence.
        if ((double)t > 1e-12 && isfinite(t)) {
            const float inv = 1.0f / t;
            const float c2 = (zr * zr - zi * zi) * inv;
            const float s2 = (zr * zi) * (2.0f * inv);
            // M = 2: err = sin 2theta, sig = cos 2theta. M = 4: err = c2 s2 = sin 4theta / 2, sig
            // = cos 4theta. M = 8: with c4 = cos 4theta and h = sin 4theta / 2, err = sin 8theta /
            // 4 and sig = c4^2 - 4h^2 = cos 8theta.
            if constexpr (M == 2) {
                err = s2;
                sig = c2;
            } else if constexpr (M == 4) {
                err = c2 * s2;
                sig = c2 * c2 - s2 * s2;
            } else {
                const float c4 = c2 * c2 - s2 * s2;
                const float h = c2 * s2;
                err = c4 * h;
                sig = c4 * c4 - 4.0f * (h * h);
            }
        }
        // The lock estimate is an exponential average with weight 0.05 of the discriminator's
        // signal term, and it feeds the detector every sample.
        lock = lock + 0.05 * ((double)sig - lock);
        lockdet_step(&c->lockdet, lock);
        // PI loop: the integrator accumulates ki times err, and ctrl adds the proportional part.
        // ctrl is the per-sample frequency correction used at the next sample.
        integ = ki * (double)err + integ;
        last = (double)err;
        ctrl = kp * (double)err + integ;
        // Output past cap is dropped but still runs the loop, so the state advances over all n
        // samples; the return value counts only the samples stored.
        if (written < cap) out[written++] = y;
        if constexpr (Tlm) {
            c->lf.integ = integ;
            c->lock = lock;
            c->last_error = last;
            carrier_nda_tlm_flush(c);
        }
    }
    c->lo.phase = phase;
    c->arm = a;
    c->lf.integ = integ;
    c->freq_ctrl = ctrl;
    c->lock = lock;
    c->last_error = last;
    return written;
}

template <bool Tlm>
size_t nda_dispatch(carrier_nda *c, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    // Only 8 reaches the default, since create and set_state accept just 2, 4 and 8.
    switch (c->m) {
    case 2: return nda_run<2, Tlm>(c, x, n, out, cap);
    case 4: return nda_run<4, Tlm>(c, x, n, out, cap);
    default: return nda_run<8, Tlm>(c, x, n, out, cap);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

QV_API carrier_mpsk *carrier_mpsk_create(size_t tsamps, int m, double bn, double zeta,
                                         double init_norm_freq, double bn_fll) noexcept {
    // Only create checks m; init does not, so direct callers of init must pass 2, 4 or 8.
    if (!valid_m(m)) return nullptr;
    auto *c = static_cast<carrier_mpsk *>(calloc(1, sizeof(carrier_mpsk)));
    if (!c) return nullptr;
    carrier_mpsk_init(c, tsamps, m, bn, zeta, init_norm_freq, bn_fll);
    return c;
}

QV_API void carrier_mpsk_init(carrier_mpsk *c, size_t tsamps, int m, double bn, double zeta,
                              double init_norm_freq, double bn_fll) noexcept {
    c->m = m;
    // tsamps 0 becomes 1, keeping the divisions in mpsk_seed and mpsk_dump defined.
    c->tsamps = tsamps ? tsamps : 1;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    // fll_gain is 4 times bn_fll, and mpsk_dump uses the frequency term only when it is positive.
    c->fll_gain = 4.0 * bn_fll;
    c->reserved0 = c->reserved1 = 0;
    loop_filter_init(&c->lf, bn, zeta, 1.0);
    // Seeding comes after loop_filter_init, so the integrator value it sets replaces whatever init
    // left there.
    mpsk_seed(c);
}

QV_API void carrier_mpsk_destroy(carrier_mpsk *c) noexcept { free(c); }
QV_API void carrier_mpsk_reset(carrier_mpsk *c) noexcept { mpsk_seed(c); }

// Setting the frequency also clears the prompt, count, lock metric and FLL history.
QV_API void carrier_mpsk_set_norm_freq(carrier_mpsk *c, double f) noexcept {
    c->init_norm_freq = f;
    mpsk_seed(c);
}

QV_API double carrier_mpsk_get_norm_freq(const carrier_mpsk *c) noexcept { return c->lo.norm_freq; }

// Changes only the gains; unlike set_norm_freq, it does not reseed the loop.
QV_API void carrier_mpsk_configure(carrier_mpsk *c, double bn, double zeta) noexcept {
    c->bn = bn;
    c->zeta = zeta;
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

QV_API void carrier_mpsk_set_bn(carrier_mpsk *c, double bn) noexcept {
    carrier_mpsk_configure(c, bn, c->zeta);
}
QV_API double carrier_mpsk_get_bn(const carrier_mpsk *c) noexcept { return c->bn; }

QV_API void carrier_mpsk_set_bn_fll(carrier_mpsk *c, double v) noexcept {
    c->bn_fll = v;
    c->fll_gain = 4.0 * v;
}

QV_API double carrier_mpsk_get_bn_fll(const carrier_mpsk *c) noexcept { return c->bn_fll; }
QV_API double carrier_mpsk_get_lock_metric(const carrier_mpsk *c) noexcept {
    return c->lock_metric;
}
QV_API double carrier_mpsk_get_last_error(const carrier_mpsk *c) noexcept { return c->last_error; }
QV_API int carrier_mpsk_get_m(const carrier_mpsk *c) noexcept { return c->m; }

QV_API size_t carrier_mpsk_steps(carrier_mpsk *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                 size_t cap) noexcept {
    // The lambda lets the integrate-and-dump driver call mpsk_dump for each dump.
    return track_integrate_dump(c, x, n, out, cap,
                                [](carrier_mpsk *l, qv_cf32 p) { mpsk_dump(l, p); });
}

QV_API size_t carrier_mpsk_steps_max_out(const carrier_mpsk *) noexcept { return 0; }
QV_API size_t carrier_mpsk_state_bytes(const carrier_mpsk *) noexcept {
    return CARRIER_MPSK_STATE_BYTES;
}

// Layout: a 16-byte header, then the struct's raw bytes; blob must hold CARRIER_MPSK_STATE_BYTES.
QV_API int carrier_mpsk_get_state(const carrier_mpsk *c, uint8_t *blob) noexcept {
    qv_blob_write_header(blob, kMpskTag, kMpskVersion, CARRIER_MPSK_STATE_BYTES);
    memcpy(blob + 16, c, sizeof(carrier_mpsk));
    return QV_OK;
}

QV_API int carrier_mpsk_set_state(carrier_mpsk *c, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kMpskTag, kMpskVersion, CARRIER_MPSK_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    // Decoded into a local so that a refused blob leaves c unchanged.
    carrier_mpsk s;
    memcpy(&s, blob + 16, sizeof s);
    // m selects the decision table; a dump comes every tsamps samples.
    if (!valid_m(s.m) || s.tsamps == 0 || s.count >= s.tsamps) return QV_ERR_INVALID;
    *c = s;
    return QV_OK;
}

// ---------------------------------------------------------------------------

QV_API carrier_nda *carrier_nda_create(size_t sps, int n, int m, double bn, double zeta,
                                       double init_norm_freq) noexcept {
    // For example, sps 16 with n 4 gives a window of 4, while sps 10 with n 4 is refused because
    // 10 % 4 != 0.
    if (!valid_m(m) || sps < 1 || n < 1 || sps % (size_t)n != 0 ||
        sps / (size_t)n > BOXCAR_MAX_WINDOW)
        return nullptr;
    auto *c = static_cast<carrier_nda *>(calloc(1, sizeof(carrier_nda)));
    if (!c) return nullptr;
    carrier_nda_init(c, sps, n, m, bn, zeta, init_norm_freq);
    return c;
}

QV_API void carrier_nda_init(carrier_nda *c, size_t sps, int n, int m, double bn, double zeta,
                             double init_norm_freq) noexcept {
    c->m = m;
    c->sps = sps ? sps : 1;
    c->n = n < 1 ? 1 : n;
    // The guards matter only when init is called directly with values create would refuse.
    c->window = c->sps < (size_t)c->n ? 1 : c->sps / (size_t)c->n;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->tlm = nullptr;
    // With tlm null, steps takes the no-telemetry path until set_telemetry is called.
    c->id_lock = c->id_e = c->id_freq = c->id_locked = 0;
    nda_gains(c);
    // Default detector: up threshold 0.5, down threshold 0.4, counts 64 up and 32 down, in
    // configure_lock's argument order.
    lockdet_init(&c->lockdet, 0.5, 0.4, 64, 32);
    nda_seed(c);
}

QV_API void carrier_nda_destroy(carrier_nda *c) noexcept { free(c); }
QV_API void carrier_nda_reset(carrier_nda *c) noexcept { nda_seed(c); }

QV_API void carrier_nda_set_norm_freq(carrier_nda *c, double f) noexcept {
    c->init_norm_freq = f;
    nda_seed(c);
}

// Adds the integrator, the lasting part of the control; get_nco_freq also includes the
// proportional part of the last sample.
QV_API double carrier_nda_get_norm_freq(const carrier_nda *c) noexcept {
    return c->lo.norm_freq + c->lf.integ;
}
QV_API double carrier_nda_get_nco_freq(const carrier_nda *c) noexcept {
    return c->lo.norm_freq + c->freq_ctrl;
}

// Keeps zeta and does not reseed.
QV_API void carrier_nda_set_bn(carrier_nda *c, double v) noexcept {
    c->bn = v;
    nda_gains(c);
}

QV_API double carrier_nda_get_bn(const carrier_nda *c) noexcept { return c->bn; }
QV_API double carrier_nda_get_lock(const carrier_nda *c) noexcept { return c->lock; }
QV_API double carrier_nda_get_last_error(const carrier_nda *c) noexcept { return c->last_error; }
QV_API int carrier_nda_get_locked(const carrier_nda *c) noexcept { return c->lockdet.locked; }
QV_API int carrier_nda_get_m(const carrier_nda *c) noexcept { return c->m; }
QV_API int carrier_nda_get_n(const carrier_nda *c) noexcept { return c->n; }
QV_API size_t carrier_nda_get_sps(const carrier_nda *c) noexcept { return c->sps; }

QV_API void carrier_nda_configure_lock(carrier_nda *c, double up_thresh, double down_thresh,
                                       uint32_t n_up, uint32_t n_down) noexcept {
    lockdet_configure(&c->lockdet, up_thresh, down_thresh, n_up, n_down);
}

QV_API int carrier_nda_set_telemetry(carrier_nda *c, qv_tlm *tlm, const char *prefix,
                                     uint32_t decim) noexcept {
    return track_carrier_set_telemetry(c, tlm, prefix, decim);
}

QV_API void carrier_nda_redirect_telemetry(carrier_nda *c, qv_tlm *tlm) noexcept {
    track_redirect_telemetry(c, tlm);
}

QV_API void carrier_nda_tlm_flush(carrier_nda *c) noexcept {
    qv_tlm *t = c->tlm;
    if (!t) return;
    qv_tlm_emit(t, c->id_lock, c->lock);
    qv_tlm_emit(t, c->id_e, c->last_error);
    qv_tlm_emit(t, c->id_freq, c->lo.norm_freq + c->lf.integ);
    qv_tlm_emit(t, c->id_locked, c->lockdet.locked ? 1.0 : 0.0);
}

QV_API size_t carrier_nda_steps(carrier_nda *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                size_t cap) noexcept {
    // The telemetry or plain instantiation is chosen once per call, according to whether tlm is
    // set.
    return c->tlm ? nda_dispatch<true>(c, x, n, out, cap) : nda_dispatch<false>(c, x, n, out, cap);
}

QV_API size_t carrier_nda_steps_max_out(const carrier_nda *) noexcept { return 0; }
QV_API size_t carrier_nda_state_bytes(const carrier_nda *) noexcept {
    return CARRIER_NDA_STATE_BYTES;
}

QV_API int carrier_nda_get_state(const carrier_nda *c, uint8_t *blob) noexcept {
    // Bytes past the payload are zeroed, so every blob has the same contents there.
    memset(blob, 0, CARRIER_NDA_STATE_BYTES);
    qv_blob_write_header(blob, kNdaTag, kNdaVersion, CARRIER_NDA_STATE_BYTES);
    memcpy(blob + 16, c, kNdaPayload);
    return QV_OK;
}

QV_API int carrier_nda_set_state(carrier_nda *c, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kNdaTag, kNdaVersion, CARRIER_NDA_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    carrier_nda s;
    // Only the payload of the local is filled, and only that payload is copied back into c, so
    // uninitialized fields of s never reach c.
    memcpy(&s, blob + 16, kNdaPayload);
    // The arm indexes its 64-entry ring with these; m picks the discriminator.
    if (s.arm.window < 1 || s.arm.window > BOXCAR_MAX_WINDOW || s.arm.idx >= s.arm.window ||
        !valid_m(s.m) || !track_lockdet_ok(&s.lockdet))
        return QV_ERR_INVALID;
    memcpy(c, &s, kNdaPayload);
    return QV_OK;
}
