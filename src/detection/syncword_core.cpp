#include "detection/syncword_core.h"

#include "detection/detection_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "common/qv_dispatch.h"

struct syncword {
    uint8_t *marker;  // private copy, one bit per byte, each 0 or 1
    size_t nbits;
    // The marker packed 64 bits to a word (bit b of word j is marker[64 j + b]),
    // the form the search compares against.
    uint64_t *packed;
    size_t nwords;
    uint64_t last_mask;  // valid bits of the last packed word
    // The search's vector forms, chosen at creation from the CPU.
    size_t (*skip)(const syncword *, const uint64_t *, size_t, uint32_t, uint32_t) noexcept;
    void (*pack)(const uint8_t *, size_t, uint64_t *, size_t) noexcept;
};

namespace {

// Offsets searched per packed chunk of the stream.
constexpr size_t kChunk = 16384;

// Packs the least significant bits of nb bytes into 64-bit words, bit i of
// the stream going to bit i % 64 of word i / 64; words up to nwords are
// zero-filled past the data.
void pack_tail(const uint8_t *src, size_t nb, uint64_t *dst, size_t nwords) noexcept;

void pack_bits(const uint8_t *src, size_t nb, uint64_t *dst, size_t nwords) noexcept {
    size_t full = nb / 64;
    for (size_t w = 0; w < full; ++w) {
        uint64_t word = 0;
        for (int g = 0; g < 8; ++g) {
            uint64_t v;
            std::memcpy(&v, src + 64 * w + 8 * g, 8);
            // Each byte's bit 0 lands in bit 56 + its index: the shifts
            // 56 - 7 j never collide and produce no carries.
            v = ((v & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
            word |= v << (8 * g);
        }
        dst[w] = word;
    }
    pack_tail(src, nb, dst, nwords);
}

// The words past the last whole 64 bytes: the partial word and the zero fill.
void pack_tail(const uint8_t *src, size_t nb, uint64_t *dst, size_t nwords) noexcept {
    const size_t full = nb / 64;
    size_t w = full;
    if (nb % 64) {
        uint64_t word = 0;
        for (size_t i = 64 * full; i < nb; ++i) word |= uint64_t(src[i] & 1u) << (i % 64);
        dst[w++] = word;
    }
    for (; w < nwords; ++w) dst[w] = 0;
}

// 64 stream bits starting at bit s (0..63) of word p[0].
inline uint64_t window(const uint64_t *p, unsigned s) noexcept {
    return (p[0] >> s) | ((p[1] << 1) << (63 - s));
}

inline syncword_hit make_hit(uint64_t offset, uint32_t d, uint32_t nbits) noexcept {
    const uint32_t dc = nbits - d;
    syncword_hit h{};
    h.found = 1;
    h.offset = offset;
    h.inverted = dc < d;
    h.errors = dc < d ? dc : d;
    return h;
}

// Distance from the marker at offset r of a packed chunk, or a value above
// both polarities' tolerance once that is certain (disagreements only grow,
// and so do agreements).
inline uint32_t distance(const syncword *sw, const uint64_t *buf, size_t r,
                         uint32_t max_errors) noexcept {
    const uint64_t *p = buf + (r >> 6);
    const unsigned s = r & 63;
    const uint64_t *m = sw->packed;
    const size_t nw = sw->nwords;
    uint32_t d = 0;
    for (size_t j = 0; j + 1 < nw; ++j) {
        d += static_cast<uint32_t>(__builtin_popcountll(window(p + j, s) ^ m[j]));
        const uint32_t seen = static_cast<uint32_t>(64 * (j + 1));
        if (d > max_errors && seen - d > max_errors) return UINT32_MAX;
    }
    return d + static_cast<uint32_t>(
                   __builtin_popcountll((window(p + nw - 1, s) ^ m[nw - 1]) & sw->last_mask));
}

// The vector searches test L offsets at once, one per 64-bit lane, and return
// the first multiple of L below count whose group may hold a hit (or the last
// whole group's end); the scalar search then finishes from there. Distances
// are integer popcounts, so every form finds the same hits. The population
// count is a nibble table lookup and a byte sum per lane (SAD against zero),
// which needs no VPOPCNTDQ.
using skip_fn = size_t (*)(const syncword *, const uint64_t *, size_t, uint32_t, uint32_t) noexcept;
using pack_fn = void (*)(const uint8_t *, size_t, uint64_t *, size_t) noexcept;

size_t skip_none(const syncword *, const uint64_t *, size_t, uint32_t, uint32_t) noexcept { return 0; }

QV_ISA_AVX2_BEGIN

void pack_bits_avx2(const uint8_t *src, size_t nb, uint64_t *dst, size_t nwords) noexcept {
    const size_t full = nb / 64;
    for (size_t w = 0; w < full; ++w) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 64 * w));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 64 * w + 32));
        // Bit 0 of each byte moved to its sign bit.
        const uint32_t lo = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(a, 7));
        const uint32_t hi = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(b, 7));
        dst[w] = lo | (uint64_t)hi << 32;
    }
    pack_tail(src, nb, dst, nwords);
}

inline __m256i popcnt64_avx2(__m256i x) noexcept {
    const __m256i tbl = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i nib = _mm256_set1_epi8(0x0F);
    const __m256i c = _mm256_add_epi8(_mm256_shuffle_epi8(tbl, _mm256_and_si256(x, nib)),
                                      _mm256_shuffle_epi8(tbl, _mm256_and_si256(_mm256_srli_epi16(x, 4), nib)));
    return _mm256_sad_epu8(c, _mm256_setzero_si256());
}

size_t skip_groups_avx2(const syncword *sw, const uint64_t *buf, size_t count, uint32_t nbits,
                        uint32_t max_errors) noexcept {
    const size_t nw = sw->nwords;
    const uint64_t *m = sw->packed;
    const __m256i vmask = _mm256_set1_epi64x(static_cast<long long>(sw->last_mask));
    const __m256i vn = _mm256_set1_epi64x(nbits);
    const __m256i vt = _mm256_set1_epi64x(max_errors);
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i v63 = _mm256_set1_epi64x(63);
    size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const uint64_t *p = buf + (r >> 6);
        const __m256i sh = _mm256_add_epi64(lane, _mm256_set1_epi64x(static_cast<long long>(r & 63)));
        const __m256i rsh = _mm256_sub_epi64(v63, sh);
        __m256i d = _mm256_setzero_si256();
        bool possible = true;
        for (size_t j = 0; j < nw; ++j) {
            const __m256i lo = _mm256_set1_epi64x(static_cast<long long>(p[j]));
            const __m256i hi1 = _mm256_set1_epi64x(static_cast<long long>(p[j + 1] << 1));
            __m256i x = _mm256_xor_si256(
                _mm256_or_si256(_mm256_srlv_epi64(lo, sh), _mm256_sllv_epi64(hi1, rsh)),
                _mm256_set1_epi64x(static_cast<long long>(m[j])));
            if (j + 1 == nw) x = _mm256_and_si256(x, vmask);
            d = _mm256_add_epi64(d, popcnt64_avx2(x));
            if (j + 1 < nw) {
                // Distances stay below 2^32, so signed compares are exact.
                const __m256i seen = _mm256_set1_epi64x(static_cast<long long>(64 * (j + 1)));
                const __m256i over = _mm256_and_si256(_mm256_cmpgt_epi64(d, vt),
                                                      _mm256_cmpgt_epi64(_mm256_sub_epi64(seen, d), vt));
                if (_mm256_movemask_epi8(over) == -1) {
                    possible = false;
                    break;
                }
            }
        }
        if (!possible) continue;
        const __m256i dc = _mm256_sub_epi64(vn, d);
        const __m256i over = _mm256_and_si256(_mm256_cmpgt_epi64(d, vt), _mm256_cmpgt_epi64(dc, vt));
        if (_mm256_movemask_epi8(over) != -1) break;
    }
    return r;
}

QV_ISA_END
QV_ISA_AVX512_BEGIN

void pack_bits_avx512(const uint8_t *src, size_t nb, uint64_t *dst, size_t nwords) noexcept {
    const size_t full = nb / 64;
    for (size_t w = 0; w < full; ++w)
        dst[w] = _mm512_test_epi8_mask(_mm512_loadu_si512(src + 64 * w), _mm512_set1_epi8(1));
    pack_tail(src, nb, dst, nwords);
}

// Without VPOPCNTDQ: a nibble table per byte and byte sums per lane.
namespace nibble_avx512 {
inline __m512i popcnt64(__m512i x) noexcept {
    const __m512i tbl = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m512i nib = _mm512_set1_epi8(0x0F);
    const __m512i c = _mm512_add_epi8(_mm512_shuffle_epi8(tbl, _mm512_and_si512(x, nib)),
                                      _mm512_shuffle_epi8(tbl, _mm512_and_si512(_mm512_srli_epi16(x, 4), nib)));
    return _mm512_sad_epu8(c, _mm512_setzero_si512());
}
#include "detection/syncword_avx512.inc"
}  // namespace nibble_avx512

QV_ISA_END
// With VPOPCNTDQ, where the CPU has it.
_Pragma("GCC push_options")
_Pragma("GCC target(\"avx512f,avx512bw,avx512vl,avx512dq,avx2,bmi,bmi2,popcnt,avx512vpopcntdq\")")
namespace vpopcnt_avx512 {
inline __m512i popcnt64(__m512i x) noexcept { return _mm512_popcnt_epi64(x); }
#include "detection/syncword_avx512.inc"
}  // namespace vpopcnt_avx512
QV_ISA_END

constexpr skip_fn kSkip[SYNCWORD_KERNELS] = {skip_none, skip_groups_avx2, nibble_avx512::skip_groups,
                                              vpopcnt_avx512::skip_groups};
constexpr pack_fn kPack[SYNCWORD_KERNELS] = {pack_bits, pack_bits_avx2, pack_bits_avx512, pack_bits_avx512};

bool kernel_runs(int k) noexcept {
    switch (k) {
    case SYNCWORD_KERNEL_SCALAR: return true;
    case SYNCWORD_KERNEL_AVX2: return qv_isa_cpu() >= QV_ISA_AVX2;
    case SYNCWORD_KERNEL_AVX512: return qv_isa_cpu() >= QV_ISA_AVX512;
    case SYNCWORD_KERNEL_AVX512_VPOPCNT:
        return qv_isa_cpu() >= QV_ISA_AVX512 && __builtin_cpu_supports("avx512vpopcntdq");
    default: return false;
    }
}

// The fastest form within TESSORA_ISA.
int best_kernel() noexcept {
    switch (qv_isa()) {
    case QV_ISA_AVX512:
        return kernel_runs(SYNCWORD_KERNEL_AVX512_VPOPCNT) ? SYNCWORD_KERNEL_AVX512_VPOPCNT
                                                           : SYNCWORD_KERNEL_AVX512;
    case QV_ISA_AVX2: return SYNCWORD_KERNEL_AVX2;
    default: return SYNCWORD_KERNEL_SCALAR;
    }
}

// First qualifying offset in [0, count) of a packed chunk.
syncword_hit find_packed(const syncword *sw, const uint64_t *buf, size_t count, uint32_t nbits,
                         uint32_t max_errors) noexcept {
    size_t r = sw->skip(sw, buf, count, nbits, max_errors);
    for (; r < count; ++r) {
        const uint32_t d = distance(sw, buf, r, max_errors);
        if (d != UINT32_MAX && std::min(d, nbits - d) <= max_errors) return make_hit(r, d, nbits);
    }
    return syncword_hit{};
}

// Byte-by-byte search, used when no scratch memory can be had or the marker
// is too long for 32-bit distances.
syncword_hit find_bytes(const syncword *sw, const uint8_t *bits, size_t n,
                        uint32_t max_errors) noexcept {
    const size_t nb = sw->nbits;
    for (size_t i = 0; i + nb <= n; ++i) {
        size_t d = 0;
        for (size_t j = 0; j < nb; ++j) d += (bits[i + j] ^ sw->marker[j]) & 1u;
        const size_t dc = nb - d;
        if (std::min(d, dc) <= max_errors) {
            syncword_hit h{};
            h.found = 1;
            h.offset = i;
            h.inverted = dc < d;
            h.errors = static_cast<uint32_t>(std::min(d, dc));
            return h;
        }
    }
    return syncword_hit{};
}

} // namespace

syncword *syncword_create(const uint8_t *marker, size_t nbits) noexcept {
    if (!marker || nbits == 0) return nullptr;
    const size_t nwords = nbits / 64 + (nbits % 64 != 0);
    auto *sw = static_cast<syncword *>(std::calloc(1, sizeof(syncword)));
    if (!sw) return nullptr;
    sw->marker = static_cast<uint8_t *>(std::malloc(nbits));
    sw->packed = static_cast<uint64_t *>(std::calloc(nwords, sizeof(uint64_t)));
    if (!sw->marker || !sw->packed) {
        syncword_destroy(sw);
        return nullptr;
    }
    for (size_t i = 0; i < nbits; ++i) sw->marker[i] = marker[i] & 1u;
    pack_bits(sw->marker, nbits, sw->packed, nwords);
    sw->nbits = nbits;
    sw->nwords = nwords;
    sw->last_mask = nbits % 64 ? (uint64_t(1) << (nbits % 64)) - 1 : ~uint64_t(0);
    const int k = best_kernel();
    sw->skip = kSkip[k];
    sw->pack = kPack[k];
    return sw;
}

void syncword_destroy(syncword *sw) noexcept {
    if (!sw) return;
    std::free(sw->marker);
    std::free(sw->packed);
    std::free(sw);
}

size_t syncword_nbits(const syncword *sw) noexcept { return sw->nbits; }

int syncword_set_kernel(syncword *sw, int kernel) noexcept {
    if (!sw || !kernel_runs(kernel)) return 0;
    sw->skip = kSkip[kernel];
    sw->pack = kPack[kernel];
    return 1;
}

// The stream is packed chunk by chunk into 64-bit words; each offset's
// distance is then one funnel shift, XOR and popcount per marker word.
syncword_hit syncword_find(const syncword *sw, const uint8_t *bits, size_t n,
                           uint32_t max_errors) noexcept {
    const size_t nb = sw->nbits;
    if (n < nb) return syncword_hit{};
    if (nb >= UINT32_MAX) return find_bytes(sw, bits, n, max_errors);
    const uint32_t nbits = static_cast<uint32_t>(nb);
    const size_t nw = sw->nwords;
    const size_t offsets = n - nb + 1;
    const size_t buf_words = kChunk / 64 + nw + 1;

    uint64_t stack_buf[kChunk / 64 + 64 + 1];
    uint64_t *buf = stack_buf;
    uint64_t *heap = nullptr;
    if (buf_words > sizeof stack_buf / sizeof stack_buf[0]) {
        heap = static_cast<uint64_t *>(std::malloc(buf_words * sizeof(uint64_t)));
        if (!heap) return find_bytes(sw, bits, n, max_errors);
        buf = heap;
    }

    syncword_hit hit{};
    for (size_t c = 0; c < offsets && !hit.found; c += kChunk) {
        const size_t count = std::min(kChunk, offsets - c);
        sw->pack(bits + c, std::min(n - c, (buf_words - 1) * 64), buf, buf_words);
        hit = find_packed(sw, buf, count, nbits, max_errors);
        if (hit.found) hit.offset += c;
    }
    std::free(heap);
    return hit;
}

namespace {

// One term C(N, i) / 2^N of the false-hit sum.
inline double binomial_term(double lg_n1, size_t nbits, size_t i) noexcept {
    return std::exp(lg_n1 - nbits * 0.6931471805599453 -
                    (qv_lgamma(i + 1.0) + qv_lgamma(static_cast<double>(nbits + 1 - i))));
}

} // namespace

double syncword_pfa(const syncword *sw, uint32_t max_errors) noexcept {
    const size_t nb = sw->nbits;
    const size_t top = std::min<size_t>(max_errors, nb);
    const double lg_n1 = qv_lgamma(nb + 1.0);
    double sum = 0;
    for (size_t i = 0; i <= top; ++i) sum += binomial_term(lg_n1, nb, i);
    // The factor 2 counts the complement, which the search also accepts.
    return std::min(2 * sum, 1.0);
}

int32_t syncword_max_errors_for(const syncword *sw, uint64_t window_bits, double pfa) noexcept {
    if (pfa != pfa) return -1;
    const size_t nb = sw->nbits;
    const double lg_n1 = qv_lgamma(nb + 1.0);
    const double w = static_cast<double>(window_bits);
    // p(t) is the running sum of syncword_pfa, accumulated in the same order.
    double sum = 0;
    int32_t result = -1;
    for (size_t t = 0; t <= nb; ++t) {
        sum += binomial_term(lg_n1, nb, t);
        const double p = std::min(2 * sum, 1.0);
        const double l = p == 1 ? -INFINITY : std::log1p(-p);
        const double q = -std::expm1(w * l);
        if (q > pfa) return result;
        if (t >= INT32_MAX) return INT32_MAX;
        result = static_cast<int32_t>(t);
    }
    return result;
}
