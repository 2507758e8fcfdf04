// The capture reader's C API, over the steps of reader_internal.h.
#include "capture/reader_core.h"

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/csv_rows.h"
#include "capture/reader_internal.h"

QV_API iqreader *iqreader_create(const char *path, int stype_hint, int big_endian) noexcept {
    return iqreader_create_ex(path, stype_hint, big_endian, nullptr);
}

QV_API iqreader *iqreader_create_ex(const char *path, int stype_hint, int big_endian,
                                    iqreader_refusal_t *why) noexcept {
    iqreader_refusal_t refusal;
    reader::refuse(&refusal, IQREADER_REFUSED);
    iqreader *r = reader::open_reader(path, stype_hint, big_endian, &refusal);
    if (!r && why) *why = refusal;
    return r;
}

QV_API void iqreader_destroy(iqreader *r) noexcept {
    if (!r) return;
    // Only this process's descriptors are released: a copy in a forked child
    // closes its own, and the opener's reads go on where they were.
    reader::close_data(r);
    if (r->header_fd >= 0) close(r->header_fd);
    free(r->meta_path);
    free(r->data_path);
    blue::free_records(&r->kw);
    blue::free_records(&r->hdr);
    free(r->buf);
    free(r);
}

QV_API uint64_t iqreader_read(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity) noexcept {
    return iqreader_read_into(r, n, out, capacity, false);
}

uint64_t iqreader_read_into(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity,
                            bool reused_out) noexcept {
    uint64_t k = n < capacity ? n : capacity;
    if (!r || !r->stream || !out || k == 0) return 0;
    // A read takes the capture as it is: one whose first bytes cannot tell
    // is raw from the first sample it yields.
    const bool settled = reader::settle_type(r, false);
    uint64_t got;
    if (r->ftype == WFM_FTYPE_CSV) {
        got = csv::read_rows(r->stream, r->kind, r->sample_mode != 0, k, out, nullptr);
    } else {
        if (r->has_header) {
            if (r->remaining == 0) return 0;
            if (k > r->remaining) k = r->remaining;
        }
        got = reader::read_binary_samples(r, k, out, reused_out);
        if (r->has_header) r->remaining -= got;
    }
    if (!settled && got) r->pending_columns = 0;
    r->position += got;
    return got;
}

QV_API uint64_t iqreader_read_follow(iqreader *r, uint64_t n, qv_cf32 *out,
                                     uint64_t capacity) noexcept {
    if (!r) return 0;
    r->ending = IQREADER_END_NONE;
    const uint64_t want = n < capacity ? n : capacity;
    if (!r->stream || !out || want == 0) return 0;
    return reader::follow_read(r, want, out);
}

QV_API uint64_t iqreader_read_max_out(const iqreader *, uint64_t n) noexcept { return n; }
QV_API uint64_t iqreader_read_follow_max_out(const iqreader *, uint64_t n) noexcept { return n; }

QV_API int iqreader_seek(iqreader *r, int64_t index) noexcept {
    if (!r || !r->stream || index < 0) return QV_ERR_INVALID;
    const uint64_t idx = (uint64_t)index;
    // Past the first sample, a capture whose first bytes cannot tell is raw.
    if (!reader::settle_type(r, false) && idx > 0) r->pending_columns = 0;
    if (r->ftype == WFM_FTYPE_CSV) {
        const off_t saved = ftello(r->stream);
        if (saved < 0) return QV_ERR_INVALID;
        // Back, or to the same row, counts again from the first row: reset()
        // and seek(0) then reach the true start whatever the stream went
        // through, and forward seeks start from the row the position names.
        uint64_t pos = r->position;
        if (idx <= pos) {
            if (fseeko(r->stream, (off_t)r->data_offset, SEEK_SET) != 0) {
                clearerr(r->stream);
                return QV_ERR_INVALID;
            }
            pos = 0;
        }
        const uint64_t skipped =
            csv::read_rows(r->stream, r->kind, r->sample_mode != 0, idx - pos, nullptr, nullptr);
        if (skipped < idx - pos) {
            fseeko(r->stream, saved, SEEK_SET);
            clearerr(r->stream);
            return QV_ERR_INVALID;
        }
        r->position = idx;
        return QV_OK;
    }
    const uint64_t stride = reader::stride_of(r);
    const bool declared = r->has_header && r->end_bytes != 0;
    uint64_t bound = 0;
    if (declared) {
        bound = r->num_samples;
    } else {
        uint64_t flen;
        if (reader::file_length(r->fd, &flen) && flen > r->data_offset)
            bound = (flen - r->data_offset) / stride;
    }
    if (idx > bound) return QV_ERR_INVALID;
    uint64_t at;
    if (__builtin_mul_overflow(idx, stride, &at) || __builtin_add_overflow(at, r->data_offset, &at) ||
        at > (uint64_t)INT64_MAX || fseeko(r->stream, (off_t)at, SEEK_SET) != 0) {
        clearerr(r->stream);
        return QV_ERR_INVALID;
    }
    clearerr(r->stream);
    r->position = idx;
    if (declared) r->remaining = bound - idx;
    return QV_OK;
}

QV_API int iqreader_seek_time(iqreader *r, double seconds) noexcept {
    if (!r || r->fs_source == 0 || !(seconds >= 0.0) || !isfinite(seconds) || !(r->fs > 0.0))
        return QV_ERR_INVALID;
    const double frame = floor(r->fs * seconds + 0.5);
    // An infinite rate times 0 s is NaN: only an index in range converts.
    if (!(frame >= 0.0 && frame < reader::kTwo63)) return QV_ERR_INVALID;
    // Samples of all channels are interleaved: frame k starts at sample k * channels.
    uint64_t index;
    if (__builtin_mul_overflow((uint64_t)frame, (uint64_t)r->num_channels, &index) ||
        index > (uint64_t)INT64_MAX)
        return QV_ERR_INVALID;
    return iqreader_seek(r, (int64_t)index);
}

QV_API void iqreader_reset(iqreader *r) noexcept {
    if (r && r->stream) (void)iqreader_seek(r, 0);
}

QV_API void iqreader_set_stop_fn(iqreader *r, iqreader_stop_fn fn) noexcept {
    if (r) r->stop = fn;
}
QV_API uint32_t iqreader_get_follow_timeout_ms(const iqreader *r) noexcept {
    return r ? r->follow_timeout_ms : 0;
}
QV_API void iqreader_set_follow_timeout_ms(iqreader *r, uint32_t ms) noexcept {
    if (r) r->follow_timeout_ms = ms;
}
QV_API uint32_t iqreader_get_follow_grace_ms(const iqreader *r) noexcept {
    return r ? r->follow_grace_ms : 0;
}
QV_API void iqreader_set_follow_grace_ms(iqreader *r, uint32_t ms) noexcept {
    if (r) r->follow_grace_ms = ms;
}
QV_API int iqreader_get_ending(const iqreader *r) noexcept { return r ? r->ending : 0; }

QV_API uint64_t iqreader_get_position(const iqreader *r) noexcept { return r ? r->position : 0; }
QV_API int iqreader_get_file_type(const iqreader *r) noexcept { return r ? r->ftype : 0; }
QV_API int iqreader_get_sample_type(const iqreader *r) noexcept {
    return r ? r->kind + (r->sample_mode ? 5 : 0) : 0;
}
QV_API int iqreader_get_mode(const iqreader *r) noexcept { return r ? (int)r->sample_mode : 0; }
QV_API int iqreader_get_endian(const iqreader *r) noexcept { return r ? (int)r->big_endian : 0; }
QV_API double iqreader_get_fs(const iqreader *r) noexcept { return r ? r->fs : 0.0; }
QV_API double iqreader_get_fc(const iqreader *r) noexcept { return r ? r->fc : 0.0; }

QV_API uint64_t iqreader_get_num_samples(iqreader *r) noexcept {
    if (!r) return 0;
    if (r->ftype != WFM_FTYPE_CSV || r->csv_counted || !r->stream) return r->num_samples;
    const off_t saved = ftello(r->stream);
    if (saved < 0 || fseeko(r->stream, (off_t)r->data_offset, SEEK_SET) != 0) {
        clearerr(r->stream);
        return r->num_samples;
    }
    const uint64_t rows =
        csv::read_rows(r->stream, r->kind, r->sample_mode != 0, UINT64_MAX, nullptr, nullptr);
    const bool restored = fseeko(r->stream, saved, SEEK_SET) == 0;
    clearerr(r->stream);
    if (!restored) return r->num_samples;
    r->num_samples = rows;
    r->csv_counted = 1;
    return rows;
}

QV_API uint32_t iqreader_get_num_channels(const iqreader *r) noexcept {
    return r ? r->num_channels : 0;
}

QV_API int iqreader_get_fc_source(const iqreader *r) noexcept { return r ? r->fc_source : 0; }
QV_API int iqreader_get_fs_source(const iqreader *r) noexcept { return r ? (int)r->fs_source : 0; }
QV_API double iqreader_get_t0(const iqreader *r) noexcept { return r ? r->t0 : 0.0; }
QV_API int iqreader_get_t0_source(const iqreader *r) noexcept { return r ? (int)r->t0_source : 0; }
QV_API uint64_t iqreader_get_trailing_bytes(const iqreader *r) noexcept {
    return r ? r->trailing_bytes : 0;
}

QV_API void iqreader_info(iqreader *r, iqreader_info_t *info) noexcept {
    if (!r || !info) return;
    info->file_type = iqreader_get_file_type(r);
    info->sample_type = iqreader_get_sample_type(r);
    info->mode = iqreader_get_mode(r);
    info->endian = iqreader_get_endian(r);
    info->fs = r->fs;
    info->fc = r->fc;
    info->num_samples = iqreader_get_num_samples(r);
    info->fc_source = r->fc_source;
    info->trailing_bytes = r->trailing_bytes;
    info->fs_source = (int32_t)r->fs_source;
    info->t0 = r->t0;
    info->t0_source = (int32_t)r->t0_source;
}

QV_API uint64_t iqreader_num_keywords(const iqreader *r) noexcept { return r ? r->kw.count : 0; }
QV_API const wfm_kw_record *iqreader_keyword(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->kw.count ? &r->kw.items[i] : nullptr;
}
QV_API const char *iqreader_keyword_tag(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->kw.count ? r->kw.items[i].tag : nullptr;
}
QV_API const wfm_kw_record *iqreader_find_keyword(const iqreader *r, const char *tag) noexcept {
    return r ? blue::find_record(r->kw, tag) : nullptr;
}
QV_API uint64_t iqreader_num_header_fields(const iqreader *r) noexcept {
    return r ? r->hdr.count : 0;
}
QV_API const wfm_kw_record *iqreader_header_field(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->hdr.count ? &r->hdr.items[i] : nullptr;
}
QV_API const char *iqreader_header_tag(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->hdr.count ? r->hdr.items[i].tag : nullptr;
}
QV_API const wfm_kw_record *iqreader_find_header_field(const iqreader *r, const char *tag) noexcept {
    return r ? blue::find_record(r->hdr, tag) : nullptr;
}
