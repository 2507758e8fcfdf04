#include "capture/iqwriter_core.h"

#include <math.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <new>
#include <type_traits>

struct iqwriter {
    FILE *stream;
    uint32_t owns_stream;
    uint32_t ftype;
    int32_t stype;
    uint32_t big_endian;
    uint64_t samples_written;
    uint8_t *buf;
    uint64_t buf_cap;
    float peak;
    uint64_t clip_count;
    uint32_t clipped;
    uint32_t track_clipping;
    float gain;
    uint8_t *kw;
    uint64_t kw_len;
    uint64_t kw_cap;
    char hcb_kw[WFM_BLUE_KEYWORDS_BYTES];
    uint64_t hcb_kw_len;
    double fs, fc, t0;
    char *path;
    // What the header holds from open, so that a close which cannot reach the
    // header can tell whether anything it had to patch is lost.
    uint64_t hcb_kw_len_at_open;
    double data_size_at_open;
};

namespace {

constexpr size_t kHugePage = size_t(1) << 21;

// ---------------------------------------------------------------------------
// Conversion of one component (already multiplied by the gain) to the wire
// element. `sat` counts saturated components. NaN never saturates and
// quantises to 0.

struct KindF32 {
    using out_t = float;
    static bool in_range(float) { return true; }
    static out_t conv(float v, uint32_t &) { return v; }
    static out_t conv_in_range(float v) { return v; }
};

struct KindF64 {
    using out_t = double;
    static bool in_range(float) { return true; }
    static out_t conv(float v, uint32_t &) { return (double)v; }
    static out_t conv_in_range(float v) { return (double)v; }
};

// Branch-free select on bit patterns: the form every x86-64 vector ISA turns
// into blends, so the conversion loops vectorise without AVX-512 masks.
template <class F> inline F select(bool m, F a, F b) {
    using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    U ua, ub;
    memcpy(&ua, &a, sizeof a);
    memcpy(&ub, &b, sizeof b);
    const U mask = -(U)m;
    const U r = (ua & mask) | (ub & ~mask);
    F f;
    memcpy(&f, &r, sizeof f);
    return f;
}

// h with the sign of c (copysign).
template <class F> inline F with_sign_of(F c, F h) {
    using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    constexpr U sign = (U)1 << (8 * sizeof(F) - 1);
    U uc, uh;
    memcpy(&uc, &c, sizeof c);
    memcpy(&uh, &h, sizeof h);
    uh |= uc & sign;
    F f;
    memcpy(&f, &uh, sizeof f);
    return f;
}

// Scale by full scale, count saturation, clamp (NaN to 0), add the largest
// value below 0.5 with the sign of the value and truncate: halves round away
// from zero. int16 and int8 work in float32, int32 in double; above the range
// int32 gives INT32_MAX, which the clamp at 2^31 - 1 gives.
template <class I, class F, int Bits> struct KindInt {
    using out_t = I;
    static constexpr F full = (F)((uint64_t)1 << (Bits - 1));
    static constexpr F hi = full - 1, lo = -full;
    static constexpr F below_half = sizeof(F) == 4 ? (F)0.49999997f : (F)0.49999999999999994;
    static out_t conv(float value, uint32_t &sat) {
        const F v = (F)value * full;
        const bool above = v > hi, under = v < lo;
        sat += (uint32_t)above + (uint32_t)under;
        F c = select(v == v, v, (F)0);
        c = select(above, hi, c);
        c = select(under, lo, c);
        const F r = c + with_sign_of(c, below_half);
        return (I)(int32_t)r;
    }
    // True when no component of magnitude <= peak can saturate.
    static bool in_range(float peak) { return (F)peak * full <= hi; }
    // conv for a component known to be in range: the clamps are no-ops.
    static out_t conv_in_range(float value) {
        const F v = (F)value * full;
        const F c = select(v == v, v, (F)0);
        return (I)(int32_t)(c + with_sign_of(c, below_half));
    }
};
using KindI32 = KindInt<int32_t, double, 32>;
using KindI16 = KindInt<int16_t, float, 16>;
using KindI8 = KindInt<int8_t, float, 8>;

// The element's bytes at p, reversed for a big-endian capture.
template <bool BigEndian, class O> inline void store(uint8_t *p, O v) {
    if constexpr (BigEndian && sizeof(O) > 1) {
        using U = std::conditional_t<sizeof(O) == 2, uint16_t,
                                     std::conditional_t<sizeof(O) == 4, uint32_t, uint64_t>>;
        U b;
        memcpy(&b, &v, sizeof b);
        if constexpr (sizeof(O) == 2) b = __builtin_bswap16(b);
        else if constexpr (sizeof(O) == 4) b = __builtin_bswap32(b);
        else b = __builtin_bswap64(b);
        memcpy(p, &b, sizeof b);
    } else {
        memcpy(p, &v, sizeof v);
    }
}

// |v| as its bit pattern, which orders like the value for every non-NaN
// float; NaN gives 0 so it never becomes the peak. Integer maxima vectorise
// where float ones (with their NaN rules) do not.
inline uint32_t magnitude_bits(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    b &= 0x7FFFFFFFu;
    return b & -(uint32_t)(b <= 0x7F800000u);
}

struct BlockStats {
    float peak;
    uint64_t saturated;
};

// Converts n samples (2n components, I then Q) into dst, in chunks that stay
// in cache between two passes: the first finds the chunk's peak; the second
// converts, clamping and counting saturation only when the peak says a
// component may saturate (the result is the same either way). Peak and count
// are reductions whose result does not depend on the order of the
// components, so the loops vectorise.
template <class K, bool Complex, bool BigEndian>
void convert(const float *in, size_t n, float gain, uint8_t *dst, BlockStats &st) {
    using O = typename K::out_t;
    constexpr size_t kChunk = 2048;  // samples: 16 KiB of input
    uint32_t peak = magnitude_bits(st.peak);
    for (size_t base = 0; base < n; base += kChunk) {
        const size_t end = n - base < kChunk ? n : base + kChunk;
        uint32_t pk = 0;
        for (size_t j = 2 * base; j < 2 * end; ++j) pk = std::max(pk, magnitude_bits(in[j] * gain));
        peak = std::max(peak, pk);
        float chunk_peak;
        memcpy(&chunk_peak, &pk, 4);
        if (K::in_range(chunk_peak)) {
            if constexpr (Complex) {
                for (size_t j = 2 * base; j < 2 * end; ++j)
                    store<BigEndian>(dst + j * sizeof(O), K::conv_in_range(in[j] * gain));
            } else {
                for (size_t s = base; s < end; ++s)
                    store<BigEndian>(dst + s * sizeof(O), K::conv_in_range(in[2 * s] * gain));
            }
        } else {
            uint32_t sat = 0;
            if constexpr (Complex) {
                for (size_t j = 2 * base; j < 2 * end; ++j)
                    store<BigEndian>(dst + j * sizeof(O), K::conv(in[j] * gain, sat));
            } else {
                for (size_t s = base; s < end; ++s)
                    store<BigEndian>(dst + s * sizeof(O), K::conv(in[2 * s] * gain, sat));
            }
            st.saturated += sat;
        }
    }
    memcpy(&st.peak, &peak, 4);
}

using ConvertFn = void (*)(const float *, size_t, float, uint8_t *, BlockStats &);

template <bool BE> constexpr ConvertFn kConvertRow[QV_SAMPLE_TYPE_COUNT] = {
    convert<KindF32, true, BE>,
    convert<KindF64, true, BE>,
    convert<KindI32, true, BE>,
    convert<KindI16, true, BE>,
    convert<KindI8, true, BE>,
    convert<KindF32, false, BE>,
    convert<KindF64, false, BE>,
    convert<KindI32, false, BE>,
    convert<KindI16, false, BE>,
    convert<KindI8, false, BE>,
};

bool is_complex(int stype) { return stype < 5; }
size_t sample_bytes(int stype) { return qv_sample_type_bytes[stype]; }

// One CSV line per sample; the characters printed, or <= 0 on failure.
int print_csv_line(FILE *f, int stype, float i, float q, uint32_t &sat) {
    const bool cx = is_complex(stype);
    switch (stype % 5) {
        case 0:
            return cx ? fprintf(f, "%0.9f,%0.9f\n", (double)i, (double)q) : fprintf(f, "%0.9f\n", (double)i);
        case 1:
            return cx ? fprintf(f, "%0.17g,%0.17g\n", (double)i, (double)q)
                      : fprintf(f, "%0.17g\n", (double)i);
        case 2: {
            long a = KindI32::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI32::conv(q, sat)) : fprintf(f, "%ld\n", a);
        }
        case 3: {
            long a = KindI16::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI16::conv(q, sat))
                      : fprintf(f, "%ld\n", a);
        }
        default: {
            long a = KindI8::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI8::conv(q, sat))
                      : fprintf(f, "%ld\n", a);
        }
    }
}

void account(iqwriter *w, uint64_t saturated) {
    if (saturated == 0) return;
    w->clipped = 1;
    if (w->track_clipping) w->clip_count += saturated;
}

uint64_t write_csv(iqwriter *w, const qv_cf32 *x, uint64_t count) {
    uint64_t lines = 0;
    for (; lines < count; ++lines) {
        const float i = x[lines].re * w->gain, q = x[lines].im * w->gain;
        const float ai = fabsf(i), aq = fabsf(q);
        w->peak = ai > w->peak ? ai : w->peak;
        w->peak = aq > w->peak ? aq : w->peak;
        uint32_t sat = 0;
        const int n = print_csv_line(w->stream, w->stype, i, q, sat);
        account(w, sat);
        if (n <= 0) break;
    }
    w->samples_written += lines;
    return lines;
}

// Grows the keyword buffer geometrically (256 bytes first), keeping its bytes.
bool grow_keywords(iqwriter *w, uint64_t need) {
    if (need <= w->kw_cap) return true;
    uint64_t grown = w->kw_cap ? w->kw_cap : 256;
    while (grown < need) {
        if (grown > UINT64_MAX / 2) return false;
        grown *= 2;
    }
    if (grown > SIZE_MAX) return false;
    void *p = realloc(w->kw, (size_t)grown);
    if (!p) return false;
    w->kw = static_cast<uint8_t *>(p);
    w->kw_cap = grown;
    return true;
}

// Grows the conversion buffer to exactly `need` bytes; its contents need not
// survive. Large buffers are aligned to 2 MiB and offered transparent huge
// pages, which makes their first touch far cheaper (as numpy does for its
// large arrays).
bool grow_conversion(iqwriter *w, uint64_t need) {
    if (need <= w->buf_cap) return true;
    if (need > SIZE_MAX - kHugePage) return false;
    void *p = nullptr;
    if (need >= 2 * kHugePage) {
        const size_t size = ((size_t)need + kHugePage - 1) & ~(kHugePage - 1);
        p = aligned_alloc(kHugePage, size);
        if (p) madvise(p, size, MADV_HUGEPAGE);
    } else {
        p = malloc((size_t)need);
    }
    if (!p) return false;
    free(w->buf);
    w->buf = static_cast<uint8_t *>(p);
    w->buf_cap = need;
    return true;
}

bool hcb_keyword_tag(const char *tag) {
    static const char *const kTags[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    for (const char *t : kTags)
        if (strcmp(tag, t) == 0) return true;
    return false;
}

bool put_at(FILE *f, off_t at, const void *p, size_t n) {
    return fseeko(f, at, SEEK_SET) == 0 && fwrite(p, 1, n, f) == n;
}

// Patches data_size, the keyword area and the extended header of a BLUE
// capture; false when any of it could not be written.
bool finish_blue(iqwriter *w) {
    FILE *f = w->stream;
    const bool be = w->big_endian != 0;
    const double data_size = (double)w->samples_written * (double)sample_bytes(w->stype);
    if (fseeko(f, WFM_BLUE_OFF_DATA_SIZE, SEEK_SET) != 0) {
        // A stream that cannot be positioned keeps the header written at open;
        // that is a failure only when something close had to write is lost.
        return data_size == w->data_size_at_open && w->kw_len == 0 &&
               w->hcb_kw_len == w->hcb_kw_len_at_open;
    }
    bool ok = true;
    uint8_t b[8];
    wfm_put<double>(b, 0, data_size, be);
    if (fwrite(b, 1, 8, f) != 8) ok = false;
    fseeko(f, 0, SEEK_END);
    if (w->hcb_kw_len > 0) {
        wfm_put<int32_t>(b, 0, (int32_t)w->hcb_kw_len, be);
        if (!put_at(f, WFM_BLUE_OFF_KEYLENGTH, b, 4) ||
            fwrite(w->hcb_kw, 1, (size_t)w->hcb_kw_len, f) != w->hcb_kw_len ||
            fseeko(f, 0, SEEK_END) != 0)
            ok = false;
    }
    if (w->kw_len > 0) {
        off_t p;
        if (fseeko(f, 0, SEEK_END) != 0 || (p = ftello(f)) < 0) return false;
        const size_t pad = (size_t)((512 - (uint64_t)p % 512) % 512);
        static const uint8_t zeros[512] = {};
        const uint64_t block = ((uint64_t)p + pad) / 512;
        if (block > INT32_MAX || w->kw_len > INT32_MAX) return false;
        if (fwrite(zeros, 1, pad, f) != pad || fwrite(w->kw, 1, (size_t)w->kw_len, f) != w->kw_len)
            return false;
        uint8_t ext[8];
        wfm_put<int32_t>(ext, 0, (int32_t)block, be);
        wfm_put<int32_t>(ext, 4, (int32_t)w->kw_len, be);
        if (!put_at(f, WFM_BLUE_OFF_EXT_START, ext, 8) || fseeko(f, 0, SEEK_END) != 0) return false;
    }
    return ok;
}

}  // namespace

QV_API iqwriter *iqwriter_open(FILE *stream, int ftype, int stype, int big_endian,
                               uint64_t total, double fs, double fc, double t0) noexcept {
    if (!stream || (unsigned)stype >= QV_SAMPLE_TYPE_COUNT || (unsigned)ftype > WFM_FTYPE_SIGMF)
        return nullptr;
    iqwriter *w = static_cast<iqwriter *>(calloc(1, sizeof(iqwriter)));
    if (!w) return nullptr;
    w->stream = stream;
    w->ftype = (uint32_t)ftype;
    w->stype = stype;
    w->big_endian = big_endian ? 1 : 0;
    w->gain = 1.0f;
    w->fs = fs;
    w->fc = fc;
    w->t0 = t0;
    if (ftype != WFM_FTYPE_BLUE) return w;
    if (wfm_blue_write_hcb(stream, stype, big_endian, total, 0, fs, fc, 512.0, t0) != 0) {
        free(w);
        return nullptr;
    }
    w->data_size_at_open = (double)total * (double)sample_bytes(stype);
    if (fc != 0.0) {
        iqwriter_add_keyword(w, "FREQ", 'D', &fc, 1);
        int n = snprintf(w->hcb_kw, sizeof w->hcb_kw, "FREQ=%.17g", fc);
        if (n < 0) n = 0;
        if ((size_t)n > sizeof w->hcb_kw - 1) n = (int)sizeof w->hcb_kw - 1;
        w->hcb_kw_len = (uint64_t)n + 1;
        w->hcb_kw_len_at_open = w->hcb_kw_len;
    }
    return w;
}

QV_API iqwriter *iqwriter_create(const char *path, int ftype, int stype, int big_endian,
                                 uint64_t total, bool sidecar, double fs, double fc,
                                 double headroom, double t0) noexcept {
    if (!path) return nullptr;
    const size_t len = strlen(path);
    if (ftype == WFM_FTYPE_SIGMF && (len <= 10 || strcmp(path + len - 11, ".sigmf-data") != 0))
        return nullptr;
    const bool keep_path =
        ftype == WFM_FTYPE_SIGMF || (sidecar && (ftype == WFM_FTYPE_RAW || ftype == WFM_FTYPE_CSV));
    // The metadata written at close must name the file a reader looks for.
    char meta[WFM_SIGMF_META_PATH_MAX];
    if (keep_path && wfm_sigmf_meta_path(path, meta, sizeof meta) < 0) return nullptr;
    FILE *f = fopen(path, "wb");
    if (!f) return nullptr;
    iqwriter *w = iqwriter_open(f, ftype, stype, big_endian, total, fs, fc, t0);
    if (!w) {
        fclose(f);
        return nullptr;
    }
    w->owns_stream = 1;
    if (keep_path) w->path = strdup(path);
    if (headroom != 0.0) w->gain = (float)exp(headroom * -0.05 * log(10.0));
    return w;
}

QV_API uint64_t iqwriter_write(iqwriter *w, const qv_cf32 *samples, uint64_t count) noexcept {
    if (!w || !samples || count == 0) return 0;
    if (w->ftype == WFM_FTYPE_CSV) return write_csv(w, samples, count);
    const size_t per = sample_bytes(w->stype);
    uint64_t bytes;
    if (__builtin_mul_overflow(count, (uint64_t)per, &bytes) || count > SIZE_MAX / 2) return 0;
    if (!grow_conversion(w, bytes)) return 0;
    BlockStats st = {w->peak, 0};
    const ConvertFn fn = (w->big_endian ? kConvertRow<true> : kConvertRow<false>)[w->stype];
    fn(reinterpret_cast<const float *>(samples), (size_t)count, w->gain, w->buf, st);
    w->peak = st.peak;
    account(w, st.saturated);
    const size_t put = fwrite(w->buf, 1, (size_t)bytes, w->stream);
    const uint64_t landed = put / per;
    w->samples_written += landed;
    return landed;
}

QV_API int iqwriter_add_keyword(iqwriter *w, const char *tag, char type, const void *value,
                                size_t count) noexcept {
    if (!w || w->ftype != WFM_FTYPE_BLUE || !tag || !value || count == 0) return -1;
    const size_t elem = wfm_kw_elem_size(type);
    if (elem == 0) return -1;
    const size_t tag_len = strlen(tag);
    if ((unsigned char)type == 'A' && hcb_keyword_tag(tag) && count <= WFM_BLUE_KEYWORDS_BYTES &&
        w->hcb_kw_len + tag_len + count + 2 <= WFM_BLUE_KEYWORDS_BYTES) {
        char *p = w->hcb_kw + w->hcb_kw_len;
        memcpy(p, tag, tag_len);
        p[tag_len] = '=';
        memcpy(p + tag_len + 1, value, count);
        p[tag_len + 1 + count] = '\0';
        w->hcb_kw_len += tag_len + count + 2;
        return 0;
    }
    size_t value_bytes;
    if (!qv_mul_ok(count, elem, &value_bytes)) return -1;
    const size_t entry = wfm_kw_entry_size(tag_len, value_bytes);
    if (entry == 0 || w->kw_len + entry < w->kw_len) return -1;
    if (!grow_keywords(w, w->kw_len + entry)) return -1;
    const size_t n = wfm_kw_encode(w->kw + w->kw_len, (size_t)(w->kw_cap - w->kw_len), tag, type,
                                   value, count, (int)w->big_endian);
    if (n == 0) return -1;
    w->kw_len += n;
    return 0;
}

QV_API int iqwriter_flush(iqwriter *w) noexcept {
    if (!w || !w->stream || ferror(w->stream)) return -1;
    return fflush(w->stream) == 0 ? 0 : -1;
}

QV_API int write_sigmf_sidecar(iqwriter *w) noexcept {
    if (!w || !w->path) return -1;
    char meta[WFM_SIGMF_META_PATH_MAX];
    if (wfm_sigmf_meta_path(w->path, meta, sizeof meta) < 0) return -1;
    char *doc = wfm_sigmf_meta_json(w->stype, (int)w->big_endian, nullptr, 0, w->fs, w->fc, w->t0);
    if (!doc) return -1;
    int rc = -1;
    if (FILE *f = fopen(meta, "w")) {
        const size_t n = strlen(doc);
        rc = fwrite(doc, 1, n, f) == n ? 0 : -1;
        if (fclose(f) != 0) rc = -1;
    }
    free(doc);
    return rc;
}

QV_API void iqwriter_track_clipping(iqwriter *w, int on) noexcept {
    if (w) w->track_clipping = on ? 1 : 0;
}

QV_API void iqwriter_set_gain(iqwriter *w, double gain) noexcept {
    if (w) w->gain = (float)gain;
}

QV_API int iqwriter_get_clipped(const iqwriter *w) noexcept { return w && w->clipped ? 1 : 0; }

QV_API double iqwriter_peak(const iqwriter *w) noexcept { return w ? (double)w->peak : 0.0; }

QV_API double iqwriter_get_peak_dbfs(const iqwriter *w) noexcept {
    const double p = iqwriter_peak(w);
    return p > 0.0 ? 20.0 * log10(p) : -INFINITY;
}

QV_API double iqwriter_clip_fraction(const iqwriter *w) noexcept {
    if (!w || w->samples_written == 0) return 0.0;
    return (double)w->clip_count / (2.0 * (double)w->samples_written);
}

QV_API double iqwriter_get_clip_fraction(const iqwriter *w) noexcept { return iqwriter_clip_fraction(w); }

QV_API int iqwriter_close(iqwriter *w) noexcept {
    if (!w) return 0;
    bool ok = true;
    if (w->ftype == WFM_FTYPE_BLUE && !finish_blue(w)) ok = false;
    const bool stream_failed = ferror(w->stream) != 0;
    const int done = w->owns_stream ? fclose(w->stream) : fflush(w->stream);
    if (stream_failed || done != 0) ok = false;
    if (ok && w->path && write_sigmf_sidecar(w) != 0) ok = false;
    free(w->path);
    free(w->kw);
    free(w->buf);
    free(w);
    return ok ? 0 : -1;
}

QV_API int iqwriter_destroy(iqwriter *w) noexcept { return iqwriter_close(w); }
