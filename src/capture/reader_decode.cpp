// The reader's binary reads: whole samples from the data file, decoded a
// piece at a time.
#include "capture/reader_internal.h"

#include <immintrin.h>
#include <stdlib.h>

#include "capture/capture_paths.h"
#include "capture/raw_samples.h"

namespace reader {

namespace {

using capture_paths::read_at;

// Binary reads go through the read buffer in pieces of this size, so the
// file's bytes are decoded while they are still in cache.
constexpr uint64_t kChunkBytes = 1u << 18;

// Blocks whose output is larger than this may bypass the cache on the way
// out: the caller cannot have them all in cache anyway, and streaming stores
// spare the memory system the read of every output line before its write.
// Not into fresh memory: the kernel has just zeroed it into the cache.
constexpr uint64_t kStreamOutBytes = 8u << 20;

// decode() for a large block: through a tile in L1, stored with streaming
// stores (the values are the same; only the way they reach memory differs).
void decode_streaming(const iqreader *r, const uint8_t *in, uint64_t n, qv_cf32 *out) {
    constexpr uint64_t kTile = 512;
    alignas(16) qv_cf32 tile[kTile];
    const uint64_t stride = stride_of(r);
    while (n > 0) {
        const uint64_t m = n < kTile ? n : kTile;
        raw::decode(r->kind, r->sample_mode != 0, r->big_endian != 0, in, m, tile);
        const float *t = reinterpret_cast<const float *>(tile);
        float *o = reinterpret_cast<float *>(out);
        uint64_t f = 0, nf = 2 * m;
        for (; f < nf && (reinterpret_cast<uintptr_t>(o + f) & 15u) != 0; ++f) o[f] = t[f];
        for (; f + 4 <= nf; f += 4) _mm_stream_ps(o + f, _mm_loadu_ps(t + f));
        for (; f < nf; ++f) o[f] = t[f];
        in += m * stride;
        out += m;
        n -= m;
    }
    _mm_sfence();
}

}  // namespace

uint64_t read_binary_samples(iqreader *r, uint64_t k, qv_cf32 *out, bool mapped_out) {
    const uint64_t stride = stride_of(r);
    const uint64_t piece = kChunkBytes / stride;
    const uint64_t need = (k < piece ? k : piece) * stride;
    if (r->buf_cap < need) {
        uint8_t *p = static_cast<uint8_t *>(realloc(r->buf, need));
        if (!p) return 0;
        r->buf = p;
        r->buf_cap = need;
    }
    const bool direct = need >= BUFSIZ;
    const off_t at = direct ? ftello(r->stream) : 0;
    if (at < 0) return 0;
    clearerr(r->stream);
    const bool streaming = mapped_out && k > kStreamOutBytes / sizeof(qv_cf32);
    uint64_t done = 0;
    size_t got = 0, want = 0;
    while (done < k) {
        want = (size_t)((k - done < piece ? k - done : piece) * stride);
        got = direct ? read_at(r->fd, r->buf, want, (uint64_t)at + done * stride)
                     : fread(r->buf, 1, want, r->stream);
        const uint64_t whole = got / stride;
        if (streaming) decode_streaming(r, r->buf, whole, out + done);
        else raw::decode(r->kind, r->sample_mode != 0, r->big_endian != 0, r->buf, whole,
                         out + done);
        done += whole;
        if (got < want) break;
    }
    if (direct) fseeko(r->stream, at + (off_t)(done * stride), SEEK_SET);
    else if (got % stride) fseeko(r->stream, -(off_t)(got % stride), SEEK_CUR);
    clearerr(r->stream);
    return done;
}

}  // namespace reader
