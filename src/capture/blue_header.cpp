/*
 * Writes and reads the fixed header block of BLUE capture files and the tagged keyword entries of
 * their extended header. At open, wfm_blue_write_hcb writes a complete header. A capture writer
 * also fills a blue::Pending with short text items for the header's keyword area and encoded
 * extended-header entries; finish_header then patches the data size in place and writes both
 * areas. Reading parses the block into a blue::Hcb and turns its fixed fields, keyword area and
 * extended header into blue::Records lists, which own their malloc'd values until free_records.
 */
#include "capture/blue_header.h"

#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>

#include "capture/capture_paths.h"

namespace {

// This is INT32_MAX, so any entry length that passes wfm_kw_encode's capacity check fits the
// int32_t length field.
constexpr size_t kMaxEntryCapacity = 0x7FFFFFFF;

bool same_text(const char *a, const char *b) { return strcmp(a, b) == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The keyword area's item of a header written with fc: FREQ=<fc>, cut to fit
// the area with its NUL. Its length without the NUL.
int print_freq_item(char (&area)[WFM_BLUE_KEYWORDS_BYTES], double fc) {
    // %.17g keeps enough digits to read the double back exactly. snprintf truncates to the area
    // but returns the untruncated length, so n is clamped: fc=100e6 gives "FREQ=100000000" and
    // n=14.
    int n = snprintf(area, sizeof area, "FREQ=%.17g", fc);
    if (n < 0) n = 0;
    if ((size_t)n > sizeof area - 1) n = (int)sizeof area - 1;
    return n;
}

}  // namespace

QV_API int wfm_blue_write_hcb(FILE *stream, int stype, int big_endian, uint64_t total,
                              int detached, double fs, double fc, double data_start,
                              double t0) noexcept {
    // Casting stype to unsigned makes negative types fail the same bounds check.
    if (!stream || (unsigned)stype >= QV_SAMPLE_TYPE_COUNT) return -1;
    const bool be = big_endian != 0;
    // The block is zero-filled, so every field not set below, the keyword area included, reads 0,
    // and the FREQ text keeps a NUL after it.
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
    // The format code is copied in memory order rather than through wfm_put, so be never swaps it;
    // parse_hcb reads these two bytes back as two characters.
    memcpy(h + WFM_BLUE_OFF_FORMAT, &code, 2);
    // A t0 of 0.0 stays 0.0 instead of gaining WFM_BLUE_EPOCH_OFFSET.
    wfm_put<double>(h, WFM_BLUE_OFF_TIMECODE, t0 != 0.0 ? t0 + WFM_BLUE_EPOCH_OFFSET : 0.0, be);
    if (fc != 0.0) {
        char text[WFM_BLUE_KEYWORDS_BYTES];
        const int n = print_freq_item(text, fc);
        memcpy(h + WFM_BLUE_OFF_KEYWORDS, text, (size_t)n);  // the NUL is already there
        // keylength counts the NUL, so "FREQ=100000000" gives 15.
        wfm_put<int32_t>(h, WFM_BLUE_OFF_KEYLENGTH, n + 1, be);
    }
    // xdelta is the sample interval; an fs of 0.0 writes 0.0 instead of an infinity.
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
    // fclose flushes buffered bytes, so a failure there fails the call even after a good fwrite.
    if (fclose(f) != 0) rc = -1;
    return rc;
}

// Gives the bytes per element for a keyword type letter. Any other letter gives 0, which each
// caller here treats as an unsupported type.
QV_API size_t wfm_kw_elem_size(char type) noexcept {
    switch ((unsigned char)type) {
        case 'A': case 'B': return 1;
        case 'I': return 2;
        case 'L': case 'T': case 'F': return 4;
        case 'D': case 'X': return 8;
        default: return 0;
    }
}

// An entry is the 8-byte prefix plus the tag and value rounded up to 8: tag 4 and value 8 sum to
// 12, round to 16 and give 24. It returns 0 on overflow, and the SIZE_MAX - 15 bound keeps the +7
// and the +8 from wrapping.
QV_API size_t wfm_kw_entry_size(size_t tag_len, size_t value_bytes) noexcept {
    size_t sum;
    if (__builtin_add_overflow(tag_len, value_bytes, &sum) || sum > SIZE_MAX - 15) return 0;
    return 8 + ((sum + 7) & ~(size_t)7);
}

QV_API size_t wfm_kw_encode(void *dst, size_t capacity, const char *tag, char type,
                            const void *value, size_t count, int big_endian) noexcept {
    const size_t elem = wfm_kw_elem_size(type);
    if (!dst || !tag || !value || elem == 0 || count == 0) return 0;
    // The tag length is stored in one byte, so the scan stops at 256 and any tag longer than 255
    // is refused.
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
    // The non-value length covers prefix, tag and padding. It is at most 8+255+7 = 270, so int16_t
    // holds it; for tag "FREQ" with one 'D' value, len is 24 and 16 is stored.
    wfm_put<int16_t>(d, 4, (int16_t)(len - value_bytes), be);
    d[6] = (uint8_t)tag_len;
    d[7] = (uint8_t)type;
    memcpy(d + 8, value, value_bytes);
    // The value is taken in host order, and each element is byte-reversed when big-endian output
    // is asked for.
    if (be && elem > 1)
        for (size_t i = 0; i < count; ++i) wfm_reverse_bytes(d + 8 + i * elem, elem);
    memcpy(d + 8 + value_bytes, tag, tag_len);
    return len;
}

QV_API int wfm_kw_decode(const void *entry, size_t available, int big_endian,
                         wfm_kw_record *record, size_t *consumed) noexcept {
    // Returns -1 for a malformed entry or a failed allocation. It returns 1 for an unknown type,
    // an empty value or a ragged value, and 0 once record is filled. Past the length checks,
    // consumed is set, so a caller can step over skipped entries.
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
    // The tag's byte count must also fit inside the entry after the value.
    if ((size_t)len < value_bytes + 8 + tag_len) return -1;
    *consumed = (size_t)len;
    const char type = (char)e[7];
    const size_t elem = wfm_kw_elem_size(type);
    if (elem == 0 || value_bytes == 0 || value_bytes % elem != 0) return 1;
    // The value pointer is stored before the null check, so after a failed allocation the record
    // holds null; on success the caller owns it.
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

// Returns 1 for a known tag whose value has the expected shape. It returns -1 for a known tag with
// a wrong value or for a tag that is always refused, and 0 for a null or unknown tag.
QV_API int wfm_kw_check_standard(const char *tag, char type, const void *value,
                                 size_t length) noexcept {
    if (!tag) return 0;
    const char *v = static_cast<const char *>(value);
    const bool text = (unsigned char)type == 'A';
    if (same_text(tag, "ACQDATE")) {
        // ACQDATE is text of 6 or 8 digits or dots, and a 6-character value needs a dot at index
        // 2.
        if (!text || !v || (length != 6 && length != 8)) return -1;
        for (size_t i = 0; i < length; ++i)
            if (!is_digit(v[i]) && v[i] != '.') return -1;
        if (length == 6 && v[2] != '.') return -1;
        return 1;
    }
    if (same_text(tag, "ACQTIME")) {
        // ACQTIME is 8 characters: digits, with ':' at indexes 2 and 5.
        if (!text || !v || length != 8) return -1;
        for (size_t i = 0; i < 8; ++i) {
            const bool sep = i == 2 || i == 5;
            if (sep ? v[i] != ':' : !is_digit(v[i])) return -1;
        }
        return 1;
    }
    if (same_text(tag, "COMMENT") || same_text(tag, "TIMELINE")) return text ? 1 : -1;
    if (same_text(tag, "SUBREC_DEF") || same_text(tag, "SUBREC_DESCRIP") ||
        same_text(tag, "T4INDEX"))
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Reading a header: its fields, keyword area and extended header.
namespace {

struct HeaderField {
    const char *name;
    char type;
    uint16_t offset;
    uint8_t count;
};
// Read in this order by read_header_fields. The largest field, outbytes, is 8 doubles or 64 bytes,
// exactly that function's scratch buffer, so any new field must fit it.
constexpr HeaderField kHeaderFields[] = {
    {"version", 'A', 0, 4},      {"head_rep", 'A', 4, 4},    {"data_rep", 'A', 8, 4},
    {"detached", 'L', 12, 1},    {"protected", 'L', 16, 1},  {"pipe", 'L', 20, 1},
    {"ext_start", 'L', 24, 1},   {"ext_size", 'L', 28, 1},   {"data_start", 'D', 32, 1},
    {"data_size", 'D', 40, 1},   {"type", 'L', 48, 1},       {"format", 'A', 52, 2},
    {"flagmask", 'I', 54, 1},    {"timecode", 'D', 56, 1},   {"inlet", 'I', 64, 1},
    {"outlets", 'I', 66, 1},     {"outmask", 'L', 68, 1},    {"pipeloc", 'L', 72, 1},
    {"pipesize", 'L', 76, 1},    {"in_byte", 'D', 80, 1},    {"out_byte", 'D', 88, 1},
    {"outbytes", 'D', 96, 8},    {"keylength", 'L', 160, 1}, {"xstart", 'D', 256, 1},
    {"xdelta", 'D', 264, 1},     {"xunits", 'L', 272, 1},
};

// Capacity doubles from 16, and rec is copied in, so the list takes over rec.value; if realloc
// fails, the list is unchanged and the caller still owns the value.
bool append_record(blue::Records *list, const wfm_kw_record &rec) {
    if (list->count == list->cap) {
        const uint64_t ncap = list->cap ? list->cap * 2 : 16;
        auto *p = static_cast<wfm_kw_record *>(realloc(list->items, ncap * sizeof(wfm_kw_record)));
        if (!p) return false;
        list->items = p;
        list->cap = ncap;
    }
    list->items[list->count++] = rec;
    return true;
}

// A record over a copy of count elements of elem bytes at src.
bool make_record(wfm_kw_record *rec, const char *tag, char type, size_t elem, size_t count,
                 const void *src) {
    memset(rec, 0, sizeof *rec);
    snprintf(rec->tag, sizeof rec->tag, "%s", tag);
    rec->type = type;
    rec->elem_size = elem;
    rec->count = count;
    rec->value = malloc(elem * count);
    if (!rec->value) return false;
    memcpy(rec->value, src, elem * count);
    return true;
}

// The first element of a numeric keyword, or a text keyword that reads
// completely as one number.
bool numeric_keyword_value(const wfm_kw_record &k, double *v) {
    if (!k.value || k.count == 0) return false;
    // Only the first element is read, through memcpy so the value need not be aligned; 'A' and
    // unknown letters return false.
    switch (k.type) {
    case 'B': *v = *static_cast<const int8_t *>(k.value); return true;
    case 'I': { int16_t x; memcpy(&x, k.value, 2); *v = x; return true; }
    case 'L': case 'T': { int32_t x; memcpy(&x, k.value, 4); *v = x; return true; }
    case 'X': { int64_t x; memcpy(&x, k.value, 8); *v = (double)x; return true; }
    case 'F': { float x; memcpy(&x, k.value, 4); *v = x; return true; }
    case 'D': memcpy(v, k.value, 8); return true;
    default: return false;
    }
}

bool text_keyword_number(const wfm_kw_record &k, double *v) {
    if (k.type != 'A' || !k.value) return false;
    char s[64];
    // At most 63 characters are copied, which leaves room for the NUL that strtod needs.
    const size_t n = k.count < 63 ? k.count : 63;
    memcpy(s, k.value, n);
    s[n] = '\0';
    char *end;
    const double x = strtod(s, &end);
    if (end == s) return false;
    // Only whitespace may follow the number, so "1.5e9 " gives 1.5e9 while "1.5e9Hz" is refused.
    for (; *end; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    *v = x;
    return true;
}

}  // namespace

namespace blue {

const wfm_kw_record *find_record(const Records &list, const char *tag) {
    if (!tag) return nullptr;
    for (uint64_t i = 0; i < list.count; ++i)
        if (strcmp(list.items[i].tag, tag) == 0) return &list.items[i];
    return nullptr;
}

void free_records(Records *list) {
    for (uint64_t i = 0; i < list->count; ++i) free(list->items[i].value);
    free(list->items);
}

// -0.0 compares equal to 0.0, so signbit is what separates a capture closed without samples from a
// +0.0 size left open.
bool closed_without_samples(double data_size) { return data_size == 0.0 && signbit(data_size); }

// h must hold a whole header block. A head rep of "IEEE" means big-endian and any other text
// little-endian; the format's second letter is looked up in "FDLIB" to give kind 0 to 4.
bool parse_hcb(const uint8_t *h, Hcb *o) {
    if (memcmp(h, "BLUE", 4) != 0) return false;
    o->be = memcmp(h + WFM_BLUE_OFF_HEAD_REP, "IEEE", 4) == 0;
    const char c0 = (char)h[WFM_BLUE_OFF_FORMAT], c1 = (char)h[WFM_BLUE_OFF_FORMAT + 1];
    if (c0 != 'C' && c0 != 'S') return false;
    const char *kinds = "FDLIB";
    // A zero letter is rejected first because strchr would otherwise match the string's own
    // terminator.
    const char *k = c1 ? strchr(kinds, c1) : nullptr;
    if (!k) return false;
    o->kind = (int)(k - kinds);
    o->scalar = c0 == 'S';
    o->detached = wfm_get<int32_t>(h, WFM_BLUE_OFF_DETACHED, o->be);
    o->ext_start = wfm_get<int32_t>(h, WFM_BLUE_OFF_EXT_START, o->be);
    o->ext_size = wfm_get<int32_t>(h, WFM_BLUE_OFF_EXT_SIZE, o->be);
    o->keylength = wfm_get<int32_t>(h, WFM_BLUE_OFF_KEYLENGTH, o->be);
    o->data_start = wfm_get<double>(h, WFM_BLUE_OFF_DATA_START, o->be);
    o->data_size = wfm_get<double>(h, WFM_BLUE_OFF_DATA_SIZE, o->be);
    o->timecode = wfm_get<double>(h, WFM_BLUE_OFF_TIMECODE, o->be);
    o->xdelta = wfm_get<double>(h, WFM_BLUE_OFF_XDELTA, o->be);
    return true;
}

bool read_header_fields(Records *hdr, const uint8_t *h, bool be) {
    // Each field is copied out, byte-reversed per element when be is set, and appended as its own
    // record. On failure, records already appended stay in hdr for the caller to free.
    for (const HeaderField &f : kHeaderFields) {
        const size_t elem = wfm_kw_elem_size(f.type);
        uint8_t v[64];
        memcpy(v, h + f.offset, elem * f.count);
        if (be && elem > 1)
            for (size_t i = 0; i < f.count; ++i) wfm_reverse_bytes(v + i * elem, elem);
        wfm_kw_record rec;
        if (!make_record(&rec, f.name, f.type, elem, f.count, v)) return false;
        if (!append_record(hdr, rec)) {
            free(rec.value);
            return false;
        }
    }
    return true;
}

// Reads NUL-separated TAG=value items, up to keylength bytes but never past the area. Items with
// no '=' or an empty tag are skipped; an empty value becomes one NUL byte, and a record that fails
// is dropped without stopping the scan.
void read_keyword_area(Records *kw, const uint8_t *h, int32_t keylength) {
    if (keylength <= 0) return;
    const size_t n = keylength < WFM_BLUE_KEYWORDS_BYTES ? (size_t)keylength : (size_t)WFM_BLUE_KEYWORDS_BYTES;
    const char *area = reinterpret_cast<const char *>(h + WFM_BLUE_OFF_KEYWORDS);
    size_t i = 0;
    while (i < n) {
        size_t end = i;
        while (end < n && area[end] != '\0') ++end;
        const char *eq = static_cast<const char *>(memchr(area + i, '=', end - i));
        if (eq && eq > area + i) {
            char tag[256];
            const size_t tag_len = (size_t)(eq - (area + i));
            memcpy(tag, area + i, tag_len);
            tag[tag_len] = '\0';
            const size_t vlen = (size_t)(area + end - (eq + 1));
            static const char nul = '\0';
            wfm_kw_record rec;
            if (make_record(&rec, tag, 'A', 1, vlen ? vlen : 1, vlen ? eq + 1 : &nul)) {
                if (!append_record(kw, rec)) free(rec.value);
            }
        }
        i = end + 1;
    }
}

// ext_start counts 512-byte blocks. The read is clipped to the bytes the file has after that
// offset, and read_at's possibly shorter count bounds the decoding.
void read_extended_header(Records *kw, int fd, int32_t ext_start, int32_t ext_size, bool be) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return;
    const uint64_t off = (uint64_t)ext_start * 512u;
    const uint64_t len = (uint64_t)st.st_size;
    if (off >= len) return;
    size_t size = (size_t)ext_size;
    if (size > len - off) size = (size_t)(len - off);
    uint8_t *ext = static_cast<uint8_t *>(malloc(size));
    if (!ext) return;
    size = capture_paths::read_at(fd, ext, size, off);
    size_t pos = 0;
    while (size - pos >= 8) {
        wfm_kw_record rec;
        memset(&rec, 0, sizeof rec);
        size_t consumed = 0;
        const int rc = wfm_kw_decode(ext + pos, size - pos, be, &rec, &consumed);
        // Decoding stops at the first malformed entry; entries that give rc 1 are stepped over but
        // not kept.
        if (rc < 0 || consumed == 0) break;
        if (rc == 0 && !append_record(kw, rec)) {
            free(rec.value);
            break;
        }
        pos += consumed;
    }
    free(ext);
}

// Tries the tags in priority order and stops at the first with a usable value. Within a tag, the
// last numeric record wins over any text one. It returns the tag's 1-based index, or 0: a text
// RF_FREQ of "2.4e9" with no FREQ sets fc and returns 2.
int centre_frequency(const Records &kw, double *fc) {
    static const char *const kTags[4] = {"FREQ", "RF_FREQ", "CENTER_FREQ", "F_C"};
    for (int t = 0; t < 4; ++t) {
        bool have_num = false, have_text = false;
        double num = 0.0, text = 0.0, v;
        for (uint64_t i = 0; i < kw.count; ++i) {
            const wfm_kw_record &k = kw.items[i];
            if (strcmp(k.tag, kTags[t]) != 0) continue;
            if (k.type != 'A') {
                if (numeric_keyword_value(k, &v)) {
                    num = v;
                    have_num = true;
                }
            } else if (text_keyword_number(k, &v)) {
                text = v;
                have_text = true;
            }
        }
        if (have_num || have_text) {
            *fc = have_num ? num : text;
            return t + 1;
        }
    }
    return 0;
}

}  // namespace blue

// ---------------------------------------------------------------------------
// What the capture writer adds to a header until close.
namespace {

// Grows the keyword buffer geometrically (256 bytes first), keeping its bytes.
bool grow_entries(blue::Pending *pending, uint64_t need) {
    // A need of 300 from an empty buffer grows it from 256 to 512; the UINT64_MAX / 2 check stops
    // the doubling from wrapping.
    if (need <= pending->kw_cap) return true;
    uint64_t grown = pending->kw_cap ? pending->kw_cap : 256;
    while (grown < need) {
        if (grown > UINT64_MAX / 2) return false;
        grown *= 2;
    }
    if (grown > SIZE_MAX) return false;
    void *p = realloc(pending->kw, (size_t)grown);
    if (!p) return false;
    pending->kw = static_cast<uint8_t *>(p);
    pending->kw_cap = grown;
    return true;
}

// Text keywords with these tags go into the header's own keyword area when they fit.
bool kept_in_keyword_area(const char *tag) {
    static const char *const kTags[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    for (const char *t : kTags)
        if (strcmp(tag, t) == 0) return true;
    return false;
}

bool write_at(FILE *f, off_t at, const void *p, size_t n) {
    return fseeko(f, at, SEEK_SET) == 0 && fwrite(p, 1, n, f) == n;
}

}  // namespace

namespace blue {

// An area item takes tag_len + count + 2 bytes for '=' and the NUL, so CREATOR with a 5-byte value
// takes 14. Anything else is encoded into the extended-header buffer. The function returns false,
// adding nothing, for an unknown type, an overflow or a failed allocation.
bool add_keyword(Pending *pending, const char *tag, char type, const void *value, size_t count,
                 bool big_endian) {
    const size_t elem = wfm_kw_elem_size(type);
    if (elem == 0) return false;
    const size_t tag_len = strlen(tag);
    if ((unsigned char)type == 'A' && kept_in_keyword_area(tag) && count <= WFM_BLUE_KEYWORDS_BYTES &&
        pending->hcb_kw_len + tag_len + count + 2 <= WFM_BLUE_KEYWORDS_BYTES) {
        char *p = pending->hcb_kw + pending->hcb_kw_len;
        memcpy(p, tag, tag_len);
        p[tag_len] = '=';
        memcpy(p + tag_len + 1, value, count);
        p[tag_len + 1 + count] = '\0';
        pending->hcb_kw_len += tag_len + count + 2;
        return true;
    }
    size_t value_bytes;
    if (!qv_mul_ok(count, elem, &value_bytes)) return false;
    const size_t entry = wfm_kw_entry_size(tag_len, value_bytes);
    if (entry == 0 || pending->kw_len + entry < pending->kw_len) return false;
    if (!grow_entries(pending, pending->kw_len + entry)) return false;
    // Encodes straight into the buffer's free tail, which grow_entries has made at least entry
    // bytes long.
    const size_t n = wfm_kw_encode(pending->kw + pending->kw_len,
                                   (size_t)(pending->kw_cap - pending->kw_len), tag, type, value,
                                   count, (int)big_endian);
    if (n == 0) return false;
    pending->kw_len += n;
    return true;
}

// Must run before add_keyword. The area starts with the FREQ item, written even when fc is 0, and
// its length at open lets finish_header see whether anything was added.
void open_keyword_area(Pending *pending, double fc) {
    pending->hcb_kw_len = (uint64_t)print_freq_item(pending->hcb_kw, fc) + 1;
    pending->hcb_kw_len_at_open = pending->hcb_kw_len;
}

// Patches data_size, writes the keyword area and its keylength, and appends the extended header at
// a 512-byte boundary. Most failures after the data size return false at once; a failed
// keyword-area write only clears ok.
bool finish_header(FILE *f, const Pending &pending, uint64_t samples_written, int stype, bool be) {
    // A capture closed without samples declares -0.0 bytes: every reader takes
    // that for 0, while a follower can tell it from the +0.0 of a size left
    // open until close, and ends.
    const double data_size =
        samples_written ? (double)samples_written * (double)qv_sample_type_bytes[stype] : -0.0;
    if (fseeko(f, WFM_BLUE_OFF_DATA_SIZE, SEEK_SET) != 0) {
        // A stream that cannot be positioned keeps the header written at open;
        // that is a failure only when something close had to write is lost.
        return data_size == pending.data_size_at_open && pending.kw_len == 0 &&
               pending.hcb_kw_len == pending.hcb_kw_len_at_open;
    }
    bool ok = true;
    uint8_t b[8];
    wfm_put<double>(b, 0, data_size, be);
    if (fwrite(b, 1, 8, f) != 8) ok = false;
    fseeko(f, 0, SEEK_END);
    if (pending.hcb_kw_len > 0) {
        // The keyword text is written at the position write_at leaves, just after the keylength
        // field.
        wfm_put<int32_t>(b, 0, (int32_t)pending.hcb_kw_len, be);
        if (!write_at(f, WFM_BLUE_OFF_KEYLENGTH, b, 4) ||
            fwrite(pending.hcb_kw, 1, (size_t)pending.hcb_kw_len, f) != pending.hcb_kw_len ||
            fseeko(f, 0, SEEK_END) != 0)
            ok = false;
    }
    if (pending.kw_len > 0) {
        off_t p;
        if (fseeko(f, 0, SEEK_END) != 0 || (p = ftello(f)) < 0) return false;
        // Pads the file's end to a 512-byte block: at 1000 bytes the pad is 24 and the extended
        // header starts at block 2.
        const size_t pad = (size_t)((512 - (uint64_t)p % 512) % 512);
        static const uint8_t zeros[512] = {};
        const uint64_t block = ((uint64_t)p + pad) / 512;
        if (block > INT32_MAX || pending.kw_len > INT32_MAX) return false;
        if (fwrite(zeros, 1, pad, f) != pad ||
            fwrite(pending.kw, 1, (size_t)pending.kw_len, f) != pending.kw_len)
            return false;
        uint8_t ext[8];
        wfm_put<int32_t>(ext, 0, (int32_t)block, be);
        wfm_put<int32_t>(ext, 4, (int32_t)pending.kw_len, be);
        if (!write_at(f, WFM_BLUE_OFF_EXT_START, ext, 8) || fseeko(f, 0, SEEK_END) != 0) return false;
    }
    return ok;
}

}  // namespace blue
