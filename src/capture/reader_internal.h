// The capture reader's state and the steps its files share (not exported):
// the data file (reader_files.cpp); opening, typing and pairing
// (reader_open.cpp); binary reads (reader_decode.cpp); following
// (reader_follow.cpp). reader_core.cpp is the C API over them.
#pragma once

#include <stdio.h>

#include "capture/blue_header.h"
#include "capture/iqwriter_core.h"
#include "capture/reader_core.h"


struct iqreader {
    FILE *stream;             // the data file, read-only, at positions of its own
    int fd;                   // the data file's descriptor (the stream's)
    int32_t ftype;            // 0 raw 1 csv 2 blue 3 sigmf
    int32_t kind;             // element kind 0 f32 1 f64 2 i32 3 i16 4 i8
    uint32_t sample_mode;     // 0 complex 1 scalar
    uint32_t big_endian;
    double fs, fc;
    uint64_t num_samples;
    uint8_t *buf;             // read buffer
    uint64_t buf_cap;
    blue::Records kw;         // HCB keyword items, then extended-header entries
    blue::Records hdr;        // header control block fields
    int32_t has_header;
    uint64_t remaining;       // declared samples not yet read
    uint64_t data_offset;     // byte offset of the first sample in the data file
    uint64_t end_bytes;       // declared data bytes, later the follow end marker
    uint64_t position;        // samples consumed
    int32_t fc_source;
    uint64_t trailing_bytes;
    int32_t csv_counted;
    // A capture typed raw at open only because its first bytes could not yet
    // tell raw from CSV: the CSV columns to look for once they can; 0 when
    // the type is settled.
    int32_t pending_columns;
    uint32_t fs_source;
    uint32_t follow_timeout_ms, follow_grace_ms;
    int32_t ending;
    int32_t end_known;
    iqreader_stop_fn stop;
    double t0;
    uint32_t t0_source;
    // Header file of a detached capture (its data_size is the end marker);
    // -1 when the header lives in the data file.
    int header_fd;
    uint32_t num_channels;    // channels interleaved in the samples
    // The metadata document that typed a SigMF, raw or CSV capture: its
    // writer's close adds the end marker to it. NULL when there is none.
    char *meta_path;
    // The data file's path as opened: a follower asks whether the path still
    // names the file it reads. NULL when it could not be kept.
    char *data_path;
};

namespace reader {

constexpr size_t kElemBytes[5] = {4, 8, 4, 2, 1};
constexpr double kTwo63 = 9223372036854775808.0;

// Bytes of one sample in the data file.
inline uint64_t stride_of(const iqreader *r) {
    return kElemBytes[r->kind] * (r->sample_mode ? 1u : 2u);
}

// ---------------------------------------------------------------------------
// The data file (reader_files.cpp).

// Records why an open is refused (when why is not NULL).
void refuse(iqreader_refusal_t *why, int reason, const char *detail = "");

// A read-only descriptor of a regular file, or -1. Only a regular file has a
// length that is its content: a FIFO without a writer would block the open
// (hence O_NONBLOCK, and the type checked on the descriptor, so that nothing
// can be swapped in between), a device such as /dev/zero reads for ever with
// length 0, and a directory opens yet holds no bytes. When why is given, a
// file of another type is refused with its kind.
int open_regular(const char *path, iqreader_refusal_t *why);

// open_regular as the reader's buffered stream (r->stream, r->fd).
bool open_data(iqreader *r, const char *path, iqreader_refusal_t *why);

// Closes the reader's stream and descriptor of the data file.
void close_data(iqreader *r);

// True while path names the file open as fd. A file once gone from its path
// never comes back to it (the capture writer puts new files in place by
// rename), and the descriptor held keeps its inode from being reused.
bool still_named(const char *path, int fd);

// A heap copy of path that keeps naming the same file when the process
// changes its working directory; NULL when memory runs out.
char *absolute_copy(const char *path);

// The length of the file open as fd; false when it is unknown.
bool file_length(int fd, uint64_t *len);

// ---------------------------------------------------------------------------
// Opening, typing and pairing (reader_open.cpp).

// A reader of the capture at path (iqreader_create_ex), or NULL with the
// refusal in why.
iqreader *open_reader(const char *path, int stype_hint, int big_endian, iqreader_refusal_t *why);

// A capture typed raw at open while its first bytes could not yet tell raw
// from CSV: typed again once they can, or by the rule of open when the file
// is complete (its writer's end marker says so, or a bounded read takes the
// file as it is). True once the type is settled; nothing has been read then.
bool settle_type(iqreader *r, bool complete);

// ---------------------------------------------------------------------------
// Binary reads (reader_decode.cpp).

// Whole samples from the stream's position: read piecewise into the read
// buffer and decoded; the stream then stands past them, so a partial sample
// at the end is never consumed. A small block comes through the stream's
// buffer, which spares it a system call; a block of a buffer or more comes
// straight from the file, which spares it a copy.
uint64_t read_binary_samples(iqreader *r, uint64_t k, qv_cf32 *out, bool mapped_out = false);

// ---------------------------------------------------------------------------
// Following (reader_follow.cpp).

// The follow read of iqreader_read_follow: want (> 0) samples into out, its
// ending reset.
uint64_t follow_read(iqreader *r, uint64_t want, qv_cf32 *out);

}  // namespace reader
