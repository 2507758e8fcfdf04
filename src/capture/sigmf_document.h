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

#ifdef __cplusplus
#include <sys/stat.h>

#include <string>

// What the capture reader and writer read of a metadata document and what
// the writer writes (not exported).
namespace sigmf {

// A metadata document as the reader takes it.
struct Metadata {
    int kind = 0, scalar = 0, big_endian = 0;
    uint32_t channels = 1;
    double data_bytes = -1.0;  // the writer's end marker; -1 while the capture grows
    bool csv = false;          // a sidecar that names its capture CSV
    double fs = 0.0, fc = 0.0, t0 = 0.0;
    bool has_fc = false, has_t0 = false;
    std::string datatype;     // as written, kept for a refusal to name
    // A non-conforming dataset: the file "core:dataset" names, whose samples
    // follow the first capture's header bytes and precede the trailing bytes.
    bool has_dataset = false;
    std::string dataset;
    double header_bytes = 0.0, trailing_bytes = 0.0;
    bool bad_byte_counts = false;  // not whole counts, or header bytes after the first capture
};

// What read_metadata made of a metadata file.
enum class MetaStatus {
    kOk,
    kInvalid,       // unreadable, not JSON, or no text "core:datatype" in "global"
    kUnsupported,   // a datatype this reader does not decode (unsigned, f16, ...)
    kElsewhere,     // at a sidecar name: the document of another data file
};

// What read_metadata makes of the metadata document at meta_path (the
// reader's view: the sample type, rate, frequency, time, channels, dataset
// and byte counts, and the writer's end marker).
MetaStatus read_metadata(const char *meta_path, Metadata *m);

// What is at a metadata name, its links followed.
struct Document {
    bool present = false;  // a regular file (whether a document or not)
    bool parsed = false;   // a document: a JSON object with a "global" object
    bool has_dataset = false;
    std::string dataset;
    struct stat st = {};  // the file it was read from
    // Its "core:dataset": a file that is no document pairs by its name alone.
    const std::string *dataset_or_null() const { return has_dataset ? &dataset : nullptr; }
};

// The document at name (the writer's view: whether it is there, is one, and
// which dataset it names). Throws std::bad_alloc when memory runs out.
Document read_document(const std::string &name);

// The metadata document of a capture: as written at open (final_bytes -1), or
// with the length of the closed capture, its end marker. The members of the
// package's own namespace (the container of a CSV capture, which its content
// may not yet tell a reader; the end marker) come with the declaration of the
// extension they belong to. A heap string, or NULL.
//   csv: the capture is a CSV capture
char *document_text(bool csv, int stype, bool big_endian, double fs, double fc, double t0,
                    int64_t final_bytes);

}  // namespace sigmf
#endif
