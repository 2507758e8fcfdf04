// Polyphase resampler core.
//
// Every direct-form output is the float32 sum over k = 0..T-1 of
// bank[arm][k] * hist_k, taken in that order. The kernels below keep that
// order per output and gain speed only by running several outputs side by
// side (one SSE register per output holds its real and imaginary parts).
#include "ddc/resamp_core.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qv_dispatch.h"

namespace {

constexpr char kTag[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t kVersion = 2;
constexpr double kTwo32 = 4294967296.0;

// Direct block form works through a linear copy of the newest history plus up
// to kChunk inputs, so that the windows of many outputs stay addressable at
// once; kBatch outputs are scheduled before they are computed together.
constexpr size_t kChunk = 512;
constexpr size_t kBatch = 256;
// The block push form takes the regular-schedule kernel up to this many
// inputs per output.
constexpr size_t kMaxRegular = 16;

// The push form holds a rate at or below 1e-6 at one output per 1,000,000
// inputs, so no valid countdown exceeds that plus one.
constexpr int32_t kMaxWhole = 1000000;
constexpr int32_t kMaxCountdown = kMaxWhole + 1;

}  // namespace

struct resamp {
    double rate;
    size_t num_phases;
    size_t num_taps;
    int log2_phases;
    int interp;
    float *bank;
    uint32_t phase;
    uint32_t step;
    qv_cf32 *hist;
    size_t ring;
    size_t mask;
    size_t widx;
    qv_cf32 *acc;
    qv_cf32 *ov;         // T entries; overlap-line entry k lives at ov[k + 1]
    uint32_t mu;
    int32_t countdown;
    int32_t pending;
    // acc is logically zero and its contents stale: the next input assigns
    // 0 + product instead of reloading what the last output period stored.
    int acc_clear;
    // Scratch of the direct block form; not part of the state.
    qv_cf32 *lin;        // kChunk + T samples, reverse time order
    uint32_t *sch_arm;   // kBatch scheduled arms
    uint32_t *sch_win;   // kBatch scheduled window offsets into lin
    qv_cf32 *sub;        // kChunk + T + 2 kMaxRegular + 8 kMaxRegular: regular-schedule sub-streams
    // The bank again for the register-resident decimating kernels: arm a's
    // taps reversed (rbank[a * rstride + k] = bank[a][T-1-k]) and zero-padded
    // to rstride = T rounded up to 8; NULL where those kernels do not apply.
    float *rbank;
    size_t rstride;
    // The decimating (transposed) block kernel for this CPU and T.
    size_t (*transposed)(resamp *, const qv_cf32 *, size_t, qv_cf32 *, size_t) noexcept;
};

namespace {

uint32_t step_for(double rate) {
    if (rate >= 1.0) {
        double s = kTwo32 / rate;
        return (s > 0.0 && s < kTwo32) ? (uint32_t)s : 0u;
    }
    double s = kTwo32 * rate;  // below 2^32 here
    return s > 0.0 ? (uint32_t)s : 0u;
}

// A rate whose step truncates to 0 would take one input per output (or, when
// decimating, give one output per input) whatever the ratio asked for; only
// rate 1 means that.
bool rate_ok(double rate) {
    return std::isfinite(rate) && rate > 0.0 && (rate == 1.0 || step_for(rate) != 0);
}

inline uint32_t arm_of(const resamp *q, uint32_t phase) {
    return q->log2_phases == 0 ? 0u : (uint32_t)(phase >> (32 - q->log2_phases));
}

inline void hist_push(resamp *q, qv_cf32 x) {
    size_t i = (q->widx - 1) & q->mask;
    q->hist[i] = x;
    q->hist[i + q->ring] = x;
    q->widx = i;
}

// Two floats into the low half of a register (upper half zero), and back;
// samples and taps are only 4-byte aligned, so through memcpy (one movq).
inline __m128 load_pair(const void *p) {
    double d;
    memcpy(&d, p, sizeof d);
    return _mm_castpd_ps(_mm_set_sd(d));
}

inline __m128 load_cf(const qv_cf32 *p) { return load_pair(p); }

inline void store_cf(qv_cf32 *p, __m128 v) {
    double d = _mm_cvtsd_f64(_mm_castps_pd(v));
    memcpy(p, &d, sizeof d);
}

// One direct-form output: taps b[0..T-1] against h[0..T-1] (h[0] newest).
inline qv_cf32 dot1(const float *b, const qv_cf32 *h, size_t T) {
    __m128 y = _mm_setzero_ps();
    for (size_t k = 0; k < T; ++k)
        y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(b[k]), load_cf(h + k)));
    qv_cf32 r;
    store_cf(&r, y);
    return r;
}

// Four independent outputs at once, each summed in tap order.
inline void dot4(const float *b0, const float *b1, const float *b2, const float *b3,
                 const qv_cf32 *h0, const qv_cf32 *h1, const qv_cf32 *h2, const qv_cf32 *h3,
                 size_t T, qv_cf32 *out) {
    __m128 y0 = _mm_setzero_ps(), y1 = y0, y2 = y0, y3 = y0;
    for (size_t k = 0; k < T; ++k) {
        y0 = _mm_add_ps(y0, _mm_mul_ps(_mm_set1_ps(b0[k]), load_cf(h0 + k)));
        y1 = _mm_add_ps(y1, _mm_mul_ps(_mm_set1_ps(b1[k]), load_cf(h1 + k)));
        y2 = _mm_add_ps(y2, _mm_mul_ps(_mm_set1_ps(b2[k]), load_cf(h2 + k)));
        y3 = _mm_add_ps(y3, _mm_mul_ps(_mm_set1_ps(b3[k]), load_cf(h3 + k)));
    }
    store_cf(out + 0, y0);
    store_cf(out + 1, y1);
    store_cf(out + 2, y2);
    store_cf(out + 3, y3);
}

inline qv_cf32 direct_output(const resamp *q, uint32_t phase) {
    return dot1(q->bank + (size_t)arm_of(q, phase) * q->num_taps, q->hist + q->widx,
                q->num_taps);
}

void flush_schedule(const resamp *q, size_t nb, qv_cf32 *out) {
    const size_t T = q->num_taps;
    const float *bank = q->bank;
    const qv_cf32 *lin = q->lin;
    const uint32_t *a = q->sch_arm, *w = q->sch_win;
    size_t j = 0;
    for (; j + 4 <= nb; j += 4)
        dot4(bank + (size_t)a[j] * T, bank + (size_t)a[j + 1] * T, bank + (size_t)a[j + 2] * T,
             bank + (size_t)a[j + 3] * T, lin + w[j], lin + w[j + 1], lin + w[j + 2],
             lin + w[j + 3], T, out + j);
    for (; j < nb; ++j) out[j] = dot1(bank + (size_t)a[j] * T, lin + w[j], T);
}

// Regular-schedule outputs, compiled for each instruction-set level.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace qv_base {
#include "ddc/resamp_kernels.inc"
}
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
#include "ddc/resamp_kernels.inc"
}
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
#include "ddc/resamp_kernels.inc"
}
QV_ISA_END
#pragma GCC diagnostic pop

using regular_fn = void (*)(const float *, size_t, const qv_cf32 *, size_t, size_t, size_t, qv_cf32 *,
                            qv_cf32 *) noexcept;

// The form for this CPU, chosen on first use.
void regular_outputs(const float *b, size_t T, const qv_cf32 *lin, size_t w0, size_t W, size_t nb,
                     qv_cf32 *out, qv_cf32 *sub) noexcept {
    static const regular_fn kRegular[QV_ISA_LEVELS] = {qv_base::regular_outputs, qv_avx2::regular_outputs,
                                                       qv_avx512::regular_outputs};
    static const regular_fn f = kRegular[qv_isa()];
    f(b, T, lin, w0, W, nb, out, sub);
}

// Writes x[0..n) into the history; only the newest ring inputs can survive,
// so the older ones just move the write index.
void hist_commit(resamp *q, const qv_cf32 *x, size_t n) {
    size_t skip = n > q->ring ? n - q->ring : 0;
    q->widx = (q->widx - skip) & q->mask;
    for (size_t i = skip; i < n; ++i) hist_push(q, x[i]);
}

// Direct form at the block phase: each output is computed from the history,
// then the phase steps and a wrap takes the next input. Block mode stops when
// the inputs or the capacity run out; fill mode writes exactly cap outputs,
// n being the inputs those need. Returns outputs (block) or inputs (fill).
template <bool Fill>
size_t run_direct(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    const size_t T = q->num_taps;
    size_t i = 0, r = 0;
    while (r < cap && (Fill || i < n)) {
        // Each output takes at most one input.
        size_t c = n - i;
        if (c > kChunk) c = kChunk;
        if (c > cap - r) c = cap - r;
        qv_cf32 *lin = q->lin;
        memcpy(lin + kChunk, q->hist + q->widx, T * sizeof(qv_cf32));
        for (size_t j = 0; j < c; ++j) lin[kChunk - 1 - j] = x[i + j];
        size_t w = kChunk, used = 0, nb = 0;
        uint32_t phase = q->phase;
        const uint32_t step = q->step;
        while (r + nb < cap) {
            q->sch_arm[nb] = arm_of(q, phase);
            q->sch_win[nb] = (uint32_t)w;
            ++nb;
            uint32_t np = phase + step;
            bool wrap = np <= phase;
            phase = np;
            if (nb == kBatch) {
                flush_schedule(q, nb, out + r);
                r += nb;
                nb = 0;
            }
            if (wrap) {
                --w;
                if (++used == c) break;
            }
        }
        flush_schedule(q, nb, out + r);
        r += nb;
        q->phase = phase;
        hist_commit(q, x + i, used);
        i += used;
        if (Fill && c == 0) break;  // no input left to wait for: cap reached above
    }
    return Fill ? i : r;
}

// acc[k] += (xr, xi) * b[T-1-k] for every k (acc[k] = 0 + product when
// First); each element gets one product, so vector widths change nothing in
// the result. Blocks of 4, then 2, then 1 elements: the overlap update below
// reads acc in the same blocks, so its loads come from single stores.
template <bool First>
inline void spread(qv_cf32 *acc, const float *b, size_t T, float xr, float xi) {
    float *a = &acc[0].re;
    size_t k = 0;
#if defined(__AVX2__)
    const __m256 xv = _mm256_setr_ps(xr, xi, xr, xi, xr, xi, xr, xi);
    // Taps b[T-4-k .. T-1-k], reversed and each doubled for re and im.
    const __m256i rev = _mm256_setr_epi32(3, 3, 2, 2, 1, 1, 0, 0);
    for (; k + 4 <= T; k += 4) {
        __m256 bq = _mm256_castps128_ps256(_mm_loadu_ps(b + T - 4 - k));
        __m256 p = _mm256_mul_ps(xv, _mm256_permutevar8x32_ps(bq, rev));
        __m256 old = First ? _mm256_setzero_ps() : _mm256_loadu_ps(a + 2 * k);
        _mm256_storeu_ps(a + 2 * k, _mm256_add_ps(old, p));
    }
#endif
    const __m128 xv2 = _mm_setr_ps(xr, xi, xr, xi);
    for (; k + 2 <= T; k += 2) {
        __m128 bp = load_pair(b + T - 2 - k);
        __m128 p = _mm_mul_ps(xv2, _mm_shuffle_ps(bp, bp, _MM_SHUFFLE(0, 0, 1, 1)));
        __m128 old = First ? _mm_setzero_ps() : _mm_loadu_ps(a + 2 * k);
        _mm_storeu_ps(a + 2 * k, _mm_add_ps(old, p));
    }
    for (; k < T; ++k) {
        float bk = b[T - 1 - k];
        acc[k].re = (First ? 0.0f : acc[k].re) + xr * bk;
        acc[k].im = (First ? 0.0f : acc[k].im) + xi * bk;
    }
}

// Closes an output period: with ov[k] at o[k + 1], o[j] = o[j + 1] + acc[j]
// for j = 0..T-2 gives the output in o[0] and the shifted line behind it;
// the line's last entry takes acc[T-1].
inline qv_cf32 close_period(qv_cf32 *ov, const qv_cf32 *acc, size_t T) {
    if (T == 1) return acc[0];
    float *o = &ov[0].re;
    const float *a = &acc[0].re;
    const size_t n = T - 1;
    size_t j = 0;
#if defined(__AVX2__)
    for (; j + 4 <= n; j += 4)
        _mm256_storeu_ps(o + 2 * j,
                         _mm256_add_ps(_mm256_loadu_ps(o + 2 * j + 2), _mm256_loadu_ps(a + 2 * j)));
#endif
    for (; j + 2 <= n; j += 2)
        _mm_storeu_ps(o + 2 * j, _mm_add_ps(_mm_loadu_ps(o + 2 * j + 2), _mm_loadu_ps(a + 2 * j)));
    for (; j < n; ++j) {
        ov[j].re = ov[j + 1].re + acc[j].re;
        ov[j].im = ov[j + 1].im + acc[j].im;
    }
    ov[n] = acc[n];
    return ov[0];
}

size_t run_transposed(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    const size_t T = q->num_taps;
    const float fr = (float)q->rate;
    qv_cf32 *acc = q->acc, *ov = q->ov;
    uint32_t phase = q->phase;
    const uint32_t step = q->step;
    int clear = q->acc_clear;
    size_t r = 0;
    for (size_t i = 0; i < n; ++i) {
        const float *b = q->bank + (size_t)arm_of(q, phase) * T;
        const float xr = x[i].re * fr, xi = x[i].im * fr;
        if (clear)
            spread<true>(acc, b, T, xr, xi);
        else
            spread<false>(acc, b, T, xr, xi);
        clear = 0;
        uint32_t np = phase + step;
        bool wrap = np <= phase;
        phase = np;
        if (wrap) {
            out[r++] = close_period(ov, acc, T);
            clear = 1;
            if (r == cap) break;
        }
    }
    q->phase = phase;
    q->acc_clear = clear;
    return r;
}

// The same decimating form with the accumulators and the overlap line held in
// vector registers across inputs (2 <= T <= 32): acc[k] takes 0 + x b[T-1-k]
// on the first input of a period and acc[k] + x b[T-1-k] after it; closing a
// period shifts the line down one entry while adding acc, and entry T-1 takes
// acc[T-1] itself. Every element sees the float32 operations of the memory
// form in the same order, and the stale accumulators a period leaves behind
// are kept too, so outputs and state match it bit for bit.
QV_ISA_AVX2_BEGIN

template <int NR>
size_t transposed_avx2(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *__restrict out,
                       size_t cap) noexcept {
    constexpr int W = 4;  // entries (complex) per register
    const size_t T = q->num_taps;
    const float *rbank = q->rbank;
    const int L = q->log2_phases;
    const size_t rs = q->rstride;
    const float fr = (float)q->rate;
    uint32_t phase = q->phase;
    const uint32_t step = q->step;
    int clear = q->acc_clear;
    float *accf = &q->acc[0].re, *ovf = &q->ov[0].re;
    // Entry T-1 is in the last register (NR = ceil(T / W)); a constant index
    // keeps the arrays in registers.
    constexpr int last = NR - 1;
    const int last_lane = (int)(2 * ((T - 1) % W));  // its first float lane
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 acc[NR], ov[NR];
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        const int valid = (int)(2 * T) - 8 * r;
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane);
        acc[r] = _mm256_maskload_ps(accf + 8 * r, m);
        ov[r] = _mm256_maskload_ps(ovf + 8 * r, m);
    }
    const __m256 tail = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_cmpeq_epi32(lane, _mm256_set1_epi32(last_lane)),
                        _mm256_cmpeq_epi32(lane, _mm256_set1_epi32(last_lane + 1))));
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i rot = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1);
    size_t r_out = 0;
    for (size_t i = 0; i < n; ++i) {
        const float *b = rbank + (size_t)(L == 0 ? 0u : phase >> (32 - L)) * rs;
        const float xr = x[i].re * fr, xi = x[i].im * fr;
        const __m256 xv = _mm256_setr_ps(xr, xi, xr, xi, xr, xi, xr, xi);
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) {
            const __m256 t = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(b + 4 * r)), dup);
            const __m256 p = _mm256_mul_ps(xv, t);
            acc[r] = _mm256_add_ps(clear ? _mm256_setzero_ps() : acc[r], p);
        }
        clear = 0;
        const uint32_t np = phase + step;
        const bool wrap = np <= phase;
        phase = np;
        if (wrap) {
            __m256 rotated[NR];
#pragma GCC unroll 8
            for (int r = 0; r < NR; ++r) rotated[r] = _mm256_permutevar8x32_ps(ov[r], rot);
#pragma GCC unroll 8
            for (int r = 0; r < NR; ++r) {
                const __m256 sh = r + 1 < NR ? _mm256_blend_ps(rotated[r], rotated[r + 1], 0xC0) : rotated[r];
                ov[r] = _mm256_add_ps(sh, acc[r]);
            }
            ov[last] = _mm256_blendv_ps(ov[last], acc[last], tail);
            _mm_storel_pi(reinterpret_cast<__m64 *>(&out[r_out++].re), _mm256_castps256_ps128(ov[0]));
            clear = 1;
            if (r_out == cap) break;
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        const int valid = (int)(2 * T) - 8 * r;
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane);
        _mm256_maskstore_ps(accf + 8 * r, m, acc[r]);
        _mm256_maskstore_ps(ovf + 8 * r, m, ov[r]);
    }
    q->phase = phase;
    q->acc_clear = clear;
    return r_out;
}

QV_ISA_END
QV_ISA_AVX512_BEGIN

template <int NR>
size_t transposed_avx512(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *__restrict out,
                         size_t cap) noexcept {
    constexpr int W = 8;
    const size_t T = q->num_taps;
    const float *rbank = q->rbank;
    const int L = q->log2_phases;
    const size_t rs = q->rstride;
    const float fr = (float)q->rate;
    uint32_t phase = q->phase;
    const uint32_t step = q->step;
    int clear = q->acc_clear;
    float *accf = &q->acc[0].re, *ovf = &q->ov[0].re;
    constexpr int last = NR - 1;  // the register of entry T-1 (NR = ceil(T / W))
    const __mmask16 tail = (__mmask16)(3u << (2 * ((T - 1) % W)));
    __mmask16 valid[NR];
    __m512 acc[NR], ov[NR];
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        const int v = (int)(2 * T) - 16 * r;
        valid[r] = v >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << v) - 1);
        acc[r] = _mm512_maskz_loadu_ps(valid[r], accf + 16 * r);
        ov[r] = _mm512_maskz_loadu_ps(valid[r], ovf + 16 * r);
    }
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    // Lanes i + 2 of a register pair (a, b): a shifted down one entry, b's first entry on top.
    const __m512i down = _mm512_setr_epi32(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
    const __m512 zero = _mm512_setzero_ps();
    size_t r_out = 0;
    for (size_t i = 0; i < n; ++i) {
        const float *b = rbank + (size_t)(L == 0 ? 0u : phase >> (32 - L)) * rs;
        const float xr = x[i].re * fr, xi = x[i].im * fr;
        const __m512 xv = _mm512_castpd_ps(_mm512_set1_pd(_mm_cvtsd_f64(_mm_castps_pd(_mm_setr_ps(xr, xi, 0, 0)))));
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) {
            const __m512 t = _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_loadu_ps(b + 8 * r)));
            acc[r] = _mm512_add_ps(clear ? zero : acc[r], _mm512_mul_ps(xv, t));
        }
        clear = 0;
        const uint32_t np = phase + step;
        const bool wrap = np <= phase;
        phase = np;
        if (wrap) {
#pragma GCC unroll 8
            for (int r = 0; r < NR; ++r) {
                const __m512 sh = _mm512_permutex2var_ps(ov[r], down, r + 1 < NR ? ov[r + 1] : zero);
                ov[r] = _mm512_add_ps(sh, acc[r]);
            }
            ov[last] = _mm512_mask_mov_ps(ov[last], tail, acc[last]);
            _mm_storel_pi(reinterpret_cast<__m64 *>(&out[r_out++].re), _mm512_castps512_ps128(ov[0]));
            clear = 1;
            if (r_out == cap) break;
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
        _mm512_mask_storeu_ps(accf + 16 * r, valid[r], acc[r]);
        _mm512_mask_storeu_ps(ovf + 16 * r, valid[r], ov[r]);
    }
    q->phase = phase;
    q->acc_clear = clear;
    return r_out;
}

QV_ISA_END

using transposed_fn = size_t (*)(resamp *, const qv_cf32 *, size_t, qv_cf32 *, size_t) noexcept;

// The decimating kernel for this CPU and tap count, and the bank layout it needs.
void pick_transposed(resamp *q) noexcept {
    const size_t T = q->num_taps;
    q->transposed = run_transposed;
    if (T < 2 || T > 32 || qv_isa() < QV_ISA_AVX2) return;
    static constexpr transposed_fn kAvx2[8] = {transposed_avx2<1>, transposed_avx2<2>, transposed_avx2<3>,
                                               transposed_avx2<4>, transposed_avx2<5>, transposed_avx2<6>,
                                               transposed_avx2<7>, transposed_avx2<8>};
    static constexpr transposed_fn kAvx512[4] = {transposed_avx512<1>, transposed_avx512<2>,
                                                 transposed_avx512<3>, transposed_avx512<4>};
    const size_t P = q->num_phases;
    const size_t rs = (T + 7) & ~size_t{7};
    size_t count;
    if (!qv_mul_ok(P, rs, &count) || count > ((size_t)1 << 22)) return;  // a 16 MiB layout at most
    float *rb = static_cast<float *>(calloc(count, sizeof(float)));
    if (!rb) return;  // the memory form needs no layout
    for (size_t a = 0; a < P; ++a)
        for (size_t k = 0; k < T; ++k) rb[a * rs + k] = q->bank[a * T + (T - 1 - k)];
    q->rbank = rb;
    q->rstride = rs;
    q->transposed = qv_isa() >= QV_ISA_AVX512 ? kAvx512[(T + 7) / 8 - 1] : kAvx2[(T + 3) / 4 - 1];
}

// I0 by its power series, term by term, as the default bank prescribes.
double bessel_i0_series(double half_x) {
    double sum = 1.0, t = 1.0;
    for (int k = 1; k <= 29; ++k) {
        t *= half_x / k;
        double term = t * t;
        sum += term;
        if (term < 1e-20 * sum) break;
    }
    return sum;
}

// Kaiser-windowed sinc, 4096 points per input sample over +-9.5 inputs,
// sampled into arm-major float32.
void fill_default_bank(float *bank) {
    constexpr int P = RESAMP_DEFAULT_PHASES, T = RESAMP_DEFAULT_TAPS;
    constexpr int half = P * T / 2;  // 38912
    const double half_beta = 2.82663;
    const double i0_beta = bessel_i0_series(half_beta);
    for (int k = 0; k < T; ++k) {
        for (int p = 0; p < P; ++p) {
            int j = P * k + p;
            double u = (double)(j - half) / half;
            double v = std::sqrt(1.0 - u * u);
            double sinc = 1.0;
            if (j != half) {
                double a = (double)(j - half) * M_PI / P;
                sinc = std::sin(a) / a;
            }
            double proto = sinc * bessel_i0_series(half_beta * v) / i0_beta;
            bank[(size_t)p * T + k] = (float)proto;
        }
    }
}

size_t blob_bytes(size_t ring, size_t T) {
    return T >= 2 ? 16 * ring + 16 * T + 32 : 16 * ring + 8 * T + 40;
}

// Allocates everything but the bank contents; NULL on bad sizes or memory.
resamp *alloc_resamp(size_t P, size_t T, double rate) {
    if (P == 0 || T == 0 || (P & (P - 1)) != 0 || P > ((size_t)1 << 32)) return nullptr;
    if (!rate_ok(rate)) return nullptr;
    size_t bank_n, bank_bytes;
    if (!qv_mul_ok(P, T, &bank_n) || !qv_mul_ok(bank_n, sizeof(float), &bank_bytes))
        return nullptr;
    // The blob length must fit the 32 bits its header check compares; that
    // bounds T, and with it every size below, far from overflow.
    if (T > ((size_t)1 << 28)) return nullptr;
    size_t ring = 1;
    while (ring < T) ring <<= 1;
    if (blob_bytes(ring, T) > UINT32_MAX) return nullptr;

    resamp *q = static_cast<resamp *>(calloc(1, sizeof(resamp)));
    if (!q) return nullptr;
    q->num_phases = P;
    q->num_taps = T;
    int L = 0;
    while (((size_t)1 << L) < P) ++L;
    q->log2_phases = L;
    q->ring = ring;
    q->mask = ring - 1;
    q->bank = static_cast<float *>(malloc(bank_bytes));
    q->hist = static_cast<qv_cf32 *>(calloc(2 * ring, sizeof(qv_cf32)));
    q->acc = static_cast<qv_cf32 *>(calloc(T, sizeof(qv_cf32)));
    q->ov = static_cast<qv_cf32 *>(calloc(T, sizeof(qv_cf32)));
    q->lin = static_cast<qv_cf32 *>(calloc(kChunk + T, sizeof(qv_cf32)));
    q->sch_arm = static_cast<uint32_t *>(malloc(kBatch * sizeof(uint32_t)));
    q->sch_win = static_cast<uint32_t *>(malloc(kBatch * sizeof(uint32_t)));
    q->sub = static_cast<qv_cf32 *>(malloc((kChunk + T + 10 * kMaxRegular) * sizeof(qv_cf32)));
    if (!q->bank || !q->hist || !q->acc || !q->ov || !q->lin || !q->sch_arm || !q->sch_win || !q->sub) {
        resamp_destroy(q);
        return nullptr;
    }
    resamp_set_rate(q, rate);
    return q;
}

}  // namespace

resamp *resamp_create(double rate) noexcept {
    resamp *q = alloc_resamp(RESAMP_DEFAULT_PHASES, RESAMP_DEFAULT_TAPS, rate);
    if (q) {
        fill_default_bank(q->bank);
        pick_transposed(q);
    }
    return q;
}

resamp *resamp_create_custom(size_t P, size_t T, const float *bank, double rate) noexcept {
    if (!bank) return nullptr;
    resamp *q = alloc_resamp(P, T, rate);
    if (q) {
        memcpy(q->bank, bank, P * T * sizeof(float));
        pick_transposed(q);
    }
    return q;
}

void resamp_destroy(resamp *q) noexcept {
    if (!q) return;
    free(q->bank);
    free(q->hist);
    free(q->acc);
    free(q->ov);
    free(q->lin);
    free(q->sch_arm);
    free(q->sch_win);
    free(q->sub);
    free(q->rbank);
    free(q);
}

void resamp_reset(resamp *q) noexcept {
    q->phase = 0;
    q->mu = 0;
    q->countdown = 0;
    q->pending = 0;
    q->widx = 0;
    memset(q->hist, 0, 2 * q->ring * sizeof(qv_cf32));
    memset(q->acc, 0, q->num_taps * sizeof(qv_cf32));
    memset(q->ov, 0, q->num_taps * sizeof(qv_cf32));
    q->acc_clear = 0;
}

size_t resamp_execute(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    if (n == 0 || cap == 0 || !x || !out) return 0;
    return q->interp ? run_direct<false>(q, x, n, out, cap) : q->transposed(q, x, n, out, cap);
}

namespace {

inline void take_early(resamp *q, qv_cf32 x) {
    hist_push(q, x);
    if (q->pending < INT32_MAX) ++q->pending;
}

}  // namespace

namespace {

// The push form over an output policy: Emit(i) stores output i of this push
// (computing it from the history as it stands, or recording where it reads).
template <class Emit>
size_t push_ctrl(resamp *q, size_t cap, qv_cf32 x, double rate_ctrl, Emit &&emit) {
    const double r = q->rate + rate_ctrl;
    int32_t W = kMaxWhole;
    uint32_t F = 0;
    if (r > 1e-6) {  // also false for NaN
        double qq = 1.0 / r;  // below 1e6, so the truncations fit
        double whole = std::trunc(qq);
        W = (int32_t)whole;
        F = (uint32_t)((qq - whole) * kTwo32);
    }
    if (cap == 0) {
        take_early(q, x);
        return 0;
    }
    size_t n = 0;
    for (;;) {
        while (q->countdown == 0) {
            emit(n++);
            uint32_t m = q->mu + F;
            q->mu = m;
            q->countdown = W + (m < F ? 1 : 0);
            if (n == cap && q->countdown == 0) {
                take_early(q, x);
                return n;
            }
        }
        q->countdown -= 1;
        if (q->pending == 0) {
            hist_push(q, x);
            return n;
        }
        q->pending -= 1;
        if (n == cap) {
            take_early(q, x);
            return n;
        }
    }
}

}  // namespace

size_t resamp_execute_ctrl_push(resamp *q, qv_cf32 *out, size_t cap, qv_cf32 x,
                                double rate_ctrl) noexcept {
    return push_ctrl(q, out ? cap : 0, x, rate_ctrl,
                     [q, out](size_t i) { out[i] = direct_output(q, q->mu); });
}

size_t resamp_execute_ctrl_push_defer(resamp *q, resamp_tap *out, size_t cap, qv_cf32 x,
                                      double rate_ctrl) noexcept {
    return push_ctrl(q, out ? cap : 0, x, rate_ctrl, [q, out](size_t i) {
        out[i] = resamp_tap{arm_of(q, q->mu), (uint32_t)q->widx};
    });
}

size_t resamp_defer_room(const resamp *q) noexcept { return q->ring - q->num_taps; }

void resamp_outputs(const resamp *q, const resamp_tap *t, size_t n, qv_cf32 *out) noexcept {
    const size_t T = q->num_taps;
    const float *bank = q->bank;
    const qv_cf32 *h = q->hist;
    size_t j = 0;
    for (; j + 4 <= n; j += 4)
        dot4(bank + (size_t)t[j].arm * T, bank + (size_t)t[j + 1].arm * T,
             bank + (size_t)t[j + 2].arm * T, bank + (size_t)t[j + 3].arm * T, h + t[j].win,
             h + t[j + 1].win, h + t[j + 2].win, h + t[j + 3].win, T, out + j);
    for (; j < n; ++j) out[j] = dot1(bank + (size_t)t[j].arm * T, h + t[j].win, T);
}

namespace {

// The push form's whole and fractional input counts per output at rate r.
inline void ctrl_steps(double r, int32_t *W, uint32_t *F) noexcept {
    *W = kMaxWhole;
    *F = 0;
    if (r > 1e-6) {  // also false for NaN
        double qq = 1.0 / r;  // below 1e6, so the truncations fit
        double whole = std::trunc(qq);
        *W = (int32_t)whole;
        *F = (uint32_t)((qq - whole) * kTwo32);
    }
}

}  // namespace

size_t resamp_ctrl_block_room(const resamp *q, double rate_ctrl, size_t n) noexcept {
    if (q->pending != 0 || n == 0 || n > kChunk) return 0;
    int32_t W;
    uint32_t F;
    ctrl_steps(q->rate + rate_ctrl, &W, &F);
    // W >= 1: an output sets the countdown to at least 1, so one output per
    // input at most. W = 0: outputs run until the fraction carries.
    size_t per = 1;
    if (W == 0) {
        if (F == 0) return 0;
        per = (size_t)(kTwo32 / F) + 2;
        if (per > ((size_t)1 << 20)) return 0;
    }
    return n * per + 1;
}

size_t resamp_execute_ctrl_block(resamp *q, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                 double rate_ctrl) noexcept {
    int32_t W;
    uint32_t F;
    ctrl_steps(q->rate + rate_ctrl, &W, &F);
    const size_t T = q->num_taps;
    // The history newest first behind the inputs in reverse: the window of
    // an output due before input j starts at lin + kChunk - j.
    qv_cf32 *lin = q->lin;
    memcpy(lin + kChunk, q->hist + q->widx, T * sizeof(qv_cf32));
    for (size_t j = 0; j < n; ++j) lin[kChunk - 1 - j] = x[j];
    uint32_t mu = q->mu;
    int32_t countdown = q->countdown;
    if (F == 0 && W >= 1 && (size_t)W <= kMaxRegular) {
        // One arm for every output, one every W inputs: a regular schedule.
        size_t nb = 0, first = 0;
        for (size_t j = 0; j < n; ++j) {
            if (countdown == 0) {
                if (nb++ == 0) first = kChunk - j;
                countdown = W;
            }
            countdown -= 1;
        }
        if (nb)
            regular_outputs(q->bank + (size_t)arm_of(q, mu) * T, T, lin, first, (size_t)W, nb, out,
                            q->sub);
        q->countdown = countdown;
        hist_commit(q, x, n);
        return nb;
    }
    size_t w = kChunk, nb = 0, r = 0;
    for (size_t j = 0; j < n; ++j) {
        while (countdown == 0) {
            q->sch_arm[nb] = arm_of(q, mu);
            q->sch_win[nb] = (uint32_t)w;
            if (++nb == kBatch) {
                flush_schedule(q, nb, out + r);
                r += nb;
                nb = 0;
            }
            const uint32_t m = mu + F;
            mu = m;
            countdown = W + (m < F ? 1 : 0);
        }
        countdown -= 1;
        --w;
    }
    flush_schedule(q, nb, out + r);
    r += nb;
    q->mu = mu;
    q->countdown = countdown;
    hist_commit(q, x, n);
    return r;
}

size_t resamp_execute_ctrl(resamp *q, const qv_cf32 *x, const double *rate_ctrl, size_t n,
                           qv_cf32 *out, size_t cap) noexcept {
    if (n == 0 || cap == 0 || !x || !rate_ctrl || !out) return 0;
    size_t w = 0;
    for (size_t i = 0; i < n && w < cap; ++i)
        w += resamp_execute_ctrl_push(q, out + w, cap - w, x[i], rate_ctrl[i]);
    return w;
}

size_t resamp_interp_inputs_needed(const resamp *q, size_t n_out) noexcept {
    if (q->step == 0) return n_out;
    // 128 bits so that no n_out can wrap the count below what fill takes.
    unsigned __int128 t = (unsigned __int128)n_out * q->step + q->phase;
    return (size_t)(t >> 32);
}

size_t resamp_interp_fill(resamp *q, const qv_cf32 *x, qv_cf32 *out, size_t n_out) noexcept {
    if (n_out == 0 || !out) return 0;
    size_t need = resamp_interp_inputs_needed(q, n_out);
    if (need > 0 && !x) return 0;
    return run_direct<true>(q, x, need, out, n_out);
}

void resamp_set_rate(resamp *q, double rate) noexcept {
    // A rate creation would refuse has no meaningful step: keep the current one.
    if (!rate_ok(rate)) return;
    q->rate = rate;
    q->interp = rate >= 1.0 ? 1 : 0;
    q->step = step_for(rate);
}

double resamp_get_rate(const resamp *q) noexcept { return q->rate; }
size_t resamp_get_num_phases(const resamp *q) noexcept { return q->num_phases; }
size_t resamp_get_num_taps(const resamp *q) noexcept { return q->num_taps; }
double resamp_get_ctrl_acc(const resamp *q) noexcept { return q->mu * (1.0 / kTwo32); }

double resamp_get_delay(const resamp *q) noexcept {
    return (double)(q->num_phases * q->num_taps / 2) / (double)q->num_phases + 1.0;
}

double resamp_dc_gain(const resamp *q) noexcept {
    double s = 0.0;
    for (size_t k = 0; k < q->num_taps; ++k) s += q->bank[k];
    return s;
}

size_t resamp_state_bytes(const resamp *q) noexcept { return blob_bytes(q->ring, q->num_taps); }

void resamp_get_state(const resamp *q, void *blob) noexcept {
    uint8_t *b = static_cast<uint8_t *>(blob);
    const size_t T = q->num_taps;
    qv_blob_write_header(b, kTag, kVersion, resamp_state_bytes(q));
    qv_put<uint32_t>(b, 16, q->phase);
    qv_put<uint64_t>(b, 20, q->widx);
    qv_put<uint32_t>(b, 28, q->mu);
    qv_put<int32_t>(b, 32, q->countdown);
    qv_put<int32_t>(b, 36, q->pending);
    size_t off = 40;
    memcpy(b + off, q->hist, 16 * q->ring);
    off += 16 * q->ring;
    if (q->acc_clear)
        memset(b + off, 0, 8 * T);
    else
        memcpy(b + off, q->acc, 8 * T);
    off += 8 * T;
    if (T > 1) memcpy(b + off, q->ov + 1, 8 * (T - 1));
}

int resamp_set_state(resamp *q, const void *blob) noexcept {
    const uint8_t *b = static_cast<const uint8_t *>(blob);
    const size_t T = q->num_taps;
    if (qv_blob_check_header(b, kTag, kVersion, resamp_state_bytes(q)) != QV_OK)
        return QV_ERR_INVALID;
    const uint64_t widx = qv_get<uint64_t>(b, 20);
    const int32_t countdown = qv_get<int32_t>(b, 32);
    const int32_t pending = qv_get<int32_t>(b, 36);
    // The write index addresses the history directly; the push-form counts
    // must lie where the push rule can put them.
    if (widx > q->mask || countdown < 0 || countdown > kMaxCountdown || pending < 0)
        return QV_ERR_INVALID;
    q->phase = qv_get<uint32_t>(b, 16);
    q->widx = (size_t)widx;
    q->mu = qv_get<uint32_t>(b, 28);
    q->countdown = countdown;
    q->pending = pending;
    size_t off = 40;
    memcpy(q->hist, b + off, 16 * q->ring);
    off += 16 * q->ring;
    memcpy(q->acc, b + off, 8 * T);
    q->acc_clear = 0;
    off += 8 * T;
    if (T > 1) memcpy(q->ov + 1, b + off, 8 * (T - 1));
    return QV_OK;
}
