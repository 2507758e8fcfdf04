// Capture reader: recognises a raw, CSV, BLUE (attached or detached header) or
// SigMF capture by its content, collects its metadata (sample type, byte
// order, sample rate, centre frequency, start time and where each came from,
// BLUE header fields and keywords), reads samples at unit scale as complex64,
// follows a capture while its writer still appends to it, and seeks by index
// or time.
//
// Everything in a file is untrusted: header sizes and offsets are checked
// against the file before they are used, and no double from a file is
// converted to an integer outside the integer's range.
//
// A reader reads at positions of its own, never at the file offset its
// descriptors share with their copies in forked processes: a reader's copy in
// a forked child reads and seeks on from where the reader was at the fork,
// and nothing the child does with it, closing it or exiting included, moves
// the opener's reads.
#pragma once

#include <stdio.h>

#include "capture/blue_core.h"
#include "common/qv_common.h"

// Sample-type hint meaning "decide from the file" (cf32 for a bare file).
#define IQREADER_STYPE_AUTO (-1)

// Why the last follow read returned nothing.
enum iqreader_follow_end {
    IQREADER_END_NONE = 0,
    IQREADER_END_EOF = 1,
    IQREADER_END_TIMEOUT = 2,
    IQREADER_END_INTERRUPTED = 3,
};

// Why iqreader_create_ex refused a capture.
enum iqreader_refusal_reason {
    // No such file, an unrecognised file type, an unsupported BLUE format
    // code, or a header or metadata file that cannot be used.
    IQREADER_REFUSED = 0,
    // A tar archive (a SigMF archive, named .sigmf): archives are not read.
    IQREADER_REFUSED_ARCHIVE = 1,
    // A directory, FIFO, character or block device or socket; detail names
    // which.
    IQREADER_REFUSED_NOT_REGULAR = 2,
    // A SigMF datatype this reader does not decode; detail holds it.
    IQREADER_REFUSED_DATATYPE = 3,
    // A .sigmf-meta path that is not a SigMF metadata document.
    IQREADER_REFUSED_META_INVALID = 4,
    // A .sigmf-meta path whose data file (the file its "core:dataset"
    // names, else <base>.sigmf-data, else <base> for the sidecar of a raw or
    // CSV capture) does not exist.
    IQREADER_REFUSED_META_NO_DATA = 5,
    // A .sigmf-meta path naming a non-conforming dataset this reader does
    // not read; detail says why.
    IQREADER_REFUSED_META_DATASET = 6,
    // The path was recorded again while it was being opened, twice over:
    // its data file left the path before its type was known to be its own.
    IQREADER_REFUSED_REPLACED = 7,
    // A SigMF capture whose metadata file would be named by more than
    // WFM_SIGMF_META_PATH_MAX - 1 bytes: no longer name is looked for (nor
    // written by the capture writer).
    IQREADER_REFUSED_META_NAME_LONG = 8,
    // A SigMF capture whose metadata document describes another data file
    // (its "core:dataset" names it, or the document is a link whose target
    // pairs with it); detail names that file.
    IQREADER_REFUSED_META_ELSEWHERE = 9,
};

// Filled by iqreader_create_ex when it refuses.
typedef struct iqreader_refusal_t {
    int32_t reason;           // iqreader_refusal_reason
    char detail[64];          // NUL-terminated text the reason names, or empty
} iqreader_refusal_t;

typedef struct iqreader iqreader;

// A stop request: non-zero ends a follow read (after its grace).
typedef int (*iqreader_stop_fn)(void);

// Filled by iqreader_info.
typedef struct iqreader_info_t {
    int32_t file_type;        // 0 raw 1 csv 2 blue 3 sigmf
    int32_t sample_type;      // 0 cf32 .. 9 i8
    int32_t mode;             // 0 complex 1 scalar
    int32_t endian;           // 0 le 1 be
    double fs;                // Hz, 0 when not stated
    double fc;                // Hz, 0 when not stated
    uint64_t num_samples;
    int32_t fc_source;        // 0 none 1 FREQ 2 RF_FREQ 3 CENTER_FREQ 4 F_C 5 core:frequency
    uint64_t trailing_bytes;
    int32_t fs_source;        // 0 none 1 xdelta 2 core:sample_rate
    double t0;                // seconds since the UNIX epoch, 0 when not stated
    int32_t t0_source;        // 0 none 1 timecode 2 sigmf
} iqreader_info_t;

// Opens a capture; NULL when the path is NULL, the hint is out of range, the
// file cannot be opened or is not a regular file, is an archive, or its
// header/metadata is unusable. A capture typed by a metadata document is
// typed by the one written with its data file: when the path names another
// data file once the document is read (the path is being recorded again),
// the open starts over once, then refuses. A document is read for the data
// file it pairs with alone, where it is named and where its links land
// (capture_paths::described_by): a SigMF capture whose document describes
// another file is refused, and a raw or CSV capture reads as one without a
// sidecar.
//   path: capture file name (.sigmf-data, .sigmf-meta, .det, or any other;
//         a .sigmf-meta path opens the data file the document describes:
//         the one its "core:dataset" names beside it, else <base>.sigmf-data,
//         else <base>)
//   stype_hint: IQREADER_STYPE_AUTO or 0..9; describes raw and CSV files only
//   big_endian: byte order of a raw file without a sidecar
QV_API iqreader *iqreader_create(const char *path, int stype_hint, int big_endian) QV_NOEXCEPT;
// iqreader_create that says why it refused.
//   why: receives the reason when NULL is returned (untouched otherwise); may be NULL
QV_API iqreader *iqreader_create_ex(const char *path, int stype_hint, int big_endian,
                                    iqreader_refusal_t *why) QV_NOEXCEPT;
// r: reader or NULL. Closes the files and frees everything.
QV_API void iqreader_destroy(iqreader *r) QV_NOEXCEPT;

// Reads up to min(n, capacity) samples into out (complex64, unit scale);
// returns the count. A BLUE capture stops at its declared size.
QV_API uint64_t iqreader_read(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity) QV_NOEXCEPT;
// Like iqreader_read, but waits for a capture that is still being written;
// 0 only with a reason in iqreader_get_ending (or for a request of 0). The
// capture ends (eof) where its writer's end marker says: a BLUE data_size
// (declared at open or set at close; the follower waits until the file holds
// it), or the length the metadata document of a SigMF, raw or CSV capture
// gains at close (WFM_SIGMF_END_KEY). Once the path names another file
// (recorded again) or none, the capture ends where its file ends. Without
// any of these, the wait ends it.
QV_API uint64_t iqreader_read_follow(iqreader *r, uint64_t n, qv_cf32 *out,
                                     uint64_t capacity) QV_NOEXCEPT;
// n: samples requested. The capacity one call needs: n.
QV_API uint64_t iqreader_read_max_out(const iqreader *r, uint64_t n) QV_NOEXCEPT;
QV_API uint64_t iqreader_read_follow_max_out(const iqreader *r, uint64_t n) QV_NOEXCEPT;

// index: sample index from the first sample, 0..num_samples. 0 or -4.
QV_API int iqreader_seek(iqreader *r, int64_t index) QV_NOEXCEPT;
// seconds: time from the first sample, >= 0 and finite; needs a stated rate.
// Lands on the first sample of the frame nearest that time: index
// floor(fs * seconds + 0.5) * num_channels. 0 or -4.
QV_API int iqreader_seek_time(iqreader *r, double seconds) QV_NOEXCEPT;
// Seeks to the first sample.
QV_API void iqreader_reset(iqreader *r) QV_NOEXCEPT;

// fn: stop request polled by follow waits, or NULL.
QV_API void iqreader_set_stop_fn(iqreader *r, iqreader_stop_fn fn) QV_NOEXCEPT;
// Follow budgets in milliseconds. timeout: how long a follow read waits for
// data, 0 = without limit. grace: how long it goes on after a stop request,
// which replaces what is left of the timeout; 0 = the stop is not heeded.
QV_API uint32_t iqreader_get_follow_timeout_ms(const iqreader *r) QV_NOEXCEPT;
QV_API void iqreader_set_follow_timeout_ms(iqreader *r, uint32_t ms) QV_NOEXCEPT;
QV_API uint32_t iqreader_get_follow_grace_ms(const iqreader *r) QV_NOEXCEPT;
QV_API void iqreader_set_follow_grace_ms(iqreader *r, uint32_t ms) QV_NOEXCEPT;
// iqreader_follow_end of the last follow read.
QV_API int iqreader_get_ending(const iqreader *r) QV_NOEXCEPT;

QV_API uint64_t iqreader_get_position(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_file_type(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_sample_type(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_mode(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_endian(const iqreader *r) QV_NOEXCEPT;
QV_API double iqreader_get_fs(const iqreader *r) QV_NOEXCEPT;
QV_API double iqreader_get_fc(const iqreader *r) QV_NOEXCEPT;
// Declared or on-disk samples; a CSV file's rows, counted on first use.
// Samples of all channels count, interleaved as stored.
QV_API uint64_t iqreader_get_num_samples(iqreader *r) QV_NOEXCEPT;
// Channels interleaved in the samples (SigMF core:num_channels); 1 unless
// the metadata declares more.
QV_API uint32_t iqreader_get_num_channels(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_fc_source(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_fs_source(const iqreader *r) QV_NOEXCEPT;
QV_API double iqreader_get_t0(const iqreader *r) QV_NOEXCEPT;
QV_API int iqreader_get_t0_source(const iqreader *r) QV_NOEXCEPT;
QV_API uint64_t iqreader_get_trailing_bytes(const iqreader *r) QV_NOEXCEPT;
// info: receives every accessor's value.
QV_API void iqreader_info(iqreader *r, iqreader_info_t *info) QV_NOEXCEPT;

// Keywords (HCB keyword area items, then extended-header entries, file order)
// and BLUE header fields. Records stay owned by the reader; NULL when i is
// not below the count or no record has the tag.
QV_API uint64_t iqreader_num_keywords(const iqreader *r) QV_NOEXCEPT;
QV_API const wfm_kw_record *iqreader_keyword(const iqreader *r, uint64_t i) QV_NOEXCEPT;
QV_API const char *iqreader_keyword_tag(const iqreader *r, uint64_t i) QV_NOEXCEPT;
QV_API const wfm_kw_record *iqreader_find_keyword(const iqreader *r, const char *tag) QV_NOEXCEPT;
QV_API uint64_t iqreader_num_header_fields(const iqreader *r) QV_NOEXCEPT;
QV_API const wfm_kw_record *iqreader_header_field(const iqreader *r, uint64_t i) QV_NOEXCEPT;
QV_API const char *iqreader_header_tag(const iqreader *r, uint64_t i) QV_NOEXCEPT;
QV_API const wfm_kw_record *iqreader_find_header_field(const iqreader *r,
                                                       const char *tag) QV_NOEXCEPT;

#ifdef __cplusplus
// iqreader_read into memory the caller has used before (reused_out): large
// blocks then reach it with streaming stores. Same values as iqreader_read.
uint64_t iqreader_read_into(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity,
                            bool reused_out) noexcept;
#endif
