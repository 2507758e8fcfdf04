#include "track/dll_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include "common/qv_dispatch.h"
#include "track/dll_internal.h"

using namespace qv_dll;

namespace {

constexpr char kTag[4] = {'D', 'L', 'L', ' '};
constexpr uint16_t kVersion = 14;
// Version 13 lacks the last aid array (the partials' replica energies); its
// blobs still load, every partial in the rings taken at full energy.
constexpr uint16_t kVersionWithoutEnergies = 13;
constexpr size_t kHead = QV_BLOB_HEADER_BYTES + sizeof(dll);  // 704
constexpr uint64_t kNoThreshold = 1ull << 32;                 // above every phase

// frac(y) * 2^32 as a phase: 0 when not positive, all ones when the fraction
// rounds up to 1, else truncated.
uint32_t phase_of(double y) noexcept {
    double f = y - floor(y);
    double p = f * 4294967296.0;
    if (!(p > 0)) return 0;
    if (!(f < 1)) return 0xFFFFFFFFu;
    return (uint32_t)p;
}

double code_phase_of(const dll *d, uint32_t phase) noexcept {
    return (double)phase * 0x1p-32 * (double)d->code_len;
}

// Parameters every loop needs finite and in range, checked before anything
// is allocated or written.
bool params_ok(size_t code_len, size_t sps, double init_chip, double bn, double zeta,
               double spacing) noexcept {
    size_t n;
    if (!qv_mul_ok(code_len, sps, &n) || n > DLL_MAX_N) return false;
    if (!isfinite(init_chip) || !isfinite(bn) || !isfinite(zeta)) return false;
    return spacing >= 0 && spacing <= 0.5 * (double)code_len;
}

// The two chip signs (+1/-1) either side of half-chip index k (0 <= k < 2
// code_len): s0 of chip k/2, s1 of chip (k+1)/2, chip 0 after the last.
// A borrowed code reads its bytes; an owned code carries a table of the pairs
// behind its bytes (one 8-byte load per tap, which vectorises as a gather).
// A pair holds the two signs as sign bits: bit 63 for s0 and bit 31 for s1,
// which a shift by 32 moves to bit 63, so the vector kernels flip the sign of
// a double with one mask each.
// +1.0 for bit 0, -1.0 for bit 1, without a branch (the chips of a code are
// as good as random: a branch on them would miss half the time).
inline double sign_of(uint32_t bit) noexcept { return (double)(1 - 2 * (int32_t)bit); }

struct ByteSigns {
    const uint8_t *code;
    int64_t two_l;
    void operator()(int64_t k, double &s0, double &s1) const noexcept {
        const int64_t k1 = k + 1 == two_l ? 0 : k + 1;
        s0 = sign_of(code[k >> 1] & 1);
        s1 = sign_of(code[k1 >> 1] & 1);
    }
};
constexpr uint64_t kS0Negative = 1ull << 63, kS1Negative = 1ull << 31;
struct PairSigns {
    const uint64_t *pair;  // per half chip: kS0Negative when s0 is -1, kS1Negative when s1 is
    void operator()(int64_t k, double &s0, double &s1) const noexcept {
        const uint64_t b = pair[k];
        s0 = sign_of((uint32_t)(b >> 63));
        s1 = sign_of((uint32_t)(b >> 31) & 1);
    }
};

// Bytes of an owned code block before its sign-pair table.
size_t pair_table_offset(size_t code_len) noexcept { return (code_len + 63) & ~(size_t)63; }

void fill_pairs(uint64_t *pair, const uint8_t *code, size_t code_len) noexcept {
    const ByteSigns bytes{code, (int64_t)(2 * code_len)};
    for (int64_t k = 0; k < (int64_t)(2 * code_len); ++k) {
        double s0, s1;
        bytes(k, s0, s1);
        pair[k] = (s0 < 0 ? kS0Negative : 0) | (s1 < 0 ? kS1Negative : 0);
    }
}

constexpr size_t kChunk = 16;
struct TapValues {
    alignas(64) float v[4 * kChunk];
};

// The four correlators in one row: noise, prompt, early, late (re, im each),
// and the energies of their replicas (sums of squared values) in the same
// tap order. The lock test refers each look's power to its replica energy,
// which moves with the fractional code phase (a sample near a chip change
// sees a ramp value below 1); only the noise and prompt energies are kept.
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x4 __attribute__((vector_size(16)));
struct Acc {
    f32x8 a;
    f32x4 w;
};

// What the sample kernel needs of the loop between two stops.
struct SpanArgs {
    uint32_t inc;
    double len, spacing, noise_offset;
    int64_t two_l;
    // With a code of at most kMaxSharedTwoL / 2 chips, every tap position,
    // its half-chip index u = 2q - 0.5 and the fraction of u are exact in
    // double (all are multiples of 2^-32 below 2^20). A tap a whole number
    // of half chips from the prompt then has the prompt's fraction and its
    // index plus that number (mod two_l): always the noise tap, and the early
    // and late taps when the spacing is a whole number of half chips. The
    // vector kernels then work out fewer fractions per sample; the values are
    // the bits replica() gives at each tap's own position.
    enum Sharing { kNone, kNoise, kAll } sharing;
    int64_t noise_shift, early_shift, late_shift;  // half chips, in [0, two_l)
};
constexpr int64_t kMaxSharedTwoL = int64_t(1) << 20;

void share_fraction(SpanArgs &g) noexcept {
    const double half_chips = 2.0 * g.spacing;
    g.sharing = g.two_l > kMaxSharedTwoL        ? SpanArgs::kNone
                : half_chips == floor(half_chips) ? SpanArgs::kAll
                                                  : SpanArgs::kNoise;
    g.noise_shift = (int64_t)(2.0 * g.noise_offset);
    g.early_shift = g.sharing == SpanArgs::kAll ? (int64_t)half_chips % g.two_l : 0;
    g.late_shift = (g.two_l - g.early_shift) % g.two_l;
}

using SpanPairsFn = uint32_t (*)(const uint64_t *, const SpanArgs &, uint32_t, const qv_cf32 *,
                                 size_t, Acc &);
using SpanBytesFn = uint32_t (*)(const uint8_t *, const SpanArgs &, uint32_t, const qv_cf32 *,
                                 size_t, Acc &);

}  // namespace

// ---------------------------------------------------------------------------
// The sample kernel, compiled for each instruction-set level. The wider forms
// compute the replica values of several samples at once in double lanes with
// exactly the operations of replica() (each product rounded, then summed: no
// contraction), so every level gives the same bits; the correlations keep
// their sample order. (Internal linkage: other families compile kernels of
// the same names into the same modules.)
namespace qv_base {
namespace {
template <class Signs>
inline size_t wide_taps(const Signs &, const SpanArgs &, uint32_t, size_t, float *) noexcept {
    return 0;
}
inline size_t wide_accumulate(Acc &, const TapValues &, const qv_cf32 *, size_t) noexcept {
    return 0;
}
inline void broadcast_x(const qv_cf32 *x, f32x8 &xx) noexcept {
    xx = f32x8{x->re, x->im, x->re, x->im, x->re, x->im, x->re, x->im};
}
#include "track/dll_kernels.inc"
}  // namespace
}  // namespace qv_base

// GCC 12's own intrinsic headers trip this warning on their undefined lanes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
namespace {

// Four samples per step in 256-bit registers. The half-chip index is
// converted to 32 bits here, so codes longer than 2^29 chips keep the scalar
// loop (kMaxTwoL).
constexpr int64_t kMaxTwoL = int64_t(1) << 30;

// k - two_l where k >= two_l (k < 2 two_l).
inline __m128i wrap4(__m128i k, __m128i two_l) noexcept {
    const __m128i past = _mm_cmpgt_epi32(k, _mm_sub_epi32(two_l, _mm_set1_epi32(1)));
    return _mm_sub_epi32(k, _mm_and_si128(past, two_l));
}

// Half-chip index k and fraction f of code positions q, as replica() has them.
inline __m128i half_chip4(__m256d q, __m128i two_l, __m256d two_ld, __m256d &f) noexcept {
    __m256d u = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), q), _mm256_set1_pd(0.5));
    u = _mm256_blendv_pd(u, _mm256_add_pd(u, two_ld),
                         _mm256_cmp_pd(u, _mm256_setzero_pd(), _CMP_LT_OQ));
    const __m128i k = _mm256_cvttpd_epi32(u);
    f = _mm256_sub_pd(u, _mm256_cvtepi32_pd(k));
    return wrap4(k, two_l);
}

// The replica at half-chip index k + shift (mod two_l) with fraction f.
inline __m128 replica4(const uint64_t *pair, __m128i k, int64_t shift, __m128i two_l,
                       __m256d f) noexcept {
    if (shift) k = wrap4(_mm_add_epi32(k, _mm_set1_epi32((int)shift)), two_l);
    const __m256i b = _mm256_i32gather_epi64((const long long *)pair, k, 8);
    // A product with a sign of +1 or -1 is exact: the factor with its sign
    // bit flipped where the sign is -1.
    const __m256d n0 = _mm256_and_pd(_mm256_castsi256_pd(b), _mm256_set1_pd(-0.0));
    const __m256d n1 = _mm256_castsi256_pd(_mm256_slli_epi64(b, 32));
    const __m256d one_f = _mm256_sub_pd(_mm256_set1_pd(1.0), f);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_xor_pd(one_f, n0), _mm256_xor_pd(f, n1)));
}

inline __m128 replica4(const uint64_t *pair, __m256d q, __m128i two_l, __m256d two_ld) noexcept {
    __m256d f;
    const __m128i k = half_chip4(q, two_l, two_ld, f);
    return replica4(pair, k, 0, two_l, f);
}

// (double)m for unsigned 32-bit m, exactly.
inline __m256d u32_to_pd(__m128i m) noexcept {
    const __m128i flipped = _mm_xor_si128(m, _mm_set1_epi32(INT32_MIN));
    return _mm256_add_pd(_mm256_cvtepi32_pd(flipped), _mm256_set1_pd(2147483648.0));
}

template <SpanArgs::Sharing kSharing>
inline size_t wide_taps_avx2(const uint64_t *pair, const SpanArgs &g, uint32_t m0, size_t r,
                             float *v) noexcept {
    const __m256d vlen = _mm256_set1_pd(g.len), vsp = _mm256_set1_pd(g.spacing);
    const __m256d vnoff = _mm256_set1_pd(g.noise_offset), scale = _mm256_set1_pd(0x1p-32);
    const __m256d two_ld = _mm256_set1_pd(2.0 * g.len), zero = _mm256_setzero_pd();
    const __m128i vtwo_l = _mm_set1_epi32((int)g.two_l);
    const uint32_t inc = g.inc;
    const __m128i lanes = _mm_setr_epi32(0, (int)inc, (int)(2 * inc), (int)(3 * inc));
    size_t k = 0;
    for (; k + 4 <= r; k += 4) {
        const __m128i m = _mm_add_epi32(_mm_set1_epi32((int)(m0 + (uint32_t)k * inc)), lanes);
        const __m256d s = _mm256_mul_pd(_mm256_mul_pd(u32_to_pd(m), scale), vlen);
        __m128 n, p, e, l;
        if (kSharing == SpanArgs::kNone) {
            __m256d qn = _mm256_add_pd(s, vnoff);
            qn = _mm256_blendv_pd(qn, _mm256_sub_pd(qn, vlen), _mm256_cmp_pd(qn, vlen, _CMP_GE_OQ));
            n = replica4(pair, qn, vtwo_l, two_ld);
            p = replica4(pair, s, vtwo_l, two_ld);
        } else {
            __m256d f;
            const __m128i h = half_chip4(s, vtwo_l, two_ld, f);
            n = replica4(pair, h, g.noise_shift, vtwo_l, f);
            p = replica4(pair, h, 0, vtwo_l, f);
            if (kSharing == SpanArgs::kAll) {
                e = replica4(pair, h, g.early_shift, vtwo_l, f);
                l = replica4(pair, h, g.late_shift, vtwo_l, f);
            }
        }
        if (kSharing != SpanArgs::kAll) {
            __m256d qe = _mm256_add_pd(s, vsp);
            qe = _mm256_blendv_pd(qe, _mm256_sub_pd(qe, vlen), _mm256_cmp_pd(qe, vlen, _CMP_GE_OQ));
            __m256d ql = _mm256_sub_pd(s, vsp);
            ql = _mm256_blendv_pd(ql, _mm256_add_pd(ql, vlen), _mm256_cmp_pd(ql, zero, _CMP_LT_OQ));
            e = replica4(pair, qe, vtwo_l, two_ld);
            l = replica4(pair, ql, vtwo_l, two_ld);
        }
        _MM_TRANSPOSE4_PS(n, p, e, l);  // now one sample's four taps per register
        _mm_storeu_ps(v + 4 * k, n);
        _mm_storeu_ps(v + 4 * k + 4, p);
        _mm_storeu_ps(v + 4 * k + 8, e);
        _mm_storeu_ps(v + 4 * k + 12, l);
    }
    return k;
}

inline size_t wide_taps(const PairSigns &sign, const SpanArgs &g, uint32_t m0, size_t r,
                        float *v) noexcept {
    switch (g.sharing) {
    case SpanArgs::kAll: return wide_taps_avx2<SpanArgs::kAll>(sign.pair, g, m0, r, v);
    case SpanArgs::kNoise: return wide_taps_avx2<SpanArgs::kNoise>(sign.pair, g, m0, r, v);
    case SpanArgs::kNone: break;
    }
    if (g.two_l > kMaxTwoL) return 0;
    return wide_taps_avx2<SpanArgs::kNone>(sign.pair, g, m0, r, v);
}
inline size_t wide_taps(const ByteSigns &, const SpanArgs &, uint32_t, size_t, float *) noexcept {
    return 0;
}
inline size_t wide_accumulate(Acc &, const TapValues &, const qv_cf32 *, size_t) noexcept {
    return 0;
}
// One 8-byte load broadcast to the four pairs of lanes.
inline void broadcast_x(const qv_cf32 *x, f32x8 &xx) noexcept {
    double b;
    memcpy(&b, x, sizeof b);
    xx = (f32x8)_mm256_castpd_ps(_mm256_set1_pd(b));
}
#include "track/dll_kernels.inc"
}  // namespace
}  // namespace qv_avx2
QV_ISA_END

QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
namespace {

// Eight samples per step in 512-bit registers.

// k - two_l where k >= two_l (k < 2 two_l).
inline __m512i wrap8(__m512i k, __m512i two_l) noexcept {
    return _mm512_mask_sub_epi64(k, _mm512_cmpge_epi64_mask(k, two_l), k, two_l);
}

// Half-chip index k and fraction f of code positions q, as replica() has them.
inline __m512i half_chip8(__m512d q, __m512i two_l, __m512d two_ld, __m512d &f) noexcept {
    __m512d u = _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), q), _mm512_set1_pd(0.5));
    u = _mm512_mask_add_pd(u, _mm512_cmp_pd_mask(u, _mm512_setzero_pd(), _CMP_LT_OQ), u, two_ld);
    const __m512i k = _mm512_cvttpd_epi64(u);
    f = _mm512_sub_pd(u, _mm512_cvtepi64_pd(k));
    return wrap8(k, two_l);
}

// The replica at half-chip index k + shift (mod two_l) with fraction f.
inline __m256 replica8(const uint64_t *pair, __m512i k, int64_t shift, __m512i two_l,
                       __m512d f) noexcept {
    if (shift) k = wrap8(_mm512_add_epi64(k, _mm512_set1_epi64(shift)), two_l);
    const __m512i b = _mm512_i64gather_epi64(k, (const long long *)pair, 8);
    // The factors with their sign bits flipped where the sign is -1 (exact,
    // as the products with +1 or -1 are).
    const __m512d n0 = _mm512_and_pd(_mm512_castsi512_pd(b), _mm512_set1_pd(-0.0));
    const __m512d n1 = _mm512_castsi512_pd(_mm512_slli_epi64(b, 32));
    const __m512d one_f = _mm512_sub_pd(_mm512_set1_pd(1.0), f);
    return _mm512_cvtpd_ps(_mm512_add_pd(_mm512_xor_pd(one_f, n0), _mm512_xor_pd(f, n1)));
}

inline __m256 replica8(const uint64_t *pair, __m512d q, __m512i two_l, __m512d two_ld) noexcept {
    __m512d f;
    const __m512i k = half_chip8(q, two_l, two_ld, f);
    return replica8(pair, k, 0, two_l, f);
}

// Eight samples of the four taps, interleaved (noise, prompt, early, late).
inline void store_taps8(float *v, __m256 n, __m256 p, __m256 e, __m256 l) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(n, p), t1 = _mm256_unpackhi_ps(n, p);
    const __m256 t2 = _mm256_unpacklo_ps(e, l), t3 = _mm256_unpackhi_ps(e, l);
    const __m256 r0 = _mm256_shuffle_ps(t0, t2, 0x44), r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 r2 = _mm256_shuffle_ps(t1, t3, 0x44), r3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    _mm256_storeu_ps(v, _mm256_permute2f128_ps(r0, r1, 0x20));
    _mm256_storeu_ps(v + 8, _mm256_permute2f128_ps(r2, r3, 0x20));
    _mm256_storeu_ps(v + 16, _mm256_permute2f128_ps(r0, r1, 0x31));
    _mm256_storeu_ps(v + 24, _mm256_permute2f128_ps(r2, r3, 0x31));
}

template <SpanArgs::Sharing kSharing>
inline size_t wide_taps_avx512(const uint64_t *pair, const SpanArgs &g, uint32_t m0, size_t r,
                               float *v) noexcept {
    const __m512d vlen = _mm512_set1_pd(g.len), vsp = _mm512_set1_pd(g.spacing);
    const __m512d vnoff = _mm512_set1_pd(g.noise_offset), scale = _mm512_set1_pd(0x1p-32);
    const __m512d two_ld = _mm512_set1_pd(2.0 * g.len), zero = _mm512_setzero_pd();
    const __m512i vtwo_l = _mm512_set1_epi64(g.two_l);
    const uint32_t inc = g.inc;
    const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32((int)inc));
    size_t k = 0;
    for (; k + 8 <= r; k += 8) {
        const __m256i m = _mm256_add_epi32(_mm256_set1_epi32((int)(m0 + (uint32_t)k * inc)), lanes);
        const __m512d s = _mm512_mul_pd(_mm512_mul_pd(_mm512_cvtepu32_pd(m), scale), vlen);
        __m256 n, p, e, l;
        if (kSharing == SpanArgs::kNone) {
            __m512d qn = _mm512_add_pd(s, vnoff);
            qn = _mm512_mask_sub_pd(qn, _mm512_cmp_pd_mask(qn, vlen, _CMP_GE_OQ), qn, vlen);
            n = replica8(pair, qn, vtwo_l, two_ld);
            p = replica8(pair, s, vtwo_l, two_ld);
        } else {
            __m512d f;
            const __m512i h = half_chip8(s, vtwo_l, two_ld, f);
            n = replica8(pair, h, g.noise_shift, vtwo_l, f);
            p = replica8(pair, h, 0, vtwo_l, f);
            if (kSharing == SpanArgs::kAll) {
                e = replica8(pair, h, g.early_shift, vtwo_l, f);
                l = replica8(pair, h, g.late_shift, vtwo_l, f);
            }
        }
        if (kSharing != SpanArgs::kAll) {
            __m512d qe = _mm512_add_pd(s, vsp);
            qe = _mm512_mask_sub_pd(qe, _mm512_cmp_pd_mask(qe, vlen, _CMP_GE_OQ), qe, vlen);
            __m512d ql = _mm512_sub_pd(s, vsp);
            ql = _mm512_mask_add_pd(ql, _mm512_cmp_pd_mask(ql, zero, _CMP_LT_OQ), ql, vlen);
            e = replica8(pair, qe, vtwo_l, two_ld);
            l = replica8(pair, ql, vtwo_l, two_ld);
        }
        store_taps8(v + 4 * k, n, p, e, l);
    }
    return k;
}

inline size_t wide_taps(const PairSigns &sign, const SpanArgs &g, uint32_t m0, size_t r,
                        float *v) noexcept {
    switch (g.sharing) {
    case SpanArgs::kAll: return wide_taps_avx512<SpanArgs::kAll>(sign.pair, g, m0, r, v);
    case SpanArgs::kNoise: return wide_taps_avx512<SpanArgs::kNoise>(sign.pair, g, m0, r, v);
    case SpanArgs::kNone: break;
    }
    return wide_taps_avx512<SpanArgs::kNone>(sign.pair, g, m0, r, v);
}
inline size_t wide_taps(const ByteSigns &, const SpanArgs &, uint32_t, size_t, float *) noexcept {
    return 0;
}
// The correlators and the replica energies in one 512-bit register: lanes
// 0-7 the correlator components, 8-11 the energies, 12-15 a copy of them.
// Per sample one multiply and one add, as the generic loop does per lane.
inline size_t wide_accumulate(Acc &acc, const TapValues &tv, const qv_cf32 *x, size_t r) noexcept {
    __m512 a = _mm512_insertf32x4(_mm512_castps256_ps512((__m256)acc.a), (__m128)acc.w, 2);
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 8, 9, 10, 11, 12, 13, 14, 15);
    for (size_t k = 0; k < r; ++k) {
        const __m512 row = _mm512_broadcast_f32x4(_mm_load_ps(tv.v + 4 * k));
        double b;
        memcpy(&b, x + k, sizeof b);
        // {v_n, v_n, v_p, v_p, v_e, v_e, v_l, v_l, v, v} times {x, x, x, x, v, v}
        const __m512 m = _mm512_mask_mov_ps(row, 0x00FF, _mm512_castpd_ps(_mm512_set1_pd(b)));
        a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_permutexvar_ps(dup, row), m));
    }
    acc.a = (f32x8)_mm512_castps512_ps256(a);
    acc.w = (f32x4)_mm512_extractf32x4_ps(a, 2);
    return r;
}
// One 8-byte load broadcast to the four pairs of lanes.
inline void broadcast_x(const qv_cf32 *x, f32x8 &xx) noexcept {
    double b;
    memcpy(&b, x, sizeof b);
    xx = (f32x8)_mm256_castpd_ps(_mm256_set1_pd(b));
}
#include "track/dll_kernels.inc"
}  // namespace
}  // namespace qv_avx512
QV_ISA_END

#pragma GCC diagnostic pop

namespace {

// The kernels of this CPU's level, chosen once.
struct SpanFns {
    SpanPairsFn pairs;
    SpanBytesFn bytes;
};
const SpanFns &span_fns() noexcept {
    static const SpanFns kLevels[QV_ISA_LEVELS] = {
        {qv_base::span_pairs, qv_base::span_bytes},
        {qv_avx2::span_pairs, qv_avx2::span_bytes},
        {qv_avx512::span_pairs, qv_avx512::span_bytes}};
    static const SpanFns &fns = kLevels[qv_isa()];
    return fns;
}

void draw_noise_offset(dll *d) noexcept {
    uint64_t v = (uint64_t)(0.999 + d->noise_guard);
    if (2 * v < d->code_len) {
        uint32_t r = d->rng;
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        d->rng = r;
        d->noise_offset = (double)(v + (r % (d->code_len - 2 * v)));
    } else {
        d->noise_offset = 0.0;
    }
}

void clear_correlators(dll *d) noexcept {
    d->early = d->prompt = d->late = d->noise = qv_cf32{0.0f, 0.0f};
    d->noise_energy = d->prompt_energy = 0.0f;
}

// The smallest phase whose code phase reaches t chips; 2^32 when none does.
uint64_t phase_reaching(const dll *d, double t) noexcept {
    if (!(code_phase_of(d, 0xFFFFFFFFu) >= t)) return kNoThreshold;
    uint64_t lo = 0, hi = 0xFFFFFFFFu;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (code_phase_of(d, (uint32_t)mid) >= t) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// The phase at which the sample loop must stop and look at the schedule
// (wraps always stop it).
uint64_t next_stop(const dll *d) noexcept {
    if (d->skip_wrap) return kNoThreshold;
    if (d->force_close) return 0;
    if (d->segments < 2 || d->seg_index + 1 >= d->segments) return kNoThreshold;
    return phase_reaching(d, (double)(d->seg_index + 1) * d->seg_chips);
}

struct Sink {
    qv_cf32 *out;
    size_t cap;
    size_t written;
    void put(qv_cf32 v) noexcept {
        if (written < cap) out[written++] = v;
    }
};

void epoch_end_single(dll *d, Sink &sink) noexcept {
    const float q = (float)d->inv_n;
    if (finite_power(d->early) && finite_power(d->prompt) && finite_power(d->late) &&
        finite_power(d->noise)) {
        double mp = mag(d->prompt);
        loop_update(d, discriminator(d->early, d->late, mp * mp));
        const double n = (double)(d->sps * d->code_len);
        lock_look(d, scale(d->prompt, q), scale(d->noise, q), replica_gain(n, d->prompt_energy),
                  replica_gain(n, d->noise_energy));
    }
    sink.put(scale(d->prompt, q));
    clear_correlators(d);
    draw_noise_offset(d);
    dll_tlm_flush(d);
}

void epoch_end_multi(dll *d, Sink &sink) noexcept {
    const uint64_t S = d->segments;
    qv_cf32 run = {0.0f, 0.0f};
    for (uint64_t i = 0; i < S; ++i) {
        run = add(run, d->seg_prompt[i]);
        d->prefix[i] = run;
    }
    qv_cf32 sum_e, sum_l;
    const double y = look_back(d, &sum_e, &sum_l);
    if (d->symbol_period <= 0 && isfinite(y) && finite_power(sum_e) && finite_power(sum_l)) {
        const double ny = (double)(d->sps * d->code_len) * y;
        loop_update(d, discriminator(sum_e, sum_l, ny * ny));
    }
    const float f = y > 0 ? (float)(1.0 / (d->seg_samples * y)) : (float)(1.0 / d->seg_samples);
    for (uint64_t i = 0; i < S && sink.written < sink.cap; ++i) sink.put(scale(d->seg_prompt[i], f));
    run = qv_cf32{0.0f, 0.0f};
    for (uint64_t k = 0; k < S; ++k) {
        run = add(d->seg_prompt[S - 1 - k], run);
        d->prev_suffix[k] = run;
    }
    memcpy(d->prev_early, d->seg_early, S * sizeof(qv_cf32));
    memcpy(d->prev_late, d->seg_late, S * sizeof(qv_cf32));
    d->have_prev = 1;
    d->force_close = 0;
    d->seg_index = 0;
    draw_noise_offset(d);
    dll_tlm_flush(d);
}

void close_segment(dll *d, uint64_t j, Sink &sink) noexcept {
    const bool usable = finite_power(d->prompt) && finite_power(d->noise) &&
                        finite_power(d->early) && finite_power(d->late);
    float w = (float)(1.0 / d->seg_samples);
    if (d->symbol_period > 0) {
        // Scaled, an overflowing partial can come back finite: one that is not
        // usable enters the rings as NaN, so every window holding it is passed
        // over.
        if (!usable) w = NAN;
        aid_step(d, scale(d->prompt, w), scale(d->noise, w), scale(d->early, w), scale(d->late, w),
                 PartialEnergy{d->prompt_energy, d->noise_energy});
    } else if (usable) {
        lock_look(d, scale(d->prompt, w), scale(d->noise, w),
                  replica_gain(d->seg_samples, d->prompt_energy),
                  replica_gain(d->seg_samples, d->noise_energy));
    }
    d->seg_prompt[j] = d->prompt;
    d->seg_early[j] = d->early;
    d->seg_late[j] = d->late;
    clear_correlators(d);
    d->seg_index = j + 1;
    if (j + 1 == d->segments) epoch_end_multi(d, sink);
}

// The schedule after a sample that wrapped or reached the stop phase.
void on_stop(dll *d, bool wrapped, Sink &sink) noexcept {
    if (d->skip_wrap) {
        if (wrapped) {
            d->skip_wrap = 0;
            d->seg_index = 0;
            clear_correlators(d);
        }
        return;
    }
    if (d->segments < 2) {
        if (wrapped || d->force_close) {
            d->force_close = 0;
            epoch_end_single(d, sink);
        }
        return;
    }
    // A wrap closes every segment still open: with fewer samples per period
    // than segments the phase can jump past the last thresholds, and waiting
    // for them would stall the schedule for good.
    bool wrap_open = wrapped;
    for (;;) {
        const uint64_t j = d->seg_index;
        const bool last = j + 1 >= d->segments;
        const bool close = d->force_close || wrap_open ||
                           (!last && d->code_phase >= (double)(j + 1) * d->seg_chips);
        if (!close) break;
        close_segment(d, j, sink);
        if (last) wrap_open = false;
    }
}

// Sets the parameters and gains shared by create and init (steps 3 to 6).
void set_parameters(dll *d, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
                    double bn, double zeta, double spacing) noexcept {
    d->code_len = code_len;
    d->sps = sps;
    d->segments = segments;
    const double n = (double)(code_len * sps);
    d->inv_sps = 1.0 / (double)sps;
    d->inv_n = 1.0 / n;
    d->inv_n2 = d->inv_n * d->inv_n;
    d->inv_nl = d->inv_n / (double)code_len;
    d->spacing = spacing;
    d->noise_guard = spacing + 2.0;
    d->init_chip = init_chip;
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_init(&d->lf, bn, zeta, 1.0);
    d->gain_scale = 1.0;
    dll_configure_lock(d, 20, 0.001, 0.0);
    d->seg_chips = (double)code_len / (double)segments;
    d->seg_samples = n / (double)segments;
    // Both paths steer in chips: the discriminator measures the prompt's error
    // in chips, so the integrator is a rate in chips per update and the
    // proportional term a move in chips over the next update. The oscillator
    // advances one period (code_len chips) per N samples, hence 1/(N code_len)
    // per chip and sample on phase_inc and 1/code_len on the rate.
    const double per_chip = 1.0 / (double)code_len;
    d->g_int = d->g_prop = d->inv_nl;
    d->r_int = per_chip;
    d->r_prop = segments < 2 ? 0.0 : per_chip;
}

// The start state, loop filter untouched.
void start_state(dll *d) noexcept {
    d->phase = phase_of(d->init_chip / (double)d->code_len);
    d->phase_inc = phase_of(1.0 / (double)(d->code_len * d->sps));
    clear_correlators(d);
    d->last_error = 0.0;
    d->seg_index = 0;
    d->force_close = 0;
    d->skip_wrap = 0;
    d->have_prev = 0;
    d->reserved = 0;
    d->nominal_inc = d->inv_n;
    d->code_phase = d->init_chip;
    d->code_rate = 1.0;
    d->rng = (uint32_t)d->code_len ^ 0x2545F491u;
    draw_noise_offset(d);
    reset_lock_and_aid(d);
}

qv_cf32 *new_array(size_t n) noexcept { return (qv_cf32 *)calloc(n, sizeof(qv_cf32)); }

void free_arrays(dll *d) noexcept {
    qv_cf32 **seg[] = {&d->seg_prompt, &d->seg_early, &d->seg_late, &d->prefix,
                       &d->prev_suffix, &d->prev_early, &d->prev_late,
                       &d->ring_prompt, &d->ring_noise, &d->ring_early, &d->ring_late};
    for (qv_cf32 **p : seg) {
        free(*p);
        *p = nullptr;
    }
    free(d->hyp_energy);
    d->hyp_energy = nullptr;
}

}  // namespace

dll *dll_create(const uint8_t *code, size_t code_len, size_t sps, size_t segments, double init_chip,
                double bn, double zeta, double spacing) noexcept {
    if (!code || code_len == 0 || segments == 0 || segments > DLL_MAX_SEGMENTS) return nullptr;
    if (sps == 0) sps = 1;
    if (!params_ok(code_len, sps, init_chip, bn, zeta, spacing)) return nullptr;
    dll *d = (dll *)calloc(1, sizeof(dll));
    if (!d) return nullptr;
    // The owned block: the code bytes, then the sign pair of every half chip.
    const size_t table = pair_table_offset(code_len);
    const size_t pairs = (2 * code_len * sizeof(uint64_t) + 63) & ~(size_t)63;
    uint8_t *copy = (uint8_t *)aligned_alloc(64, table + pairs);
    if (!copy) {
        free(d);
        return nullptr;
    }
    memcpy(copy, code, code_len);
    fill_pairs((uint64_t *)(copy + table), code, code_len);
    d->code = copy;
    d->owns_code = 1;
    set_parameters(d, code_len, sps, segments, init_chip, bn, zeta, spacing);
    if (segments >= 2) {
        qv_cf32 **arrays[] = {&d->seg_prompt, &d->seg_early, &d->seg_late, &d->prefix,
                              &d->prev_suffix, &d->prev_early, &d->prev_late};
        for (qv_cf32 **p : arrays) {
            *p = new_array(segments);
            if (!*p) {
                dll_destroy(d);
                return nullptr;
            }
        }
    }
    d->probe_ids[0] = d->probe_ids[1] = d->probe_ids[2] = d->probe_ids[3] = -1;
    start_state(d);
    return d;
}

int dll_init(dll *d, const uint8_t *code, size_t code_len, size_t sps, double init_chip, double bn,
             double zeta, double spacing) noexcept {
    if (!d || !code) return QV_ERR_INVALID;
    if (code_len == 0) code_len = 1;
    if (sps == 0) sps = 1;
    if (!params_ok(code_len, sps, init_chip, bn, zeta, spacing)) return QV_ERR_INVALID;
    d->code = code;
    d->owns_code = 0;
    d->rate_aid = 0.0;
    d->coast = 0;
    d->held_inc = 0;
    d->seg_prompt = d->seg_early = d->seg_late = d->prefix = nullptr;
    d->prev_suffix = d->prev_early = d->prev_late = nullptr;
    d->ring_prompt = d->ring_noise = d->ring_early = d->ring_late = nullptr;
    d->hyp_energy = nullptr;
    d->symbol_period = 0.0;
    d->symbol_window = d->n_hyp = d->ring_size = 0;
    d->best_hyp = d->seg_seen = d->last_window_end = 0;
    d->aid_pending = 0;
    d->hyp_alpha = 0.0;
    d->tlm = nullptr;
    d->probe_ids[0] = d->probe_ids[1] = d->probe_ids[2] = d->probe_ids[3] = -1;
    d->lf.integ = 0.0;
    set_parameters(d, code_len, sps, 1, init_chip, bn, zeta, spacing);
    start_state(d);
    return QV_OK;
}

void dll_destroy(dll *d) noexcept {
    if (!d) return;
    free_arrays(d);
    if (d->owns_code) free((void *)d->code);
    free(d);
}

void dll_reset(dll *d) noexcept {
    d->lf.integ = 0.0;
    start_state(d);
}

namespace {

// Samples to the next stop from phase: the first whose update wraps or
// reaches stop, counting from 1; SIZE_MAX when none ever does.
size_t samples_to_stop(uint32_t phase, uint32_t inc, uint64_t stop) noexcept {
    size_t best = SIZE_MAX;
    if (stop <= phase) return 1;
    if (inc == 0) return best;
    const uint64_t to_wrap = ((1ull << 32) - phase + inc - 1) / inc;
    const uint64_t to_stop = (stop - phase + inc - 1) / inc;
    return (size_t)(to_wrap < to_stop ? to_wrap : to_stop);
}

// The samples of one call, stop after stop. The kernel is the level's form
// for the owned code's sign-pair table or for a borrowed code's bytes.
template <class Kernel>
size_t run(dll *d, Kernel kernel, const qv_cf32 *x, size_t n, Sink &sink) noexcept {
    SpanArgs g;
    g.len = (double)d->code_len;
    g.two_l = (int64_t)(2 * d->code_len);
    size_t i = 0;
    while (i < n) {
        // The oscillator and the taps change only at a stop: the samples up
        // to the next one are worked in chunks, replica values first.
        const uint32_t inc = d->phase_inc;
        const size_t to_stop = samples_to_stop(d->phase, inc, next_stop(d));
        const size_t todo = to_stop < n - i ? to_stop : n - i;
        Acc acc = {f32x8{d->noise.re, d->noise.im, d->prompt.re, d->prompt.im, d->early.re,
                         d->early.im, d->late.re, d->late.im},
                   f32x4{d->noise_energy, d->prompt_energy, 0.0f, 0.0f}};
        g.inc = inc;
        g.spacing = d->spacing;
        g.noise_offset = d->noise_offset;
        share_fraction(g);
        const uint32_t phase = kernel(g, d->phase, x + i, todo, acc);
        const bool wrapped = todo > 0 && (uint64_t)d->phase + (uint64_t)todo * inc >= (1ull << 32);
        d->noise = qv_cf32{acc.a[0], acc.a[1]};
        d->prompt = qv_cf32{acc.a[2], acc.a[3]};
        d->early = qv_cf32{acc.a[4], acc.a[5]};
        d->late = qv_cf32{acc.a[6], acc.a[7]};
        d->noise_energy = acc.w[0];
        d->prompt_energy = acc.w[1];
        d->phase = phase;
        d->code_phase = code_phase_of(d, phase);
        i += todo;
        if (todo < to_stop) break;
        on_stop(d, wrapped, sink);
    }
    return sink.written;
}

}  // namespace

size_t dll_steps(dll *d, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    Sink sink{out, cap, 0};
    if (n == 0) return 0;
    const SpanFns &fns = span_fns();
    if (d->owns_code) {
        const uint64_t *pair = (const uint64_t *)(d->code + pair_table_offset(d->code_len));
        return run(
            d,
            [&](const SpanArgs &g, uint32_t phase, const qv_cf32 *xs, size_t k, Acc &acc) {
                return fns.pairs(pair, g, phase, xs, k, acc);
            },
            x, n, sink);
    }
    return run(
        d,
        [&](const SpanArgs &g, uint32_t phase, const qv_cf32 *xs, size_t k, Acc &acc) {
            return fns.bytes(d->code, g, phase, xs, k, acc);
        },
        x, n, sink);
}

size_t dll_steps_max_out(const dll *d, size_t n) noexcept {
    if (n == 0 || d->segments < 2) return n;
    // At most one epoch ends per sample; at the present rate n samples end
    // about n * inc / 2^32 of them. Twice that rate, plus the epoch in
    // progress and one forced close, leaves room for the loop to speed up.
    // (NaN or huge rates fall back to the hard limit below.)
    // A rate aid set since the last update takes effect at the next one.
    double per = (double)d->phase_inc * 0x1p-32;
    const double aided = (1.0 + fabs(d->rate_aid)) * d->inv_n;
    if (aided > per) per = aided;
    const double ends = floor(2.0 * (double)n * per) + 2.0;
    const size_t epochs = ends < (double)n ? (size_t)ends : n;
    size_t bound;
    if (!qv_mul_ok(epochs, (size_t)d->segments, &bound)) return SIZE_MAX;
    return bound;
}

void dll_configure(dll *d, double bn, double zeta) noexcept {
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_configure(&d->lf, bn, zeta, d->lf.t);
}

double dll_get_bn(const dll *d) noexcept { return d->bn; }

void dll_set_bn(dll *d, double bn) noexcept { dll_configure(d, bn, d->zeta); }

namespace {
// The increment that holds the integrator's rate, without the proportional term.
uint32_t rate_only_inc(const dll *d, double integ) noexcept {
    return phase_of((1.0 + d->rate_aid) * d->inv_n + d->gain_scale * d->g_int * integ);
}
}  // namespace

void dll_set_rate_aid(dll *d, double rate_aid) noexcept {
    d->rate_aid = rate_aid;
    if (d->coast) d->phase_inc = rate_only_inc(d, d->held_inc ? d->held_filter.integ : d->lf.integ);
}

void dll_hold_here(dll *d) noexcept {
    d->held_filter = d->lf;
    d->held_inc = d->phase_inc;
}

void dll_set_coast(dll *d, int coast) noexcept {
    if (coast && !d->coast && d->held_inc) {
        d->lf = d->held_filter;
        d->phase_inc = rate_only_inc(d, d->held_filter.integ);
    }
    d->coast = coast != 0;
}

void dll_set_code_phase(dll *d, double chips) noexcept {
    const double len = (double)d->code_len;
    double e = fmod(chips, len);
    if (e < 0) e += len;
    const double a = d->code_phase;
    double move = fmod(len / 2 - a + e, len);
    if (move < 0) move += len;
    const double to = a - len / 2 + move;
    if (to >= len) {
        if (d->skip_wrap) d->skip_wrap = 0;
        else d->force_close = 1;
    } else if (to < 0) {
        if (d->force_close) d->force_close = 0;
        else d->skip_wrap = 1;
    }
    d->phase = phase_of(e / len);
    d->code_phase = e;
}

double dll_lock_epoch(dll *d) noexcept {
    draw_noise_offset(d);
    return d->noise_offset;
}

double dll_get_code_phase(const dll *d) noexcept { return d->code_phase; }
double dll_get_code_rate(const dll *d) noexcept { return d->code_rate; }
double dll_get_last_error(const dll *d) noexcept { return d->last_error; }
size_t dll_get_segments(const dll *d) noexcept { return d->segments; }

int dll_set_telemetry(dll *d, qv_tlm *tlm, const char *prefix, int decim) noexcept {
    if (!tlm) {
        d->tlm = nullptr;
        return QV_OK;
    }
    static const char *const signals[4] = {"e", "rate", "lock", "locked"};
    int32_t ids[4];
    if (qv_tlm_probe_list(tlm, prefix ? prefix : "code", signals, 4, (uint32_t)decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    memcpy(d->probe_ids, ids, sizeof ids);
    d->tlm = tlm;
    return QV_OK;
}

void dll_redirect_telemetry(dll *d, qv_tlm *tlm) noexcept {
    if (d->tlm) d->tlm = tlm;
}

void dll_tlm_flush(dll *d) noexcept {
    if (!d->tlm) return;
    qv_tlm_emit(d->tlm, d->probe_ids[0], d->last_error);
    qv_tlm_emit(d->tlm, d->probe_ids[1], d->code_rate);
    qv_tlm_emit(d->tlm, d->probe_ids[2], d->lock_stat);
    qv_tlm_emit(d->tlm, d->probe_ids[3], d->code_lock.locked ? 1.0 : 0.0);
}

// ---- state blob ----

namespace {

size_t seg_bytes(const dll *d) noexcept { return d->segments >= 2 ? 48 * d->segments : 0; }
size_t energy_bytes(const dll *d) noexcept {
    return d->symbol_period > 0 ? d->ring_size * sizeof(PartialEnergy) : 0;
}
size_t aid_bytes(const dll *d) noexcept {
    return d->symbol_period > 0 ? 8 * (d->n_hyp + 4 * d->ring_size) + energy_bytes(d) : 0;
}

// What a restored record must satisfy before any of it is used: the sizes of
// the live arrays, and indices and offsets inside them.
bool record_ok(const dll *d, const dll &r) noexcept {
    if (r.code_len != d->code_len || r.sps != d->sps || r.segments != d->segments) return false;
    const bool aid = r.symbol_period > 0;
    if (aid != (d->symbol_period > 0)) return false;
    if (r.symbol_period != r.symbol_period) return false;
    if (aid) {
        if (r.ring_size != d->ring_size || r.n_hyp != d->n_hyp) return false;
        if (!(r.symbol_period >= 2 && r.symbol_period <= DLL_MAX_SYMBOL_PERIOD)) return false;
        if ((double)r.n_hyp != ceil(r.symbol_period)) return false;
        if (r.symbol_window == 0 || r.symbol_window >= r.ring_size) return false;
        if (r.best_hyp >= r.n_hyp) return false;
        // The hypothesis search works on partial counts as doubles: beyond
        // 2^53 they are no longer whole and its candidate walk cannot advance.
        if (r.seg_seen > (1ull << 53) || r.last_window_end > r.seg_seen) return false;
        // A claimed window starts at a partial already seen or the next one.
        if (r.aid_pending > r.symbol_window ||
            (r.aid_pending && r.seg_seen + r.aid_pending < r.symbol_window))
            return false;
    } else if (r.ring_size || r.n_hyp || r.symbol_window || r.aid_pending) {
        // Switching the aid off clears its sizes and its claimed window but
        // leaves its running search (best hypothesis, partial counts) as it
        // stood: nothing reads it until the aid is switched on again, which
        // starts it afresh, so any value there restores.
        return false;
    }
    if (r.seg_index >= r.segments) return false;
    const double len = (double)r.code_len;
    if (!(r.spacing >= 0 && r.spacing <= 0.5 * len)) return false;
    if (!(r.noise_offset >= 0 && r.noise_offset < len)) return false;
    if (r.noise_offset != floor(r.noise_offset)) return false;  // whole chips
    if (!(r.noise_guard >= 0 && r.noise_guard <= len + 2.0)) return false;
    if (!(r.seg_samples > 0) || !(r.seg_chips > 0)) return false;
    if (!(r.noise_energy >= 0 && r.noise_energy < INFINITY)) return false;
    return r.prompt_energy >= 0 && r.prompt_energy < INFINITY;
}

// Replica energies of n partials as a blob holds them: sums of squares, so
// finite and not negative.
bool energies_ok(const uint8_t *src, size_t n) noexcept {
    for (size_t k = 0; k < n; ++k) {
        PartialEnergy e;
        memcpy(&e, src + k * sizeof e, sizeof e);
        if (!(e.prompt >= 0 && e.prompt < INFINITY && e.noise >= 0 && e.noise < INFINITY))
            return false;
    }
    return true;
}

void put_cf32s(uint8_t *dst, size_t &off, const qv_cf32 *src, size_t n) noexcept {
    memcpy(dst + off, src, n * sizeof(qv_cf32));
    off += n * sizeof(qv_cf32);
}

void get_cf32s(qv_cf32 *dst, const uint8_t *src, size_t &off, size_t n) noexcept {
    memcpy(dst, src + off, n * sizeof(qv_cf32));
    off += n * sizeof(qv_cf32);
}

}  // namespace

size_t dll_state_bytes(const dll *d) noexcept { return kHead + seg_bytes(d) + aid_bytes(d); }

int dll_get_state(const dll *d, uint8_t *out, size_t cap) noexcept {
    const size_t total = dll_state_bytes(d);
    if (!out || cap < total) return QV_ERR_INVALID;
    qv_blob_write_header(out, kTag, kVersion, total);
    dll img = *d;
    img.code = nullptr;
    img.seg_prompt = img.seg_early = img.seg_late = img.prefix = nullptr;
    img.prev_suffix = img.prev_early = img.prev_late = nullptr;
    img.ring_prompt = img.ring_noise = img.ring_early = img.ring_late = nullptr;
    img.hyp_energy = nullptr;
    img.owns_code = 0;
    img.tlm = nullptr;
    memset(img.probe_ids, 0, sizeof img.probe_ids);
    memcpy(out + QV_BLOB_HEADER_BYTES, &img, sizeof img);
    size_t off = kHead;
    if (d->segments >= 2) {
        const size_t S = d->segments;
        put_cf32s(out, off, d->seg_prompt, S);
        put_cf32s(out, off, d->seg_early, S);
        put_cf32s(out, off, d->seg_late, S);
        put_cf32s(out, off, d->prev_suffix, S);
        put_cf32s(out, off, d->prev_early, S);
        put_cf32s(out, off, d->prev_late, S);
    }
    if (d->symbol_period > 0) {
        put_cf32s(out, off, d->ring_prompt, d->ring_size);
        put_cf32s(out, off, d->ring_noise, d->ring_size);
        put_cf32s(out, off, d->ring_early, d->ring_size);
        put_cf32s(out, off, d->ring_late, d->ring_size);
        // The hypothesis energies and the partials' replica energies are one block.
        memcpy(out + off, d->hyp_energy, d->n_hyp * sizeof(double) + energy_bytes(d));
    }
    return QV_OK;
}

int dll_set_state(dll *d, const uint8_t *blob, size_t n) noexcept {
    if (!blob || n < QV_BLOB_HEADER_BYTES) return QV_ERR_INVALID;
    const bool with_energies = qv_get<uint16_t>(blob, 4) != kVersionWithoutEnergies;
    const size_t total = with_energies ? dll_state_bytes(d) : dll_state_bytes_v13(d);
    const uint16_t version = with_energies ? kVersion : kVersionWithoutEnergies;
    if (n != total || qv_blob_check_header(blob, kTag, version, total) != QV_OK)
        return QV_ERR_INVALID;
    dll r;
    memcpy(&r, blob + QV_BLOB_HEADER_BYTES, sizeof r);
    if (!with_energies) r.aid_pending = 0;  // padding then
    if (!record_ok(d, r)) return QV_ERR_INVALID;
    const size_t energies_at = n - energy_bytes(d);
    if (with_energies && !energies_ok(blob + energies_at, d->symbol_period > 0 ? d->ring_size : 0))
        return QV_ERR_INVALID;
    r.code = d->code;
    r.owns_code = d->owns_code;
    r.tlm = d->tlm;
    memcpy(r.probe_ids, d->probe_ids, sizeof r.probe_ids);
    r.seg_prompt = d->seg_prompt;
    r.seg_early = d->seg_early;
    r.seg_late = d->seg_late;
    r.prefix = d->prefix;
    r.prev_suffix = d->prev_suffix;
    r.prev_early = d->prev_early;
    r.prev_late = d->prev_late;
    r.ring_prompt = d->ring_prompt;
    r.ring_noise = d->ring_noise;
    r.ring_early = d->ring_early;
    r.ring_late = d->ring_late;
    r.hyp_energy = d->hyp_energy;
    *d = r;
    size_t off = kHead;
    if (d->segments >= 2) {
        const size_t S = d->segments;
        get_cf32s(d->seg_prompt, blob, off, S);
        get_cf32s(d->seg_early, blob, off, S);
        get_cf32s(d->seg_late, blob, off, S);
        get_cf32s(d->prev_suffix, blob, off, S);
        get_cf32s(d->prev_early, blob, off, S);
        get_cf32s(d->prev_late, blob, off, S);
    }
    if (d->symbol_period > 0) {
        get_cf32s(d->ring_prompt, blob, off, d->ring_size);
        get_cf32s(d->ring_noise, blob, off, d->ring_size);
        get_cf32s(d->ring_early, blob, off, d->ring_size);
        get_cf32s(d->ring_late, blob, off, d->ring_size);
        memcpy(d->hyp_energy, blob + off, d->n_hyp * sizeof(double));
        PartialEnergy *e = ring_energy(d);
        if (with_energies) {
            memcpy(e, blob + energies_at, energy_bytes(d));
        } else {
            const float full = (float)d->seg_samples;
            for (uint64_t k = 0; k < d->ring_size; ++k) e[k] = PartialEnergy{full, full};
        }
    }
    return QV_OK;
}
