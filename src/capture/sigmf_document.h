// SigMF metadata documents (for .sigmf-meta files and the sidecars of raw and
// CSV captures) and the rule that names the metadata file of a capture.
#pragma once

#include "capture/timeline_draws.h"
#include "common/qv_common.h"

// Longest metadata file name, terminating NUL included.
#define WFM_SIGMF_META_PATH_MAX 1024

// Member of "global" in the metadata document the capture writer puts beside
// a capture when it closes it: the bytes of the finished capture file (the
// SigMF data file, or the raw or CSV capture of a sidecar). The document
// written while the capture grows lacks it, so a follower of the capture
// stops where it says, and only then.
#define WFM_SIGMF_END_KEY "sigforge:data_bytes"

// Member of "global" in the sidecar the capture writer puts beside a CSV
// capture, with the value "csv": a reader opening the capture while its
// first line is still being written cannot tell CSV from its content.
#define WFM_SIGMF_FILE_TYPE_KEY "sigforge:file_type"

// Builds and prints (compactly) the SigMF metadata document. A new heap
// string the caller frees, or NULL when the root object cannot be created or
// printing fails. Non-finite numbers are left out, never printed as null.
//   stype: wire sample type 0..9 (datatype cf32_le .. ri8)
//   big_endian: byte order of the samples
//   spans: span records of a composed timeline, or NULL
//   span_count: number of spans
//   extra_global: JSON text of an object merged into "global", or NULL/empty
//   extra_annotations: extra_annotation_count JSON texts (entries may be NULL)
//   fs: sample rate in Hz, 0 when not stated
//   fc: centre frequency in Hz, 0 when not stated
//   t0: start time in seconds since the UNIX epoch, 0 when not stated
//   extra_annotation_count: number of extra annotation texts
QV_API char *wfm_sigmf_meta_json_ex(int stype, int big_endian, const wfm_span *spans,
                                    size_t span_count, const char *extra_global,
                                    const char *const *extra_annotations, double fs, double fc,
                                    double t0, size_t extra_annotation_count) QV_NOEXCEPT;

// The document without extra global text and extra annotations.
QV_API char *wfm_sigmf_meta_json(int stype, int big_endian, const wfm_span *spans,
                                 size_t span_count, double fs, double fc, double t0) QV_NOEXCEPT;

// Name of the metadata file of a capture: <base>.sigmf-meta for a path ending
// in .sigmf-data (longer than 10 characters), else <path>.sigmf-meta.
// Returns the name's length, or -1 (and an empty out) when path is NULL or the
// name does not fit in cap bytes with its NUL: a cut name would name another
// file.
//   path: capture file name
//   out: receives the NUL-terminated name
//   cap: bytes at out, at most WFM_SIGMF_META_PATH_MAX are used
QV_API int wfm_sigmf_meta_path(const char *path, char *out, size_t cap) QV_NOEXCEPT;
