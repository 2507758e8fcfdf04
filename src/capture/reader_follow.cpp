// Following a capture while its writer still appends to it: the writer's end
// markers, the waits, and the follow read.
#include "capture/reader_internal.h"

#include <math.h>
#include <stdlib.h>
#include <time.h>

#include "capture/capture_paths.h"
#include "capture/csv_rows.h"
#include "capture/sigmf_document.h"

namespace reader {

namespace {

using blue::closed_without_samples;
using capture_paths::read_at;
using sigmf::MetaStatus;
using sigmf::read_metadata;
using sigmf::Metadata;

// Position and length of the data file; false when either is unknown.
bool position_and_length(const iqreader *r, uint64_t *cur, uint64_t *size) {
    const off_t at = ftello(r->stream);
    if (at < 0) return false;
    *cur = (uint64_t)at;
    return file_length(r->fd, size);
}

// The writer's end-of-capture marker: a positive data_size in the header
// (the header file of a detached capture), or the -0.0 of a capture closed
// without samples. Once seen it stays known, and the
// declared counts follow it.
bool check_blue_marker(iqreader *r) {
    if (r->ftype != WFM_FTYPE_BLUE) return false;
    const int fd = r->header_fd >= 0 ? r->header_fd : r->fd;
    uint8_t b[8];
    if (read_at(fd, b, 8, WFM_BLUE_OFF_DATA_SIZE) != 8) return false;
    const double v = wfm_get<double>(b, 0, r->big_endian != 0);
    if (!(v > 0.0) && !closed_without_samples(v)) return false;
    const uint64_t bytes = !(v > 0.0) ? 0 : v < kTwo63 ? (uint64_t)v : (uint64_t)INT64_MAX;
    // A known end only moves down: the writer's close lowers a total declared
    // at open to what it wrote, before it appends padding and keywords.
    if (r->end_known && bytes >= r->end_bytes) return true;
    r->end_bytes = bytes;
    r->end_known = 1;
    r->num_samples = r->end_bytes / stride_of(r);
    r->remaining = r->num_samples > r->position ? r->num_samples - r->position : 0;
    return true;
}

// The end marker of a metadata document: the length of the capture file,
// which the writer's close adds to the document once every byte is on disk.
bool adopt_document_marker(iqreader *r, const Metadata &m) {
    const double bytes = m.data_bytes;
    if (!(bytes >= 0.0 && bytes < kTwo63) || bytes != floor(bytes)) return false;
    r->end_bytes = (uint64_t)bytes;
    r->end_known = 1;
    return true;
}

// The end of a capture whose path names another file now (recorded again, or
// removed): no end marker can reach it any more, so it is what its file holds.
bool end_at_length(iqreader *r) {
    uint64_t len;
    if (!file_length(r->fd, &len)) return false;
    r->end_bytes = len > r->data_offset ? len - r->data_offset : 0;
    r->end_known = 1;
    if (r->has_header) {
        r->num_samples = r->end_bytes / stride_of(r);
        r->remaining = r->num_samples > r->position ? r->num_samples - r->position : 0;
    }
    return true;
}

// A follower that has caught up: true when the capture's end has just become
// known. Parsing a document costs, so it is read only while a follower waits.
bool learn_end(iqreader *r) {
    if (r->end_known) return false;
    if (r->ftype == WFM_FTYPE_BLUE && check_blue_marker(r)) return true;
    // The document is read before the path is looked at: while the path still
    // names this capture's data file, the document read is this capture's and
    // not the next recording's (the writer's order, see open_capture).
    Metadata m;
    const bool documented = r->ftype != WFM_FTYPE_BLUE && r->meta_path &&
                            read_metadata(r->meta_path, &m) == MetaStatus::kOk;
    if (r->data_path && !still_named(r->data_path, r->fd)) return end_at_length(r);
    return documented && adopt_document_marker(r, m);
}

uint64_t take_followed_samples(iqreader *r, uint64_t k, qv_cf32 *out) {
    const uint64_t got = read_binary_samples(r, k, out);
    r->position += got;
    if (r->has_header) r->remaining -= got < r->remaining ? got : r->remaining;
    if (got == 0) r->ending = IQREADER_END_EOF;  // the bytes were there but could not be read
    return got;
}

// Complete CSV rows past the position: the text up to the last line break,
// parsed with the bounded read's row pattern (a line still being written
// waits for its break); the stream moves past the rows taken.
uint64_t follow_csv_once(iqreader *r, uint64_t want, qv_cf32 *out) {
    uint64_t cur, size;
    if (!position_and_length(r, &cur, &size)) return 0;
    if (r->end_known && size > r->end_bytes) size = r->end_bytes;
    if (cur >= size) return 0;
    uint64_t len = size - cur;
    const uint64_t limit = 1u << 24;
    if (len > limit) len = limit;
    if (r->buf_cap < len) {
        uint8_t *p = static_cast<uint8_t *>(realloc(r->buf, len));
        if (!p) return 0;
        r->buf = p;
        r->buf_cap = len;
    }
    const size_t got = read_at(r->fd, r->buf, (size_t)len, cur);
    size_t cut = got;
    while (cut > 0 && r->buf[cut - 1] != '\n') --cut;
    if (cut == 0) return 0;
    FILE *mem = fmemopen(r->buf, cut, "r");
    if (!mem) return 0;
    long consumed = 0;
    const uint64_t rows = csv::read_rows(mem, r->kind, r->sample_mode != 0, want, out, &consumed);
    fclose(mem);
    if (rows == 0 || fseeko(r->stream, (off_t)(cur + (uint64_t)consumed), SEEK_SET) != 0) return 0;
    r->position += rows;
    return rows;
}

// What a follow read may still wait: the budget left (0: no limit), whether
// a stop has been seen, and why the read ends when the budget runs out.
struct FollowBudget {
    uint32_t left;
    bool stop_seen = false;
    int ending = IQREADER_END_TIMEOUT;
    explicit FollowBudget(uint32_t timeout_ms) : left(timeout_ms) {}
};

// The wait of a follow read: the stop request, then one slice of the budget.
// A stop cuts what is left of the budget to the grace, and never lengthens
// it: a stop asks the read to end sooner, so a bounded wait keeps its
// timeout when that comes first, and then ends as a timeout, since the stop
// did not end it. A grace of 0 lets the stop pass unheeded, so the read
// waits on for data, the end marker or its timeout. True to keep waiting;
// false with the ending set.
bool follow_wait(iqreader *r, FollowBudget *b) {
    if (!b->stop_seen && r->stop && r->stop() != 0) {
        b->stop_seen = true;
        const uint32_t grace = r->follow_grace_ms;
        if (grace != 0 && (b->left == 0 || grace < b->left)) {
            b->left = grace;
            b->ending = IQREADER_END_INTERRUPTED;
        }
    }
    uint32_t ms = 100;
    bool last = false;
    if (b->left != 0) {
        if (b->left < 100) {
            ms = b->left;
            last = true;
        } else {
            last = b->left == 100;
            b->left -= 100;
        }
    }
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    if (last) r->ending = b->ending;
    return !last;
}

// Rows as they are completed, up to the end marker of the capture's sidecar
// (the text's length) when its writer has closed it.
uint64_t follow_csv(iqreader *r, uint64_t want, qv_cf32 *out) {
    FollowBudget budget(r->follow_timeout_ms);
    for (;;) {
        if (uint64_t rows = follow_csv_once(r, want, out)) return rows;
        // With the end known, all of the text is on disk: no row, no more rows.
        if (r->end_known) {
            r->ending = IQREADER_END_EOF;
            return 0;
        }
        if (learn_end(r)) continue;
        if (!follow_wait(r, &budget)) return 0;
    }
}

}  // namespace

uint64_t follow_read(iqreader *r, uint64_t want, qv_cf32 *out) {
    if (r->ftype == WFM_FTYPE_CSV) return follow_csv(r, want, out);
    const uint64_t stride = stride_of(r);
    FollowBudget budget(r->follow_timeout_ms);
    for (;;) {
        uint64_t cur, size;
        const bool known = position_and_length(r, &cur, &size) && cur <= size;
        // A capture not yet known to be raw yields nothing until it is.
        if (!settle_type(r, known && r->end_known && size >= r->end_bytes)) {
            if (learn_end(r)) continue;
            if (!follow_wait(r, &budget)) return 0;
            continue;
        }
        if (r->ftype == WFM_FTYPE_CSV) return follow_csv(r, want, out);
        // The length is taken before the marker is read: the writer's close
        // sets data_size before it appends padding and keywords, so a length
        // measured while data_size still held its value from open (0, or the
        // expected total) holds samples only. The marker is read every time,
        // since close may lower a total declared at open.
        if (r->ftype == WFM_FTYPE_BLUE) check_blue_marker(r);
        uint64_t avail = known ? (size - cur) / stride : 0;
        if (r->end_known) {
            // The capture ends where its marker says: until the file holds
            // that much, the writer is still at work and the follower waits.
            const uint64_t done = known && cur > r->data_offset ? cur - r->data_offset : 0;
            const uint64_t left = known && done < r->end_bytes ? (r->end_bytes - done) / stride : 0;
            if (left == 0) {
                r->ending = IQREADER_END_EOF;
                return 0;
            }
            if (avail > left) avail = left;
        }
        if (avail >= 1) return take_followed_samples(r, want < avail ? want : avail, out);
        if (learn_end(r)) continue;
        if (!follow_wait(r, &budget)) return 0;
    }
}

}  // namespace reader
