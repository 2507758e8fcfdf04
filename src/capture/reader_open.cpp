// Opening a capture for the reader: its type from its name, its content, a
// BLUE header or a metadata document; the metadata document paired with its
// data file; and the type of a capture that could not yet tell raw from CSV.
#include "capture/reader_internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capture/capture_pairing.h"
#include "capture/capture_paths.h"
#include "capture/csv_rows.h"
#include "capture/sigmf_document.h"

namespace reader {

namespace {

using blue::closed_without_samples;
using blue::Hcb;
using blue::parse_hcb;
using capture_paths::read_at;
using sigmf::MetaStatus;
using sigmf::read_metadata;
using sigmf::Metadata;

bool ends_with(const char *s, size_t len, const char *suffix) {
    const size_t n = strlen(suffix);
    return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

// <base><suffix>, base being the path without its last extension (a '.'
// after the last '/'); without one the suffix is appended.
std::string sibling_path(const char *path, const char *suffix) {
    std::string p(path);
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    return p + suffix;
}

void refuse_datatype(iqreader_refusal_t *why, const Metadata &m) {
    refuse(why, IQREADER_REFUSED_DATATYPE, m.datatype.c_str());
}

// What a SigMF pair and a sidecar both take as it is: channels, frequency
// and time (their rules for the rate differ).
void adopt_sigmf_metadata(iqreader *r, const Metadata &m) {
    r->num_channels = m.channels;
    if (m.has_fc) {
        r->fc = m.fc;
        r->fc_source = 5;
    }
    if (m.has_t0) {
        r->t0 = m.t0;
        r->t0_source = 2;
    }
}

void adopt_sample_type(iqreader *r, const Metadata &m) {
    r->kind = m.kind;
    r->sample_mode = (uint32_t)m.scalar;
    r->big_endian = (uint32_t)m.big_endian;
}

// The document at the sidecar name of a raw or CSV capture.
struct Sidecar {
    char meta[WFM_SIGMF_META_PATH_MAX];
    Metadata m;
    MetaStatus status = MetaStatus::kInvalid;
};

// Whether the document at meta (parsed as m) describes the data file open as
// fd, and no other: where it is named and where its links land
// (capture_paths::described_by). *other: the other data file it describes.
capture_paths::Described document_describes(const char *meta, const Metadata &m, int fd,
                                            std::string *other) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) return capture_paths::Described::kNothing;
    return capture_paths::describes_file(meta, m.has_dataset ? &m.dataset : nullptr, opened,
                                         other);
}

// Reads the document at the sidecar name of the raw or CSV capture at path,
// open as fd. It is the capture's sidecar only when it pairs with that very
// file alone: beside a SigMF recording <path>.sigmf-data, naming another
// file in its "core:dataset", or a link to the document of another
// recording, it is that recording's document and says nothing of this
// capture, whose own writer (BLUE, or without a sidecar) left it be.
void read_sidecar(const char *path, int fd, Sidecar *s) {
    if (wfm_sigmf_meta_path(path, s->meta, sizeof s->meta) < 0) return;
    s->status = read_metadata(s->meta, &s->m);
    if (s->status == MetaStatus::kInvalid) return;
    std::string other;
    if (document_describes(s->meta, s->m, fd, &other) != capture_paths::Described::kThis)
        s->status = MetaStatus::kElsewhere;
}

// The sidecar of a raw or CSV capture: only an automatic hint takes its
// sample type; the rest is taken whatever the hint. A sidecar that is
// missing or unreadable changes nothing, but one that declares a datatype
// this reader cannot decode refuses an automatic hint, which would otherwise
// read the samples as cf32. False when refused.
bool adopt_sidecar(iqreader *r, const Sidecar &s, bool auto_hint, iqreader_refusal_t *why) {
    if (s.status == MetaStatus::kUnsupported && auto_hint) {
        refuse_datatype(why, s.m);
        return false;
    }
    if (s.status != MetaStatus::kOk) return true;
    r->meta_path = absolute_copy(s.meta);
    if (auto_hint) adopt_sample_type(r, s.m);
    if (s.m.fs > 0) {
        r->fs = s.m.fs;
        r->fs_source = 2;
    }
    adopt_sigmf_metadata(r, s.m);
    return true;
}

// Metadata of a parsed header: type, order, rate, time, declared size,
// header fields, keywords and the centre frequency. False for a data_size
// no integer can hold.
bool adopt_blue(iqreader *r, const uint8_t *h, const Hcb &b, int fd) {
    r->kind = b.kind;
    r->sample_mode = (uint32_t)b.scalar;
    r->big_endian = b.be;
    r->fs = b.xdelta != 0.0 ? 1.0 / b.xdelta : 0.0;
    r->fs_source = r->fs != 0.0 ? 1 : 0;
    uint64_t declared = 0;
    r->end_bytes = 0;
    if (b.data_size > 0.0) {
        if (!(b.data_size < kTwo63)) return false;  // +inf or beyond any file
        r->end_bytes = (uint64_t)b.data_size;
        declared = r->end_bytes / stride_of(r);
    }
    r->num_samples = r->remaining = declared;
    // A size declared from the start is where a follower stops, and so is the
    // -0.0 of a capture closed without samples.
    r->end_known = r->end_bytes != 0 || closed_without_samples(b.data_size);
    r->has_header = 1;
    if (b.timecode != 0.0) {
        r->t0 = b.timecode - WFM_BLUE_EPOCH_OFFSET;
        r->t0_source = 1;
    }
    r->ftype = WFM_FTYPE_BLUE;
    if (!blue::read_header_fields(&r->hdr, h, b.be)) return false;
    blue::read_keyword_area(&r->kw, h, b.keylength);
    if (b.ext_start > 0 && b.ext_size > 7)
        blue::read_extended_header(&r->kw, fd, b.ext_start, b.ext_size, b.be);
    if (const int source = blue::centre_frequency(r->kw, &r->fc)) r->fc_source = source;
    return true;
}

// Reads a detached capture's header file (the first sibling that opens).
bool open_detached_header(iqreader *r, const char *det_path, uint8_t *h, Hcb *b) {
    static const char *const kSuffixes[3] = {".hdr", ".prm", ".tmp"};
    for (const char *suffix : kSuffixes) {
        const std::string hp = sibling_path(det_path, suffix);
        const int fd = open_regular(hp.c_str(), nullptr);
        if (fd < 0) continue;
        if (read_at(fd, h, WFM_BLUE_HCB_BYTES, 0) != WFM_BLUE_HCB_BYTES || !parse_hcb(h, b) ||
            !adopt_blue(r, h, *b, fd)) {
            close(fd);
            return false;
        }
        r->header_fd = fd;
        return true;
    }
    return false;
}

// Whether a file's first n bytes (the most the sniff reads) can tell raw from
// CSV for good: all of them, a byte no text holds, or a first line that has
// ended. Fewer bytes of text can still become either, as a writer goes on.
bool content_decides_type(const uint8_t *b, size_t n) {
    if (n >= WFM_BLUE_HCB_BYTES) return true;
    bool in_line = false;
    for (size_t i = 0; i < n; ++i) {
        if (b[i] == '\r' || b[i] == '\n') {
            if (in_line) return true;
        } else if (b[i] != '\t' && (b[i] < 0x20 || b[i] > 0x7e)) {
            return true;
        } else {
            in_line = true;
        }
    }
    return false;
}

// A tar file (POSIX and GNU tar both write "ustar" at byte 257), or a file
// that carries the name SigMF gives its archives and is not a BLUE capture.
bool is_archive(const char *path, size_t len, const uint8_t *h, size_t n) {
    if (n >= 262 && memcmp(h + 257, "ustar", 5) == 0) return true;
    return ends_with(path, len, ".sigmf") && !(n >= 4 && memcmp(h, "BLUE", 4) == 0);
}

// Whether a document is paired with a data file; the refusal when it is not.
bool paired_or_refused(capture_paths::Pairing pairing, iqreader_refusal_t *why) {
    using capture_paths::Pairing;
    switch (pairing) {
        case Pairing::kPaired:
            return true;
        case Pairing::kDatasetNotName:
            refuse(why, IQREADER_REFUSED_META_DATASET,
                   "its core:dataset is not a file name in the metadata's folder");
            return false;
        case Pairing::kDatasetMeta:
            refuse(why, IQREADER_REFUSED_META_DATASET, "its core:dataset names a metadata file");
            return false;
        case Pairing::kNameLong:
            refuse(why, IQREADER_REFUSED_META_NAME_LONG);
            return false;
        case Pairing::kNoData:
            break;
    }
    refuse(why, IQREADER_REFUSED_META_NO_DATA);
    return false;
}

// The data file a SigMF metadata path describes (capture_paths::pair_document;
// *dataset when its "core:dataset" names it: a non-conforming dataset, typed
// by this document). A path named like metadata is never taken for the
// samples, so the document itself is never read as samples either.
bool data_file_of_document(const char *path, std::string *data, bool *dataset,
                           iqreader_refusal_t *why) {
    const int fd = open_regular(path, why);
    if (fd < 0) return false;
    close(fd);
    Metadata m;
    if (read_metadata(path, &m) == MetaStatus::kInvalid) {
        refuse(why, IQREADER_REFUSED_META_INVALID);
        return false;
    }
    *dataset = m.has_dataset;
    struct stat st;
    return paired_or_refused(
        capture_paths::pair_document(path, m.has_dataset ? &m.dataset : nullptr, data, &st), why);
}

// A non-conforming dataset of flen bytes: its samples follow the first
// capture's header bytes and end before the trailing bytes, which are
// declared as the end of the capture.
bool place_dataset(iqreader *r, const Metadata &m, uint64_t flen, iqreader_refusal_t *why) {
    const uint64_t header = (uint64_t)m.header_bytes, trailing = (uint64_t)m.trailing_bytes;
    if (m.bad_byte_counts || header > flen || trailing > flen - header) {
        refuse(why, IQREADER_REFUSED_META_DATASET,
               "its header and trailing bytes are not byte counts of the file");
        return false;
    }
    if (fseeko(r->stream, (off_t)header, SEEK_SET) != 0) return false;
    r->data_offset = header;
    const uint64_t payload = flen - header - trailing;
    r->num_samples = payload / stride_of(r);
    if (trailing > 0) {
        r->has_header = 1;
        r->end_bytes = payload;
        r->end_known = 1;
        r->remaining = r->num_samples;
    }
    return true;
}

// A SigMF recording: the data file at path, typed by the metadata document
// doc (a non-conforming dataset's), or by the one the data file's name gives.
bool open_sigmf(iqreader *r, const char *path, const char *doc, iqreader_refusal_t *why) {
    char meta[WFM_SIGMF_META_PATH_MAX];
    if (!doc && wfm_sigmf_meta_path(path, meta, sizeof meta) < 0) {
        refuse(why, IQREADER_REFUSED_META_NAME_LONG);
        return false;
    }
    const char *meta_path = doc ? doc : meta;
    // The data file first, its document after: see open_capture.
    if (!open_data(r, path, why)) return false;
    Metadata m;
    const MetaStatus status = read_metadata(meta_path, &m);
    if (status == MetaStatus::kUnsupported) refuse_datatype(why, m);
    if (status != MetaStatus::kOk) return false;
    // The samples are read with their own document alone.
    std::string other;
    const capture_paths::Described described = document_describes(meta_path, m, r->fd, &other);
    if (described != capture_paths::Described::kThis) {
        struct stat st;
        std::string data;
        if (!still_named(path, r->fd))
            refuse(why, IQREADER_REFUSED_REPLACED);  // opened again: see open_capture
        else if (described == capture_paths::Described::kOther)
            refuse(why, IQREADER_REFUSED_META_ELSEWHERE,
                   capture_paths::shown_beside(other, path).c_str());
        else if (paired_or_refused(capture_paths::pair_document(
                                       meta_path, m.has_dataset ? &m.dataset : nullptr, &data, &st),
                                   why))
            refuse(why, IQREADER_REFUSED);
        return false;
    }
    r->meta_path = absolute_copy(meta_path);
    adopt_sample_type(r, m);
    if (m.fs != 0.0) {
        r->fs = m.fs;
        r->fs_source = 2;
    }
    adopt_sigmf_metadata(r, m);
    r->ftype = WFM_FTYPE_SIGMF;
    uint64_t flen = 0;
    file_length(r->fd, &flen);
    if (doc) return place_dataset(r, m, flen, why);
    r->num_samples = flen / stride_of(r);
    return true;
}

// A capture not typed by a header of its own is typed by a metadata document
// (or by its absence) read after its data file was opened, and the data file
// must still be at its path once the document has been read. A path being
// recorded again changes file by file, the capture writer's way: a new data
// file appears only once its document (or the absence of one) is in place,
// and that document is replaced only after its data file has left the path.
// So a data file found at its path both before and after the document was
// read is the one that document was written with.
bool open_capture(iqreader *r, const char *path, int hint, iqreader_refusal_t *why) {
    size_t len = strlen(path);
    std::string data_path, det;
    const char *dataset_doc = nullptr;
    if (ends_with(path, len, ".sigmf-meta")) {
        bool dataset;
        if (!data_file_of_document(path, &data_path, &dataset, why)) return false;
        if (dataset) dataset_doc = path;
        path = data_path.c_str();
        len = data_path.size();
    }
    const bool auto_hint = hint < 0;
    uint8_t h[WFM_BLUE_HCB_BYTES];
    Hcb b;
    if (dataset_doc || (len > 10 && ends_with(path, len, ".sigmf-data"))) {
        if (!open_sigmf(r, path, dataset_doc, why)) return false;
    } else if (ends_with(path, len, ".det")) {
        if (!open_detached_header(r, path, h, &b)) return false;
        if (!open_data(r, path, why)) return false;
    } else {
        if (!open_data(r, path, why)) return false;
        FILE *f = r->stream;
        const size_t n = fread(h, 1, sizeof h, f);
        if (is_archive(path, len, h, n)) {
            refuse(why, IQREADER_REFUSED_ARCHIVE);
            return false;
        }
        if (n >= 4 && memcmp(h, "BLUE", 4) == 0) {
            if (n < sizeof h || !parse_hcb(h, &b) || !adopt_blue(r, h, b, r->fd)) return false;
            if (b.detached != 0) {
                // The header file keeps the end marker of the samples beside it.
                r->header_fd = fcntl(r->fd, F_DUPFD_CLOEXEC, 0);
                close_data(r);
                if (r->header_fd < 0) return false;
                det = sibling_path(path, ".det");
                if (!open_data(r, det.c_str(), why)) return false;
            } else {
                uint64_t flen;
                // data_start is a double from the file: it must name a byte
                // of this file before it becomes an offset.
                if (!(b.data_start >= 0.0 && b.data_start < kTwo63) || !file_length(r->fd, &flen) ||
                    (uint64_t)b.data_start > flen ||
                    fseeko(f, (off_t)(uint64_t)b.data_start, SEEK_SET) != 0)
                    return false;
                const off_t at = ftello(f);
                if (at < 0) return false;
                r->data_offset = (uint64_t)at;
            }
        } else {
            const int columns = hint >= 5 ? 1 : 2;
            Sidecar side;
            read_sidecar(path, r->fd, &side);
            // A name that says CSV decides before the content, which may be
            // no more than the start of a line while a writer is at work.
            const bool csv = ends_with(path, len, ".csv") ||
                             (side.status == MetaStatus::kOk && side.m.csv) ||
                             csv::starts_with_row(h, n, columns);
            // The file sniffed is the file read: reopening the path could
            // find another recording's.
            rewind(f);
            r->ftype = csv ? WFM_FTYPE_CSV : WFM_FTYPE_RAW;
            if (!csv && !content_decides_type(h, n)) r->pending_columns = columns;
            if (!adopt_sidecar(r, side, auto_hint, why)) return false;
            if (!csv) {
                uint64_t flen = 0;
                file_length(r->fd, &flen);
                r->num_samples = flen / stride_of(r);
            }
        }
    }
    if (r->ftype != WFM_FTYPE_CSV) {
        uint64_t flen;
        if (file_length(r->fd, &flen)) {
            const uint64_t avail = flen > r->data_offset ? flen - r->data_offset : 0;
            const uint64_t amount = r->end_bytes != 0 && r->end_bytes < avail ? r->end_bytes : avail;
            r->trailing_bytes = amount % stride_of(r);
        }
    }
    const char *opened = det.empty() ? path : det.c_str();
    if (r->ftype != WFM_FTYPE_BLUE && !still_named(opened, r->fd)) {
        refuse(why, IQREADER_REFUSED_REPLACED);
        return false;
    }
    r->data_path = absolute_copy(opened);
    return true;
}

}  // namespace

iqreader *open_reader(const char *path, int stype_hint, int big_endian, iqreader_refusal_t *why) {
    if (!path || stype_hint < -1 || stype_hint > 9) return nullptr;
    // A capture recorded again while it was being opened is opened once more:
    // the next recording is then in place, typed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        iqreader *r = static_cast<iqreader *>(calloc(1, sizeof(iqreader)));
        if (!r) return nullptr;
        r->fd = -1;
        r->header_fd = -1;
        r->kind = stype_hint < 0 ? 0 : stype_hint % 5;
        r->sample_mode = stype_hint >= 5 ? 1 : 0;
        r->big_endian = big_endian ? 1 : 0;
        r->num_channels = 1;
        refuse(why, IQREADER_REFUSED);
        bool ok = false;
        try {
            ok = open_capture(r, path, stype_hint, why);
        } catch (...) {
            ok = false;
        }
        if (ok) return r;
        iqreader_destroy(r);
        if (!why || why->reason != IQREADER_REFUSED_REPLACED) break;
    }
    return nullptr;
}

bool settle_type(iqreader *r, bool complete) {
    if (!r->pending_columns) return true;
    uint8_t h[WFM_BLUE_HCB_BYTES];
    const size_t n = read_at(r->fd, h, sizeof h, 0);
    if (!complete && !content_decides_type(h, n)) return false;
    const bool csv = csv::starts_with_row(h, n, r->pending_columns);
    r->pending_columns = 0;
    if (csv) {
        r->ftype = WFM_FTYPE_CSV;
        r->num_samples = 0;
        r->trailing_bytes = 0;
        rewind(r->stream);
    }
    return true;
}

}  // namespace reader
