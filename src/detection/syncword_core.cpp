#include "detection/syncword_core.h"

#include "detection/detection_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

struct syncword {
    uint8_t *marker;  // private copy, one bit per byte, each 0 or 1
    size_t nbits;
    // The marker packed 64 bits to a word (bit b of word j is marker[64 j + b]),
    // the form the search compares against.
    uint64_t *packed;
    size_t nwords;
    uint64_t last_mask;  // valid bits of the last packed word
};

namespace {

// Offsets searched per packed chunk of the stream.
constexpr size_t kChunk = 16384;

// Packs the least significant bits of nb bytes into 64-bit words, bit i of
// the stream going to bit i % 64 of word i / 64; words up to nwords are
// zero-filled past the data.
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

// Byte-by-byte search, used when no scratch memory can be had.
syncword_hit find_bytes(const syncword *sw, const uint8_t *bits, size_t n,
                        uint32_t max_errors) noexcept {
    const size_t nb = sw->nbits;
    for (size_t i = 0; i + nb <= n; ++i) {
        uint32_t d = 0;
        for (size_t j = 0; j < nb; ++j) d += (bits[i + j] ^ sw->marker[j]) & 1u;
        const uint32_t dc = static_cast<uint32_t>(nb) - d;
        if (std::min(d, dc) <= max_errors) return make_hit(i, d, static_cast<uint32_t>(nb));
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
    return sw;
}

void syncword_destroy(syncword *sw) noexcept {
    if (!sw) return;
    std::free(sw->marker);
    std::free(sw->packed);
    std::free(sw);
}

size_t syncword_nbits(const syncword *sw) noexcept { return sw->nbits; }

// The stream is packed chunk by chunk into 64-bit words; each offset's
// distance is then one funnel shift, XOR and popcount per marker word.
syncword_hit syncword_find(const syncword *sw, const uint8_t *bits, size_t n,
                           uint32_t max_errors) noexcept {
    const size_t nb = sw->nbits;
    if (n < nb) return syncword_hit{};
    // Distances are 32-bit; a marker longer than that cannot be counted.
    if (nb > UINT32_MAX) return find_bytes(sw, bits, n, max_errors);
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

    const uint64_t *m = sw->packed;
    syncword_hit hit{};
    for (size_t c = 0; c < offsets && !hit.found; c += kChunk) {
        const size_t count = std::min(kChunk, offsets - c);
        pack_bits(bits + c, std::min(n - c, (buf_words - 1) * 64), buf, buf_words);
        if (nw == 1) {
            const uint64_t m0 = m[0];
            const uint64_t mask = sw->last_mask;
            for (size_t r = 0; r < count; ++r) {
                const uint64_t w = window(buf + (r >> 6), r & 63);
                const uint32_t d = static_cast<uint32_t>(__builtin_popcountll((w ^ m0) & mask));
                if (std::min(d, nbits - d) <= max_errors) {
                    hit = make_hit(c + r, d, nbits);
                    break;
                }
            }
        } else {
            for (size_t r = 0; r < count; ++r) {
                const uint64_t *p = buf + (r >> 6);
                const unsigned s = r & 63;
                uint32_t d = 0;
                bool possible = true;
                for (size_t j = 0; j + 1 < nw; ++j) {
                    d += static_cast<uint32_t>(__builtin_popcountll(window(p + j, s) ^ m[j]));
                    // Disagreements only grow, and so do agreements: once both
                    // exceed the tolerance neither polarity can qualify.
                    const uint32_t seen = static_cast<uint32_t>(64 * (j + 1));
                    if (d > max_errors && seen - d > max_errors) {
                        possible = false;
                        break;
                    }
                }
                if (!possible) continue;
                d += static_cast<uint32_t>(
                    __builtin_popcountll((window(p + nw - 1, s) ^ m[nw - 1]) & sw->last_mask));
                if (std::min(d, nbits - d) <= max_errors) {
                    hit = make_hit(c + r, d, nbits);
                    break;
                }
            }
        }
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
