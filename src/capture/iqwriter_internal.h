// The capture writer's state and the steps its files share (not exported):
// the writer across forks (iqwriter_forks.cpp); opening a capture by path and
// keeping its metadata document its own (iqwriter_open.cpp), with its files
// placed where a follower may open them at any moment (iqwriter_placing.h).
// iqwriter_core.cpp is the C API over them.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "capture/blue_header.h"
#include "capture/iqwriter_core.h"
#include "common/qv_opener.h"

struct iqwriter {
    FILE *stream;
    uint32_t owns_stream;
    uint32_t ftype;
    int32_t stype;
    uint32_t big_endian;
    uint64_t samples_written;
    uint8_t *buf;
    uint64_t buf_cap;
    float peak;
    uint64_t clip_count;
    uint32_t clipped;
    uint32_t track_clipping;
    float gain;
    blue::Pending blue;       // what close puts into a BLUE header
    double fs, fc, t0;
    // The capture's path (from the root) when the writer put the file there
    // itself, and the file, held open and locked while the writer lives;
    // NULL and -1 on a caller's stream or a path written in place.
    char *path;
    int lock_fd;
    // The metadata document close completes (its links followed), the name a
    // reader looks for it by (from the root), and the document itself, held
    // open and locked while the writer lives; NULL, NULL and -1 when the
    // capture has none.
    char *doc;
    char *meta;
    int doc_fd;
    // The process that opened the writer: only it writes and finishes the
    // capture.
    qv_opener opener;
    int32_t refusal;  // iqwriter_last_refusal
    // Its place in the list of live writers (see join_live).
    iqwriter *next_live, **link_live;
};

namespace writer {

// Whether ftype and stype name a container and a wire sample type.
inline bool known_types(int ftype, int stype) {
    return (unsigned)stype < QV_SAMPLE_TYPE_COUNT && (unsigned)ftype <= WFM_FTYPE_SIGMF;
}

// ---------------------------------------------------------------------------
// The writer across forks (iqwriter_forks.cpp).

// False when the fork handlers cannot be installed.
bool join_live(iqwriter *w);

// Takes the writer off the list of live writers.
void leave_live(iqwriter *w);

// Whether this process opened the writer, and may reach its capture; records
// the refusal when not.
bool opener_here(iqwriter *w);

// Hands what the stream holds to the file, leaves the live writers, and then
// closes the stream when the writer opened it. 0, or EOF when flushing or
// closing failed (what could not be written is dropped, in this process and
// in any forked later).
int end_stream(iqwriter *w);

// Frees the writer and closes its descriptors; only the opener lets go of
// their locks.
void free_writer(iqwriter *w);

// ---------------------------------------------------------------------------
// Opening a capture by path, and its metadata document (iqwriter_open.cpp).

// Records why an open is refused or a close failed; detail: the file the
// reason concerns, as a message shows it.
bool refuse(iqwriter_refusal_t *why, int reason, const std::string &detail = "");

// Before the document is written again: it must still be this writer's,
// and still describe the capture's data file (status data) alone. A data
// file put meanwhile where a reader pairs it first (<path>.sigmf-data beside
// a capture at <path>) takes the document away: it is removed, since it would
// describe that file. Throws what building strings throws.
bool document_holds(const iqwriter *w, const struct stat &data, iqwriter_refusal_t *why);

// Writes the capture's metadata document (final_bytes as for document_text)
// in one step, so that a follower re-reading it never meets half a document;
// the new one takes after the one it replaces, and the writer holds it.
bool write_document(iqwriter *w, int64_t final_bytes);

// The status of the capture's data file, as the writer holds it.
bool data_status(const iqwriter *w, struct stat *st);

// Whether the capture's path still names the file this writer writes.
bool still_at_path(const iqwriter *w);

// A writer of a new capture at path (iqwriter_create_ex without its gain),
// or NULL with the refusal in why.
iqwriter *create_by_path(const char *path, int ftype, int stype, int big_endian, uint64_t total,
                         bool sidecar, double fs, double fc, double t0, iqwriter_refusal_t *why);

}  // namespace writer
