// ddc and ddcr share one body: the real twin only adds the halfband in front
// of the mixer, its blob and its rate rules. Everything else is written once
// over the down-converter type D.
#include "ddc/ddc_core.h"

#include <math.h>
#include <stdlib.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <type_traits>

#include "ddc/resamp_core.h"
#include "common/qv_dispatch.h"

namespace {

template <class D> constexpr bool is_real = std::is_same_v<D, ddcr>;
template <class D> using in_t = std::conditional_t<is_real<D>, float, qv_cf32>;

// The real twin's halfband taps: the shipped halfband table.
constexpr const float *s_hb_fir = QV_HB_FIR;
constexpr size_t HB_TAPS = QV_HB_FIR_LEN;

constexpr size_t LO_BLOB = LO_STATE_BYTES;
constexpr size_t RATE_OFF = QV_BLOB_HEADER_BYTES;
constexpr size_t PARTS_OFF = RATE_OFF + 8;
constexpr double TWO32 = 4294967296.0;

template <class D> constexpr const char *blob_tag() { return is_real<D> ? "DDCR" : "DDC_"; }

// x times exp(+j phase), in float32 and in this order of operations: the
// push form and the block forms must agree to the bit.
inline qv_cf32 mix_one(qv_cf32 x, uint32_t phase) noexcept {
    const uint32_t i = phase >> 16;
    const float s = lo_sin_lut[i];
    const float c = lo_sin_lut[(i + 16384u) & 65535u];
    return qv_cf32{x.re * c - x.im * s, x.re * s + x.im * c};
}

// Mixes n samples from phase p0 stepping by inc; returns the phase after
// them. Sample k uses phase p0 + k inc (mod 2^32), the same phases the
// per-sample step reaches, with the same table entries and float32 operations,
// so every path (and every instruction-set form) gives the same bits.
uint32_t mix_block_base(const qv_cf32 *__restrict x, qv_cf32 *__restrict y, size_t n, uint32_t p0,
                        uint32_t inc) noexcept {
    for (size_t k = 0; k < n; ++k) y[k] = mix_one(x[k], p0 + (uint32_t)k * inc);
    return p0 + (uint32_t)n * inc;
}

QV_ISA_AVX2_BEGIN

// 8 samples per step: two table gathers (sine, cosine); the samples split
// into real and imaginary vectors (lanes hold samples 0 1 4 5 2 3 6 7) and
// merged back in order by the unpacks.
uint32_t mix_block_avx2(const qv_cf32 *__restrict x, qv_cf32 *__restrict y, size_t n, uint32_t p0,
                        uint32_t inc) noexcept {
    size_t k = 0;
    const __m256i quarter = _mm256_set1_epi32(16384), wrap = _mm256_set1_epi32(65535);
    const __m256i lane = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i step = _mm256_set1_epi32((int)(inc * 8u));
    __m256i ph = _mm256_add_epi32(_mm256_set1_epi32((int)p0),
                                  _mm256_mullo_epi32(lane, _mm256_set1_epi32((int)inc)));
    // A still oscillator (inc 0) takes one table entry pair for every sample.
    const __m256 s0 = _mm256_set1_ps(lo_sin_lut[p0 >> 16]);
    const __m256 c0 = _mm256_set1_ps(lo_sin_lut[((p0 >> 16) + 16384u) & 65535u]);
    for (; k + 8 <= n; k += 8) {
        const __m256i idx = _mm256_srli_epi32(ph, 16);
        const __m256 s = inc == 0 ? s0 : _mm256_i32gather_ps(lo_sin_lut, idx, 4);
        const __m256 c = inc == 0 ? c0
                                  : _mm256_i32gather_ps(
                                        lo_sin_lut, _mm256_and_si256(_mm256_add_epi32(idx, quarter), wrap), 4);
        const __m256 a = _mm256_loadu_ps(&x[k].re);
        const __m256 b = _mm256_loadu_ps(&x[k + 4].re);
        const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 yr = _mm256_sub_ps(_mm256_mul_ps(re, c), _mm256_mul_ps(im, s));
        const __m256 yi = _mm256_add_ps(_mm256_mul_ps(re, s), _mm256_mul_ps(im, c));
        _mm256_storeu_ps(&y[k].re, _mm256_unpacklo_ps(yr, yi));
        _mm256_storeu_ps(&y[k + 4].re, _mm256_unpackhi_ps(yr, yi));
        ph = _mm256_add_epi32(ph, step);
    }
    for (; k < n; ++k) y[k] = mix_one(x[k], p0 + (uint32_t)k * inc);
    return p0 + (uint32_t)n * inc;
}

QV_ISA_END
QV_ISA_AVX512_BEGIN

// 16 samples per step, the same way with full permutes.
uint32_t mix_block_avx512(const qv_cf32 *__restrict x, qv_cf32 *__restrict y, size_t n, uint32_t p0,
                          uint32_t inc) noexcept {
    size_t k = 0;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i quarter = _mm512_set1_epi32(16384), wrap = _mm512_set1_epi32(65535);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i step = _mm512_set1_epi32((int)(inc * 16u));
    // Masked forms throughout: the unmasked shift and gather leave a
    // pass-through operand undefined, which GCC 12 reports as uninitialised.
    const __m512 zero = _mm512_setzero_ps();
    const __mmask16 full = 0xFFFF;
    __m512i ph = _mm512_add_epi32(_mm512_set1_epi32((int)p0),
                                  _mm512_mullo_epi32(lane, _mm512_set1_epi32((int)inc)));
    // A still oscillator (inc 0) takes one table entry pair for every sample.
    const __m512 s0 = _mm512_set1_ps(lo_sin_lut[p0 >> 16]);
    const __m512 c0 = _mm512_set1_ps(lo_sin_lut[((p0 >> 16) + 16384u) & 65535u]);
    for (; k + 16 <= n; k += 16) {
        const __m512i idx = _mm512_maskz_srli_epi32(full, ph, 16);
        const __m512 s = inc == 0 ? s0 : _mm512_mask_i32gather_ps(zero, full, idx, lo_sin_lut, 4);
        const __m512 c = inc == 0 ? c0
                                  : _mm512_mask_i32gather_ps(
                                        zero, full, _mm512_and_si512(_mm512_add_epi32(idx, quarter), wrap),
                                        lo_sin_lut, 4);
        const __m512 a = _mm512_loadu_ps(&x[k].re);
        const __m512 b = _mm512_loadu_ps(&x[k + 8].re);
        const __m512 re = _mm512_permutex2var_ps(a, even, b);
        const __m512 im = _mm512_permutex2var_ps(a, odd, b);
        const __m512 yr = _mm512_sub_ps(_mm512_mul_ps(re, c), _mm512_mul_ps(im, s));
        const __m512 yi = _mm512_add_ps(_mm512_mul_ps(re, s), _mm512_mul_ps(im, c));
        _mm512_storeu_ps(&y[k].re, _mm512_permutex2var_ps(yr, lo, yi));
        _mm512_storeu_ps(&y[k + 8].re, _mm512_permutex2var_ps(yr, hi, yi));
        ph = _mm512_add_epi32(ph, step);
    }
    for (; k < n; ++k) y[k] = mix_one(x[k], p0 + (uint32_t)k * inc);
    return p0 + (uint32_t)n * inc;
}

QV_ISA_END

using mix_fn = uint32_t (*)(const qv_cf32 *__restrict, qv_cf32 *__restrict, size_t, uint32_t,
                            uint32_t) noexcept;

// The mixer for this CPU, chosen on first use.
inline uint32_t mix_block(const qv_cf32 *__restrict x, qv_cf32 *__restrict y, size_t n, uint32_t p0,
                          uint32_t inc) noexcept {
    static const mix_fn kMix[QV_ISA_LEVELS] = {mix_block_base, mix_block_avx2, mix_block_avx512};
    static const mix_fn f = kMix[qv_isa()];
    return f(x, y, n, p0, inc);
}

// Blocks run in chunks: the mixed chunk and the cascade's inter-stage buffers
// stay in cache instead of streaming the whole block through memory between
// the mixer and each stage. Every stage is split-invariant, so the output is
// the same as one pass over the block.
constexpr size_t CHUNK = 8192;

// Scratch per half: the halfband yields floor((pending + n) / 2) <= n / 2 + 1.
template <class D> constexpr size_t mix_cap() { return is_real<D> ? CHUNK / 2 + 2 : CHUNK; }

// Mixes one chunk (at most CHUNK inputs) into d->mix with the oscillator
// stepping by inc per sample; returns the mixed count. The real twin's
// halfband writes into the second half of the scratch first.
template <class D> size_t mix_chunk(D *d, const in_t<D> *x, size_t n, uint32_t inc) noexcept {
    size_t m = n;
    const qv_cf32 *src;
    if constexpr (is_real<D>) {
        qv_cf32 *hb_out = d->mix + d->mix_cap;
        m = hbdecim_r2c_execute(d->hb, x, n, hb_out, d->mix_cap);
        src = hb_out;
    } else {
        src = x;
    }
    if (m) d->lo->phase = mix_block(src, d->mix, m, d->lo->phase, inc);
    return m;
}

template <class D, class Cascade>
size_t run_blocks(D *d, const in_t<D> *x, size_t n, qv_cf32 *out, size_t cap, uint32_t inc,
                  Cascade &&cascade) noexcept {
    size_t written = 0;
    for (size_t off = 0; off < n; off += CHUNK) {
        const size_t len = n - off < CHUNK ? n - off : CHUNK;
        const size_t m = mix_chunk(d, x + off, len, inc);
        if (m) written += cascade(d->mix, m, out ? out + written : out, cap - written);
    }
    return written;
}

template <class D> size_t execute(D *d, const in_t<D> *x, size_t n, qv_cf32 *out,
                                  size_t cap) noexcept {
    return run_blocks(d, x, n, out, cap, d->lo->phase_inc,
                      [d](const qv_cf32 *m, size_t k, qv_cf32 *o, size_t c) {
                          return RateConverter_execute(d->rc, m, k, o, c);
                      });
}

template <class D> size_t execute_ctrl(D *d, const in_t<D> *x, size_t n, qv_cf32 *out,
                                       size_t cap, double rate_ctrl, double freq_ctrl) noexcept {
    const uint32_t inc = d->lo->phase_inc + lo_freq_to_inc(freq_ctrl);
    return run_blocks(d, x, n, out, cap, inc,
                      [d, rate_ctrl](const qv_cf32 *m, size_t k, qv_cf32 *o, size_t c) {
                          return RateConverter_execute_ctrl(d->rc, m, k, o, c, rate_ctrl);
                      });
}

// The mixer step every push form starts with: false when the real twin's
// halfband completes no sample on this push (the oscillator then stays).
template <class D> bool push_mix(D *d, in_t<D> x, double freq_ctrl, qv_cf32 *mixed) noexcept {
    qv_cf32 y;
    if constexpr (is_real<D>) {
        if (hbdecim_r2c_execute(d->hb, &x, 1, &y, 1) == 0) return false;
    } else {
        y = x;
    }
    *mixed = mix_one(y, d->lo->phase);
    d->lo->phase += d->lo->phase_inc + lo_freq_to_inc(freq_ctrl);
    return true;
}

template <class D> size_t push_tap2(D *d, qv_cf32 *out, size_t cap, qv_cf32 *mix_out,
                                    int *mix_valid, qv_cf32 *tap_out, in_t<D> x, double rate_ctrl,
                                    double freq_ctrl, int *tap_valid) noexcept {
    qv_cf32 mixed;
    if (!push_mix(d, x, freq_ctrl, &mixed)) {
        if (mix_valid) *mix_valid = 0;
        if (tap_valid) *tap_valid = 0;
        return 0;
    }
    if (mix_out) *mix_out = mixed;
    if (mix_valid) *mix_valid = 1;
    return RateConverter_execute_ctrl_push_tap(d->rc, out, cap, tap_out, tap_valid, mixed,
                                               rate_ctrl);
}

template <class D> size_t push_defer(D *d, resamp_tap *out, size_t cap, in_t<D> x,
                                     double rate_ctrl, double freq_ctrl) noexcept {
    qv_cf32 mixed;
    if (!push_mix(d, x, freq_ctrl, &mixed)) return 0;
    return RateConverter_execute_ctrl_push_defer(d->rc, out, cap, mixed, rate_ctrl);
}

// ---- output bounds ----
// Counts are carried in 128 bits and saturate at SIZE_MAX, so no bound wraps.

using u128 = unsigned __int128;

inline size_t clamp_size(u128 v) noexcept { return v > (u128)SIZE_MAX ? SIZE_MAX : (size_t)v; }

// Outputs a 32-bit accumulator advancing by step emits before it has wrapped
// c times (the resampler takes one input per wrap), plus one for the phase it
// starts from.
inline u128 outputs_per_wraps(u128 c, uint64_t step) noexcept {
    return ((c << 32) + step - 1) / step + 1;
}

inline u128 stage_bound(const RateConverter *rc, int s, u128 c, bool push, double rate_ctrl) {
    switch (rc->stage_type[s]) {
    case RC_STAGE_HALFBAND: return (c + 1) / 2;  // a held input may complete a pair
    case RC_STAGE_CIC: {
        const u128 R = (u128)static_cast<const rc_cic_stage *>(rc->stage[s])->R;
        return (c + R - 1) / R;
    }
    case RC_STAGE_RESAMPLER: {
        const double S = resamp_get_rate(static_cast<const resamp *>(rc->stage[s]));
        if (push) {
            // Per-input form: at most one output per input up to rate 1, else
            // one output per step of 2^32 / r until the input's wrap.
            const double r = S + rate_ctrl;
            if (!(r > 1e-6)) return c;
            const double q = 1.0 / r;
            if (q >= 1.0) return c;
            const double f = q * TWO32;
            if (!(f >= 1.0)) return ~(u128)0;  // the accumulator never wraps
            return outputs_per_wraps(c, (uint64_t)f);
        }
        if (!(S >= 1.0)) return c;  // transposed decimator: one output per wrap at most
        const double s = TWO32 / S;
        if (!(s > 0.0 && s < TWO32)) return c;  // step 0: one output per input
        const uint64_t step = (uint64_t)s;
        return step ? outputs_per_wraps(c, step) : c;
    }
    default: return 0;
    }
}

// Outputs the cascade can produce from c inputs. ctrl: the controlled block
// form (its terminal resampler runs per input); a matched converter's plain
// block form is the controlled one with no control.
inline u128 cascade_bound(const RateConverter *rc, u128 c, bool ctrl, double rate_ctrl) noexcept {
    const int ns = rc->num_stages;
    if (ns <= 0) return 0;
    const bool push = ctrl || rc->pulse != RC_PULSE_NONE;
    if (!ctrl) rate_ctrl = 0.0;
    for (int s = 0; s < ns; ++s) {
        const bool last = s == ns - 1;
        c = stage_bound(rc, s, c, last && push, rate_ctrl);
    }
    return c;
}

template <class D> u128 front_bound(u128 n) noexcept {
    return is_real<D> ? (n + 1) / 2 : n;
}

template <class D> size_t block_bound(const D *d, size_t n, bool ctrl, double rate_ctrl) noexcept {
    if (n == 0) return 0;
    const u128 b = cascade_bound(d->rc, front_bound<D>(n), ctrl, rate_ctrl);
    return clamp_size(b > n ? b : (u128)n);
}

template <class D> size_t push_bound(const D *d, double rate_ctrl) noexcept {
    // The documented figure, raised where the controlled rate allows more.
    const double rate = d->rc->rate;
    u128 base = 3;
    if (rate > 1.0) base = rate < 9.0e18 ? (u128)(uint64_t)rate + 2 : ~(u128)0;
    const u128 b = cascade_bound(d->rc, 1, true, rate_ctrl);
    return clamp_size(b > base ? b : base);
}

// ---- state ----

template <class D> size_t front_blob_bytes(const D *d) noexcept {
    if constexpr (is_real<D>) return hbdecim_r2c_state_bytes(d->hb);
    else return 0;
}

template <class D> size_t state_bytes(const D *d) noexcept {
    return PARTS_OFF + front_blob_bytes(d) + LO_BLOB + RateConverter_state_bytes(d->rc);
}

template <class D> double total_rate(const D *d) noexcept {
    if constexpr (is_real<D>) return d->rate;
    else return d->rc->rate;
}

template <class D> void get_state(const D *d, uint8_t *out) noexcept {
    if (!out) return;
    qv_blob_write_header(out, blob_tag<D>(), 1, state_bytes(d));
    qv_put<double>(out, RATE_OFF, total_rate(d));
    size_t off = PARTS_OFF;
    if constexpr (is_real<D>) {
        hbdecim_r2c_get_state(d->hb, out + off);
        off += front_blob_bytes(d);
    }
    lo_get_state(d->lo, out + off);
    off += LO_BLOB;
    RateConverter_get_state(d->rc, out + off);
}

// All parts or none: a refusal further down the blob puts back the parts
// already restored, so a rejected blob never leaves a half-restored object.
template <class D> int set_state(D *d, const uint8_t *blob) noexcept {
    const size_t total = state_bytes(d);
    if (qv_blob_check_header(blob, blob_tag<D>(), 1, total) != QV_OK) return QV_ERR_INVALID;
    if (!(qv_get<double>(blob, RATE_OFF) == total_rate(d))) return QV_ERR_INVALID;
    const size_t lo_off = PARTS_OFF + front_blob_bytes(d);
    if (qv_blob_check_header(blob + lo_off, "LO__", 1, LO_BLOB) != QV_OK) return QV_ERR_INVALID;

    if constexpr (is_real<D>) {
        hbdecim_r2c_get_state(d->hb, d->hb_undo);
        if (hbdecim_r2c_set_state(d->hb, blob + PARTS_OFF) != QV_OK) return QV_ERR_INVALID;
    }
    const uint32_t phase = d->lo->phase;
    int rc = lo_set_state(d->lo, blob + lo_off);
    if (rc == QV_OK) {
        rc = RateConverter_set_state(d->rc, blob + lo_off + LO_BLOB);
        if (rc != QV_OK) d->lo->phase = phase;
    }
    if (rc != QV_OK) {
        if constexpr (is_real<D>) hbdecim_r2c_set_state(d->hb, d->hb_undo);
        return rc == QV_ERR_NOMEM ? rc : QV_ERR_INVALID;
    }
    return QV_OK;
}

template <class D> size_t run(D *d, const void *state_in, void *state_out, const in_t<D> *x,
                              size_t n, qv_cf32 *out, size_t cap) noexcept {
    if (state_in && set_state(d, static_cast<const uint8_t *>(state_in)) != QV_OK) return 0;
    const size_t m = execute(d, x, n, out, cap);
    if (state_out) get_state(d, static_cast<uint8_t *>(state_out));
    return m;
}

// ---- life cycle ----

template <class D> void destroy(D *d) noexcept {
    if (!d) return;
    if constexpr (is_real<D>) {
        hbdecim_r2c_destroy(d->hb);
        free(d->hb_undo);
    }
    lo_destroy(d->lo);
    RateConverter_destroy(d->rc);
    free(d->mix);
    free(d);
}

// Takes ownership of rc (destroyed on failure).
template <class D> D *assemble(RateConverter *rc, double norm_freq, double rate) noexcept {
    if (!rc) return nullptr;
    D *d = static_cast<D *>(calloc(1, sizeof(D)));
    if (!d) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    d->rc = rc;
    d->narrow_pulse = (uint8_t)(RateConverter_get_narrow_pulse(rc) ? 1 : 0);
    d->lo = lo_create(norm_freq);
    d->mix_cap = mix_cap<D>();
    d->mix = static_cast<qv_cf32 *>(malloc((is_real<D> ? 2 : 1) * d->mix_cap * sizeof(qv_cf32)));
    bool ok = d->lo && d->mix;
    if constexpr (is_real<D>) {
        d->rate = rate;
        d->hb = hbdecim_r2c_create(HB_TAPS, s_hb_fir);
        ok = ok && d->hb;
        if (ok) {
            d->hb_undo = static_cast<uint8_t *>(malloc(hbdecim_r2c_state_bytes(d->hb)));
            ok = d->hb_undo != nullptr;
        }
    }
    if (!ok) {
        destroy(d);
        return nullptr;
    }
    return d;
}

template <class D> bool rate_ok(double rate) noexcept {
    if constexpr (is_real<D>) return rate > 0.0 && rate < 0.5;
    else return rate > 0.0 && isfinite(rate);
}

// The cascade behind the real twin's halfband runs at twice the total rate.
template <class D> double cascade_rate(double rate) noexcept { return is_real<D> ? 2.0 * rate : rate; }

template <class D> D *create(double norm_freq, double rate) noexcept {
    if (!rate_ok<D>(rate)) return nullptr;
    return assemble<D>(RateConverter_create(0, cascade_rate<D>(rate)), norm_freq, rate);
}

template <class D> D *create_matched(int pulse, size_t span, size_t num_phases, double norm_freq,
                                     double rate, double beta, double pulse_sps) noexcept {
    if (!rate_ok<D>(rate) || (pulse != RC_PULSE_IANDD && pulse != RC_PULSE_RRC)) return nullptr;
    return assemble<D>(RateConverter_create_matched(1, pulse, span, num_phases,
                                                    cascade_rate<D>(rate), beta, pulse_sps),
                       norm_freq, rate);
}

template <class D> void reset(D *d) noexcept {
    if constexpr (is_real<D>) hbdecim_r2c_reset(d->hb);
    lo_reset(d->lo);
    RateConverter_reset(d->rc);
}

}  // namespace

// One line per twin exports the whole family.
#define QV_DDC_FAMILY(P, D)                                                                      \
    QV_API D *P##_create(double f, double r) noexcept { return create<D>(f, r); }                \
    QV_API D *P##_create_matched(int pulse, size_t span, size_t np, double f, double r,          \
                                 double beta, double sps) noexcept {                             \
        return create_matched<D>(pulse, span, np, f, r, beta, sps);                              \
    }                                                                                            \
    QV_API void P##_destroy(D *d) noexcept { destroy(d); }                                       \
    QV_API void P##_reset(D *d) noexcept { reset(d); }                                           \
    QV_API double P##_get_norm_freq(const D *d) noexcept { return lo_get_norm_freq(d->lo); }     \
    QV_API void P##_set_norm_freq(D *d, double f) noexcept { lo_set_norm_freq(d->lo, f); }       \
    QV_API double P##_get_rate(const D *d) noexcept { return total_rate(d); }                    \
    QV_API double P##_get_bank_sps(const D *d) noexcept {                                        \
        return RateConverter_get_bank_sps(d->rc);                                                \
    }                                                                                            \
    QV_API int P##_get_clipped(const D *d) noexcept { return RateConverter_get_clipped(d->rc); } \
    QV_API int P##_get_narrow_pulse(const D *d) noexcept { return d->narrow_pulse; }             \
    QV_API int P##_set_telemetry(D *d, struct qv_tlm *t, const char *prefix, int decim) noexcept \
    {                                                                                            \
        return RateConverter_set_telemetry(d->rc, t, prefix, decim);                             \
    }                                                                                            \
    QV_API size_t P##_execute(D *d, const in_t<D> *x, size_t n, qv_cf32 *out, size_t cap)        \
        noexcept {                                                                               \
        return execute(d, x, n, out, cap);                                                       \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl(D *d, const in_t<D> *x, size_t n, qv_cf32 *out, size_t cap,   \
                                   double rc, double fc) noexcept {                              \
        return execute_ctrl(d, x, n, out, cap, rc, fc);                                          \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_push_tap2(D *d, qv_cf32 *out, size_t cap, qv_cf32 *mo,        \
                                             int *mv, qv_cf32 *to, in_t<D> x, double rc,         \
                                             double fc, int *tv) noexcept {                      \
        return push_tap2(d, out, cap, mo, mv, to, x, rc, fc, tv);                                \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_push_tap(D *d, qv_cf32 *out, size_t cap, qv_cf32 *mo,         \
                                            int *mv, in_t<D> x, double rc, double fc) noexcept { \
        return push_tap2(d, out, cap, mo, mv, nullptr, x, rc, fc, nullptr);                      \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_push(D *d, qv_cf32 *out, size_t cap, in_t<D> x, double rc,    \
                                        double fc) noexcept {                                    \
        return push_tap2(d, out, cap, nullptr, nullptr, nullptr, x, rc, fc, nullptr);            \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_push_defer(D *d, resamp_tap *out, size_t cap, in_t<D> x,      \
                                              double rc, double fc) noexcept {                   \
        return push_defer(d, out, cap, x, rc, fc);                                               \
    }                                                                                            \
    QV_API size_t P##_execute_max_out(const D *d, size_t n) noexcept {                           \
        return block_bound(d, n, false, 0.0);                                                    \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_max_out(const D *d, size_t n, double rc) noexcept {           \
        return block_bound(d, n, true, rc);                                                      \
    }                                                                                            \
    QV_API size_t P##_execute_ctrl_push_max_out(const D *d, double rc) noexcept {                \
        return push_bound(d, rc);                                                                \
    }                                                                                            \
    QV_API size_t P##_state_bytes(const D *d) noexcept { return state_bytes(d); }                \
    QV_API void P##_get_state(const D *d, uint8_t *out) noexcept { get_state(d, out); }          \
    QV_API int P##_set_state(D *d, const uint8_t *blob) noexcept { return set_state(d, blob); }  \
    QV_API size_t P##_run(D *d, const void *si, void *so, const in_t<D> *x, size_t n,            \
                          qv_cf32 *out, size_t cap) noexcept {                                   \
        return run(d, si, so, x, n, out, cap);                                                   \
    }

QV_DDC_FAMILY(ddc, ddc)
QV_DDC_FAMILY(ddcr, ddcr)
