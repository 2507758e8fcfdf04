#include "capture/iqwriter_core.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>

#include "common/qv_dispatch.h"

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

struct BlockStats {
    float peak;
    uint64_t saturated;
};

using ConvertFn = void (*)(const float *, size_t, float, uint8_t *, BlockStats &);

}  // namespace

// ---------------------------------------------------------------------------
// The conversion kernels, compiled for each instruction-set level: the loops
// are element-wise or order-free reductions (peak, saturation count), so the
// wider forms give the same bytes. (Internal linkage: other families compile
// kernels of the same names into the same modules.)
namespace qv_base {
namespace {
constexpr bool kBlendDoubles = false;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_base
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_avx2
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_avx512
QV_ISA_END

namespace {

using qv_base::KindI16;
using qv_base::KindI32;
using qv_base::KindI8;

// The conversion for a wire type and byte order at this CPU's level.
ConvertFn convert_fn(int stype, bool big_endian) {
    static const ConvertFn *const kRows[QV_ISA_LEVELS][2] = {
        {qv_base::kConvertRow<false>, qv_base::kConvertRow<true>},
        {qv_avx2::kConvertRow<false>, qv_avx2::kConvertRow<true>},
        {qv_avx512::kConvertRow<false>, qv_avx512::kConvertRow<true>}};
    static const ConvertFn *const *const row = kRows[qv_isa()];
    return row[big_endian][stype];
}

bool known_types(int ftype, int stype) {
    return (unsigned)stype < QV_SAMPLE_TYPE_COUNT && (unsigned)ftype <= WFM_FTYPE_SIGMF;
}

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

// ---------------------------------------------------------------------------
// Files a follower may open at any moment. A capture's type is decided when
// it is opened, from the BLUE header or the metadata document, so each file
// appears on disk only once what types it is there: a file is written under
// a temporary name beside its final one and renamed into place.

constexpr size_t kTempNameMax = PATH_MAX + 64;

// A new, empty file in the directory of `path` (a rename within one
// directory is atomic), created with the mode fopen gives; its name in name.
FILE *create_beside(const char *path, char *name, size_t cap, const char *mode) {
    static std::atomic<unsigned> seq{0};
    const char *slash = strrchr(path, '/');
    const int dir = slash ? (int)(slash - path + 1) : 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int n = snprintf(name, cap, "%.*s.iqwriter-%ld-%u", dir, path, (long)getpid(),
                               seq.fetch_add(1, std::memory_order_relaxed));
        if (n < 0 || (size_t)n >= cap) return nullptr;
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // left behind by a process that had this id
            return nullptr;
        }
        if (FILE *f = fdopen(fd, mode)) return f;
        close(fd);
        unlink(name);
        return nullptr;
    }
    return nullptr;
}

// The metadata document beside the capture at `path`, replacing an earlier
// one in one step: a follower re-reading it never meets half a document.
// final_bytes is the length of the closed capture (the end marker), or -1
// while the capture is open.
int write_document(const char *path, int stype, bool big_endian, double fs, double fc, double t0,
                   int64_t final_bytes) {
    char meta[WFM_SIGMF_META_PATH_MAX];
    if (wfm_sigmf_meta_path(path, meta, sizeof meta) < 0) return -1;
    // The end marker is an extension member, so the document declares the
    // extension it belongs to.
    char end[160];
    if (final_bytes >= 0)
        snprintf(end, sizeof end,
                 "{\"core:extensions\":[{\"name\":\"sigforge\",\"version\":\"1.0.0\","
                 "\"optional\":true}],\"" WFM_SIGMF_END_KEY "\":%lld}",
                 (long long)final_bytes);
    char *doc = wfm_sigmf_meta_json_ex(stype, big_endian ? 1 : 0, nullptr, 0,
                                       final_bytes >= 0 ? end : nullptr, nullptr, fs, fc, t0, 0);
    if (!doc) return -1;
    char temp[kTempNameMax];
    FILE *f = create_beside(meta, temp, sizeof temp, "w");
    bool ok = f != nullptr;
    if (f) {
        const size_t n = strlen(doc);
        ok = fwrite(doc, 1, n, f) == n;
        if (fclose(f) != 0) ok = false;
        if (ok && rename(temp, meta) != 0) ok = false;
        if (!ok) unlink(temp);
    }
    free(doc);
    return ok ? 0 : -1;
}

void free_writer(iqwriter *w) {
    free(w->path);
    free(w->kw);
    free(w->buf);
    free(w);
}

// Patches data_size, the keyword area and the extended header of a BLUE
// capture; false when any of it could not be written.
bool finish_blue(iqwriter *w) {
    FILE *f = w->stream;
    const bool be = w->big_endian != 0;
    // A capture closed without samples declares -0.0 bytes: every reader takes
    // that for 0, while a follower can tell it from the +0.0 of a size left
    // open until close, and ends.
    const double data_size =
        w->samples_written ? (double)w->samples_written * (double)sample_bytes(w->stype) : -0.0;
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
    if (!stream || !known_types(ftype, stype)) return nullptr;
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
    // The header goes to the file at once: a follower takes the capture's type
    // from it, and must not find the file without it.
    if (wfm_blue_write_hcb(stream, stype, big_endian, total, 0, fs, fc, 512.0, t0) != 0 ||
        fflush(stream) != 0) {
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
    if (!path || !known_types(ftype, stype)) return nullptr;
    const size_t len = strlen(path);
    if (ftype == WFM_FTYPE_SIGMF && (len <= 10 || strcmp(path + len - 11, ".sigmf-data") != 0))
        return nullptr;
    const bool keep_path =
        ftype == WFM_FTYPE_SIGMF || (sidecar && (ftype == WFM_FTYPE_RAW || ftype == WFM_FTYPE_CSV));
    // The metadata written beside the capture must name the file a reader looks for.
    char meta[WFM_SIGMF_META_PATH_MAX];
    if (keep_path && wfm_sigmf_meta_path(path, meta, sizeof meta) < 0) return nullptr;
    // A new file or a regular one is replaced by a file that appears with its
    // header; anything else (a device, a pipe, a link) is written in place.
    struct stat st;
    const bool replace = lstat(path, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    char temp[kTempNameMax];
    FILE *f = replace ? create_beside(path, temp, sizeof temp, "wb") : nullptr;
    const bool renamed = f != nullptr;
    if (keep_path) {
        // The document comes first, and the earlier capture goes before it
        // comes: a follower never pairs a data file with another's document.
        if (renamed) unlink(path);
        if (write_document(path, stype, big_endian != 0, fs, fc, t0, -1) != 0) {
            if (f) {
                fclose(f);
                unlink(temp);
            }
            return nullptr;
        }
    }
    if (!f && !(f = fopen(path, "wb"))) return nullptr;
    iqwriter *w = iqwriter_open(f, ftype, stype, big_endian, total, fs, fc, t0);
    if (!w || (renamed && rename(temp, path) != 0)) {
        if (w) free_writer(w);
        fclose(f);
        if (renamed) unlink(temp);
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
    const ConvertFn fn = convert_fn(w->stype, w->big_endian != 0);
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
    return write_document(w->path, w->stype, w->big_endian != 0, w->fs, w->fc, w->t0, -1);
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
    // Where the stream ends is the length the closing document declares.
    const off_t length = w->path ? ftello(w->stream) : 0;
    const int done = w->owns_stream ? fclose(w->stream) : fflush(w->stream);
    if (stream_failed || done != 0 || length < 0) ok = false;
    // Only a capture that is complete on disk gets a document that says so.
    if (ok && w->path &&
        write_document(w->path, w->stype, w->big_endian != 0, w->fs, w->fc, w->t0, length) != 0)
        ok = false;
    free_writer(w);
    return ok ? 0 : -1;
}

QV_API int iqwriter_destroy(iqwriter *w) noexcept { return iqwriter_close(w); }
