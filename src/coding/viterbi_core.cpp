#include "coding/viterbi_core.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "coding/viterbi_internal.h"

// GCC 12 reports its own _mm512_undefined_ps() placeholders as uninitialised
// wherever the AVX-512 intrinsics are inlined; the header is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "common/qv_dispatch.h"

struct viterbi {
    conv_code code;
    uint64_t depth;
    uint32_t nstates;
    float *metrics;
    float *scratch;
    uint8_t *decisions;
    uint64_t pos;
    uint64_t fill;
    uint32_t *prev0;
    uint32_t *prev1;
    uint32_t *out0;
    uint32_t *out1;
    uint32_t *in_bit;
    // Fast path only. sign[b*n*S + l*S + s] has bit 31 set when output l of
    // the branch from prev<b>[s] is 1, so XOR with a soft value gives the
    // signed term of the branch metric.
    uint32_t *sign;
    // States of the last traceback, indexed by ring row (the state at the
    // symbol time whose decisions that row holds); valid while path_ok.
    uint32_t *path;
    int path_ok;
    // The decision ring again, one bit per state: row r is words
    // [r*words, (r+1)*words). The traceback reads single bits from it.
    uint64_t *bits;
    uint32_t words;
    int kernel;  // viterbi_kernel
};

namespace {

constexpr char kTag[4] = {'V', 'T', 'R', 'B'};
constexpr size_t kBlobFixed = 80;
// -FLT_MAX / 4 (bits 0xFE7FFFFF): every state but 0 starts this far behind.
constexpr float kResetMetric = -8.5070587e37f;
constexpr uint32_t kChunkSymbols = 256;

void *alloc64(size_t bytes) noexcept {
    const size_t rounded = (bytes + 63) & ~size_t{63};
    return std::aligned_alloc(64, rounded ? rounded : 64);
}

// A soft value the metric arithmetic can take: NaN and infinities carry no
// information, and a bounded magnitude keeps every branch sum finite.
inline float condition(float x) noexcept {
    if (!std::isfinite(x)) return 0.0f;
    if (x > VITERBI_SOFT_MAX) return VITERBI_SOFT_MAX;
    if (x < -VITERBI_SOFT_MAX) return -VITERBI_SOFT_MAX;
    return x;
}

inline uint64_t row_before(uint64_t r, uint64_t depth) noexcept { return r == 0 ? depth - 1 : r - 1; }

// Scalar add-compare-select for one symbol, exactly in the written order.
// Returns the best state; the new metrics are normalised and made live.
uint32_t acs_scalar(viterbi *v, const float *sv, uint8_t *drow) noexcept {
    const int n = v->code.n;
    const uint32_t S = v->nstates;
    float bm[1u << CONV_N_MAX];
    for (uint32_t c = 0; c < (1u << n); ++c) {
        float acc = 0.0f;
        for (int l = 0; l < n; ++l) acc = acc + (((c >> l) & 1u) ? -sv[l] : sv[l]);
        bm[c] = acc;
    }
    const float *m = v->metrics;
    float *nm = v->scratch;
    for (uint32_t s = 0; s < S; ++s) {
        const float c0 = m[v->prev0[s]] + bm[v->out0[s]];
        const float c1 = m[v->prev1[s]] + bm[v->out1[s]];
        const bool d = c1 > c0;
        nm[s] = d ? c1 : c0;
        drow[s] = (uint8_t)d;
    }
    float best_metric = -FLT_MAX;
    uint32_t best = 0;
    for (uint32_t s = 0; s < S; ++s)
        if (nm[s] > best_metric) {
            best_metric = nm[s];
            best = s;
        }
    for (uint32_t s = 0; s < S; ++s) nm[s] = nm[s] - best_metric;
    v->scratch = v->metrics;
    v->metrics = nm;
    return best;
}

// Where the fast traceback reads a decision: the byte ring, or the bit ring
// with one word per row (S <= 64, so the load does not wait for the state)
// or several.
enum class Rows { bytes, bits1, bitsn };

template <Rows kind> uint8_t emit_fast(viterbi *v, uint32_t best) noexcept;

// The vector steps are compiled for AVX2 and AVX-512 whatever the build's
// baseline; a decoder picks one from what the CPU reports.
QV_ISA_AVX2_BEGIN

// Four compare masks (32 states in order) as 32 bytes 0xFF/0x00 in state order.
inline __m256i pack_masks_avx2(__m256 a, __m256 b, __m256 c, __m256 d) noexcept {
    const __m256i ab = _mm256_packs_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b));
    const __m256i cd = _mm256_packs_epi32(_mm256_castps_si256(c), _mm256_castps_si256(d));
    // packs works within 128-bit lanes; put the 4-byte groups back in order.
    return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Vectorised across states, eight per register, for a trellis of 2^(K-1)
// states (K >= 6). States s and s + S/2 share the predecessors 2s and 2s + 1,
// so one de-interleaved load of the metrics feeds both halves. Branch metrics
// are the scalar table sums (held in a register and looked up by permutation
// for n <= 3) or, for larger n, summed from zero in output order with the
// sign flipped by XOR: the same float32 operations either way, so decisions
// and metrics match the scalar pass bit for bit. max(c1, c0) is the selection
// rule itself: c1 when c1 > c0, else c0, ties and unordered pairs included.
//
// The metrics of one symbol are left unnormalised; the next symbol subtracts
// the maximum as it loads them, which is the same rounding step taken later
// and keeps a store and reload off the symbol-to-symbol dependency chain.
// `norm` carries that pending maximum between symbols.
template <int N, int K>
inline uint32_t acs_avx2(viterbi *v, const float *sv, uint8_t *drow, uint64_t *brow,
                         __m256 &norm) noexcept {
    constexpr uint32_t S = 1u << (K - 1);
    constexpr uint32_t H = S / 2;
    constexpr uint32_t V = S / 8;
    const float *m = v->metrics;
    float *nm = v->scratch;
    __m256 vl[N];
    __m256 table = _mm256_setzero_ps();
    if constexpr (N <= 3) {
        // Lane c holds bm[c], summed in registers: a table built in memory
        // and reloaded whole stalls on store forwarding.
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        for (int l = 0; l < N; ++l) {
            const __m256i bit = _mm256_and_si256(_mm256_srli_epi32(lane, l), _mm256_set1_epi32(1));
            const __m256 flip = _mm256_castsi256_ps(_mm256_slli_epi32(bit, 31));
            table = _mm256_add_ps(table, _mm256_xor_ps(_mm256_set1_ps(sv[l]), flip));
        }
    } else {
        for (int l = 0; l < N; ++l) vl[l] = _mm256_set1_ps(sv[l]);
    }
    const float *sg0 = reinterpret_cast<const float *>(v->sign);
    const float *sg1 = sg0 + (size_t)N * S;
    auto branch = [&](uint32_t s, const uint32_t *outs, const float *sg) {
        if constexpr (N <= 3) {
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(outs + s));
            return _mm256_permutevar8x32_ps(table, idx);
        } else {
            __m256 b = _mm256_setzero_ps();
            for (int l = 0; l < N; ++l)
                b = _mm256_add_ps(b, _mm256_xor_ps(vl[l], _mm256_load_ps(sg + (size_t)l * S + s)));
            return b;
        }
    };
    const __m256 nrm = norm;
    __m256 gt[V], nv[V];
    for (uint32_t i = 0; i < H; i += 8) {
        const __m256 lo = _mm256_sub_ps(_mm256_load_ps(m + 2 * i), nrm);
        const __m256 hi = _mm256_sub_ps(_mm256_load_ps(m + 2 * i + 8), nrm);
        __m256 ev = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        __m256 od = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        ev = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ev), _MM_SHUFFLE(3, 1, 2, 0)));
        od = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(od), _MM_SHUFFLE(3, 1, 2, 0)));
        for (uint32_t s = i; s < S; s += H) {
            const __m256 c0 = _mm256_add_ps(ev, branch(s, v->out0, sg0));
            const __m256 c1 = _mm256_add_ps(od, branch(s, v->out1, sg1));
            gt[s / 8] = _mm256_cmp_ps(c1, c0, _CMP_GT_OQ);
            nv[s / 8] = _mm256_max_ps(c1, c0);
            _mm256_store_ps(nm + s, nv[s / 8]);
        }
    }
    __m256 t[V];
    for (uint32_t j = 0; j < V; ++j) t[j] = nv[j];
    for (uint32_t w = V; w > 1; w /= 2)
        for (uint32_t j = 0; j < w / 2; ++j) t[j] = _mm256_max_ps(t[j], t[j + w / 2]);
    __m256 x = _mm256_max_ps(t[0], _mm256_permute2f128_ps(t[0], t[0], 1));
    x = _mm256_max_ps(x, _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm256_max_ps(x, _mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1)));

    const __m256i one = _mm256_set1_epi8(1);
    for (uint32_t g = 0; g < V; g += 4) {
        const __m256i d = pack_masks_avx2(gt[g], gt[g + 1], gt[g + 2], gt[g + 3]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(drow + 8 * g), _mm256_and_si256(d, one));
        const uint64_t bits = (uint32_t)_mm256_movemask_epi8(d);
        if ((g & 4) == 0)
            brow[g / 8] = bits;
        else
            brow[g / 8] |= bits << 32;
    }
    v->scratch = v->metrics;
    v->metrics = nm;
    // New metrics are never -0 (a branch sum starts from +0), so the maximum
    // found here is bit for bit the value the scalar pass subtracts.
    if (!(_mm256_cvtss_f32(x) > -FLT_MAX)) {
        norm = _mm256_set1_ps(-FLT_MAX);
        return 0;
    }
    norm = x;
    // The first state holding the maximum.
    for (uint32_t g = 0; g < V; g += 8) {
        uint64_t eq = 0;
        for (uint32_t h = g; h < g + 8 && h < V; h += 4) {
            const __m256i e =
                pack_masks_avx2(_mm256_cmp_ps(nv[h], x, _CMP_EQ_OQ), _mm256_cmp_ps(nv[h + 1], x, _CMP_EQ_OQ),
                           _mm256_cmp_ps(nv[h + 2], x, _CMP_EQ_OQ), _mm256_cmp_ps(nv[h + 3], x, _CMP_EQ_OQ));
            eq |= (uint64_t)(uint32_t)_mm256_movemask_epi8(e) << (8 * (h - g));
        }
        if (eq) return 8 * g + (uint32_t)__builtin_ctzll(eq);
    }
    return 0;
}

template <int N, int K>
size_t decode_avx2(viterbi *v, const float *values, size_t nsym, uint8_t *out) noexcept {
    constexpr uint32_t S = 1u << (K - 1);
    const uint64_t D = v->depth;
    __m256 norm = _mm256_setzero_ps();
    size_t written = 0;
    for (size_t i = 0; i < nsym; ++i) {
        float sv[N];
        for (int l = 0; l < N; ++l) sv[l] = condition(values[i * N + (size_t)l]);
        const uint32_t best =
            acs_avx2<N, K>(v, sv, v->decisions + v->pos * S, v->bits + v->pos * v->words, norm);
        v->pos = v->pos + 1 == D ? 0 : v->pos + 1;
        if (v->fill < D) ++v->fill;
        if (v->fill == D)
            out[written++] = S <= 64 ? emit_fast<Rows::bits1>(v, best) : emit_fast<Rows::bitsn>(v, best);
    }
    // Leave the live metrics normalised, as the state and the scalar pass have them.
    for (uint32_t s = 0; s < S; s += 8)
        _mm256_store_ps(v->metrics + s, _mm256_sub_ps(_mm256_load_ps(v->metrics + s), norm));
    return written;
}

using decode_fn = size_t (*)(viterbi *, const float *, size_t, uint8_t *) noexcept;

template <int K>
constexpr decode_fn kDecodeAvx2[CONV_N_MAX] = {decode_avx2<1, K>, decode_avx2<2, K>, decode_avx2<3, K>,
                                               decode_avx2<4, K>, decode_avx2<5, K>, decode_avx2<6, K>};

QV_ISA_END
QV_ISA_AVX512_BEGIN

// The same step sixteen states per register: compares give mask registers,
// which are the decision bits directly, and tables of up to 16 branch
// metrics (n <= 4) fit one register for the lookup.
template <int N, int K>
inline uint32_t acs_avx512(viterbi *v, const float *sv, uint8_t *drow, uint64_t *brow,
                           __m512 &norm) noexcept {
    constexpr uint32_t S = 1u << (K - 1);
    constexpr uint32_t H = S / 2;
    constexpr uint32_t V = S / 16;
    const float *m = v->metrics;
    float *nm = v->scratch;
    __m512 vl[N];
    __m512 table = _mm512_setzero_ps();
    if constexpr (N <= 4) {
        const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (int l = 0; l < N; ++l) {
            const __m512i bit = _mm512_and_si512(_mm512_srli_epi32(lane, l), _mm512_set1_epi32(1));
            const __m512 flip = _mm512_castsi512_ps(_mm512_slli_epi32(bit, 31));
            const __m512i term = _mm512_xor_si512(_mm512_castps_si512(_mm512_set1_ps(sv[l])),
                                                  _mm512_castps_si512(flip));
            table = _mm512_add_ps(table, _mm512_castsi512_ps(term));
        }
    } else {
        for (int l = 0; l < N; ++l) vl[l] = _mm512_set1_ps(sv[l]);
    }
    const float *sg0 = reinterpret_cast<const float *>(v->sign);
    const float *sg1 = sg0 + (size_t)N * S;
    auto branch = [&](uint32_t s, const uint32_t *outs, const float *sg) {
        if constexpr (N <= 4) {
            return _mm512_permutexvar_ps(_mm512_load_si512(outs + s), table);
        } else {
            __m512 b = _mm512_setzero_ps();
            for (int l = 0; l < N; ++l) {
                const __m512i term = _mm512_xor_si512(_mm512_castps_si512(vl[l]),
                                                      _mm512_load_si512(sg + (size_t)l * S + s));
                b = _mm512_add_ps(b, _mm512_castsi512_ps(term));
            }
            return b;
        }
    };
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 nrm = norm;
    __mmask16 gt[V];
    __m512 nv[V];
    for (uint32_t i = 0; i < H; i += 16) {
        const __m512 lo = _mm512_sub_ps(_mm512_load_ps(m + 2 * i), nrm);
        const __m512 hi = _mm512_sub_ps(_mm512_load_ps(m + 2 * i + 16), nrm);
        const __m512 ev = _mm512_permutex2var_ps(lo, even, hi);
        const __m512 od = _mm512_permutex2var_ps(lo, odd, hi);
        for (uint32_t s = i; s < S; s += H) {
            const __m512 c0 = _mm512_add_ps(ev, branch(s, v->out0, sg0));
            const __m512 c1 = _mm512_add_ps(od, branch(s, v->out1, sg1));
            gt[s / 16] = _mm512_cmp_ps_mask(c1, c0, _CMP_GT_OQ);
            nv[s / 16] = _mm512_max_ps(c1, c0);
            _mm512_store_ps(nm + s, nv[s / 16]);
        }
    }
    __m512 t[V];
    for (uint32_t j = 0; j < V; ++j) t[j] = nv[j];
    for (uint32_t w = V; w > 1; w /= 2)
        for (uint32_t j = 0; j < w / 2; ++j) t[j] = _mm512_max_ps(t[j], t[j + w / 2]);
    __m512 x = _mm512_max_ps(t[0], _mm512_shuffle_f32x4(t[0], t[0], _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm512_max_ps(x, _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(2, 3, 0, 1)));
    x = _mm512_max_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm512_max_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1)));

    const __m128i one = _mm_set1_epi8(1);
    for (uint32_t j = 0; j < V; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(drow + 16 * j), _mm_maskz_mov_epi8(gt[j], one));
        if ((j & 3) == 0) brow[j / 4] = 0;
        brow[j / 4] |= (uint64_t)gt[j] << (16 * (j & 3));
    }
    v->scratch = v->metrics;
    v->metrics = nm;
    // As in the AVX2 step: the maximum is the exact value to subtract.
    if (!(_mm512_cvtss_f32(x) > -FLT_MAX)) {
        norm = _mm512_set1_ps(-FLT_MAX);
        return 0;
    }
    norm = x;
    for (uint32_t g = 0; g < V; g += 4) {
        uint64_t eq = 0;
        for (uint32_t h = g; h < g + 4 && h < V; ++h)
            eq |= (uint64_t)_mm512_cmp_ps_mask(nv[h], x, _CMP_EQ_OQ) << (16 * (h - g));
        if (eq) return 16 * g + (uint32_t)__builtin_ctzll(eq);
    }
    return 0;
}

template <int N, int K>
size_t decode_avx512(viterbi *v, const float *values, size_t nsym, uint8_t *out) noexcept {
    constexpr uint32_t S = 1u << (K - 1);
    const uint64_t D = v->depth;
    __m512 norm = _mm512_setzero_ps();
    size_t written = 0;
    for (size_t i = 0; i < nsym; ++i) {
        float sv[N];
        for (int l = 0; l < N; ++l) sv[l] = condition(values[i * N + (size_t)l]);
        const uint32_t best =
            acs_avx512<N, K>(v, sv, v->decisions + v->pos * S, v->bits + v->pos * v->words, norm);
        v->pos = v->pos + 1 == D ? 0 : v->pos + 1;
        if (v->fill < D) ++v->fill;
        if (v->fill == D)
            out[written++] = S <= 64 ? emit_fast<Rows::bits1>(v, best) : emit_fast<Rows::bitsn>(v, best);
    }
    for (uint32_t s = 0; s < S; s += 16)
        _mm512_store_ps(v->metrics + s, _mm512_sub_ps(_mm512_load_ps(v->metrics + s), norm));
    return written;
}

template <int K>
constexpr decode_fn kDecodeAvx512[CONV_N_MAX] = {decode_avx512<1, K>, decode_avx512<2, K>,
                                                 decode_avx512<3, K>, decode_avx512<4, K>,
                                                 decode_avx512<5, K>, decode_avx512<6, K>};

QV_ISA_END

// The bit of the symbol D-1 behind the current one, by a full traceback
// over the tables from the best state.
uint8_t emit_reference(const viterbi *v, uint32_t best) noexcept {
    const uint32_t S = v->nstates;
    uint32_t s = best;
    uint64_t r = v->pos;
    for (uint64_t j = 1; j < v->depth; ++j) {
        r = row_before(r, v->depth);
        s = v->decisions[r * S + s] ? v->prev1[s] : v->prev0[s];
    }
    return (uint8_t)v->in_bit[s];
}

// The same bit, reusing the previous symbol's traceback: survivor paths are
// fixed by the decision rows, so once the new traceback reaches a state the
// previous one passed through at that time, the rest of the path is known.
template <Rows kind> uint8_t emit_fast(viterbi *v, uint32_t best) noexcept {
    const uint64_t D = v->depth;
    if (D == 1) return (uint8_t)v->in_bit[best];
    const uint32_t S = v->nstates;
    const uint32_t mask = S - 1;
    const uint8_t *dec = v->decisions;
    const uint64_t *bits = v->bits;
    const uint32_t W = v->words;
    auto decision = [&](uint64_t r, uint32_t s) -> uint32_t {
        if constexpr (kind == Rows::bytes) return dec[r * S + s];
        else if constexpr (kind == Rows::bits1) return (uint32_t)(bits[r] >> s) & 1u;
        else return (uint32_t)(bits[r * W + (s >> 6)] >> (s & 63)) & 1u;
    };
    uint32_t *path = v->path;
    uint64_t r = row_before(v->pos, D);
    uint32_t s = best;
    path[r] = s;
    if (v->path_ok) {
        for (uint64_t j = 1; j < D; ++j) {
            const uint32_t d = decision(r, s);
            r = row_before(r, D);
            s = ((s << 1) & mask) | d;
            if (path[r] == s) break;
            path[r] = s;
        }
    } else {
        for (uint64_t j = 1; j < D; ++j) {
            const uint32_t d = decision(r, s);
            r = row_before(r, D);
            s = ((s << 1) & mask) | d;
            path[r] = s;
        }
        v->path_ok = 1;
    }
    return (uint8_t)v->in_bit[path[v->pos]];
}

template <auto step, auto emit>
size_t decode_symbols(viterbi *v, const float *values, size_t nsym, uint8_t *out) noexcept {
    const int n = v->code.n;
    const uint64_t D = v->depth;
    const uint32_t S = v->nstates;
    size_t written = 0;
    for (size_t i = 0; i < nsym; ++i) {
        float sv[CONV_N_MAX];
        for (int l = 0; l < n; ++l) sv[l] = condition(values[i * (size_t)n + (size_t)l]);
        const uint32_t best = step(v, sv, v->decisions + v->pos * S);
        v->pos = v->pos + 1 == D ? 0 : v->pos + 1;
        if (v->fill < D) ++v->fill;
        if (v->fill == D) out[written++] = emit(v, best);
    }
    return written;
}

// The bit ring from the byte ring, for decisions the vector steps did not write.
void rebuild_bits(viterbi *v) noexcept {
    const uint32_t S = v->nstates;
    memset(v->bits, 0, v->depth * v->words * sizeof(uint64_t));
    for (uint64_t r = 0; r < v->depth; ++r)
        for (uint32_t s = 0; s < S; ++s)
            v->bits[r * v->words + s / 64] |= (uint64_t)v->decisions[r * S + s] << (s % 64);
}

bool kernel_available(const viterbi *v, int kernel) noexcept {
    const bool wide = v->nstates >= 32;
    switch (kernel) {
    case VITERBI_KERNEL_BEST:
    case VITERBI_KERNEL_REFERENCE:
    case VITERBI_KERNEL_SCALAR: return true;
    case VITERBI_KERNEL_AVX2: return qv_isa_cpu() >= QV_ISA_AVX2 && wide;
    case VITERBI_KERNEL_AVX512: return qv_isa_cpu() >= QV_ISA_AVX512 && wide;
    default: return false;
    }
}

size_t decode_dispatch(viterbi *v, const float *values, size_t nsym, uint8_t *out) noexcept {
    int kernel = v->kernel;
    if (kernel == VITERBI_KERNEL_BEST) {
        const bool wide = v->nstates >= 32;
        kernel = wide && qv_isa() >= QV_ISA_AVX512 ? VITERBI_KERNEL_AVX512
                 : wide && qv_isa() >= QV_ISA_AVX2 ? VITERBI_KERNEL_AVX2
                                                   : VITERBI_KERNEL_SCALAR;
    }
    [[maybe_unused]] const int n = v->code.n - 1;
    switch (kernel) {
    case VITERBI_KERNEL_REFERENCE:
        return decode_symbols<acs_scalar, emit_reference>(v, values, nsym, out);
    case VITERBI_KERNEL_AVX512:
        switch (v->code.k) {
        case 6: return kDecodeAvx512<6>[n](v, values, nsym, out);
        case 7: return kDecodeAvx512<7>[n](v, values, nsym, out);
        case 8: return kDecodeAvx512<8>[n](v, values, nsym, out);
        default: return kDecodeAvx512<9>[n](v, values, nsym, out);
        }
    case VITERBI_KERNEL_AVX2:
        switch (v->code.k) {
        case 6: return kDecodeAvx2<6>[n](v, values, nsym, out);
        case 7: return kDecodeAvx2<7>[n](v, values, nsym, out);
        case 8: return kDecodeAvx2<8>[n](v, values, nsym, out);
        default: return kDecodeAvx2<9>[n](v, values, nsym, out);
        }
    default: return decode_symbols<acs_scalar, emit_fast<Rows::bytes>>(v, values, nsym, out);
    }
}

inline uint32_t invert_mask(const conv_code &c) noexcept { return c.invert & ((1u << c.n) - 1u); }

bool metric_ok(float x) noexcept { return std::isfinite(x) && x <= 0.0f && x >= -VITERBI_METRIC_MIN; }

}  // namespace

viterbi *viterbi_create(const uint32_t *poly, size_t n, int k, uint32_t invert, size_t depth) noexcept {
    if (!poly || n < 1 || n > CONV_N_MAX) return nullptr;
    conv_code code{};
    code.k = k;
    code.n = (int32_t)n;
    for (size_t j = 0; j < n; ++j) code.poly[j] = poly[j];
    code.invert = invert;
    return viterbi_create_code(&code, depth);
}

viterbi *viterbi_create_code(const conv_code *code, size_t depth) noexcept {
    if (!conv_code_valid(code) || depth < 1 || depth > VITERBI_DEPTH_MAX) return nullptr;
    viterbi *v = new (std::nothrow) viterbi{};
    if (!v) return nullptr;
    v->code = *code;
    for (int j = code->n; j < CONV_N_MAX; ++j) v->code.poly[j] = 0;
    v->depth = depth;
    const uint32_t S = 1u << (code->k - 1);
    const size_t n = (size_t)code->n;
    v->nstates = S;
    size_t ring;
    if (!qv_mul_ok(depth, S, &ring)) {
        viterbi_destroy(v);
        return nullptr;
    }
    v->metrics = static_cast<float *>(alloc64(S * sizeof(float)));
    v->scratch = static_cast<float *>(alloc64(S * sizeof(float)));
    v->decisions = static_cast<uint8_t *>(alloc64(ring));
    v->prev0 = static_cast<uint32_t *>(alloc64(S * sizeof(uint32_t)));
    v->prev1 = static_cast<uint32_t *>(alloc64(S * sizeof(uint32_t)));
    v->out0 = static_cast<uint32_t *>(alloc64(S * sizeof(uint32_t)));
    v->out1 = static_cast<uint32_t *>(alloc64(S * sizeof(uint32_t)));
    v->in_bit = static_cast<uint32_t *>(alloc64(S * sizeof(uint32_t)));
    v->sign = static_cast<uint32_t *>(alloc64(2 * n * S * sizeof(uint32_t)));
    v->path = static_cast<uint32_t *>(alloc64(depth * sizeof(uint32_t)));
    v->words = (S + 63) / 64;
    v->bits = static_cast<uint64_t *>(alloc64(depth * v->words * sizeof(uint64_t)));
    if (!v->metrics || !v->scratch || !v->decisions || !v->prev0 || !v->prev1 || !v->out0 ||
        !v->out1 || !v->in_bit || !v->sign || !v->path ||
        !v->bits) {
        viterbi_destroy(v);
        return nullptr;
    }
    const int k = code->k;
    for (uint32_t s = 0; s < S; ++s) {
        v->in_bit[s] = (s >> (k - 2)) & 1u;
        v->prev0[s] = (2 * s) & (S - 1);
        v->prev1[s] = v->prev0[s] | 1u;
        v->out0[s] = conv_outputs(&v->code, v->prev0[s], v->in_bit[s]);
        v->out1[s] = conv_outputs(&v->code, v->prev1[s], v->in_bit[s]);
        for (size_t l = 0; l < n; ++l) {
            v->sign[l * S + s] = ((v->out0[s] >> l) & 1u) << 31;
            v->sign[(n + l) * S + s] = ((v->out1[s] >> l) & 1u) << 31;
        }
    }
    viterbi_reset(v);
    return v;
}

void viterbi_destroy(viterbi *v) noexcept {
    if (!v) return;
    // The live and scratch buffers are swapped after every symbol; both are owned.
    std::free(v->metrics);
    std::free(v->scratch);
    std::free(v->decisions);
    std::free(v->prev0);
    std::free(v->prev1);
    std::free(v->out0);
    std::free(v->out1);
    std::free(v->in_bit);
    std::free(v->sign);
    std::free(v->path);
    std::free(v->bits);
    delete v;
}

void viterbi_reset(viterbi *v) noexcept {
    if (!v) return;
    const uint32_t S = v->nstates;
    for (uint32_t s = 0; s < S; ++s) v->metrics[s] = kResetMetric;
    v->metrics[0] = 0.0f;
    v->pos = 0;
    v->fill = 0;
    memset(v->decisions, 0, v->depth * S);
    memset(v->bits, 0, v->depth * v->words * sizeof(uint64_t));
    v->path_ok = 0;
}

const conv_code *viterbi_code(viterbi *v) noexcept { return v ? &v->code : nullptr; }

size_t viterbi_depth(viterbi *v) noexcept { return v ? v->depth : 0; }

size_t viterbi_decode_max_out(viterbi *v, size_t count) noexcept {
    if (!v) return 0;
    const uint64_t m = count / (uint64_t)v->code.n;
    const uint64_t filled = v->fill < v->depth - 1 ? v->fill : v->depth - 1;
    const uint64_t wait = v->depth - 1 - filled;
    return m > wait ? m - wait : 0;
}

size_t viterbi_decode(viterbi *v, const float *values, size_t count, uint8_t *out, size_t cap) noexcept {
    if (!v || !values) return 0;
    const size_t n = (size_t)v->code.n;
    if (count < n || count % n != 0) return 0;
    const size_t need = viterbi_decode_max_out(v, count);
    if (cap < need || (need > 0 && !out)) return 0;
    return decode_dispatch(v, values, count / n, out);
}

size_t viterbi_state_bytes(viterbi *v) noexcept {
    if (!v) return 0;
    return (size_t)v->nstates * (v->depth + 4) + kBlobFixed;
}

void viterbi_get_state(viterbi *v, uint8_t *blob) noexcept {
    if (!v || !blob) return;
    const uint32_t S = v->nstates;
    qv_blob_write_header(blob, kTag, 1, viterbi_state_bytes(v));
    qv_put<uint64_t>(blob, 16, v->depth);
    qv_put<uint64_t>(blob, 24, v->pos);
    qv_put<uint64_t>(blob, 32, v->fill);
    qv_put<uint32_t>(blob, 40, (uint32_t)v->code.k);
    qv_put<uint32_t>(blob, 44, (uint32_t)v->code.n);
    qv_put<uint32_t>(blob, 48, invert_mask(v->code));
    for (int j = 0; j < CONV_N_MAX; ++j) qv_put<uint32_t>(blob, 52 + 4 * j, v->code.poly[j]);
    qv_put<uint32_t>(blob, 76, 0);
    memcpy(blob + kBlobFixed, v->metrics, S * sizeof(float));
    memcpy(blob + kBlobFixed + 4 * (size_t)S, v->decisions, v->depth * S);
}

int viterbi_set_state(viterbi *v, const uint8_t *blob) noexcept {
    if (!v || qv_blob_check_header(blob, kTag, 1, viterbi_state_bytes(v)) != QV_OK) return QV_ERR_INVALID;
    const conv_code &c = v->code;
    const uint32_t S = v->nstates;
    const uint64_t pos = qv_get<uint64_t>(blob, 24);
    const uint64_t fill = qv_get<uint64_t>(blob, 32);
    if (qv_get<uint64_t>(blob, 16) != v->depth || qv_get<uint32_t>(blob, 40) != (uint32_t)c.k ||
        qv_get<uint32_t>(blob, 44) != (uint32_t)c.n || qv_get<uint32_t>(blob, 48) != invert_mask(c) ||
        pos >= v->depth || fill > v->depth)
        return QV_ERR_INVALID;
    for (int j = 0; j < c.n; ++j)
        if (qv_get<uint32_t>(blob, 52 + 4 * j) != c.poly[j]) return QV_ERR_INVALID;
    // Metrics outside the range decoding keeps them in would turn the branch
    // sums into infinities and NaNs and stall the decoder.
    for (uint32_t s = 0; s < S; ++s)
        if (!metric_ok(qv_get<float>(blob, kBlobFixed + 4 * (size_t)s))) return QV_ERR_INVALID;
    // The traceback builds the next state index from a decision byte, so any
    // byte but the 0 and 1 the decoder writes would lead it out of the table.
    const uint8_t *ring = blob + kBlobFixed + 4 * (size_t)S;
    uint8_t any_high = 0;
    for (size_t i = 0; i < v->depth * S; ++i) any_high |= ring[i];
    if (any_high > 1) return QV_ERR_INVALID;
    memcpy(v->metrics, blob + kBlobFixed, S * sizeof(float));
    memcpy(v->decisions, ring, v->depth * S);
    rebuild_bits(v);
    v->pos = pos;
    v->fill = fill;
    v->path_ok = 0;
    return QV_OK;
}

uint64_t node_sync_scored_symbols(viterbi *v, size_t count) noexcept {
    if (!v) return 0;
    const uint64_t n = (uint64_t)v->code.n;
    const uint64_t m = count / n;
    return m >= 2 * v->depth ? n * (m - 2 * v->depth + 1) : 0;
}

uint64_t node_sync_score(viterbi *v, const float *values, size_t count) noexcept {
    if (!v || !values) return 0;
    const size_t n = (size_t)v->code.n;
    const size_t usable = count - count % n;
    viterbi_reset(v);
    uint32_t reg = 0;
    if (usable == 0) return 0;
    uint8_t bits[kChunkSymbols];
    uint8_t symbols[kChunkSymbols * CONV_N_MAX];
    uint64_t score = 0;
    uint64_t bit_index = 0;
    for (size_t done = 0; done < usable;) {
        const size_t chunk = usable - done < kChunkSymbols * n ? usable - done : kChunkSymbols * n;
        const size_t nb = viterbi_decode(v, values + done, chunk, bits, kChunkSymbols);
        done += chunk;
        if (nb == 0) continue;
        conv_encode(&reg, &v->code, bits, nb, symbols, sizeof symbols);
        for (size_t b = 0; b < nb; ++b, ++bit_index) {
            if (bit_index < v->depth) continue;
            for (size_t j = 0; j < n; ++j) {
                const uint8_t hard = values[n * bit_index + j] < 0.0f ? 1 : 0;
                score += hard != symbols[b * n + j];
            }
        }
    }
    return score;
}

int node_sync_scan(viterbi *v, const float *values, size_t count, node_sync_result *result) noexcept {
    if (!v || !values) return 0;
    const size_t n = (size_t)v->code.n;
    if (count < n) return 0;
    const size_t L = (count + 1 - n) / n * n;
    if (L == 0) return 0;
    uint64_t best = UINT64_MAX, second = UINT64_MAX;
    uint32_t best_phase = 0;
    for (size_t p = 0; p < n; ++p) {
        const uint64_t s = node_sync_score(v, values + p, L);
        if (s < best) {
            second = best;
            best = s;
            best_phase = (uint32_t)p;
        } else if (s < second) {
            second = s;
        }
    }
    uint64_t margin = 0;
    if (second == UINT64_MAX)
        second = best;
    else
        margin = second - best;
    if (result) {
        result->best_phase = best_phase;
        result->best_score = best;
        result->second_score = second;
        result->scored_symbols = node_sync_scored_symbols(v, L);
        result->margin = margin;
    }
    return 1;
}

int viterbi_set_kernel(viterbi *v, int kernel) noexcept {
    if (!v || !kernel_available(v, kernel)) return 0;
    v->kernel = kernel;
    // Only the incremental tracebacks keep a path, and only the vector steps
    // keep the bit ring current; rebuild both before another kernel relies on them.
    v->path_ok = 0;
    rebuild_bits(v);
    return 1;
}
