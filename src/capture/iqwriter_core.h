// Capture writer: blocks of complex64 samples at unit scale become a raw, CSV,
// BLUE or SigMF capture in one of ten wire sample types, with output gain,
// peak and saturation tracking, BLUE keywords, and the metadata written at
// close (SigMF pair or the sidecar of a raw/CSV capture).
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "capture/blue_core.h"
#include "capture/sigmf_core.h"
#include "common/qv_common.h"

// Capture containers.
enum wfm_ftype { WFM_FTYPE_RAW = 0, WFM_FTYPE_CSV = 1, WFM_FTYPE_BLUE = 2, WFM_FTYPE_SIGMF = 3 };

typedef struct iqwriter iqwriter;

// Why iqwriter_create_ex refused a capture, or a writer a call
// (iqwriter_last_refusal).
enum iqwriter_refusal_reason {
    // A bad ftype or stype, a SigMF path not ending in ".sigmf-data", a file
    // or metadata document that cannot be written, an earlier
    // file at either name that the caller could not open for writing,
    // exhausted memory or a failed header write.
    IQWRITER_REFUSED = 0,
    // Another writer has the path open (in this process or another).
    IQWRITER_REFUSED_HELD = 1,
    // The document at the capture's metadata file name describes another
    // data file that exists, or would once the capture is in place (a SigMF
    // recording <path>.sigmf-data beside a capture at <path>, the raw or CSV
    // capture whose sidecar a SigMF pair's document would be, the file its
    // "core:dataset" names, or the file it pairs with where its links
    // land), and the capture would have to replace it with its own (a SigMF
    // capture, or a raw or CSV one with its sidecar); detail names that data
    // file.
    IQWRITER_REFUSED_DESCRIBED_ELSEWHERE = 2,
    // An earlier file at either name whose owner or group the caller cannot
    // give to the file that replaces it (another user's, writable through
    // its group; or of a group the caller is not in, to which its permissions
    // grant other than to everyone else); detail names it.
    IQWRITER_REFUSED_OWNER = 3,
    // A call on a writer's copy in a process other than the one that opened
    // it (a forked child): the capture is the opener's, and nothing of the
    // call reached it.
    IQWRITER_REFUSED_NOT_OPENER = 4,
    // The capture's own document would be read as that of another data file
    // (detail): <path>.sigmf-data beside a raw or CSV capture at <path>, a
    // hard link to its earlier file among them, or the data file its
    // document pairs with where the links at its metadata name land.
    IQWRITER_REFUSED_PAIRS_ELSEWHERE = 5,
    // A document that is not the capture's would be read as its own: the
    // sidecar of the file a link at the path leads to, or another
    // recording's document that a data file at the path would take over;
    // detail names that document.
    IQWRITER_REFUSED_DESCRIBED_BY = 6,
    // The path (or where its links lead) ends in ".sigmf-meta", a metadata
    // document's name, which no reader takes for samples; detail names the
    // data file a document there pairs with.
    IQWRITER_REFUSED_METADATA_NAME = 7,
    // The capture's metadata file name would be longer than
    // WFM_SIGMF_META_PATH_MAX - 1 bytes: no reader looks for it.
    IQWRITER_REFUSED_META_NAME_LONG = 8,
};

// Why iqwriter_close_ex reported a failure.
enum iqwriter_close_failure {
    // A header patch, the extended header, the stream or the document could
    // not be written.
    IQWRITER_CLOSE_FAILED = 0,
    // The capture's path no longer names the file written: something else
    // was put there while the writer was open. No document is written.
    IQWRITER_CLOSE_MOVED = 1,
    // The capture's document would now be read as that of another data file
    // (detail), put beside the capture while it was open (<path>.sigmf-data
    // beside a raw or CSV capture at <path>). The document is removed.
    IQWRITER_CLOSE_PAIRS_ELSEWHERE = 2,
    // The document at the capture's metadata file name (detail) is no longer
    // the one the writer put there: another program replaced or rewrote it.
    // It is left as it is.
    IQWRITER_CLOSE_DOCUMENT_REPLACED = 3,
};

// Filled by iqwriter_create_ex when it refuses, and by iqwriter_close_ex
// when it fails.
typedef struct iqwriter_refusal_t {
    int32_t reason;    // iqwriter_refusal_reason, or iqwriter_close_failure
    char detail[256];  // NUL-terminated file name the reason names (cut to fit), or empty
} iqwriter_refusal_t;

// Opens a capture by path. NULL when refused (iqwriter_refusal_reason); the
// path is then left as it was.
// A follower may open the capture at any moment: a new or regular file is
// replaced by one that appears with its BLUE header (taking the earlier
// file's permissions, owner and group; a new file beside an earlier one of
// the capture takes that one's owner and group), and the metadata document
// (SigMF, sidecar) is on disk before the data file appears. Links are
// followed to the file replaced; devices and pipes are opened in place. A
// capture written without a document removes the earlier capture's. No
// document is written that a reader would pair with another data file (as
// named, or where its links land), none that describes another data file is
// replaced or removed, and no capture is put where a document not its own
// would describe it; the document stays locked while the writer is open.
// Every descriptor the writer opens is closed on exec.
//   path: capture file name
//   ftype: 0 raw, 1 csv, 2 blue, 3 sigmf
//   stype: 0 cf32, 1 cf64, 2 ci32, 3 ci16, 4 ci8, 5 f32, 6 f64, 7 i32, 8 i16, 9 i8
//   big_endian: non-zero for big-endian wire elements (not CSV)
//   total: expected sample count, for the BLUE header's data_size (0: unknown
//          until close); a follower stops there, or where close lowers it to
//   sidecar: write <path>.sigmf-meta beside a raw or CSV capture
//   fs: sample rate in Hz, 0 when not stated
//   fc: centre frequency in Hz, 0 when not stated
//   headroom: output back-off in dB; gain = 10^(-headroom/20)
//   t0: start time in seconds since the UNIX epoch, 0 when not stated
QV_API iqwriter *iqwriter_create(const char *path, int ftype, int stype, int big_endian,
                                 uint64_t total, bool sidecar, double fs, double fc,
                                 double headroom, double t0) QV_NOEXCEPT;
// iqwriter_create that says why it refused.
//   why: receives the reason when NULL is returned (untouched otherwise); may be NULL
QV_API iqwriter *iqwriter_create_ex(const char *path, int ftype, int stype, int big_endian,
                                    uint64_t total, bool sidecar, double fs, double fc,
                                    double headroom, double t0,
                                    iqwriter_refusal_t *why) QV_NOEXCEPT;

// Builds a writer on a stream the caller opened; close only flushes it. A BLUE
// capture must start at the beginning of the stream (close patches absolute
// offsets). Arguments as for iqwriter_create.
// What the stream holds unwritten when the process forks is the opener's to
// write: in the child it is dropped as the child starts (the caller's stream
// as well), so that the child's exit cannot write it a second time.
//   stream: open, writable file stream
QV_API iqwriter *iqwriter_open(FILE *stream, int ftype, int stype, int big_endian,
                               uint64_t total, double fs, double fc, double t0) QV_NOEXCEPT;

// In a process other than the one that opened the writer (a forked child),
// iqwriter_write, iqwriter_add_keyword, iqwriter_flush and
// write_sigmf_sidecar are refused: the capture is the opener's, nothing
// reaches it, and iqwriter_last_refusal says IQWRITER_REFUSED_NOT_OPENER.

// Converts count samples and appends them; returns the whole samples that
// landed in the file (fewer on a short write; 0 when refused).
//   w: writer
//   samples: count complex64 samples (I, Q float32 pairs)
//   count: number of samples
QV_API uint64_t iqwriter_write(iqwriter *w, const qv_cf32 *samples, uint64_t count) QV_NOEXCEPT;

// Adds a BLUE keyword (blue captures only). 0, or -1 when refused.
//   w: writer
//   tag: NUL-terminated tag, 1..255 characters
//   type: type letter A B I L T F D X
//   value: count elements in host byte order (for A, the text's bytes)
//   count: number of elements, >= 1
QV_API int iqwriter_add_keyword(iqwriter *w, const char *tag, char type, const void *value,
                                size_t count) QV_NOEXCEPT;

// Flushes the stream; -1 when it is missing, failed before or fails now, or
// when refused.
QV_API int iqwriter_flush(iqwriter *w) QV_NOEXCEPT;

// Why the writer's last iqwriter_write, iqwriter_add_keyword, iqwriter_flush
// or write_sigmf_sidecar call was refused: IQWRITER_REFUSED_NOT_OPENER, or
// IQWRITER_REFUSED (0) when it was not (it did its work, or failed as its
// result says). 0 for NULL.
QV_API int iqwriter_last_refusal(const iqwriter *w) QV_NOEXCEPT;

// Writes the metadata file beside the capture (the writer's kept path), as
// written at open: without the end marker of a closed capture. 0, or -1 when
// there is no kept path, the document or file cannot be written, or the
// document there is no longer the writer's or would describe another data
// file (as at close).
QV_API int write_sigmf_sidecar(iqwriter *w) QV_NOEXCEPT;

// Turns counting of saturated components on (non-zero) or off.
QV_API void iqwriter_track_clipping(iqwriter *w, int on) QV_NOEXCEPT;

// Sets the output gain applied to later samples (kept as float32).
QV_API void iqwriter_set_gain(iqwriter *w, double gain) QV_NOEXCEPT;

// 1 once a component of an integer wire type has saturated, else 0.
QV_API int iqwriter_get_clipped(const iqwriter *w) QV_NOEXCEPT;

// Largest absolute component after gain so far (0.0 for NULL).
QV_API double iqwriter_peak(const iqwriter *w) QV_NOEXCEPT;

// 20 log10(peak), or minus infinity while the peak is 0.
QV_API double iqwriter_get_peak_dbfs(const iqwriter *w) QV_NOEXCEPT;

// Counted saturated components / (2 * samples written); 0.0 before any write.
QV_API double iqwriter_clip_fraction(const iqwriter *w) QV_NOEXCEPT;
QV_API double iqwriter_get_clip_fraction(const iqwriter *w) QV_NOEXCEPT;

// Finishes the capture (BLUE patches and extended header, data_size -0.0 for
// a capture without samples; the metadata file completed with the capture's
// length, WFM_SIGMF_END_KEY) and frees the writer, also when a step fails.
// 0, or -1 when any step failed (iqwriter_close_failure; no metadata is then
// written): the capture's path no longer names the file written, the
// document at its metadata name is no longer the writer's, or it would now
// describe another data file too; 0 for NULL.
// The opener's close frees the path's lock whatever copies of the writer
// forked processes hold. In a process other than the opener (a forked
// child), the capture is the opener's to finish: close only closes this
// process's copies of the writer's descriptors, discarding what its stream
// holds unwritten, and frees the writer; it writes, moves, removes and
// unlocks nothing, leaves a caller's stream open, and returns 0.
QV_API int iqwriter_close(iqwriter *w) QV_NOEXCEPT;
QV_API int iqwriter_destroy(iqwriter *w) QV_NOEXCEPT;
// iqwriter_close that says why it failed.
//   why: receives the reason when -1 is returned (untouched otherwise); may be NULL
QV_API int iqwriter_close_ex(iqwriter *w, iqwriter_refusal_t *why) QV_NOEXCEPT;
