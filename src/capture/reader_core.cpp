#include "capture/reader_core.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "capture/capture_paths.h"
#include "capture/iqwriter_core.h"
#include "capture/sigmf_core.h"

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
    wfm_kw_record *kw;        // HCB keyword items, then extended-header entries
    uint64_t kw_count;
    wfm_kw_record *hdr;       // header control block fields
    uint64_t hdr_count;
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
    uint64_t kw_cap, hdr_cap;
    uint32_t num_channels;    // channels interleaved in the samples
    // The metadata document that typed a SigMF, raw or CSV capture: its
    // writer's close adds the end marker to it. NULL when there is none.
    char *meta_path;
    // The data file's path as opened: a follower asks whether the path still
    // names the file it reads. NULL when it could not be kept.
    char *data_path;
};

namespace {

constexpr size_t kElemBytes[5] = {4, 8, 4, 2, 1};
constexpr double kTwo63 = 9223372036854775808.0;
// Binary reads go through the read buffer in pieces of this size, so the
// file's bytes are decoded while they are still in cache.
constexpr uint64_t kChunkBytes = 1u << 18;

uint64_t stride_of(const iqreader *r) {
    return kElemBytes[r->kind] * (r->sample_mode ? 1u : 2u);
}

bool ends_with(const char *s, size_t len, const char *suffix) {
    const size_t n = strlen(suffix);
    return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

// <base><suffix>, base being the path without its last extension (a '.'
// after the last '/'); without one the suffix is appended.
std::string sibling(const char *path, const char *suffix) {
    std::string p(path);
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    return p + suffix;
}

void refuse(iqreader_refusal_t *why, int reason, const char *detail = "") {
    if (!why) return;
    why->reason = reason;
    snprintf(why->detail, sizeof why->detail, "%s", detail);
}

const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// A read-only descriptor of a regular file, or -1. Only a regular file has a
// length that is its content: a FIFO without a writer would block the open
// (hence O_NONBLOCK, and the type checked on the descriptor, so that nothing
// can be swapped in between), a device such as /dev/zero reads for ever with
// length 0, and a directory opens yet holds no bytes. When why is given, a
// file of another type is refused with its kind.
int open_regular(const char *path, iqreader_refusal_t *why) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        // A socket cannot be opened at all: name it rather than leave the
        // caller to think the file is missing.
        if (errno == ENXIO && stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
            refuse(why, IQREADER_REFUSED_NOT_REGULAR, file_kind(st.st_mode));
        return -1;
    }
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        if (stated) refuse(why, IQREADER_REFUSED_NOT_REGULAR, file_kind(st.st_mode));
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A data file is read at positions of the reader's own (pread), never at the
// offset of its descriptor. That offset belongs to the open file description,
// which every process forked from the opener shares: a child's reads and
// seeks would move the opener's next read, and so would the child's exit,
// where the C library moves the offset under each input stream still open
// back to that stream's position. So a reader's copy in a forked child reads
// on from where the reader was at the fork, and the opener's reads are its
// own.
struct Positioned {
    int fd;
    off64_t at;
};

ssize_t positioned_read(void *cookie, char *buf, size_t n) {
    Positioned *p = static_cast<Positioned *>(cookie);
    ssize_t k;
    while ((k = pread(p->fd, buf, n, p->at)) < 0 && errno == EINTR) {
    }
    if (k > 0) p->at += k;
    return k;
}

int positioned_seek(void *cookie, off64_t *off, int whence) {
    Positioned *p = static_cast<Positioned *>(cookie);
    off64_t from = 0, to;
    struct stat st;
    if (whence == SEEK_CUR) {
        from = p->at;
    } else if (whence == SEEK_END) {
        if (fstat(p->fd, &st) != 0) return -1;
        from = st.st_size;
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (__builtin_add_overflow(from, *off, &to) || to < 0) {
        errno = EINVAL;
        return -1;
    }
    p->at = *off = to;
    return 0;
}

int positioned_close(void *cookie) {
    Positioned *p = static_cast<Positioned *>(cookie);
    const int rc = close(p->fd);
    free(p);
    return rc;
}

// open_regular as the reader's buffered stream (r->stream, r->fd).
bool open_data(iqreader *r, const char *path, iqreader_refusal_t *why) {
    const int fd = open_regular(path, why);
    if (fd < 0) return false;
    Positioned *p = static_cast<Positioned *>(malloc(sizeof(Positioned)));
    FILE *f = nullptr;
    if (p) {
        *p = {fd, 0};
        f = fopencookie(p, "rb", {positioned_read, nullptr, positioned_seek, positioned_close});
    }
    if (!f) {
        free(p);
        close(fd);
        return false;
    }
    r->stream = f;
    r->fd = fd;
    return true;
}

void close_data(iqreader *r) {
    if (r->stream) fclose(r->stream);
    r->stream = nullptr;
    r->fd = -1;
}

// True while path names the file open as fd. A file once gone from its path
// never comes back to it (the capture writer puts new files in place by
// rename), and the descriptor held keeps its inode from being reused.
bool still_named(const char *path, int fd) {
    struct stat a, b;
    return stat(path, &a) == 0 && fstat(fd, &b) == 0 && capture_paths::same_file(a, b);
}

// A heap copy of path that keeps naming the same file when the process
// changes its working directory; NULL when memory runs out.
char *absolute_copy(const char *path) { return strdup(capture_paths::absolute(path).c_str()); }

bool file_length(int fd, uint64_t *len) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) return false;
    *len = (uint64_t)st.st_size;
    return true;
}

// Reads up to n bytes at off without moving the stream; short reads are
// retried until end of file. The bytes read.
size_t read_at(int fd, void *dst, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, static_cast<uint8_t *>(dst) + got, n - got, (off_t)(off + got));
        if (k <= 0) break;
        got += (size_t)k;
    }
    return got;
}

bool append(wfm_kw_record **list, uint64_t *count, uint64_t *cap, const wfm_kw_record &rec) {
    if (*count == *cap) {
        const uint64_t ncap = *cap ? *cap * 2 : 16;
        auto *p = static_cast<wfm_kw_record *>(realloc(*list, ncap * sizeof(wfm_kw_record)));
        if (!p) return false;
        *list = p;
        *cap = ncap;
    }
    (*list)[(*count)++] = rec;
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

// ---------------------------------------------------------------------------
// SigMF metadata.
struct SigmfMeta {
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

// What parse_sigmf made of a metadata file.
enum class Meta {
    kOk,
    kInvalid,       // unreadable, not JSON, or no text "core:datatype" in "global"
    kUnsupported,   // a datatype this reader does not decode (unsigned, f16, ...)
    kElsewhere,     // at a sidecar name: the document of another data file
};

bool digits(const char *s, size_t at, int count, int *v) {
    int x = 0;
    for (int i = 0; i < count; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    *v = x;
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ISO 8601 date and time with a zone, extended or basic form.
bool parse_datetime(const char *s, double *t0) {
    const size_t n = strlen(s);
    if (n < 16) return false;
    int Y, M, D, h, mi, sec;
    size_t p = 0;
    if (!digits(s, p, 4, &Y)) return false;
    p = 4;
    const bool ext = s[p] == '-';
    if (ext) ++p;
    if (!digits(s, p, 2, &M)) return false;
    p += 2;
    if (ext && s[p++] != '-') return false;
    if (!digits(s, p, 2, &D)) return false;
    p += 2;
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return false;
    ++p;
    if (!digits(s, p, 2, &h)) return false;
    p += 2;
    if (ext && s[p++] != ':') return false;
    if (!digits(s, p, 2, &mi)) return false;
    p += 2;
    if (ext && s[p++] != ':') return false;
    if (!digits(s, p, 2, &sec)) return false;
    p += 2;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60) return false;
    int64_t ns = 0;
    if (s[p] == ',' || s[p] == '.') {
        ++p;
        if (s[p] < '0' || s[p] > '9') return false;
        int kept = 0;
        for (; s[p] >= '0' && s[p] <= '9'; ++p) {
            if (kept < 9) {
                ns = ns * 10 + (s[p] - '0');
                ++kept;
            }
        }
        for (; kept < 9; ++kept) ns *= 10;
    }
    int64_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int zh, zm = 0;
        if (!digits(s, p, 2, &zh) || zh > 23) return false;
        p += 2;
        const bool colon = s[p] == ':';
        if (colon) ++p;
        if (digits(s, p, 2, &zm)) {
            if (zm >= 60) return false;
            p += 2;
        } else if (colon) {
            return false;
        }
        offset = sign * (zh * 3600 + zm * 60);
    } else {
        return false;
    }
    if (p != n) return false;
    const int64_t secs = days_from_civil(Y, M, D) * 86400 + h * 3600 + mi * 60 + sec - offset;
    *t0 = (double)secs + (double)ns * 1e-9;
    return true;
}

// The text of a regular file, which a metadata document must be; false when
// it is empty or cannot be read.
bool read_whole(const char *path, std::string *out) {
    try {
        return capture_paths::read_text(path, out) && !out->empty();
    } catch (...) {
        return false;
    }
}

// A byte count of the metadata (0 when absent); false for anything but a
// whole number from 0 that a file offset can hold.
bool byte_count(const cJSON *v, double *count) {
    if (!v) return true;
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= 0.0 && v->valuedouble < kTwo63) ||
        v->valuedouble != floor(v->valuedouble))
        return false;
    *count = v->valuedouble;
    return true;
}

Meta parse_sigmf(const char *meta_path, SigmfMeta *m) {
    std::string text;
    if (!read_whole(meta_path, &text)) return Meta::kInvalid;
    cJSON *root = capture_paths::parse_document(text);
    if (!root) return Meta::kInvalid;
    Meta status = Meta::kInvalid;
    do {
        // cJSON_GetObjectItem looks members up without regard to case.
        const cJSON *global = cJSON_GetObjectItem(root, "global");
        const cJSON *dt = global ? cJSON_GetObjectItem(global, "core:datatype") : nullptr;
        if (!cJSON_IsString(dt) || !dt->valuestring) break;
        // Before the datatype is judged: a document of a type this reader
        // does not decode still names its data file.
        if (!capture_paths::read_dataset(text, global, &m->has_dataset, &m->dataset)) break;
        const char *s = dt->valuestring;
        m->datatype = s;
        status = Meta::kUnsupported;
        if (s[0] != 'c' && s[0] != 'r') break;
        static const char *const kNames[5] = {"f32", "f64", "i32", "i16", "i8"};
        int kind = -1;
        for (int k = 0; k < 5 && kind < 0; ++k)
            if (strncmp(s + 1, kNames[k], strlen(kNames[k])) == 0) kind = k;
        if (kind < 0) break;
        m->kind = kind;
        m->scalar = s[0] == 'r';
        m->big_endian = strstr(s + 1 + strlen(kNames[kind]), "be") != nullptr;
        const cJSON *rate = cJSON_GetObjectItem(global, "core:sample_rate");
        m->fs = cJSON_IsNumber(rate) ? rate->valuedouble : 0.0;
        // A count that is not a whole number from 1 up describes nothing.
        const cJSON *channels = cJSON_GetObjectItem(global, "core:num_channels");
        if (cJSON_IsNumber(channels) && channels->valuedouble >= 1.0 &&
            channels->valuedouble <= (double)INT32_MAX &&
            channels->valuedouble == floor(channels->valuedouble))
            m->channels = (uint32_t)channels->valuedouble;
        const cJSON *file_type = cJSON_GetObjectItem(global, WFM_SIGMF_FILE_TYPE_KEY);
        m->csv = cJSON_IsString(file_type) && file_type->valuestring &&
                 strcmp(file_type->valuestring, "csv") == 0;
        const cJSON *end = cJSON_GetObjectItem(global, WFM_SIGMF_END_KEY);
        if (cJSON_IsNumber(end)) m->data_bytes = end->valuedouble;
        status = Meta::kOk;
        const cJSON *caps = cJSON_GetObjectItem(root, "captures");
        const cJSON *first = cJSON_IsArray(caps) ? cJSON_GetArrayItem(caps, 0) : nullptr;
        // Header bytes before a later capture would cut the samples in pieces.
        bool counts = byte_count(cJSON_GetObjectItem(global, "core:trailing_bytes"),
                                 &m->trailing_bytes) &&
                      byte_count(cJSON_GetObjectItem(first, "core:header_bytes"), &m->header_bytes);
        for (const cJSON *c = first ? first->next : nullptr; c && counts; c = c->next) {
            double later = 0.0;
            counts = byte_count(cJSON_GetObjectItem(c, "core:header_bytes"), &later) && later == 0.0;
        }
        m->bad_byte_counts = !counts;
        if (!cJSON_IsObject(first)) break;
        const cJSON *freq = cJSON_GetObjectItem(first, "core:frequency");
        if (cJSON_IsNumber(freq)) {
            m->fc = freq->valuedouble;
            m->has_fc = true;
        }
        const cJSON *when = cJSON_GetObjectItem(first, "core:datetime");
        if (cJSON_IsString(when) && when->valuestring)
            m->has_t0 = parse_datetime(when->valuestring, &m->t0);
    } while (false);
    cJSON_Delete(root);
    return status;
}

void refuse_datatype(iqreader_refusal_t *why, const SigmfMeta &m) {
    refuse(why, IQREADER_REFUSED_DATATYPE, m.datatype.c_str());
}

// What a SigMF pair and a sidecar both take as it is: channels, frequency
// and time (their rules for the rate differ).
void adopt_sigmf_metadata(iqreader *r, const SigmfMeta &m) {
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

void adopt_sample_type(iqreader *r, const SigmfMeta &m) {
    r->kind = m.kind;
    r->sample_mode = (uint32_t)m.scalar;
    r->big_endian = (uint32_t)m.big_endian;
}

// The document at the sidecar name of a raw or CSV capture.
struct Sidecar {
    char meta[WFM_SIGMF_META_PATH_MAX];
    SigmfMeta m;
    Meta status = Meta::kInvalid;
};

// Whether the document at meta (parsed as m) describes the data file open as
// fd, and no other: where it is named and where its links land
// (capture_paths::described_by). *other: the other data file it describes.
capture_paths::Described document_describes(const char *meta, const SigmfMeta &m, int fd,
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
    s->status = parse_sigmf(s->meta, &s->m);
    if (s->status == Meta::kInvalid) return;
    std::string other;
    if (document_describes(s->meta, s->m, fd, &other) != capture_paths::Described::kThis)
        s->status = Meta::kElsewhere;
}

// The sidecar of a raw or CSV capture: only an automatic hint takes its
// sample type; the rest is taken whatever the hint. A sidecar that is
// missing or unreadable changes nothing, but one that declares a datatype
// this reader cannot decode refuses an automatic hint, which would otherwise
// read the samples as cf32. False when refused.
bool adopt_sidecar(iqreader *r, const Sidecar &s, bool auto_hint, iqreader_refusal_t *why) {
    if (s.status == Meta::kUnsupported && auto_hint) {
        refuse_datatype(why, s.m);
        return false;
    }
    if (s.status != Meta::kOk) return true;
    r->meta_path = absolute_copy(s.meta);
    if (auto_hint) adopt_sample_type(r, s.m);
    if (s.m.fs > 0) {
        r->fs = s.m.fs;
        r->fs_source = 2;
    }
    adopt_sigmf_metadata(r, s.m);
    return true;
}

// ---------------------------------------------------------------------------
// BLUE header.
struct HeaderField {
    const char *name;
    char type;
    uint16_t offset;
    uint8_t count;
};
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

// The data_size the capture writer's close gives a capture without samples:
// -0.0, which a reader takes for 0 bytes and a follower tells from the +0.0
// of a size not yet known.
bool closed_empty(double data_size) { return data_size == 0.0 && signbit(data_size); }

struct Hcb {
    bool be;
    int kind, scalar;
    int32_t detached, ext_start, ext_size, keylength;
    double data_start, data_size, timecode, xdelta;
};

bool parse_hcb(const uint8_t *h, Hcb *o) {
    if (memcmp(h, "BLUE", 4) != 0) return false;
    o->be = memcmp(h + WFM_BLUE_OFF_HEAD_REP, "IEEE", 4) == 0;
    const char c0 = (char)h[WFM_BLUE_OFF_FORMAT], c1 = (char)h[WFM_BLUE_OFF_FORMAT + 1];
    if (c0 != 'C' && c0 != 'S') return false;
    const char *kinds = "FDLIB";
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

bool load_header_fields(iqreader *r, const uint8_t *h, bool be) {
    for (const HeaderField &f : kHeaderFields) {
        const size_t elem = wfm_kw_elem_size(f.type);
        uint8_t v[64];
        memcpy(v, h + f.offset, elem * f.count);
        if (be && elem > 1)
            for (size_t i = 0; i < f.count; ++i) wfm_reverse_bytes(v + i * elem, elem);
        wfm_kw_record rec;
        if (!make_record(&rec, f.name, f.type, elem, f.count, v)) return false;
        if (!append(&r->hdr, &r->hdr_count, &r->hdr_cap, rec)) {
            free(rec.value);
            return false;
        }
    }
    return true;
}

void load_hcb_keywords(iqreader *r, const uint8_t *h, int32_t keylength) {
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
                if (!append(&r->kw, &r->kw_count, &r->kw_cap, rec)) free(rec.value);
            }
        }
        i = end + 1;
    }
}

// The extended header at block ext_start of the header's file: its size is
// bounded by what the file holds, and a short read walks what arrived.
void load_extended(iqreader *r, int fd, int32_t ext_start, int32_t ext_size, bool be) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return;
    const uint64_t off = (uint64_t)ext_start * 512u;
    const uint64_t len = (uint64_t)st.st_size;
    if (off >= len) return;
    size_t size = (size_t)ext_size;
    if (size > len - off) size = (size_t)(len - off);
    uint8_t *ext = static_cast<uint8_t *>(malloc(size));
    if (!ext) return;
    size = read_at(fd, ext, size, off);
    size_t pos = 0;
    while (size - pos >= 8) {
        wfm_kw_record rec;
        memset(&rec, 0, sizeof rec);
        size_t consumed = 0;
        const int rc = wfm_kw_decode(ext + pos, size - pos, be, &rec, &consumed);
        if (rc < 0 || consumed == 0) break;
        if (rc == 0 && !append(&r->kw, &r->kw_count, &r->kw_cap, rec)) {
            free(rec.value);
            break;
        }
        pos += consumed;
    }
    free(ext);
}

// The first element of a numeric keyword, or a text keyword that reads
// completely as one number.
bool numeric_value(const wfm_kw_record &k, double *v) {
    if (!k.value || k.count == 0) return false;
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

bool text_value(const wfm_kw_record &k, double *v) {
    if (k.type != 'A' || !k.value) return false;
    char s[64];
    const size_t n = k.count < 63 ? k.count : 63;
    memcpy(s, k.value, n);
    s[n] = '\0';
    char *end;
    const double x = strtod(s, &end);
    if (end == s) return false;
    for (; *end; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    *v = x;
    return true;
}

void choose_fc(iqreader *r) {
    static const char *const kTags[4] = {"FREQ", "RF_FREQ", "CENTER_FREQ", "F_C"};
    for (int t = 0; t < 4; ++t) {
        bool have_num = false, have_text = false;
        double num = 0.0, text = 0.0, v;
        for (uint64_t i = 0; i < r->kw_count; ++i) {
            const wfm_kw_record &k = r->kw[i];
            if (strcmp(k.tag, kTags[t]) != 0) continue;
            if (k.type != 'A') {
                if (numeric_value(k, &v)) {
                    num = v;
                    have_num = true;
                }
            } else if (text_value(k, &v)) {
                text = v;
                have_text = true;
            }
        }
        if (have_num || have_text) {
            r->fc = have_num ? num : text;
            r->fc_source = t + 1;
            return;
        }
    }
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
    r->end_known = r->end_bytes != 0 || closed_empty(b.data_size);
    r->has_header = 1;
    if (b.timecode != 0.0) {
        r->t0 = b.timecode - WFM_BLUE_EPOCH_OFFSET;
        r->t0_source = 1;
    }
    r->ftype = WFM_FTYPE_BLUE;
    if (!load_header_fields(r, h, b.be)) return false;
    load_hcb_keywords(r, h, b.keylength);
    if (b.ext_start > 0 && b.ext_size > 7) load_extended(r, fd, b.ext_start, b.ext_size, b.be);
    choose_fc(r);
    return true;
}

// Reads a detached capture's header file (the first sibling that opens).
bool open_detached_header(iqreader *r, const char *det_path, uint8_t *h, Hcb *b) {
    static const char *const kSuffixes[3] = {".hdr", ".prm", ".tmp"};
    for (const char *suffix : kSuffixes) {
        const std::string hp = sibling(det_path, suffix);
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

// The CSV sniff of a file's first bytes: one row of `columns` numbers.
bool looks_like_csv(const uint8_t *b, size_t n, int columns) {
    if (n == 0 || memchr(b, 0, n)) return false;
    size_t i = 0;
    while (i < n && (b[i] == '\r' || b[i] == '\n')) ++i;
    size_t end = i;
    while (end < n && b[end] != '\r' && b[end] != '\n') ++end;
    if (end - i > 254) return false;
    char line[256];
    memcpy(line, b + i, end - i);
    line[end - i] = '\0';
    char *p = line, *q;
    strtod(p, &q);
    if (q == p) return false;
    p = q;
    if (columns == 2) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != ',') return false;
        ++p;
        strtod(p, &q);
        if (q == p) return false;
        p = q;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
}

// Whether a file's first n bytes (the most the sniff reads) can tell raw from
// CSV for good: all of them, a byte no text holds, or a first line that has
// ended. Fewer bytes of text can still become either, as a writer goes on.
bool content_decides(const uint8_t *b, size_t n) {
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
bool pairs(capture_paths::Pairing pairing, iqreader_refusal_t *why) {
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
bool data_of_meta(const char *path, std::string *data, bool *dataset, iqreader_refusal_t *why) {
    const int fd = open_regular(path, why);
    if (fd < 0) return false;
    close(fd);
    SigmfMeta m;
    if (parse_sigmf(path, &m) == Meta::kInvalid) {
        refuse(why, IQREADER_REFUSED_META_INVALID);
        return false;
    }
    *dataset = m.has_dataset;
    struct stat st;
    return pairs(capture_paths::pair_document(path, m.has_dataset ? &m.dataset : nullptr, data, &st),
                 why);
}

// A non-conforming dataset of flen bytes: its samples follow the first
// capture's header bytes and end before the trailing bytes, which are
// declared as the end of the capture.
bool place_dataset(iqreader *r, const SigmfMeta &m, uint64_t flen, iqreader_refusal_t *why) {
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
    SigmfMeta m;
    const Meta status = parse_sigmf(meta_path, &m);
    if (status == Meta::kUnsupported) refuse_datatype(why, m);
    if (status != Meta::kOk) return false;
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
        else if (pairs(capture_paths::pair_document(meta_path, m.has_dataset ? &m.dataset : nullptr,
                                                    &data, &st),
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
        if (!data_of_meta(path, &data_path, &dataset, why)) return false;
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
                det = sibling(path, ".det");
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
                             (side.status == Meta::kOk && side.m.csv) ||
                             looks_like_csv(h, n, columns);
            // The file sniffed is the file read: reopening the path could
            // find another recording's.
            rewind(f);
            r->ftype = csv ? WFM_FTYPE_CSV : WFM_FTYPE_RAW;
            if (!csv && !content_decides(h, n)) r->pending_columns = columns;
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

// ---------------------------------------------------------------------------
// Decoding.
template <class E> inline E load(const uint8_t *p, bool be) {
    E v;
    if (be) {
        uint8_t b[sizeof(E)];
        for (size_t i = 0; i < sizeof(E); ++i) b[i] = p[sizeof(E) - 1 - i];
        memcpy(&v, b, sizeof(E));
    } else {
        memcpy(&v, p, sizeof(E));
    }
    return v;
}

template <class E> inline float to_unit(E v) {
    if constexpr (std::is_same_v<E, float>) return v;
    else if constexpr (std::is_same_v<E, double>) return (float)v;
    else if constexpr (std::is_same_v<E, int32_t>) return (float)v * 0x1p-31f;
    else if constexpr (std::is_same_v<E, int16_t>) return (float)v * 0x1p-15f;
    else return (float)v * 0x1p-7f;
}

template <class E, bool BE> void decode_t(const uint8_t *in, uint64_t n, bool scalar, qv_cf32 *out) {
    float *o = reinterpret_cast<float *>(out);
    if (!scalar) {
        for (uint64_t i = 0; i < 2 * n; ++i) o[i] = to_unit(load<E>(in + i * sizeof(E), BE));
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            o[2 * i] = to_unit(load<E>(in + i * sizeof(E), BE));
            o[2 * i + 1] = 0.0f;
        }
    }
}

template <class E> void decode_e(const uint8_t *in, uint64_t n, bool scalar, bool be, qv_cf32 *out) {
    if (be) decode_t<E, true>(in, n, scalar, out);
    else decode_t<E, false>(in, n, scalar, out);
}

void decode(const iqreader *r, const uint8_t *in, uint64_t n, qv_cf32 *out) {
    const bool s = r->sample_mode != 0, be = r->big_endian != 0;
    switch (r->kind) {
    case 0: decode_e<float>(in, n, s, be, out); break;
    case 1: decode_e<double>(in, n, s, be, out); break;
    case 2: decode_e<int32_t>(in, n, s, be, out); break;
    case 3: decode_e<int16_t>(in, n, s, be, out); break;
    default: decode_e<int8_t>(in, n, s, be, out); break;
    }
}

// Blocks whose output is larger than this may bypass the cache on the way
// out: the caller cannot have them all in cache anyway, and streaming stores
// spare the memory system the read of every output line before its write.
// Not into fresh memory: the kernel has just zeroed it into the cache.
constexpr uint64_t kStreamOutBytes = 8u << 20;

// decode() for a large block: through a tile in L1, stored with streaming
// stores (the values are the same; only the way they reach memory differs).
void decode_streaming(const iqreader *r, const uint8_t *in, uint64_t n, qv_cf32 *out) {
    constexpr uint64_t kTile = 512;
    alignas(16) qv_cf32 tile[kTile];
    const uint64_t stride = stride_of(r);
    while (n > 0) {
        const uint64_t m = n < kTile ? n : kTile;
        decode(r, in, m, tile);
        const float *t = reinterpret_cast<const float *>(tile);
        float *o = reinterpret_cast<float *>(out);
        uint64_t f = 0, nf = 2 * m;
        for (; f < nf && (reinterpret_cast<uintptr_t>(o + f) & 15u) != 0; ++f) o[f] = t[f];
        for (; f + 4 <= nf; f += 4) _mm_stream_ps(o + f, _mm_loadu_ps(t + f));
        for (; f < nf; ++f) o[f] = t[f];
        in += m * stride;
        out += m;
        n -= m;
    }
    _mm_sfence();
}

// Whole samples from the stream's position: read piecewise into the read
// buffer and decoded; the stream then stands past them, so a partial sample
// at the end is never consumed. A small block comes through the stream's
// buffer, which spares it a system call; a block of a buffer or more comes
// straight from the file, which spares it a copy.
uint64_t block_read(iqreader *r, uint64_t k, qv_cf32 *out, bool mapped_out = false) {
    const uint64_t stride = stride_of(r);
    const uint64_t piece = kChunkBytes / stride;
    const uint64_t need = (k < piece ? k : piece) * stride;
    if (r->buf_cap < need) {
        uint8_t *p = static_cast<uint8_t *>(realloc(r->buf, need));
        if (!p) return 0;
        r->buf = p;
        r->buf_cap = need;
    }
    const bool direct = need >= BUFSIZ;
    const off_t at = direct ? ftello(r->stream) : 0;
    if (at < 0) return 0;
    clearerr(r->stream);
    const bool streaming = mapped_out && k > kStreamOutBytes / sizeof(qv_cf32);
    uint64_t done = 0;
    size_t got = 0, want = 0;
    while (done < k) {
        want = (size_t)((k - done < piece ? k - done : piece) * stride);
        got = direct ? read_at(r->fd, r->buf, want, (uint64_t)at + done * stride)
                     : fread(r->buf, 1, want, r->stream);
        const uint64_t whole = got / stride;
        if (streaming) decode_streaming(r, r->buf, whole, out + done);
        else decode(r, r->buf, whole, out + done);
        done += whole;
        if (got < want) break;
    }
    if (direct) fseeko(r->stream, at + (off_t)(done * stride), SEEK_SET);
    else if (got % stride) fseeko(r->stream, -(off_t)(got % stride), SEEK_CUR);
    clearerr(r->stream);
    return done;
}

double csv_scale(int kind) {
    static const double kScale[5] = {1.0, 1.0, 0x1p-31, 0x1p-15, 0x1p-7};
    return kScale[kind];
}

// One row with the reader's pattern (" %lf , %lf" or " %lf"): 1 when it
// matched, 0 when it did not, -1 at the end of the text (glibc reports the
// end only when nothing but white space was left).
int csv_row(FILE *f, bool scalar, double *i, double *q) {
    *q = 0.0;
    const int got = scalar ? fscanf(f, " %lf", i) : fscanf(f, " %lf , %lf", i, q);
    if (got == EOF) return -1;
    return got == (scalar ? 1 : 2) ? 1 : 0;
}

uint64_t csv_rows(iqreader *r, FILE *f, uint64_t k, qv_cf32 *out, long *consumed) {
    const double scale = csv_scale(r->kind);
    const bool scalar = r->sample_mode != 0;
    const off_t start = ftello(f);
    uint64_t n = 0;
    double i, q;
    int got = 1;
    while (n < k && (got = csv_row(f, scalar, &i, &q)) > 0) {
        if (out) out[n] = {(float)(i * scale), (float)(q * scale)};
        ++n;
        if (consumed) *consumed = ftell(f);
    }
    // A row that does not match may have taken the text up to where it
    // failed ("0x" of "0x\n", "3," of "3,x"). The stream goes back to where
    // that row began, so that it always stands at the row the count of rows
    // taken says it does. That place is found by reading this call's rows
    // again: asking for the offset of every row would cost a system call per
    // row, this costs only the call that meets a bad row.
    if (got == 0 && start >= 0 && fseeko(f, start, SEEK_SET) == 0)
        for (uint64_t j = 0; j < n; ++j) csv_row(f, scalar, &i, &q);
    clearerr(f);
    return n;
}

// Position and length of the data file; false when either is unknown.
bool measure(const iqreader *r, uint64_t *cur, uint64_t *size) {
    const off_t at = ftello(r->stream);
    if (at < 0) return false;
    *cur = (uint64_t)at;
    return file_length(r->fd, size);
}

// The writer's end-of-capture marker: a positive data_size in the header
// (the header file of a detached capture), or the -0.0 of a capture closed
// without samples. Once seen it stays known, and the
// declared counts follow it.
bool check_marker(iqreader *r) {
    if (r->ftype != WFM_FTYPE_BLUE) return false;
    const int fd = r->header_fd >= 0 ? r->header_fd : r->fd;
    uint8_t b[8];
    if (read_at(fd, b, 8, WFM_BLUE_OFF_DATA_SIZE) != 8) return false;
    const double v = wfm_get<double>(b, 0, r->big_endian != 0);
    if (!(v > 0.0) && !closed_empty(v)) return false;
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
bool adopt_document_marker(iqreader *r, const SigmfMeta &m) {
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
    if (r->ftype == WFM_FTYPE_BLUE && check_marker(r)) return true;
    // The document is read before the path is looked at: while the path still
    // names this capture's data file, the document read is this capture's and
    // not the next recording's (the writer's order, see open_capture).
    SigmfMeta m;
    const bool documented = r->ftype != WFM_FTYPE_BLUE && r->meta_path &&
                            parse_sigmf(r->meta_path, &m) == Meta::kOk;
    if (r->data_path && !still_named(r->data_path, r->fd)) return end_at_length(r);
    return documented && adopt_document_marker(r, m);
}

uint64_t follow_take(iqreader *r, uint64_t k, qv_cf32 *out) {
    const uint64_t got = block_read(r, k, out);
    r->position += got;
    if (r->has_header) r->remaining -= got < r->remaining ? got : r->remaining;
    if (got == 0) r->ending = IQREADER_END_EOF;  // the bytes were there but could not be read
    return got;
}

// A capture typed raw at open while its first bytes could not yet tell raw
// from CSV: typed again once they can, or by the rule of open when the file
// is complete (its writer's end marker says so, or a bounded read takes the
// file as it is). True once the type is settled; nothing has been read then.
bool settle_type(iqreader *r, bool complete) {
    if (!r->pending_columns) return true;
    uint8_t h[WFM_BLUE_HCB_BYTES];
    const size_t n = read_at(r->fd, h, sizeof h, 0);
    if (!complete && !content_decides(h, n)) return false;
    const bool csv = looks_like_csv(h, n, r->pending_columns);
    r->pending_columns = 0;
    if (csv) {
        r->ftype = WFM_FTYPE_CSV;
        r->num_samples = 0;
        r->trailing_bytes = 0;
        rewind(r->stream);
    }
    return true;
}

// Complete CSV rows past the position: the text up to the last line break,
// parsed with the bounded read's row pattern (a line still being written
// waits for its break); the stream moves past the rows taken.
uint64_t csv_follow_once(iqreader *r, uint64_t want, qv_cf32 *out) {
    uint64_t cur, size;
    if (!measure(r, &cur, &size)) return 0;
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
    const uint64_t rows = csv_rows(r, mem, want, out, &consumed);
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
uint64_t csv_follow(iqreader *r, uint64_t want, qv_cf32 *out) {
    FollowBudget budget(r->follow_timeout_ms);
    for (;;) {
        if (uint64_t rows = csv_follow_once(r, want, out)) return rows;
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

// ---------------------------------------------------------------------------
QV_API iqreader *iqreader_create(const char *path, int stype_hint, int big_endian) noexcept {
    return iqreader_create_ex(path, stype_hint, big_endian, nullptr);
}

QV_API iqreader *iqreader_create_ex(const char *path, int stype_hint, int big_endian,
                                    iqreader_refusal_t *why) noexcept {
    iqreader_refusal_t refusal;
    refuse(&refusal, IQREADER_REFUSED);
    iqreader *r = open_reader(path, stype_hint, big_endian, &refusal);
    if (!r && why) *why = refusal;
    return r;
}

QV_API void iqreader_destroy(iqreader *r) noexcept {
    if (!r) return;
    // Only this process's descriptors are released: a copy in a forked child
    // closes its own, and the opener's reads go on where they were.
    close_data(r);
    if (r->header_fd >= 0) close(r->header_fd);
    free(r->meta_path);
    free(r->data_path);
    for (uint64_t i = 0; i < r->kw_count; ++i) free(r->kw[i].value);
    for (uint64_t i = 0; i < r->hdr_count; ++i) free(r->hdr[i].value);
    free(r->kw);
    free(r->hdr);
    free(r->buf);
    free(r);
}

QV_API uint64_t iqreader_read(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity) noexcept {
    return iqreader_read_into(r, n, out, capacity, false);
}

uint64_t iqreader_read_into(iqreader *r, uint64_t n, qv_cf32 *out, uint64_t capacity,
                            bool reused_out) noexcept {
    uint64_t k = n < capacity ? n : capacity;
    if (!r || !r->stream || !out || k == 0) return 0;
    // A read takes the capture as it is: one whose first bytes cannot tell
    // is raw from the first sample it yields.
    const bool settled = settle_type(r, false);
    uint64_t got;
    if (r->ftype == WFM_FTYPE_CSV) {
        got = csv_rows(r, r->stream, k, out, nullptr);
    } else {
        if (r->has_header) {
            if (r->remaining == 0) return 0;
            if (k > r->remaining) k = r->remaining;
        }
        got = block_read(r, k, out, reused_out);
        if (r->has_header) r->remaining -= got;
    }
    if (!settled && got) r->pending_columns = 0;
    r->position += got;
    return got;
}

QV_API uint64_t iqreader_read_follow(iqreader *r, uint64_t n, qv_cf32 *out,
                                     uint64_t capacity) noexcept {
    if (!r) return 0;
    r->ending = IQREADER_END_NONE;
    const uint64_t want = n < capacity ? n : capacity;
    if (!r->stream || !out || want == 0) return 0;
    if (r->ftype == WFM_FTYPE_CSV) return csv_follow(r, want, out);
    const uint64_t stride = stride_of(r);
    FollowBudget budget(r->follow_timeout_ms);
    for (;;) {
        uint64_t cur, size;
        const bool known = measure(r, &cur, &size) && cur <= size;
        // A capture not yet known to be raw yields nothing until it is.
        if (!settle_type(r, known && r->end_known && size >= r->end_bytes)) {
            if (learn_end(r)) continue;
            if (!follow_wait(r, &budget)) return 0;
            continue;
        }
        if (r->ftype == WFM_FTYPE_CSV) return csv_follow(r, want, out);
        // The length is taken before the marker is read: the writer's close
        // sets data_size before it appends padding and keywords, so a length
        // measured while data_size still held its value from open (0, or the
        // expected total) holds samples only. The marker is read every time,
        // since close may lower a total declared at open.
        if (r->ftype == WFM_FTYPE_BLUE) check_marker(r);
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
        if (avail >= 1) return follow_take(r, want < avail ? want : avail, out);
        if (learn_end(r)) continue;
        if (!follow_wait(r, &budget)) return 0;
    }
}

QV_API uint64_t iqreader_read_max_out(const iqreader *, uint64_t n) noexcept { return n; }
QV_API uint64_t iqreader_read_follow_max_out(const iqreader *, uint64_t n) noexcept { return n; }

QV_API int iqreader_seek(iqreader *r, int64_t index) noexcept {
    if (!r || !r->stream || index < 0) return QV_ERR_INVALID;
    const uint64_t idx = (uint64_t)index;
    // Past the first sample, a capture whose first bytes cannot tell is raw.
    if (!settle_type(r, false) && idx > 0) r->pending_columns = 0;
    if (r->ftype == WFM_FTYPE_CSV) {
        const off_t saved = ftello(r->stream);
        if (saved < 0) return QV_ERR_INVALID;
        // Back, or to the same row, counts again from the first row: reset()
        // and seek(0) then reach the true start whatever the stream went
        // through, and forward seeks start from the row the position names.
        uint64_t pos = r->position;
        if (idx <= pos) {
            if (fseeko(r->stream, (off_t)r->data_offset, SEEK_SET) != 0) {
                clearerr(r->stream);
                return QV_ERR_INVALID;
            }
            pos = 0;
        }
        const uint64_t skipped = csv_rows(r, r->stream, idx - pos, nullptr, nullptr);
        if (skipped < idx - pos) {
            fseeko(r->stream, saved, SEEK_SET);
            clearerr(r->stream);
            return QV_ERR_INVALID;
        }
        r->position = idx;
        return QV_OK;
    }
    const uint64_t stride = stride_of(r);
    const bool declared = r->has_header && r->end_bytes != 0;
    uint64_t bound = 0;
    if (declared) {
        bound = r->num_samples;
    } else {
        uint64_t flen;
        if (file_length(r->fd, &flen) && flen > r->data_offset)
            bound = (flen - r->data_offset) / stride;
    }
    if (idx > bound) return QV_ERR_INVALID;
    uint64_t at;
    if (__builtin_mul_overflow(idx, stride, &at) || __builtin_add_overflow(at, r->data_offset, &at) ||
        at > (uint64_t)INT64_MAX || fseeko(r->stream, (off_t)at, SEEK_SET) != 0) {
        clearerr(r->stream);
        return QV_ERR_INVALID;
    }
    clearerr(r->stream);
    r->position = idx;
    if (declared) r->remaining = bound - idx;
    return QV_OK;
}

QV_API int iqreader_seek_time(iqreader *r, double seconds) noexcept {
    if (!r || r->fs_source == 0 || !(seconds >= 0.0) || !isfinite(seconds) || !(r->fs > 0.0))
        return QV_ERR_INVALID;
    const double frame = floor(r->fs * seconds + 0.5);
    // An infinite rate times 0 s is NaN: only an index in range converts.
    if (!(frame >= 0.0 && frame < kTwo63)) return QV_ERR_INVALID;
    // Samples of all channels are interleaved: frame k starts at sample k * channels.
    uint64_t index;
    if (__builtin_mul_overflow((uint64_t)frame, (uint64_t)r->num_channels, &index) ||
        index > (uint64_t)INT64_MAX)
        return QV_ERR_INVALID;
    return iqreader_seek(r, (int64_t)index);
}

QV_API void iqreader_reset(iqreader *r) noexcept {
    if (r && r->stream) (void)iqreader_seek(r, 0);
}

QV_API void iqreader_set_stop_fn(iqreader *r, iqreader_stop_fn fn) noexcept {
    if (r) r->stop = fn;
}
QV_API uint32_t iqreader_get_follow_timeout_ms(const iqreader *r) noexcept {
    return r ? r->follow_timeout_ms : 0;
}
QV_API void iqreader_set_follow_timeout_ms(iqreader *r, uint32_t ms) noexcept {
    if (r) r->follow_timeout_ms = ms;
}
QV_API uint32_t iqreader_get_follow_grace_ms(const iqreader *r) noexcept {
    return r ? r->follow_grace_ms : 0;
}
QV_API void iqreader_set_follow_grace_ms(iqreader *r, uint32_t ms) noexcept {
    if (r) r->follow_grace_ms = ms;
}
QV_API int iqreader_get_ending(const iqreader *r) noexcept { return r ? r->ending : 0; }

QV_API uint64_t iqreader_get_position(const iqreader *r) noexcept { return r ? r->position : 0; }
QV_API int iqreader_get_file_type(const iqreader *r) noexcept { return r ? r->ftype : 0; }
QV_API int iqreader_get_sample_type(const iqreader *r) noexcept {
    return r ? r->kind + (r->sample_mode ? 5 : 0) : 0;
}
QV_API int iqreader_get_mode(const iqreader *r) noexcept { return r ? (int)r->sample_mode : 0; }
QV_API int iqreader_get_endian(const iqreader *r) noexcept { return r ? (int)r->big_endian : 0; }
QV_API double iqreader_get_fs(const iqreader *r) noexcept { return r ? r->fs : 0.0; }
QV_API double iqreader_get_fc(const iqreader *r) noexcept { return r ? r->fc : 0.0; }

QV_API uint64_t iqreader_get_num_samples(iqreader *r) noexcept {
    if (!r) return 0;
    if (r->ftype != WFM_FTYPE_CSV || r->csv_counted || !r->stream) return r->num_samples;
    const off_t saved = ftello(r->stream);
    if (saved < 0 || fseeko(r->stream, (off_t)r->data_offset, SEEK_SET) != 0) {
        clearerr(r->stream);
        return r->num_samples;
    }
    const uint64_t rows = csv_rows(r, r->stream, UINT64_MAX, nullptr, nullptr);
    const bool restored = fseeko(r->stream, saved, SEEK_SET) == 0;
    clearerr(r->stream);
    if (!restored) return r->num_samples;
    r->num_samples = rows;
    r->csv_counted = 1;
    return rows;
}

QV_API uint32_t iqreader_get_num_channels(const iqreader *r) noexcept {
    return r ? r->num_channels : 0;
}

QV_API int iqreader_get_fc_source(const iqreader *r) noexcept { return r ? r->fc_source : 0; }
QV_API int iqreader_get_fs_source(const iqreader *r) noexcept { return r ? (int)r->fs_source : 0; }
QV_API double iqreader_get_t0(const iqreader *r) noexcept { return r ? r->t0 : 0.0; }
QV_API int iqreader_get_t0_source(const iqreader *r) noexcept { return r ? (int)r->t0_source : 0; }
QV_API uint64_t iqreader_get_trailing_bytes(const iqreader *r) noexcept {
    return r ? r->trailing_bytes : 0;
}

QV_API void iqreader_info(iqreader *r, iqreader_info_t *info) noexcept {
    if (!r || !info) return;
    info->file_type = iqreader_get_file_type(r);
    info->sample_type = iqreader_get_sample_type(r);
    info->mode = iqreader_get_mode(r);
    info->endian = iqreader_get_endian(r);
    info->fs = r->fs;
    info->fc = r->fc;
    info->num_samples = iqreader_get_num_samples(r);
    info->fc_source = r->fc_source;
    info->trailing_bytes = r->trailing_bytes;
    info->fs_source = (int32_t)r->fs_source;
    info->t0 = r->t0;
    info->t0_source = (int32_t)r->t0_source;
}

namespace {
const wfm_kw_record *find(const wfm_kw_record *list, uint64_t n, const char *tag) {
    if (!tag) return nullptr;
    for (uint64_t i = 0; i < n; ++i)
        if (strcmp(list[i].tag, tag) == 0) return &list[i];
    return nullptr;
}
}  // namespace

QV_API uint64_t iqreader_num_keywords(const iqreader *r) noexcept { return r ? r->kw_count : 0; }
QV_API const wfm_kw_record *iqreader_keyword(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->kw_count ? &r->kw[i] : nullptr;
}
QV_API const char *iqreader_keyword_tag(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->kw_count ? r->kw[i].tag : nullptr;
}
QV_API const wfm_kw_record *iqreader_find_keyword(const iqreader *r, const char *tag) noexcept {
    return r ? find(r->kw, r->kw_count, tag) : nullptr;
}
QV_API uint64_t iqreader_num_header_fields(const iqreader *r) noexcept {
    return r ? r->hdr_count : 0;
}
QV_API const wfm_kw_record *iqreader_header_field(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->hdr_count ? &r->hdr[i] : nullptr;
}
QV_API const char *iqreader_header_tag(const iqreader *r, uint64_t i) noexcept {
    return r && i < r->hdr_count ? r->hdr[i].tag : nullptr;
}
QV_API const wfm_kw_record *iqreader_find_header_field(const iqreader *r, const char *tag) noexcept {
    return r ? find(r->hdr, r->hdr_count, tag) : nullptr;
}
