// Symbol-timing synchroniser: timing NCO, inline Farrow interpolation at the
// strobes, Gardner/DTTL detector, PI loop, lock statistic, S-curves.
#include "track/symsync_core.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "detection/detection_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/farrow_core.h"
#include "track/loop_common.h"

static_assert(offsetof(symsync, history) == 24);
static_assert(offsetof(symsync, order) == 56);
static_assert(offsetof(symsync, lf) == 64);
static_assert(offsetof(symsync, sps) == 112);
static_assert(offsetof(symsync, nominal_inc) == 120);
static_assert(offsetof(symsync, have_prev) == 128);
static_assert(offsetof(symsync, prev_on) == 132);
static_assert(offsetof(symsync, mid) == 140);
static_assert(offsetof(symsync, bn) == 152);
static_assert(offsetof(symsync, lock_stat) == 216);
static_assert(offsetof(symsync, lockdet) == 224);
static_assert(offsetof(symsync, tlm) == 256);
static_assert(sizeof(symsync) + QV_BLOB_HEADER_BYTES == SYMSYNC_STATE_BYTES);

namespace {

constexpr char kTag[4] = {'S', 'Y', 'N', 'C'};
constexpr uint16_t kVersion = 5;
// Bytes of the object the blob carries back: everything before the telemetry words.
constexpr size_t kPayload = offsetof(symsync, tlm);
constexpr uint32_t kHalf = 0x80000000u;
constexpr double kTwo32 = 4294967296.0;
constexpr double kPi = 3.141592653589793;

enum Probe { kE, kFreq, kRate, kLock, kLocked, kProbes };

// The Farrow history in registers, newest last.
struct Hist {
    qv_cf32 y0, y1, y2, y3;
};

// The Farrow interpolator's own arithmetic, on the history held in registers.
inline qv_cf32 interp(int order, const Hist &h, float mu) {
    return {farrow_interp1(h.y0.re, h.y1.re, h.y2.re, h.y3.re, mu, order),
            farrow_interp1(h.y0.im, h.y1.im, h.y2.im, h.y3.im, mu, order)};
}

// The low 32 bits of v truncated to a 64-bit integer; a value beyond that
// range saturates, and NaN gives the nominal increment.
inline uint32_t inc_from(double v, uint32_t nominal) {
    if (v != v) return nominal;
    if (v >= 9223372036854775807.0) return 0xFFFFFFFFu;
    if (v < -9223372036854775808.0) return 0u;
    return (uint32_t)(uint64_t)(int64_t)v;
}

inline void emit_all(symsync *s) {
    qv_tlm *t = s->tlm;
    qv_tlm_emit(t, s->probe_id[kE], s->timing_error);
    qv_tlm_emit(t, s->probe_id[kFreq], (double)s->phase_inc / (double)s->nominal_inc - 1.0);
    qv_tlm_emit(t, s->probe_id[kRate], s->rate);
    qv_tlm_emit(t, s->probe_id[kLock], s->lock_stat);
    qv_tlm_emit(t, s->probe_id[kLocked], s->lockdet.locked ? 1.0 : 0.0);
}

// Loop work for one on-time interpolant after the first: detector, loop
// filter, NCO rate, smoothed rate and lock look. Returns the new increment.
template <bool Dttl> inline uint32_t on_time(symsync *s, qv_cf32 on, qv_cf32 mid) {
    const double P = (double)(on.re * on.re + on.im * on.im);
    // A non-finite sample carries no power information: the average keeps its value.
    if (std::isfinite(P)) s->on_power = s->on_power + 0.01 * (P - s->on_power);
    double raw;
    if constexpr (Dttl) {
        const double dr = (on.re >= 0.0f ? 1.0 : -1.0) - (s->prev_on.re >= 0.0f ? 1.0 : -1.0);
        const double di = (on.im >= 0.0f ? 1.0 : -1.0) - (s->prev_on.im >= 0.0f ? 1.0 : -1.0);
        raw = dr * (double)mid.re + di * (double)mid.im;
    } else {
        const float g = (on.re - s->prev_on.re) * mid.re + (on.im - s->prev_on.im) * mid.im;
        raw = (double)g;
    }
    double e = raw / (s->on_power + 1e-6);
    // Nor any timing information: the loop holds its rate until clean symbols return.
    if (!std::isfinite(e)) e = 0.0;
    s->timing_error = e;  // reported as detected; the loop takes it bounded
    double integ = s->lf.integ;
    if (e > SYMSYNC_E_MAX) e = SYMSYNC_E_MAX;
    else if (e < -SYMSYNC_E_MAX) e = -SYMSYNC_E_MAX;
    else integ = s->lf.ki * e + integ;
    // Written so that a NaN (only a restored blob can bring one) lands on a bound.
    if (!(integ >= TIMING_INTEG_MIN)) integ = TIMING_INTEG_MIN;
    if (!(integ <= TIMING_INTEG_MAX)) integ = TIMING_INTEG_MAX;
    s->lf.integ = integ;
    double ratio = (s->lf.kp * e + 1.0) + integ;
    if (!(ratio >= 1.0 + TIMING_INTEG_MIN)) ratio = 1.0 + TIMING_INTEG_MIN;
    if (!(ratio <= 1.0 + TIMING_INTEG_MAX)) ratio = 1.0 + TIMING_INTEG_MAX;
    const uint32_t inc = inc_from((double)s->nominal_inc * ratio, s->nominal_inc);
    const double sps = (double)s->sps;
    double r = sps / ratio;
    if (r < 0.5 * sps) r = 0.5 * sps;
    else if (r > 1.5 * sps) r = 1.5 * sps;
    s->rate = s->rate + 0.02 * (r - s->rate);
    const double M = (double)(mid.re * mid.re + mid.im * mid.im);
    s->lock_sum += 2.0 * (P - M) / ((M + 1e-12) + P);
    s->lock_count += 1;
    if (s->lock_count >= s->avgs) {
        s->lock_stat = s->lock_sum / (double)s->avgs;
        lockdet_step(&s->lockdet, s->lock_stat);
        s->lock_sum = 0.0;
        s->lock_count = 0;
    }
    s->prev_on = on;
    return inc;
}

// The per-sample loop, specialised on detector and telemetry. Besides the
// plain half-turn and wrap strobes it handles an increment above half a turn
// (a fast clock at 2 samples per symbol), where one sample may cross half a
// turn and wrap, or wrap and cross half a turn: both strobes are taken, in
// the order the phase passed them.
template <bool Dttl, bool Tlm>
size_t run(symsync *s, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    Hist h{s->history[0], s->history[1], s->history[2], s->history[3]};
    uint32_t phase = s->phase;
    uint32_t inc = s->phase_inc;
    const int order = s->order;
    size_t written = 0;
    for (size_t i = 0; i < n; i++) {
        h.y0 = h.y1;
        h.y1 = h.y2;
        h.y2 = h.y3;
        h.y3 = x[i];
        const uint32_t old = phase;
        phase = old + inc;
        if (phase >= old) {  // no wrap
            if (old < kHalf && phase >= kHalf)
                s->mid = interp(order, h, (float)(1.0 - (double)(phase - kHalf) / (double)inc));
            continue;
        }
        const double dinc = (double)inc;
        if (old < kHalf)  // half a turn passed before the wrap
            s->mid = interp(order, h, (float)(1.0 - ((double)phase + 2147483648.0) / dinc));
        const qv_cf32 on = interp(order, h, (float)(1.0 - (double)phase / dinc));
        if (!s->have_prev) {
            s->have_prev = 1;
            s->prev_on = on;
        } else {
            s->phase = phase;
            inc = on_time<Dttl>(s, on, s->mid);
            s->phase_inc = inc;
            if (written < cap) out[written++] = on;
            if constexpr (Tlm) emit_all(s);
        }
        if (phase >= kHalf)  // half a turn passed after the wrap
            s->mid = interp(order, h, (float)(1.0 - (double)(phase - kHalf) / dinc));
    }
    s->phase = phase;
    s->phase_inc = inc;
    s->history[0] = h.y0;
    s->history[1] = h.y1;
    s->history[2] = h.y2;
    s->history[3] = h.y3;
    return written;
}

void reset_running(symsync *s) {
    s->phase = 0;
    s->phase_inc = s->nominal_inc;
    s->prev_on = qv_cf32{0.0f, 0.0f};
    s->mid = qv_cf32{0.0f, 0.0f};
    s->have_prev = 0;
    s->timing_error = 0.0;
    s->rate = (double)s->sps;
    s->on_power = 1.0;
    s->lock_sum = 0.0;
    s->lock_count = 0;
    s->lock_stat = 0.0;
    lockdet_reset(&s->lockdet);
    memset(s->history, 0, sizeof s->history);
}

double pulse_at(int pulse, double beta, double x) {
    if (pulse == 0) {
        const double a = std::fabs(x);
        return a < 1.0 ? 1.0 - a : 0.0;
    }
    if (std::fabs(x) < 1e-9) return 1.0;
    if (beta > 0.0 && std::fabs(std::fabs(x) - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(kPi / (2.0 * beta));
    const double sinc = std::sin(kPi * x) / (kPi * x);
    return sinc * std::cos(kPi * beta * x) / (1.0 - 4.0 * beta * beta * x * x);
}

}  // namespace

symsync *symsync_create(size_t sps, int order, int ted, double bn, double zeta) noexcept {
    auto *s = static_cast<symsync *>(std::calloc(1, sizeof(symsync)));
    if (!s) return nullptr;
    symsync_init(s, sps, order, ted, bn, zeta);
    return s;
}

void symsync_init(symsync *s, size_t sps, int order, int ted, double bn, double zeta) noexcept {
    memset(s, 0, sizeof *s);
    s->bn = bn;
    s->zeta = zeta;
    s->sps = sps ? sps : 1;
    s->ted = ted;
    s->order = order;
    // 2^32 / sps is at most 2^32 for sps >= 1: the conversion is in range.
    s->nominal_inc = (uint32_t)(uint64_t)(kTwo32 / (double)s->sps);
    loop_filter_init(&s->lf, bn, zeta, 1.0);
    for (int32_t &id : s->probe_id) id = -1;
    symsync_configure_lock(s, 0.35, 10.0, 1e-3, 0.9);
    reset_running(s);
}

void symsync_destroy(symsync *s) noexcept { std::free(s); }

void symsync_reset(symsync *s) noexcept {
    reset_running(s);
    s->lf.integ = 0.0;
}

void symsync_configure(symsync *s, double bn, double zeta) noexcept {
    s->bn = bn;
    s->zeta = zeta;
    loop_filter_configure(&s->lf, bn, zeta, 1.0);
}

void symsync_set_bn(symsync *s, double bn) noexcept { symsync_configure(s, bn, s->zeta); }
double symsync_get_bn(const symsync *s) noexcept { return s->bn; }
double symsync_get_timing_error(const symsync *s) noexcept { return s->timing_error; }
double symsync_get_rate(const symsync *s) noexcept { return s->rate; }
double symsync_get_lock_stat(const symsync *s) noexcept { return s->lock_stat; }
int symsync_get_locked(const symsync *s) noexcept { return s->lockdet.locked ? 1 : 0; }

int symsync_configure_lock(symsync *s, double rolloff, double esno_min_db, double pfa,
                           double pd) noexcept {
    if (!(pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa)) return QV_ERR_INVALID;
    const double esno = std::exp(esno_min_db * 0.1 * 2.302585092994046);
    const double mean = (0.26 + 0.6 * rolloff) * (1.0 - std::exp(-0.275 * esno));
    const int32_t avgs = det_dwell_gauss(mean, SYMSYNC_LOCK_STAT_VARIANCE, pd, pfa);
    if (avgs <= 0) return QV_ERR_INVALID;
    const double thresh = det_threshold_gauss(mean, pd, pfa);
    symsync_configure_lock_raw(s, (size_t)avgs, thresh, thresh, 1, 8);
    return QV_OK;
}

void symsync_configure_lock_raw(symsync *s, size_t avgs, double up_thresh, double down_thresh,
                                uint32_t n_up, uint32_t n_down) noexcept {
    s->lock_sum = 0.0;
    s->lock_count = 0;
    s->avgs = avgs ? avgs : 1;
    lockdet_configure(&s->lockdet, up_thresh, down_thresh, n_up, n_down);
}

int symsync_set_telemetry(symsync *s, qv_tlm *tlm, const char *prefix, uint32_t decim) noexcept {
    if (!tlm) {
        s->tlm = nullptr;
        return QV_OK;
    }
    static const char *const names[kProbes] = {"e", "freq", "rate", "lock", "locked"};
    int32_t ids[kProbes];
    if (qv_tlm_probe_list(tlm, prefix ? prefix : "sync", names, kProbes, decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    memcpy(s->probe_id, ids, sizeof ids);
    s->tlm = tlm;
    return QV_OK;
}

void symsync_redirect_telemetry(symsync *s, qv_tlm *tlm) noexcept {
    if (s->tlm) s->tlm = tlm;
}

void symsync_tlm_flush(symsync *s) noexcept {
    if (s->tlm) emit_all(s);
}

size_t symsync_steps(symsync *s, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    if (!s || !x || n == 0) return 0;
    if (!out) cap = 0;
    const bool dttl = s->ted == 1;
    if (s->tlm) return dttl ? run<true, true>(s, x, n, out, cap) : run<false, true>(s, x, n, out, cap);
    return dttl ? run<true, false>(s, x, n, out, cap) : run<false, false>(s, x, n, out, cap);
}

size_t symsync_steps_max_out(const symsync *) noexcept { return 0; }

size_t symsync_state_bytes(const symsync *) noexcept { return SYMSYNC_STATE_BYTES; }

int symsync_get_state(const symsync *s, uint8_t *blob) noexcept {
    memset(blob, 0, SYMSYNC_STATE_BYTES);
    qv_blob_write_header(blob, kTag, kVersion, SYMSYNC_STATE_BYTES);
    memcpy(blob + QV_BLOB_HEADER_BYTES, s, kPayload);
    return QV_OK;
}

int symsync_set_state(symsync *s, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, SYMSYNC_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    symsync t;
    memcpy(&t, blob + QV_BLOB_HEADER_BYTES, kPayload);
    // Counts no live object can hold: a block average over zero looks, a block
    // already past its end, detector counts of zero or a flag other than 0/1.
    if (t.sps == 0 || t.avgs == 0 || t.lock_count >= t.avgs || (uint32_t)t.have_prev > 1 ||
        !track_lockdet_ok(&t.lockdet))
        return QV_ERR_INVALID;
    memcpy(s, &t, kPayload);
    return QV_OK;
}

double symsync_s_curve(int ted, int pulse, size_t span, double beta, double tau) noexcept {
    if (ted == 1) return pulse_at(pulse, beta, tau - 0.5) - pulse_at(pulse, beta, tau + 0.5);
    const int64_t sp = (int64_t)span;
    if (sp < 0) return 0.0;
    double sum = 0.0;
    for (int64_t i = -sp - 2; i <= sp + 2; i++) {
        const double di = (double)i;
        sum += pulse_at(pulse, beta, tau - di - 0.5) *
               (pulse_at(pulse, beta, tau - di) - pulse_at(pulse, beta, tau - di - 1.0));
    }
    return sum;
}

double symsync_ted_slope(int ted, int pulse, size_t span, double beta) noexcept {
    return std::fabs(symsync_s_curve(ted, pulse, span, beta, 1e-4) -
                     symsync_s_curve(ted, pulse, span, beta, -1e-4)) *
           5000.0;
}
