// The capture writer's C API, over the steps of iqwriter_internal.h.
#include "capture/iqwriter_core.h"

#include <math.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "capture/csv_rows.h"
#include "capture/iqwriter_internal.h"
#include "capture/raw_samples.h"

namespace {

constexpr size_t kHugePage = size_t(1) << 21;

size_t sample_bytes(int stype) { return qv_sample_type_bytes[stype]; }

void count_saturated(iqwriter *w, uint64_t saturated) {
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
        const int n = csv::print_row(w->stream, w->stype, i, q, sat);
        count_saturated(w, sat);
        if (n <= 0) break;
    }
    w->samples_written += lines;
    return lines;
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

}  // namespace

QV_API iqwriter *iqwriter_open(FILE *stream, int ftype, int stype, int big_endian,
                               uint64_t total, double fs, double fc, double t0) noexcept {
    if (!stream || !writer::known_types(ftype, stype)) return nullptr;
    iqwriter *w = static_cast<iqwriter *>(calloc(1, sizeof(iqwriter)));
    if (!w) return nullptr;
    w->stream = stream;
    w->lock_fd = -1;
    w->doc_fd = -1;
    w->ftype = (uint32_t)ftype;
    w->stype = stype;
    w->big_endian = big_endian ? 1 : 0;
    w->gain = 1.0f;
    w->fs = fs;
    w->fc = fc;
    w->t0 = t0;
    qv_opener_take(&w->opener);
    if (!writer::join_live(w)) {
        free(w);
        return nullptr;
    }
    if (ftype != WFM_FTYPE_BLUE) return w;
    // The header goes to the file at once: a follower takes the capture's type
    // from it, and must not find the file without it.
    if (wfm_blue_write_hcb(stream, stype, big_endian, total, 0, fs, fc, 512.0, t0) != 0 ||
        fflush(stream) != 0) {
        writer::free_writer(w);
        return nullptr;
    }
    w->blue.data_size_at_open = (double)total * (double)sample_bytes(stype);
    if (fc != 0.0) {
        iqwriter_add_keyword(w, "FREQ", 'D', &fc, 1);
        blue::open_keyword_area(&w->blue, fc);
    }
    return w;
}

QV_API iqwriter *iqwriter_create_ex(const char *path, int ftype, int stype, int big_endian,
                                    uint64_t total, bool sidecar, double fs, double fc,
                                    double headroom, double t0, iqwriter_refusal_t *why) noexcept {
    iqwriter_refusal_t refusal = {IQWRITER_REFUSED, ""};
    iqwriter *w = nullptr;
    try {
        w = writer::create_by_path(path, ftype, stype, big_endian, total, sidecar, fs, fc, t0,
                                   &refusal);
    } catch (...) {
        w = nullptr;
    }
    if (!w) {
        if (why) *why = refusal;
        return nullptr;
    }
    if (headroom != 0.0) w->gain = (float)exp(headroom * -0.05 * log(10.0));
    return w;
}

QV_API iqwriter *iqwriter_create(const char *path, int ftype, int stype, int big_endian,
                                 uint64_t total, bool sidecar, double fs, double fc,
                                 double headroom, double t0) noexcept {
    return iqwriter_create_ex(path, ftype, stype, big_endian, total, sidecar, fs, fc, headroom, t0,
                              nullptr);
}

QV_API uint64_t iqwriter_write(iqwriter *w, const qv_cf32 *samples, uint64_t count) noexcept {
    if (!w || !writer::opener_here(w) || !samples || count == 0) return 0;
    if (w->ftype == WFM_FTYPE_CSV) return write_csv(w, samples, count);
    const size_t per = sample_bytes(w->stype);
    uint64_t bytes;
    if (__builtin_mul_overflow(count, (uint64_t)per, &bytes) || count > SIZE_MAX / 2) return 0;
    if (!grow_conversion(w, bytes)) return 0;
    raw::BlockStats st = {w->peak, 0};
    const raw::ConvertFn fn = raw::converter_for(w->stype, w->big_endian != 0);
    fn(reinterpret_cast<const float *>(samples), (size_t)count, w->gain, w->buf, st);
    w->peak = st.peak;
    count_saturated(w, st.saturated);
    const size_t put = fwrite(w->buf, 1, (size_t)bytes, w->stream);
    const uint64_t landed = put / per;
    w->samples_written += landed;
    return landed;
}

QV_API int iqwriter_add_keyword(iqwriter *w, const char *tag, char type, const void *value,
                                size_t count) noexcept {
    if (!w || !writer::opener_here(w) || w->ftype != WFM_FTYPE_BLUE || !tag || !value || count == 0)
        return -1;
    return blue::add_keyword(&w->blue, tag, type, value, count, w->big_endian != 0) ? 0 : -1;
}

QV_API int iqwriter_flush(iqwriter *w) noexcept {
    if (!w || !writer::opener_here(w) || !w->stream || ferror(w->stream)) return -1;
    return fflush(w->stream) == 0 ? 0 : -1;
}

QV_API int iqwriter_last_refusal(const iqwriter *w) noexcept {
    return w ? w->refusal : IQWRITER_REFUSED;
}

QV_API int write_sigmf_sidecar(iqwriter *w) noexcept {
    if (!w || !writer::opener_here(w) || !w->doc) return -1;
    iqwriter_refusal_t why;
    struct stat data;
    try {
        return writer::data_status(w, &data) && writer::document_holds(w, data, &why) &&
                       writer::write_document(w, -1)
                   ? 0
                   : -1;
    } catch (...) {
        return -1;
    }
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

QV_API int iqwriter_close(iqwriter *w) noexcept { return iqwriter_close_ex(w, nullptr); }

QV_API int iqwriter_close_ex(iqwriter *w, iqwriter_refusal_t *why) noexcept {
    if (!w) return 0;
    if (!qv_opener_here(&w->opener)) {
        // A forked copy: the capture is its opener's to finish. What this
        // copy's stream holds unwritten (nothing, since the fork emptied it)
        // the opener holds too, and must not reach the file twice; and
        // closing this process's descriptors leaves the opener's, and with
        // them its lock, as they are.
        writer::leave_live(w);
        if (w->owns_stream) {
            __fpurge(w->stream);
            fclose(w->stream);
        }
        writer::free_writer(w);
        return 0;
    }
    iqwriter_refusal_t failure = {IQWRITER_CLOSE_FAILED, ""};
    bool ok = true;
    if (w->ftype == WFM_FTYPE_BLUE &&
        !blue::finish_header(w->stream, w->blue, w->samples_written, w->stype, w->big_endian != 0))
        ok = false;
    const bool stream_failed = ferror(w->stream) != 0;
    // Where the stream ends is the length the closing document declares.
    const off_t length = w->doc ? ftello(w->stream) : 0;
    struct stat data = {};
    const bool stated = !w->doc || writer::data_status(w, &data);
    if (writer::end_stream(w) != 0 || stream_failed || length < 0 || !stated) ok = false;
    // Another writer may have put its capture at the path meanwhile: this one
    // is then no capture there any more, and must not describe that one.
    if (ok && w->path && !writer::still_at_path(w))
        ok = writer::refuse(&failure, IQWRITER_CLOSE_MOVED);
    // Only a capture that is complete on disk gets a document that says so,
    // and only while that document is still its own alone.
    try {
        if (ok && w->doc &&
            !(writer::document_holds(w, data, &failure) && writer::write_document(w, length)))
            ok = false;
    } catch (...) {
        ok = false;
    }
    writer::free_writer(w);
    if (!ok && why) *why = failure;
    return ok ? 0 : -1;
}

QV_API int iqwriter_destroy(iqwriter *w) noexcept { return iqwriter_close(w); }
