// Reed-Solomon codec over GF(2^J).
//
// Every symbol read from a caller is masked to J bits before it meets a table,
// so bytes outside the field cost nothing but can never index past a table.
#include "coding/rs_core.h"

#include <new>
#include <utility>

#include <immintrin.h>

#include "common/qv_dispatch.h"

// QV_RS_PORTABLE forces the plain-C++ paths (the tests build both); otherwise
// the byte-shuffle Chien search runs on CPUs that have it.

namespace {

using v16 = uint8_t __attribute__((vector_size(16)));

inline v16 load16(const uint8_t *p) noexcept {
    v16 v;
    memcpy(&v, p, 16);
    return v;
}

inline void store16(uint8_t *p, v16 v) noexcept { memcpy(p, &v, 16); }

inline uint8_t gf_mul(const rs_codec *c, unsigned a, unsigned b) noexcept {
    if (a == 0 || b == 0) return 0;
    return c->exp[c->log[a] + c->log[b]];
}

// a * alpha^lb with lb < n.
inline uint8_t gf_mul_log(const rs_codec *c, unsigned a, unsigned lb) noexcept {
    return a ? c->exp[c->log[a] + lb] : 0;
}

uint32_t gcd_u32(uint32_t a, uint32_t b) noexcept {
    while (b) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Remainder of data(x) * x^nroots modulo g(x) over count symbols (data[0] the
// highest power), reg[i] the coefficient of x^i. NB 16-lane blocks cover the
// register; the lanes above nroots collect junk that never flows back down.
template <unsigned NB>
void remainder_blocks(const rs_codec *c, const uint8_t *data, size_t count,
                      uint8_t *reg) noexcept {
    // The 16 bytes before each register stay zero: they are the lanes below
    // x^0 that a shift brings in.
    alignas(16) uint8_t buf[2][16 + 16 * NB] = {};
    uint8_t *cur = buf[0] + 16, *nxt = buf[1] + 16;
    const unsigned nr = (unsigned)c->nroots, mask = c->n;
    size_t j = 0;
    if (nr >= 4) {
        // Four symbols per step: R' = R x^4 + sum f_m M_m, f_m the top
        // coefficient of R x^4 at x^(nr + m) plus the symbol entering there.
        for (; j + 4 <= count; j += 4) {
            const unsigned f3 = (data[j] ^ cur[nr - 1]) & mask;
            const unsigned f2 = (data[j + 1] ^ cur[nr - 2]) & mask;
            const unsigned f1 = (data[j + 2] ^ cur[nr - 3]) & mask;
            const unsigned f0 = (data[j + 3] ^ cur[nr - 4]) & mask;
            const uint8_t *t3l = c->enc[3][0][f3 & 15], *t3h = c->enc[3][1][f3 >> 4];
            const uint8_t *t2l = c->enc[2][0][f2 & 15], *t2h = c->enc[2][1][f2 >> 4];
            const uint8_t *t1l = c->enc[1][0][f1 & 15], *t1h = c->enc[1][1][f1 >> 4];
            const uint8_t *t0l = c->enc[0][0][f0 & 15], *t0h = c->enc[0][1][f0 >> 4];
            for (unsigned b = 0, o = 0; b < NB; ++b, o += 16)
                store16(nxt + o, load16(cur + o - 4) ^ load16(t3l + o) ^ load16(t3h + o) ^
                                     load16(t2l + o) ^ load16(t2h + o) ^ load16(t1l + o) ^
                                     load16(t1h + o) ^ load16(t0l + o) ^ load16(t0h + o));
            std::swap(cur, nxt);
        }
    }
    for (; j < count; ++j) {
        const unsigned fb = (data[j] ^ cur[nr - 1]) & mask;
        const uint8_t *lo = c->enc[0][0][fb & 15], *hi = c->enc[0][1][fb >> 4];
        for (unsigned b = 0, o = 0; b < NB; ++b, o += 16)
            store16(nxt + o, load16(cur + o - 1) ^ load16(lo + o) ^ load16(hi + o));
        std::swap(cur, nxt);
    }
    memcpy(reg, cur, nr);
}

void remainder(const rs_codec *c, const uint8_t *data, size_t count, uint8_t *reg) noexcept {
    switch ((c->nroots + 15) / 16) {
    case 1: remainder_blocks<1>(c, data, count, reg); break;
    case 2: remainder_blocks<2>(c, data, count, reg); break;
    case 3: remainder_blocks<3>(c, data, count, reg); break;
    default: remainder_blocks<4>(c, data, count, reg); break;
    }
}

// word(x) mod g(x): the information part through the register, the parity
// part added as it stands. Returns true when the remainder is zero.
bool word_remainder(const rs_codec *c, const uint8_t *word, uint8_t *rem) noexcept {
    const unsigned nr = (unsigned)c->nroots, n = c->n;
    remainder(c, word, c->k, rem);
    unsigned any = 0;
    for (unsigned i = 0; i < nr; ++i) {
        rem[i] ^= word[n - 1 - i] & n;
        any |= rem[i];
    }
    return any == 0;
}

// S_i = word(root_i) = rem(root_i), since g vanishes at every root. The
// nroots Horner chains run side by side so that no chain waits on its own
// table lookups. Returns true when every syndrome is zero.
bool syndromes_from_remainder(const rs_codec *c, const uint8_t *rem, uint8_t *s) noexcept {
    const unsigned nr = (unsigned)c->nroots;
    unsigned acc[RS_MAX_ROOTS] = {};
    for (unsigned d = nr; d-- > 0;)
        for (unsigned i = 0; i < nr; ++i) acc[i] = gf_mul_log(c, acc[i], c->root_log[i]) ^ rem[d];
    unsigned any = 0;
    for (unsigned i = 0; i < nr; ++i) {
        s[i] = (uint8_t)acc[i];
        any |= acc[i];
    }
    return any == 0;
}

// Chien search: the powers p = 0..n-1, in increasing order, at which C (its
// terms up to x^L) vanishes at alpha^-(p * stride). C has degree at most L,
// so it has at most L roots and the search stops at the L-th. Returns the
// roots recorded in pos.
QV_ISA_AVX2_BEGIN
// Sixteen powers at a time: lane l of term j holds C_j alpha^(-j s (p0 + l)),
// and moving on by sixteen powers multiplies every lane by one constant, which
// two nibble tables and two byte shuffles apply.
[[maybe_unused]] unsigned chien_avx2(const rs_codec *c, const uint8_t *C, unsigned L, unsigned *pos) noexcept {
    const unsigned n = c->n, smod = (uint32_t)c->root_stride % n;
    __m128i v[RS_MAX_ROOTS], lo[RS_MAX_ROOTS], hi[RS_MAX_ROOTS];
    unsigned tj = 0;
    for (unsigned j = 1; j <= L; ++j) {
        if (!C[j]) continue;
        const unsigned inc = (n - (unsigned)((uint64_t)j * smod % n)) % n;
        alignas(16) uint8_t lane[16], tlo[16], thi[16];
        for (unsigned l = 0, e = c->log[C[j]]; l < 16; ++l) {
            lane[l] = c->exp[e];
            e += inc;
            if (e >= n) e -= n;
        }
        const unsigned kl = (unsigned)((uint64_t)16 * inc % n);  // log of the step
        tlo[0] = thi[0] = 0;
        for (unsigned b = 0; b < 4; ++b) {
            const unsigned blo = gf_mul_log(c, (1u << b) & n, kl);
            const unsigned bhi = gf_mul_log(c, (1u << (b + 4)) & n, kl);
            for (unsigned x = 1u << b; x < (2u << b); ++x) {
                tlo[x] = (uint8_t)(tlo[x - (1u << b)] ^ blo);
                thi[x] = (uint8_t)(thi[x - (1u << b)] ^ bhi);
            }
        }
        v[tj] = _mm_load_si128(reinterpret_cast<const __m128i *>(lane));
        lo[tj] = _mm_load_si128(reinterpret_cast<const __m128i *>(tlo));
        hi[tj] = _mm_load_si128(reinterpret_cast<const __m128i *>(thi));
        ++tj;
    }
    const __m128i nib = _mm_set1_epi8(0x0F), zero = _mm_setzero_si128();
    const __m128i c0 = _mm_set1_epi8((char)C[0]);
    unsigned found = 0;
    for (unsigned p0 = 0; p0 < n && found < L; p0 += 16) {
        __m128i acc = c0;
        for (unsigned q = 0; q < tj; ++q) {
            acc = _mm_xor_si128(acc, v[q]);
            const __m128i x = v[q];
            v[q] = _mm_xor_si128(_mm_shuffle_epi8(lo[q], _mm_and_si128(x, nib)),
                                 _mm_shuffle_epi8(hi[q], _mm_and_si128(_mm_srli_epi16(x, 4), nib)));
        }
        unsigned hits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(acc, zero));
        if (n - p0 < 16) hits &= (1u << (n - p0)) - 1;
        while (hits && found < L) {
            pos[found++] = p0 + (unsigned)__builtin_ctz(hits);
            hits &= hits - 1;
        }
    }
    return found;
}
QV_ISA_END

unsigned chien_base(const rs_codec *c, const uint8_t *C, unsigned L, unsigned *pos) noexcept {
    const unsigned n = c->n, smod = (uint32_t)c->root_stride % n;
    // Term j is kept as a logarithm, stepped by -j * stride per power.
    unsigned tl[RS_MAX_ROOTS], tinc[RS_MAX_ROOTS], tj = 0;
    for (unsigned j = 1; j <= L; ++j) {
        if (!C[j]) continue;
        tl[tj] = c->log[C[j]];
        tinc[tj] = (n - (unsigned)((uint64_t)j * smod % n)) % n;
        ++tj;
    }
    unsigned found = 0;
    for (unsigned p = 0; p < n && found < L; ++p) {
        unsigned v = C[0];
        for (unsigned q = 0; q < tj; ++q) {
            v ^= c->exp[tl[q]];
            tl[q] += tinc[q];
            if (tl[q] >= n) tl[q] -= n;
        }
        if (v == 0) pos[found++] = p;
    }
    return found;
}

using chien_fn = unsigned (*)(const rs_codec *, const uint8_t *, unsigned, unsigned *) noexcept;

// The search for this CPU, chosen on first use.
unsigned chien(const rs_codec *c, const uint8_t *C, unsigned L, unsigned *pos) noexcept {
#if defined(QV_RS_PORTABLE)
    return chien_base(c, C, L, pos);
#else
    static const chien_fn f = qv_isa() >= QV_ISA_AVX2 ? chien_avx2 : chien_base;
    return f(c, C, L, pos);
#endif
}

}  // namespace

QV_API int rs_code_valid(const rs_code_params *p) noexcept {
    if (!p) return 0;
    if (p->symbol_bits < 2 || p->symbol_bits > 8) return 0;
    const uint32_t n = (1u << p->symbol_bits) - 1;
    if (p->field_poly == 0 || p->field_poly > n || (p->field_poly & 1) == 0) return 0;
    if (p->nroots < 2 || p->nroots > RS_MAX_ROOTS || (p->nroots & 1) || (uint32_t)p->nroots >= n)
        return 0;
    if (rs_roots_wrap(p->nroots, p->first_root)) return 0;
    const uint32_t stride = (uint32_t)p->root_stride;
    if (stride == 0 || gcd_u32(stride % n, n) != 1) return 0;
    return 1;
}

QV_API int rs_init(rs_codec *c, const rs_code_params *p) noexcept {
    if (!c) return 0;
    memset(c, 0, sizeof *c);
    if (!rs_code_valid(p)) return 0;
    const unsigned J = (unsigned)p->symbol_bits;
    const uint32_t n = (1u << J) - 1;
    c->symbol_bits = p->symbol_bits;
    c->field_poly = p->field_poly;
    c->nroots = p->nroots;
    c->first_root = p->first_root;
    c->root_stride = p->root_stride;
    c->n = n;
    c->k = n - (uint32_t)p->nroots;
    c->e = (uint32_t)p->nroots / 2;

    memset(c->log, 0xFF, sizeof c->log);
    uint32_t x = 1;
    for (uint32_t m = 0; m < n; ++m) {
        c->exp[m] = (uint8_t)x;
        c->log[x] = (uint8_t)m;
        x <<= 1;
        if (x & (1u << J)) x ^= (1u << J) | p->field_poly;
        // The powers of alpha must visit every non-zero element before
        // returning to 1, or the polynomial is not primitive.
        if (m + 1 < n ? c->log[x] != 0xFF : x != 1) {
            memset(c, 0, sizeof *c);
            return 0;
        }
    }
    for (uint32_t i = 0; i + 1 < n; ++i) c->exp[n + i] = c->exp[i];

    const uint32_t fr = (uint32_t)p->first_root, stride = (uint32_t)p->root_stride;
    const unsigned nr = (unsigned)p->nroots;
    for (unsigned i = 0; i < nr; ++i)
        c->root_log[i] = (uint8_t)((uint64_t)(uint32_t)(fr + i) * stride % n);

    c->gen[0] = 1;
    for (unsigned i = 0; i < nr; ++i) {
        const unsigned lr = c->root_log[i];
        for (unsigned j = i + 1; j >= 1; --j)
            c->gen[j] = c->gen[j - 1] ^ gf_mul_log(c, c->gen[j], lr);
        c->gen[0] = gf_mul_log(c, c->gen[0], lr);
    }

    // M_0 = x^nr mod g = g without its leading term; M_(m+1) = x M_m mod g.
    uint8_t M[4][RS_MAX_ROOTS];
    memcpy(M[0], c->gen, nr);
    for (unsigned m = 1; m < 4; ++m) {
        const unsigned top = M[m - 1][nr - 1];
        for (unsigned i = nr - 1; i >= 1; --i)
            M[m][i] = M[m - 1][i - 1] ^ gf_mul(c, c->gen[i], top);
        M[m][0] = gf_mul(c, c->gen[0], top);
    }
    for (unsigned m = 0; m < 4; ++m)
        for (unsigned v = 0; v < 16; ++v)
            for (unsigned i = 0; i < nr; ++i) {
                // Feedback symbols are masked to the field, so rows for
                // values outside it are never read and stay zero.
                if (v <= n) c->enc[m][0][v][i] = gf_mul(c, M[m][i], v);
                if ((v << 4) <= n) c->enc[m][1][v][i] = gf_mul(c, M[m][i], v << 4);
            }
    return 1;
}

QV_API const uint8_t *rs_generator(const rs_codec *c) noexcept { return c ? c->gen : nullptr; }

QV_API void rs_encode(const rs_codec *c, const uint8_t *info, uint8_t *parity) noexcept {
    if (!c || !info || !parity || c->nroots <= 0) return;
    uint8_t rem[RS_MAX_ROOTS];
    const unsigned nr = (unsigned)c->nroots;
    remainder(c, info, c->k, rem);
    for (unsigned j = 0; j < nr; ++j) parity[j] = rem[nr - 1 - j];
}

QV_API void rs_syndromes(const rs_codec *c, const uint8_t *word, uint8_t *out) noexcept {
    if (!c || !word || !out || c->nroots <= 0) return;
    uint8_t rem[RS_MAX_ROOTS], s[RS_MAX_ROOTS];
    word_remainder(c, word, rem);
    syndromes_from_remainder(c, rem, s);
    memcpy(out, s, (size_t)c->nroots);
}

QV_API int rs_codeword_ok(const rs_codec *c, const uint8_t *word) noexcept {
    if (!c || !word) return 0;
    if (c->nroots <= 0) return 1;  // storage whose rs_init failed: no syndromes
    uint8_t rem[RS_MAX_ROOTS], s[RS_MAX_ROOTS];
    if (word_remainder(c, word, rem)) return 1;
    return syndromes_from_remainder(c, rem, s) ? 1 : 0;
}

QV_API int rs_decode(const rs_codec *c, uint8_t *word) noexcept {
    if (!c || !word) return -1;
    if (c->nroots <= 0) return 0;
    const unsigned nr = (unsigned)c->nroots, n = c->n;
    uint8_t rem[RS_MAX_ROOTS], S[RS_MAX_ROOTS];
    if (word_remainder(c, word, rem)) return 0;
    if (syndromes_from_remainder(c, rem, S)) return 0;

    // Berlekamp-Massey: C(x) is the shortest LFSR generating S.
    uint8_t C[RS_MAX_ROOTS + 1] = {1}, B[RS_MAX_ROOTS + 1] = {1}, T[RS_MAX_ROOTS + 1];
    unsigned L = 0, m = 1, b = 1;
    for (unsigned r = 0; r < nr; ++r) {
        unsigned d = S[r];
        for (unsigned i = 1; i <= L; ++i) d ^= gf_mul(c, C[i], S[r - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        memcpy(T, C, nr + 1);
        const unsigned lq = (c->log[d] + n - c->log[b]) % n;
        for (unsigned j = m; j <= nr; ++j) C[j] ^= gf_mul_log(c, B[j - m], lq);
        if (r < 2 * L) {
            ++m;
        } else {
            L = r + 1 - L;
            memcpy(B, T, nr + 1);
            b = d;
            m = 1;
        }
    }
    if (L == 0 || L > c->e) return -1;

    unsigned pos[RS_MAX_ROOTS];
    const unsigned found = chien(c, C, L, pos);
    const unsigned smod = (uint32_t)c->root_stride % n;
    if (found < L) return -1;

    // Forney: Omega(x) = S(x) C(x) mod x^L.
    uint8_t omega[RS_MAX_ROOTS];
    for (unsigned i = 0; i < L; ++i) {
        unsigned acc = 0;
        for (unsigned j = 0; j <= i; ++j) acc ^= gf_mul(c, C[j], S[i - j]);
        omega[i] = (uint8_t)acc;
    }
    // alpha^(t (1 - first_root)) as integer arithmetic modulo n: first_root
    // is reduced before the subtraction, so no 32-bit wrap enters the exponent.
    const unsigned one_minus_fr = (1 + n - (uint32_t)c->first_root % n) % n;
    for (unsigned q = 0; q < found; ++q) {
        const unsigned p = pos[q];
        const unsigned t = (unsigned)((uint64_t)p * smod % n);
        const unsigned lxi = (n - t) % n;  // log of X^-1
        // Omega(X^-1) term by term: independent products, no Horner chain.
        unsigned num = 0;
        for (unsigned i = 0, lp = 0; i < L; ++i) {
            num ^= gf_mul_log(c, omega[i], lp);
            lp += lxi;
            if (lp >= n) lp -= n;
        }
        // C'(X^-1): the odd terms, X^-(j-1) stepped by X^-2.
        const unsigned lxi2 = (2 * lxi) % n;
        unsigned den = 0;
        for (unsigned j = 1, lp = 0; j <= L; j += 2) {
            den ^= gf_mul_log(c, C[j], lp);
            lp += lxi2;
            if (lp >= n) lp -= n;
        }
        unsigned y = 0;
        if (num && den) {
            const unsigned ly = (unsigned)(((uint64_t)t * one_minus_fr + c->log[num] + n -
                                            c->log[den]) % n);
            y = c->exp[ly];
        }
        word[n - 1 - p] ^= (uint8_t)y;
    }
    return (int)L;
}

QV_API rs_codec *rs_codec_create(int nroots, int symbol_bits, unsigned field_poly,
                                 int first_root, int root_stride) noexcept {
    const rs_code_params p = {symbol_bits, (uint16_t)field_poly, nroots, first_root,
                              root_stride};
    if (!rs_code_valid(&p)) return nullptr;
    rs_codec *c = new (std::nothrow) rs_codec;
    if (!c) return nullptr;
    if (!rs_init(c, &p)) {
        delete c;
        return nullptr;
    }
    return c;
}

QV_API void rs_codec_destroy(rs_codec *c) noexcept { delete c; }

QV_API size_t rs_codec_encode_max_out(rs_codec *c, size_t) noexcept { return c ? c->n : 0; }

QV_API size_t rs_codec_encode(rs_codec *c, const uint8_t *in, size_t count, uint8_t *out,
                              size_t cap) noexcept {
    if (!c || !in || !out || count != c->k || cap < c->n) return 0;
    // Parity first, from the untouched input, so in and out may overlap.
    uint8_t parity[RS_MAX_ROOTS];
    rs_encode(c, in, parity);
    if (out != in) memmove(out, in, c->k);
    memcpy(out + c->k, parity, (size_t)c->nroots);
    return c->n;
}

QV_API int rs_codec_decode(rs_codec *c, uint8_t *word, size_t count) noexcept {
    if (!c || !word || count != c->n) return -2;
    return rs_decode(c, word);
}

QV_API size_t rs_codec_syndromes_max_out(rs_codec *c, size_t) noexcept {
    return c ? (size_t)c->nroots : 0;
}

QV_API size_t rs_codec_syndromes(rs_codec *c, const uint8_t *word, size_t count, uint8_t *out,
                                 size_t cap) noexcept {
    if (!c || !word || !out || count != c->n || cap < (size_t)c->nroots) return 0;
    rs_syndromes(c, word, out);
    return (size_t)c->nroots;
}

QV_API int rs_codec_codeword_ok(rs_codec *c, const uint8_t *word, size_t count) noexcept {
    if (!c || !word || count != c->n) return 0;
    return rs_codeword_ok(c, word);
}

QV_API size_t rs_codec_generator(rs_codec *c, uint8_t *out, size_t cap) noexcept {
    if (!c || !out || cap < (size_t)c->nroots + 1) return 0;
    memcpy(out, c->gen, (size_t)c->nroots + 1);
    return (size_t)c->nroots + 1;
}

QV_API int rs_codec_get_n(rs_codec *c) noexcept { return c ? (int)c->n : 0; }
QV_API int rs_codec_get_k(rs_codec *c) noexcept { return c ? (int)c->k : 0; }
QV_API int rs_codec_get_e(rs_codec *c) noexcept { return c ? (int)c->e : 0; }
QV_API int rs_codec_get_nroots(rs_codec *c) noexcept { return c ? c->nroots : 0; }
QV_API int rs_codec_get_symbol_bits(rs_codec *c) noexcept { return c ? c->symbol_bits : 0; }
