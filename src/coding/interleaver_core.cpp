// Block interleaver.
#include "coding/interleaver_core.h"

#include <new>

// rows is what the burst-length getter reports and cols what the separation getter reports;
// unit_bits is the number of elements moved together as one unit.
struct interleaver {
    size_t rows;
    size_t cols;
    size_t unit_bits;
};

namespace {

// This product cannot overflow, because interleaver_create refuses any geometry whose product
// overflows size_t.
size_t block_bits(const interleaver *it) noexcept { return it->rows * it->cols * it->unit_bits; }

// Output unit c * rows + r takes input unit r * cols + c of each block; the
// inverse is the same walk with rows and cols exchanged.
template <class T>
size_t permute(const interleaver *it, bool inverse, const T *in, size_t count, T *out,
               size_t cap) noexcept {
    // Each refusal returns 0 before out is written. count must also be a whole number of blocks.
    if (!it || !in || !out || count == 0 || count > cap) return 0;
    const size_t bb = block_bits(it);
    if (count % bb) return 0;
    // The permutation reads every block while writing it, so shared memory
    // would mix inputs and outputs; count * sizeof(T) cannot overflow, since
    // the caller holds that many elements.
    const uintptr_t a = (uintptr_t)in, b = (uintptr_t)out, bytes = count * sizeof(T);
    // The half-open byte ranges [a, a+bytes) and [b, b+bytes) intersect exactly when both
    // comparisons hold; partial overlap is refused as well as full overlap.
    if (a < b + bytes && b < a + bytes) return 0;
    // Example: rows 2, cols 3, unit 1. Input 0 1 2 3 4 5 interleaves to 0 3 1 4 2 5, and the
    // exchanged walk (R 3, C 2) restores 0 1 2 3 4 5.
    const size_t R = inverse ? it->cols : it->rows, C = inverse ? it->rows : it->cols;
    const size_t u = it->unit_bits;
    for (size_t blk = 0; blk < count; blk += bb) {
        const T *src = in + blk;
        T *dst = out + blk;
        if (u == 1) {
            // Single elements: a tiled transpose keeps both the strided reads
            // and writes within a few cache lines per tile.
            constexpr size_t kTile = 32;
            for (size_t r0 = 0; r0 < R; r0 += kTile) {
                // The end of the last tile is clamped to R, and to C below, so sizes that are not
                // multiples of 32 are handled.
                const size_t r1 = r0 + kTile < R ? r0 + kTile : R;
                for (size_t c0 = 0; c0 < C; c0 += kTile) {
                    const size_t c1 = c0 + kTile < C ? c0 + kTile : C;
                    for (size_t c = c0; c < c1; ++c)
                        for (size_t r = r0; r < r1; ++r) dst[c * R + r] = src[r * C + c];
                }
            }
        } else {
            // Units of several elements are copied whole; only the unit positions are permuted,
            // and the elements inside each unit keep their order.
            for (size_t r = 0; r < R; ++r)
                for (size_t c = 0; c < C; ++c)
                    memcpy(dst + (c * R + r) * u, src + (r * C + c) * u, u * sizeof(T));
        }
    }
    return count;
}

}  // namespace

// bb is computed only so that the overflow check can fail; the block size itself is recomputed on
// each use.
QV_API interleaver *interleaver_create(size_t rows, size_t cols, size_t unit_bits) noexcept {
    size_t rc, bb;
    if (rows == 0 || cols == 0 || unit_bits == 0) return nullptr;
    if (!qv_mul_ok(rows, cols, &rc) || !qv_mul_ok(rc, unit_bits, &bb)) return nullptr;
    interleaver *it = new (std::nothrow) interleaver;
    if (!it) return nullptr;
    it->rows = rows;
    it->cols = cols;
    it->unit_bits = unit_bits;
    return it;
}

QV_API interleaver *interleaver_create_rx(size_t rows, size_t cols, size_t unit_bits) noexcept {
    return interleaver_create(rows, cols, unit_bits);
}

QV_API void interleaver_destroy(interleaver *it) noexcept { delete it; }

// Nothing to clear: every call permutes whole blocks from the geometry alone.
QV_API void interleaver_reset(interleaver *) noexcept {}

QV_API size_t interleaver_get_unit_bits(interleaver *it) noexcept {
    return it ? it->unit_bits : 0;
}
QV_API size_t interleaver_get_block_bits(interleaver *it) noexcept {
    return it ? block_bits(it) : 0;
}
QV_API size_t interleaver_get_burst_len(interleaver *it) noexcept { return it ? it->rows : 0; }
QV_API size_t interleaver_get_separation(interleaver *it) noexcept { return it ? it->cols : 0; }

QV_API size_t interleaver_interleave_max_out(interleaver *, size_t count) noexcept {
    return count;
}
QV_API size_t interleaver_deinterleave_max_out(interleaver *, size_t count) noexcept {
    return count;
}
QV_API size_t interleaver_deinterleave_soft_max_out(interleaver *, size_t count) noexcept {
    return count;
}

QV_API size_t interleaver_interleave(interleaver *it, const uint8_t *in, size_t count,
                                     uint8_t *out, size_t cap) noexcept {
    return permute(it, false, in, count, out, cap);
}

QV_API size_t interleaver_deinterleave(interleaver *it, const uint8_t *in, size_t count,
                                       uint8_t *out, size_t cap) noexcept {
    return permute(it, true, in, count, out, cap);
}

QV_API size_t interleaver_deinterleave_soft(interleaver *it, const float *in, size_t count,
                                            float *out, size_t cap) noexcept {
    // Floats are moved by assignment and memcpy without arithmetic, so NaN payloads and signed
    // zeros pass through unchanged.
    return permute(it, true, in, count, out, cap);
}
