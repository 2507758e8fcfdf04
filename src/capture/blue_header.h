// BLUE type-1000 container: the 512-byte header control block (HCB) with its
// keyword area, the typed keyword entries of the extended header, their codec,
// the standard-tag classifier and the detached header writer.
//
// Every number in a BLUE file follows the header's `head_rep`: "EEEI" little-
// endian, "IEEE" big-endian; character fields are stored as they stand.
#pragma once

#include <stdio.h>

#include "common/qv_common.h"

// Layout of the header control block: byte offsets of the fields the writer
// sets and the reader reports.
enum wfm_blue_hcb_layout {
    WFM_BLUE_HCB_BYTES = 512,
    WFM_BLUE_OFF_VERSION = 0,     // char[4] "BLUE"
    WFM_BLUE_OFF_HEAD_REP = 4,    // char[4] "EEEI" | "IEEE"
    WFM_BLUE_OFF_DATA_REP = 8,    // char[4]
    WFM_BLUE_OFF_DETACHED = 12,   // i32
    WFM_BLUE_OFF_PROTECTED = 16,  // i32
    WFM_BLUE_OFF_PIPE = 20,       // i32
    WFM_BLUE_OFF_EXT_START = 24,  // i32, in 512-byte blocks
    WFM_BLUE_OFF_EXT_SIZE = 28,   // i32, bytes
    WFM_BLUE_OFF_DATA_START = 32, // f64, bytes
    WFM_BLUE_OFF_DATA_SIZE = 40,  // f64, bytes
    WFM_BLUE_OFF_TYPE = 48,       // i32, 1000
    WFM_BLUE_OFF_FORMAT = 52,     // char[2]
    WFM_BLUE_OFF_FLAGMASK = 54,   // i16
    WFM_BLUE_OFF_TIMECODE = 56,   // f64, seconds since 1950-01-01 UTC
    WFM_BLUE_OFF_INLET = 64,      // i16
    WFM_BLUE_OFF_OUTLETS = 66,    // i16
    WFM_BLUE_OFF_OUTMASK = 68,    // i32
    WFM_BLUE_OFF_PIPELOC = 72,    // i32
    WFM_BLUE_OFF_PIPESIZE = 76,   // i32
    WFM_BLUE_OFF_IN_BYTE = 80,    // f64
    WFM_BLUE_OFF_OUT_BYTE = 88,   // f64
    WFM_BLUE_OFF_OUTBYTES = 96,   // f64[8]
    WFM_BLUE_OFF_KEYLENGTH = 160, // i32, bytes used in the keyword area
    WFM_BLUE_OFF_KEYWORDS = 164,  // char[92]
    WFM_BLUE_KEYWORDS_BYTES = 92,
    WFM_BLUE_OFF_XSTART = 256,    // f64
    WFM_BLUE_OFF_XDELTA = 264,    // f64, seconds per sample
    WFM_BLUE_OFF_XUNITS = 272,    // i32
};

// Seconds from 1950-01-01 (the BLUE time origin) to 1970-01-01.
#define WFM_BLUE_EPOCH_OFFSET 631152000.0

// One decoded keyword. Whoever holds the record frees `value`.
typedef struct wfm_kw_record {
    char tag[256];     // NUL-terminated
    char type;         // type letter: A B I L T F D X
    size_t elem_size;  // bytes per element
    size_t count;      // number of elements
    void *value;       // count * elem_size bytes in host byte order (heap)
} wfm_kw_record;

// Builds one HCB and writes its 512 bytes at the stream's current position.
// Returns 0, or -1 when the stream is NULL, stype is not 0..9 or fewer than
// 512 bytes were written.
//   stream: open file stream
//   stype: wire sample type 0..9 (cf32 .. i8)
//   big_endian: non-zero for "IEEE" byte order
//   total: expected sample count; data_size = total * bytes per sample
//   detached: non-zero when the samples live in a separate .det file
//   fs: sample rate in Hz, 0 when not stated (xdelta = 1/fs)
//   fc: centre frequency in Hz, 0 when not stated (keyword area FREQ=...)
//   data_start: byte offset of the first sample
//   t0: start time in seconds since the UNIX epoch, 0 when not stated
QV_API int wfm_blue_write_hcb(FILE *stream, int stype, int big_endian, uint64_t total,
                              int detached, double fs, double fc, double data_start,
                              double t0) QV_NOEXCEPT;

// Creates or truncates path and writes one HCB into it (a detached header that
// pairs with <base>.det), through a descriptor closed on exec. 0, or -1 when
// the file cannot be opened, the header write fails or closing fails.
// Arguments as for wfm_blue_write_hcb.
//   path: file name of the header
QV_API int write_blue_header(const char *path, int stype, int big_endian, uint64_t total,
                             int detached, double fs, double fc, double data_start,
                             double t0) QV_NOEXCEPT;

// Element bytes of a keyword type letter; 0 means unsupported.
//   type: type letter, taken as one byte
QV_API size_t wfm_kw_elem_size(char type) QV_NOEXCEPT;

// Length of a keyword entry: 8 + (tag_len + value_bytes) rounded up to a
// multiple of 8. 0 when the sum would overflow.
//   tag_len: tag characters, 1..255
//   value_bytes: count * element size
QV_API size_t wfm_kw_entry_size(size_t tag_len, size_t value_bytes) QV_NOEXCEPT;

// Encodes one keyword entry into dst; returns the entry length, or 0 when
// refused (nothing is written then).
//   dst: destination buffer
//   capacity: bytes available at dst (taken as at most 2^31 - 1)
//   tag: NUL-terminated tag of 1..255 characters
//   type: type letter with a non-zero element size
//   value: count elements in host byte order
//   count: number of elements, >= 1 (for A, the text's length in bytes)
//   big_endian: non-zero to store the numbers big-endian
QV_API size_t wfm_kw_encode(void *dst, size_t capacity, const char *tag, char type,
                            const void *value, size_t count, int big_endian) QV_NOEXCEPT;

// Decodes the entry at the start of entry into record (value in host order).
// Returns 0 decoded, 1 well formed but nothing decodable (skip *consumed
// bytes), -1 malformed or memory exhausted (stop walking the sequence).
// *consumed is set to the entry length whenever the entry's lengths check out.
//   entry: bytes of one or more entries
//   available: bytes readable at entry
//   big_endian: byte order of the entry's numbers
//   record: receives the keyword; its value is a new heap buffer on 0
//   consumed: receives the entry length
QV_API int wfm_kw_decode(const void *entry, size_t available, int big_endian,
                         wfm_kw_record *record, size_t *consumed) QV_NOEXCEPT;

// Classifies a keyword against the standard BLUE tags: 1 a standard tag in a
// valid form, -1 a standard tag of the wrong type or form or a reserved tag,
// 0 not a standard tag.
//   tag: NUL-terminated tag
//   type: type letter
//   value: the value bytes (text for A)
//   length: value length in bytes
QV_API int wfm_kw_check_standard(const char *tag, char type, const void *value,
                                 size_t length) QV_NOEXCEPT;

#ifdef __cplusplus
// Byte order helpers for BLUE fields and elements (the host is little-endian).
inline void wfm_reverse_bytes(uint8_t *p, size_t n) noexcept {
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

template <class T> inline void wfm_put(uint8_t *dst, size_t off, T v, bool big_endian) noexcept {
    memcpy(dst + off, &v, sizeof(T));
    if (big_endian) wfm_reverse_bytes(dst + off, sizeof(T));
}

template <class T> inline T wfm_get(const uint8_t *src, size_t off, bool big_endian) noexcept {
    uint8_t b[sizeof(T)];
    memcpy(b, src + off, sizeof(T));
    if (big_endian) wfm_reverse_bytes(b, sizeof(T));
    T v;
    memcpy(&v, b, sizeof(T));
    return v;
}
// Reading and writing BLUE headers (not exported).
namespace blue {

// A list of decoded keywords or header fields; it owns its records' values.
struct Records {
    wfm_kw_record *items;
    uint64_t count, cap;
};

// The first record with the tag, or NULL.
const wfm_kw_record *find_record(const Records &list, const char *tag);

// Frees the records' values and the list.
void free_records(Records *list);

// What the reader takes from a header control block.
struct Hcb {
    bool be;
    int kind, scalar;
    int32_t detached, ext_start, ext_size, keylength;
    double data_start, data_size, timecode, xdelta;
};

// The header control block at h (512 bytes); false when it is none, or its
// format is not a mode (S, C) and element (F D L I B) the reader decodes.
bool parse_hcb(const uint8_t *h, Hcb *o);

// The data_size the capture writer's close gives a capture without samples:
// -0.0, which a reader takes for 0 bytes and a follower tells from the +0.0
// of a size not yet known.
bool closed_without_samples(double data_size);

// Appends the fields of the header control block at h (host byte order) to
// hdr; false when memory runs out.
bool read_header_fields(Records *hdr, const uint8_t *h, bool be);

// Appends the TAG=value items of the keyword area of the header at h (its
// first keylength bytes, at most 92) to kw as text keywords.
void read_keyword_area(Records *kw, const uint8_t *h, int32_t keylength);

// Appends the entries of the extended header at block ext_start of the
// header's file (fd) to kw: its size is bounded by what the file holds, and
// a short read walks what arrived.
void read_extended_header(Records *kw, int fd, int32_t ext_start, int32_t ext_size, bool be);

// The centre frequency the keywords state, into *fc: of the first tag of
// FREQ, RF_FREQ, CENTER_FREQ and F_C present, its last numeric entry, else
// its last text entry that reads as one number. Returns the tag's place in
// that list (1..4), or 0 with *fc untouched.
int centre_frequency(const Records &kw, double *fc);

// What the capture writer puts into the header of a BLUE capture at close:
// the text items of the keyword area and the entries of the extended header;
// and what the header holds from open, so that a close which cannot reach
// the header can tell whether anything it had to patch is lost.
struct Pending {
    uint8_t *kw;  // extended header entries
    uint64_t kw_len;
    uint64_t kw_cap;
    char hcb_kw[WFM_BLUE_KEYWORDS_BYTES];  // keyword area items
    uint64_t hcb_kw_len;
    uint64_t hcb_kw_len_at_open;
    double data_size_at_open;
};

// Adds a keyword of a checked writer (iqwriter_add_keyword): a text item of
// the keyword area when its tag is one kept there and it fits, else an entry
// of the extended header. False when refused.
bool add_keyword(Pending *pending, const char *tag, char type, const void *value, size_t count,
                 bool big_endian);

// The keyword area of a header that wfm_blue_write_hcb wrote with fc (not 0):
// its FREQ item, as the header holds it from open.
void open_keyword_area(Pending *pending, double fc);

// Patches data_size, the keyword area and the extended header of the BLUE
// capture written through f; false when any of it could not be written.
//   samples_written: the samples the capture holds, of wire type stype
bool finish_header(FILE *f, const Pending &pending, uint64_t samples_written, int stype, bool be);

}  // namespace blue
#endif
