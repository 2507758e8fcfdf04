// BPSK Costas loop.
#include "track/costas_core.h"

#include <stdlib.h>

#include "track/loop_common.h"

namespace {

// Tag and version go into the 16-byte blob header written by qv_blob_write_header, and
// costas_set_state checks them with qv_blob_check_header, so a blob with another tag or version is
// refused.
constexpr char kTag[4] = {'C', 'S', 'T', 'S'};
constexpr uint16_t kVersion = 3;
// The struct is 216 bytes. The 192 copied bytes run from its start through last_error and leave
// out its last 24 bytes, the tlm pointer and the four probe ids.
constexpr size_t kPayload = 192;  // bytes 16..207: all but the telemetry words

// Loop filter gains are not touched here; only the running state is put back.
void seed(costas *c) {
    lo_init(&c->lo, c->init_norm_freq);
    c->prompt = qv_cf32{0.0f, 0.0f};
    c->count = 0;
    c->prev_prompt = qv_cf32{0.0f, 0.0f};
    c->have_prev = 0;
    c->lock_metric = 0.0;
    c->last_error = 0.0;
    // The integrator holds the start rate in radians per dump, e.g. init_norm_freq 0.001 with
    // tsamps 4 gives 0.001 * 2pi * 4 ≈ 0.0251.
    c->lf.integ = c->init_norm_freq * TRACK_TWO_PI * (double)c->tsamps;
    lockdet_reset(&c->lockdet);
}

// The loop's step at each dump, on the symbol's prompt P.
template <bool Tlm> inline void costas_dump(costas *c, qv_cf32 p) {
    // The 1e-12 keeps the divisions by mag finite on an all-zero prompt, where e then comes out 0.
    const float mag = sqrtf(p.re * p.re + p.im * p.im) + 1e-12f;
    const float sp = track_sign(p.re);
    if (!(isfinite(p.re) && isfinite(p.im))) {
        // A NaN or infinite input sample: the loop coasts through this dump
        // rather than carrying NaN in its integrator and metric for good; the
        // detector sees a failed look.
        lockdet_step(&c->lockdet, NAN);
        if constexpr (Tlm) costas_tlm_flush(c);
        return;
    }
    // The data sign of Re P folds a symbol flip away, so e = sign(Re P) * Im P / |P| lies in [-1,
    // 1]; with sp = +1, P = (0.8, -0.6) gives e = -0.6.
    const double e = (double)(sp * p.im / mag);
    c->last_error = e;
    double f = c->lf.integ;
    // The assist measures the turn between this prompt and the previous one: their sign-stripped
    // cross product over both magnitudes is the sine of the turn, and fll_gain scales it.
    if (c->fll_gain > 0.0 && c->have_prev) {
        const qv_cf32 q = c->prev_prompt;
        const float cross = (p.im * q.re - q.im * p.re) * (sp * track_sign(q.re));
        const float mq = sqrtf(q.re * q.re + q.im * q.im) + 1e-12f;
        // Prompts near the float range overflow the cross product; over their
        // overflowed magnitudes it would put NaN in the integrator for good.
        if (isfinite(cross)) f += c->fll_gain * (double)cross / ((double)mq * (double)mag);
    }
    // The previous prompt is stored even with the assist off, so switching it on later uses the
    // latest dump.
    c->prev_prompt = p;
    c->have_prev = 1;
    // The assist term enters the integrator and stays there. Dividing by tsamps and 2pi turns
    // radians per dump into cycles per sample for the oscillator.
    c->lf.integ = c->lf.ki * e + f;
    lo_set_norm_freq(&c->lo, c->lf.integ / (double)c->tsamps / TRACK_TWO_PI);
    // The proportional term is a one-off phase kick in cycles, not a frequency change;
    // costas_get_nco_freq adds it back as an equivalent frequency.
    c->lo.phase += track_phase_step(c->lf.kp * e / TRACK_TWO_PI);
    const float ratio = fabsf(p.re) / mag;
    // The ratio is 1 when all power lies on the real axis, for either data sign. Starting from 0,
    // a run of ratio 1 gives 0.1, 0.19, 0.271 and so on.
    c->lock_metric = c->lock_metric + COSTAS_LOCK_ALPHA * ((double)ratio - c->lock_metric);
    lockdet_step(&c->lockdet, c->lock_metric);
    if constexpr (Tlm) costas_tlm_flush(c);
}

// Tlm as a template argument moves the telemetry test out of the per-dump step.
template <bool Tlm>
size_t run(costas *c, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    return track_integrate_dump(c, x, n, out, cap,
                                [](costas *l, qv_cf32 p) { costas_dump<Tlm>(l, p); });
}

}  // namespace

QV_API costas *costas_create(size_t tsamps, double bn, double zeta, double init_norm_freq,
                             double bn_fll) noexcept {
    auto *c = static_cast<costas *>(calloc(1, sizeof(costas)));
    if (!c) return nullptr;
    costas_init(c, tsamps, bn, zeta, init_norm_freq, bn_fll);
    return c;
}

QV_API void costas_init(costas *c, size_t tsamps, double bn, double zeta, double init_norm_freq,
                        double bn_fll) noexcept {
    // Mapping tsamps 0 to 1 keeps the divisions by tsamps finite.
    c->tsamps = tsamps ? tsamps : 1;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    // A bn_fll of 0 or below gives a gain the step's test fll_gain > 0 rejects, turning the assist
    // off.
    c->fll_gain = 4.0 * bn_fll;
    c->reserved = 0;
    c->tlm = nullptr;
    c->id_lock = c->id_e = c->id_freq = c->id_locked = 0;
    loop_filter_init(&c->lf, bn, zeta, 1.0);
    lockdet_init(&c->lockdet, 0.85, 0.78, 8, 32);
    // seed must follow loop_filter_init because it overwrites lf.integ with the start rate.
    seed(c);
}

QV_API void costas_destroy(costas *c) noexcept { free(c); }

QV_API void costas_reset(costas *c) noexcept {
    // The same order holds here: seed after the filter reset, so the integrator ends at the start
    // rate.
    loop_filter_reset(&c->lf);
    seed(c);
}

QV_API void costas_set_norm_freq(costas *c, double f) noexcept {
    c->init_norm_freq = f;
    costas_reset(c);
}

QV_API double costas_get_norm_freq(const costas *c) noexcept { return c->lo.norm_freq; }

QV_API double costas_get_nco_freq(const costas *c) noexcept {
    // For example, kp 0.5, e 0.2 and tsamps 4 add 0.1 / (8pi) ≈ 0.00398 cycles per sample.
    return c->lo.norm_freq + c->lf.kp * c->last_error / (TRACK_TWO_PI * (double)c->tsamps);
}

QV_API void costas_configure(costas *c, double bn, double zeta) noexcept {
    c->bn = bn;
    c->zeta = zeta;
    // Nothing is re-seeded, so the integrator, oscillator and lock carry over into the new gains.
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

QV_API void costas_set_bn(costas *c, double bn) noexcept { costas_configure(c, bn, c->zeta); }
QV_API double costas_get_bn(const costas *c) noexcept { return c->bn; }

QV_API void costas_set_bn_fll(costas *c, double v) noexcept {
    c->bn_fll = v;
    c->fll_gain = 4.0 * v;
}

QV_API double costas_get_bn_fll(const costas *c) noexcept { return c->bn_fll; }
QV_API double costas_get_lock_metric(const costas *c) noexcept { return c->lock_metric; }
QV_API double costas_get_last_error(const costas *c) noexcept { return c->last_error; }
QV_API int costas_get_locked(const costas *c) noexcept { return c->lockdet.locked; }

QV_API void costas_configure_lock(costas *c, double up_thresh, double down_thresh, uint32_t n_up,
                                  uint32_t n_down) noexcept {
    lockdet_configure(&c->lockdet, up_thresh, down_thresh, n_up, n_down);
}

QV_API int costas_set_telemetry(costas *c, qv_tlm *tlm, const char *prefix,
                                uint32_t decim) noexcept {
    return track_carrier_set_telemetry(c, tlm, prefix, decim);
}

QV_API void costas_redirect_telemetry(costas *c, qv_tlm *tlm) noexcept {
    track_redirect_telemetry(c, tlm);
}

QV_API void costas_tlm_flush(costas *c) noexcept {
    qv_tlm *t = c->tlm;
    if (!t) return;
    qv_tlm_emit(t, c->id_lock, c->lock_metric);
    qv_tlm_emit(t, c->id_e, c->last_error);
    qv_tlm_emit(t, c->id_freq, c->lo.norm_freq);
    qv_tlm_emit(t, c->id_locked, c->lockdet.locked ? 1.0 : 0.0);
}

QV_API size_t costas_steps(costas *c, const qv_cf32 *x, size_t n, qv_cf32 *out,
                           size_t cap) noexcept {
    return c->tlm ? run<true>(c, x, n, out, cap) : run<false>(c, x, n, out, cap);
}

QV_API size_t costas_steps_max_out(const costas *) noexcept { return 0; }
QV_API size_t costas_state_bytes(const costas *) noexcept { return COSTAS_STATE_BYTES; }

QV_API int costas_get_state(const costas *c, uint8_t *blob) noexcept {
    // Zeroing the whole blob first leaves its last 24 bytes, the telemetry words, at zero.
    memset(blob, 0, COSTAS_STATE_BYTES);
    qv_blob_write_header(blob, kTag, kVersion, COSTAS_STATE_BYTES);
    memcpy(blob + 16, c, kPayload);
    return QV_OK;
}

QV_API int costas_set_state(costas *c, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, COSTAS_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    costas s;
    // The blob is copied into a local record, so every check runs before c changes; any failure
    // leaves c as it was.
    memcpy(&s, blob + 16, kPayload);
    // A dump every tsamps samples: the accumulator count must lie below it.
    if (s.tsamps == 0 || s.count >= s.tsamps || !track_lockdet_ok(&s.lockdet))
        return QV_ERR_INVALID;
    // Only the payload is copied back, so c keeps its own telemetry pointer and probe ids.
    memcpy(c, &s, kPayload);
    return QV_OK;
}
