#include "capture/blue_header.h"

#include <stdlib.h>

#include <new>

namespace {

constexpr size_t kMaxEntryCapacity = 0x7FFFFFFF;

bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

QV_API int wfm_blue_write_hcb(FILE *stream, int stype, int big_endian, uint64_t total,
                              int detached, double fs, double fc, double data_start,
                              double t0) noexcept {
    if (!stream || (unsigned)stype >= QV_SAMPLE_TYPE_COUNT) return -1;
    const bool be = big_endian != 0;
    uint8_t h[WFM_BLUE_HCB_BYTES] = {};
    memcpy(h + WFM_BLUE_OFF_VERSION, "BLUE", 4);
    memcpy(h + WFM_BLUE_OFF_HEAD_REP, be ? "IEEE" : "EEEI", 4);
    memcpy(h + WFM_BLUE_OFF_DATA_REP, be ? "IEEE" : "EEEI", 4);
    wfm_put<int32_t>(h, WFM_BLUE_OFF_DETACHED, detached != 0 ? 1 : 0, be);
    wfm_put<double>(h, WFM_BLUE_OFF_DATA_START, data_start, be);
    // Bytes per sample are powers of two, so this product is the exact 64-bit
    // product whenever that fits, and never wraps round when it does not.
    wfm_put<double>(h, WFM_BLUE_OFF_DATA_SIZE, (double)total * qv_sample_type_bytes[stype], be);
    wfm_put<int32_t>(h, WFM_BLUE_OFF_TYPE, 1000, be);
    const uint16_t code = qv_sample_type_codes[stype];
    memcpy(h + WFM_BLUE_OFF_FORMAT, &code, 2);
    wfm_put<double>(h, WFM_BLUE_OFF_TIMECODE, t0 != 0.0 ? t0 + WFM_BLUE_EPOCH_OFFSET : 0.0, be);
    if (fc != 0.0) {
        char text[WFM_BLUE_KEYWORDS_BYTES];
        int n = snprintf(text, sizeof text, "FREQ=%.17g", fc);
        if (n < 0) n = 0;
        if ((size_t)n > sizeof text - 1) n = (int)sizeof text - 1;
        memcpy(h + WFM_BLUE_OFF_KEYWORDS, text, (size_t)n);  // the NUL is already there
        wfm_put<int32_t>(h, WFM_BLUE_OFF_KEYLENGTH, n + 1, be);
    }
    wfm_put<double>(h, WFM_BLUE_OFF_XDELTA, fs != 0.0 ? 1.0 / fs : 0.0, be);
    wfm_put<int32_t>(h, WFM_BLUE_OFF_XUNITS, 1, be);
    return fwrite(h, 1, sizeof h, stream) == sizeof h ? 0 : -1;
}

QV_API int write_blue_header(const char *path, int stype, int big_endian, uint64_t total,
                             int detached, double fs, double fc, double data_start,
                             double t0) noexcept {
    if (!path) return -1;
    FILE *f = fopen(path, "wbe");
    if (!f) return -1;
    int rc = wfm_blue_write_hcb(f, stype, big_endian, total, detached, fs, fc, data_start, t0);
    if (fclose(f) != 0) rc = -1;
    return rc;
}

QV_API size_t wfm_kw_elem_size(char type) noexcept {
    switch ((unsigned char)type) {
        case 'A': case 'B': return 1;
        case 'I': return 2;
        case 'L': case 'T': case 'F': return 4;
        case 'D': case 'X': return 8;
        default: return 0;
    }
}

QV_API size_t wfm_kw_entry_size(size_t tag_len, size_t value_bytes) noexcept {
    size_t sum;
    if (__builtin_add_overflow(tag_len, value_bytes, &sum) || sum > SIZE_MAX - 15) return 0;
    return 8 + ((sum + 7) & ~(size_t)7);
}

QV_API size_t wfm_kw_encode(void *dst, size_t capacity, const char *tag, char type,
                            const void *value, size_t count, int big_endian) noexcept {
    const size_t elem = wfm_kw_elem_size(type);
    if (!dst || !tag || !value || elem == 0 || count == 0) return 0;
    const size_t tag_len = strnlen(tag, 256);
    if (tag_len == 0 || tag_len > 255) return 0;
    size_t value_bytes;
    if (!qv_mul_ok(count, elem, &value_bytes)) return 0;
    const size_t len = wfm_kw_entry_size(tag_len, value_bytes);
    if (capacity > kMaxEntryCapacity) capacity = kMaxEntryCapacity;
    if (len == 0 || len > capacity) return 0;
    const bool be = big_endian != 0;
    uint8_t *d = static_cast<uint8_t *>(dst);
    memset(d, 0, len);
    wfm_put<int32_t>(d, 0, (int32_t)len, be);
    wfm_put<int16_t>(d, 4, (int16_t)(len - value_bytes), be);
    d[6] = (uint8_t)tag_len;
    d[7] = (uint8_t)type;
    memcpy(d + 8, value, value_bytes);
    if (be && elem > 1)
        for (size_t i = 0; i < count; ++i) wfm_reverse_bytes(d + 8 + i * elem, elem);
    memcpy(d + 8 + value_bytes, tag, tag_len);
    return len;
}

QV_API int wfm_kw_decode(const void *entry, size_t available, int big_endian,
                         wfm_kw_record *record, size_t *consumed) noexcept {
    if (!entry || !record || !consumed || available < 8) return -1;
    const uint8_t *e = static_cast<const uint8_t *>(entry);
    const bool be = big_endian != 0;
    // Every length is checked against the bytes present before anything is
    // read past the fixed 8-byte prefix or allocated.
    const int32_t len = wfm_get<int32_t>(e, 0, be);
    const int16_t nonvalue = wfm_get<int16_t>(e, 4, be);
    if (len <= 7 || nonvalue <= 7 || (size_t)len > available || len < nonvalue) return -1;
    const size_t value_bytes = (size_t)(len - nonvalue);
    const size_t tag_len = e[6];
    if ((size_t)len < value_bytes + 8 + tag_len) return -1;
    *consumed = (size_t)len;
    const char type = (char)e[7];
    const size_t elem = wfm_kw_elem_size(type);
    if (elem == 0 || value_bytes == 0 || value_bytes % elem != 0) return 1;
    void *v = malloc(value_bytes);
    record->value = v;
    if (!v) return -1;
    const size_t count = value_bytes / elem;
    memcpy(v, e + 8, value_bytes);
    if (be && elem > 1)
        for (size_t i = 0; i < count; ++i) wfm_reverse_bytes(static_cast<uint8_t *>(v) + i * elem, elem);
    memcpy(record->tag, e + 8 + value_bytes, tag_len);
    record->tag[tag_len] = '\0';
    record->type = type;
    record->elem_size = elem;
    record->count = count;
    return 0;
}

QV_API int wfm_kw_check_standard(const char *tag, char type, const void *value,
                                 size_t length) noexcept {
    if (!tag) return 0;
    const char *v = static_cast<const char *>(value);
    const bool text = (unsigned char)type == 'A';
    if (same(tag, "ACQDATE")) {
        if (!text || !v || (length != 6 && length != 8)) return -1;
        for (size_t i = 0; i < length; ++i)
            if (!is_digit(v[i]) && v[i] != '.') return -1;
        if (length == 6 && v[2] != '.') return -1;
        return 1;
    }
    if (same(tag, "ACQTIME")) {
        if (!text || !v || length != 8) return -1;
        for (size_t i = 0; i < 8; ++i) {
            const bool sep = i == 2 || i == 5;
            if (sep ? v[i] != ':' : !is_digit(v[i])) return -1;
        }
        return 1;
    }
    if (same(tag, "COMMENT") || same(tag, "TIMELINE")) return text ? 1 : -1;
    if (same(tag, "SUBREC_DEF") || same(tag, "SUBREC_DESCRIP") || same(tag, "T4INDEX")) return -1;
    return 0;
}
