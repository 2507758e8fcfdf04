#include "capture/iqwriter_core.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <cjson/cJSON.h>

#include "capture/capture_paths.h"
#include "common/qv_dispatch.h"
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
    uint8_t *kw;
    uint64_t kw_len;
    uint64_t kw_cap;
    char hcb_kw[WFM_BLUE_KEYWORDS_BYTES];
    uint64_t hcb_kw_len;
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
    // What the header holds from open, so that a close which cannot reach the
    // header can tell whether anything it had to patch is lost.
    uint64_t hcb_kw_len_at_open;
    double data_size_at_open;
    // The process that opened the writer: only it writes and finishes the
    // capture.
    qv_opener opener;
    int32_t refusal;  // iqwriter_last_refusal
    // Its place in the list of live writers (see join_live).
    iqwriter *next_live, **link_live;
};

namespace {

constexpr size_t kHugePage = size_t(1) << 21;

struct BlockStats {
    float peak;
    uint64_t saturated;
};

using ConvertFn = void (*)(const float *, size_t, float, uint8_t *, BlockStats &);

}  // namespace

// ---------------------------------------------------------------------------
// The conversion kernels, compiled for each instruction-set level: the loops
// are element-wise or order-free reductions (peak, saturation count), so the
// wider forms give the same bytes. (Internal linkage: other families compile
// kernels of the same names into the same modules.)
namespace qv_base {
namespace {
constexpr bool kBlendDoubles = false;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_base
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_avx2
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/iqwriter_kernels.inc"
}  // namespace
}  // namespace qv_avx512
QV_ISA_END

namespace {

using qv_base::KindI16;
using qv_base::KindI32;
using qv_base::KindI8;

// The conversion for a wire type and byte order at this CPU's level.
ConvertFn convert_fn(int stype, bool big_endian) {
    static const ConvertFn *const kRows[QV_ISA_LEVELS][2] = {
        {qv_base::kConvertRow<false>, qv_base::kConvertRow<true>},
        {qv_avx2::kConvertRow<false>, qv_avx2::kConvertRow<true>},
        {qv_avx512::kConvertRow<false>, qv_avx512::kConvertRow<true>}};
    static const ConvertFn *const *const row = kRows[qv_isa()];
    return row[big_endian][stype];
}

bool known_types(int ftype, int stype) {
    return (unsigned)stype < QV_SAMPLE_TYPE_COUNT && (unsigned)ftype <= WFM_FTYPE_SIGMF;
}

bool is_complex(int stype) { return stype < 5; }
size_t sample_bytes(int stype) { return qv_sample_type_bytes[stype]; }

// One CSV line per sample; the characters printed, or <= 0 on failure.
int print_csv_line(FILE *f, int stype, float i, float q, uint32_t &sat) {
    const bool cx = is_complex(stype);
    switch (stype % 5) {
        case 0:
            return cx ? fprintf(f, "%0.9f,%0.9f\n", (double)i, (double)q) : fprintf(f, "%0.9f\n", (double)i);
        case 1:
            return cx ? fprintf(f, "%0.17g,%0.17g\n", (double)i, (double)q)
                      : fprintf(f, "%0.17g\n", (double)i);
        case 2: {
            long a = KindI32::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI32::conv(q, sat)) : fprintf(f, "%ld\n", a);
        }
        case 3: {
            long a = KindI16::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI16::conv(q, sat))
                      : fprintf(f, "%ld\n", a);
        }
        default: {
            long a = KindI8::conv(i, sat);
            return cx ? fprintf(f, "%ld,%ld\n", a, (long)KindI8::conv(q, sat))
                      : fprintf(f, "%ld\n", a);
        }
    }
}

void account(iqwriter *w, uint64_t saturated) {
    if (saturated == 0) return;
    w->clipped = 1;
    if (w->track_clipping) w->clip_count += saturated;
}

uint64_t write_csv(iqwriter *w, const qv_cf32 *x, uint64_t count) {
    uint64_t lines = 0;
    for (; lines < count; ++lines) {
        const float i = x[lines].re * w->gain, q = x[lines].im * w->gain;
        const float ai = fabsf(i), aq = fabsf(q);
        w->peak = ai > w->peak ? ai : w->peak;
        w->peak = aq > w->peak ? aq : w->peak;
        uint32_t sat = 0;
        const int n = print_csv_line(w->stream, w->stype, i, q, sat);
        account(w, sat);
        if (n <= 0) break;
    }
    w->samples_written += lines;
    return lines;
}

// Grows the keyword buffer geometrically (256 bytes first), keeping its bytes.
bool grow_keywords(iqwriter *w, uint64_t need) {
    if (need <= w->kw_cap) return true;
    uint64_t grown = w->kw_cap ? w->kw_cap : 256;
    while (grown < need) {
        if (grown > UINT64_MAX / 2) return false;
        grown *= 2;
    }
    if (grown > SIZE_MAX) return false;
    void *p = realloc(w->kw, (size_t)grown);
    if (!p) return false;
    w->kw = static_cast<uint8_t *>(p);
    w->kw_cap = grown;
    return true;
}

// Grows the conversion buffer to exactly `need` bytes; its contents need not
// survive. Large buffers are aligned to 2 MiB and offered transparent huge
// pages, which makes their first touch far cheaper (as numpy does for its
// large arrays).
bool grow_conversion(iqwriter *w, uint64_t need) {
    if (need <= w->buf_cap) return true;
    if (need > SIZE_MAX - kHugePage) return false;
    void *p = nullptr;
    if (need >= 2 * kHugePage) {
        const size_t size = ((size_t)need + kHugePage - 1) & ~(kHugePage - 1);
        p = aligned_alloc(kHugePage, size);
        if (p) madvise(p, size, MADV_HUGEPAGE);
    } else {
        p = malloc((size_t)need);
    }
    if (!p) return false;
    free(w->buf);
    w->buf = static_cast<uint8_t *>(p);
    w->buf_cap = need;
    return true;
}

bool hcb_keyword_tag(const char *tag) {
    static const char *const kTags[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    for (const char *t : kTags)
        if (strcmp(tag, t) == 0) return true;
    return false;
}

bool put_at(FILE *f, off_t at, const void *p, size_t n) {
    return fseeko(f, at, SEEK_SET) == 0 && fwrite(p, 1, n, f) == n;
}

// ---------------------------------------------------------------------------
// Files a follower may open at any moment. A capture's type is decided when
// it is opened, from the BLUE header or the metadata document, so each file
// appears at its name only once what types it is in it: it is written under
// a temporary name beside its target and renamed into place.
//
// Temporaries are named after their target (".iqwriter-<hash of the target's
// name>-<slot>" in the target's folder) and locked (flock) by the writer that
// made them, so the next writer at that path removes those a killed process
// left behind. A capture file stays locked while its writer has it open: a
// second writer at the path is refused instead of replacing it. The opener's
// close unlocks it, whatever copies of the writer forked processes hold.

constexpr int kSlots = 4;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Closes a descriptor this process locked, letting go of the lock first. The
// lock belongs to the open file description, which every copy of the
// descriptor shares: a process forked meanwhile, or a program started and not
// yet through exec (posix_spawn returns before its close-on-exec descriptors
// are closed), would otherwise keep it held after this process closes its
// own.
void unlock_close(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
}

using capture_paths::absolute;
using capture_paths::same_file;

using capture_paths::folder_of;
using capture_paths::follow_links;

std::string slot_name(const std::string &target, int slot) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a of the target's own name
    for (size_t i = target.rfind('/') + 1; i < target.size(); ++i)
        h = (h ^ (uint8_t)target[i]) * 0x100000001b3ull;
    char tail[48];
    snprintf(tail, sizeof tail, ".iqwriter-%016llx-%d", (unsigned long long)h, slot);
    return folder_of(target) + tail;
}

// Removes the temporary at name unless a live writer holds it; true when it
// did.
bool reap(const std::string &name) {
    int fd = open(name.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0 && errno == EACCES) fd = open(name.c_str(), O_WRONLY | kOpenFlags);
    if (fd < 0) return false;
    struct stat held, named;
    const bool gone = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                      flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(name.c_str(), &named) == 0 &&
                      same_file(held, named) && unlink(name.c_str()) == 0;
    unlock_close(fd);
    return gone;
}

void reap_slots(const std::string &target) {
    for (int slot = 0; slot < kSlots; ++slot) reap(slot_name(target, slot));
}

// A new, empty file in a free slot beside target, locked: its descriptor, or
// -1 when none can be made.
int open_slot(const std::string &target, std::string *name) {
    for (int slot = 0; slot < kSlots; ++slot) {
        *name = slot_name(target, slot);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
            if (fd < 0) {
                if (errno != EEXIST) return -1;
                if (reap(*name)) continue;  // left by a killed writer
                break;                      // held by a live one
            }
            // A writer starting at the same path may have reaped the file
            // between its creation and the lock; it is then not at its name.
            struct stat held, named;
            if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
                lstat(name->c_str(), &named) == 0 && same_file(held, named))
                return fd;
            unlock_close(fd);
        }
    }
    name->clear();
    return -1;
}

// What is at a name the writer is about to replace or remove.
struct Earlier {
    enum Kind { kNone, kFile, kLink, kFolder, kSpecial } kind = kNone;
    std::string name;
    struct stat st = {};  // a file's owner, group and permissions: its replacement takes them
    int fd = -1;          // a file, held open and locked until it is replaced
    bool held = false;    // a file another writer holds
    std::string link;     // a link's target, to put it back
    ~Earlier() {
        if (fd >= 0) unlock_close(fd);
    }

    // False for a file that must not be replaced: one the caller could not
    // have opened for writing (what truncating it in place refused), or one
    // another writer holds.
    bool inspect() {
        // No file can be there when the name is one no file can have.
        if (lstat(name.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        if (S_ISLNK(st.st_mode)) {
            char to[PATH_MAX];
            const ssize_t n = readlink(name.c_str(), to, sizeof to);
            kind = kLink;
            link.assign(to, n > 0 && (size_t)n < sizeof to ? (size_t)n : 0);
            return !link.empty();
        }
        if (!S_ISREG(st.st_mode)) {
            kind = S_ISDIR(st.st_mode) ? kFolder : kSpecial;
            return true;
        }
        kind = kFile;
        fd = open(name.c_str(), O_WRONLY | kOpenFlags);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0 || !same_file(st, opened)) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            held = errno == EWOULDBLOCK;
            return false;
        }
        // What the replacement takes after is the file as it is once locked,
        // not as it was named before the open.
        return fstat(fd, &st) == 0;
    }
};

// Gives a new file the owner and group of an earlier one (and, with mode, its
// permissions), so that whoever could use that one can use this one. Only
// what differs is changed: root on a file system without chown (or squashed
// on NFS) is refused nothing that needs no change. A group the caller may not
// give stays as the new file has it when the earlier file grants its group
// nothing that it does not grant everyone else: the group then decides
// nobody's access. False when the caller may not (*owner set: the caller is
// not root, and the earlier file is another user's, or of a group the caller
// is not in that its permissions tell apart).
bool take_after(int fd, const struct stat &earlier, bool mode, bool *owner) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    const uid_t uid = now.st_uid == earlier.st_uid ? (uid_t)-1 : earlier.st_uid;
    const gid_t gid = now.st_gid == earlier.st_gid ? (gid_t)-1 : earlier.st_gid;
    const bool group_moot = ((earlier.st_mode >> 3) & 07) == (earlier.st_mode & 07);
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) != 0 &&
        !(errno == EPERM && uid == (uid_t)-1 && group_moot)) {
        *owner = errno == EPERM;
        return false;
    }
    return !mode || (now.st_mode & 0777) == (earlier.st_mode & 0777) ||
           fchmod(fd, earlier.st_mode & 0777) == 0;
}

// What a new file takes after: the earlier file at its name (owner, group
// and permissions), else another earlier file of the capture (owner and
// group); nothing when neither is there.
struct TakeAfter {
    const struct stat *earlier = nullptr;
    bool mode = false;
    bool apply(int fd, bool *owner) const { return !earlier || take_after(fd, *earlier, mode, owner); }
};

// A temporary written and locked beside its target, renamed into place by
// the caller; removed when that does not happen.
struct Staged {
    std::string name;
    int fd = -1;
    ~Staged() {
        if (!name.empty()) unlink(name.c_str());
        if (fd >= 0) unlock_close(fd);
    }
    // Renames it onto target; the lock stays until the object goes.
    bool put(const std::string &target) {
        if (rename(name.c_str(), target.c_str()) != 0) return false;
        name.clear();
        return true;
    }
};

// text as a temporary beside target, taking after what `after` names.
bool stage_text(const std::string &target, const char *text, const TakeAfter &after, Staged *s,
                bool *owner) {
    if ((s->fd = open_slot(target, &s->name)) < 0) return false;
    if (!after.apply(s->fd, owner)) return false;
    for (size_t done = 0, n = strlen(text); done < n;) {
        const ssize_t k = write(s->fd, text + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += (size_t)k;
    }
    return true;
}

// The metadata document of a capture: as written at open (final_bytes -1), or
// with the length of the closed capture, its end marker. The members of the
// package's own namespace (the container of a CSV capture, which its content
// may not yet tell a reader; the end marker) come with the declaration of the
// extension they belong to. A heap string, or NULL.
char *document_text(int ftype, int stype, bool big_endian, double fs, double fc, double t0,
                    int64_t final_bytes) {
    const bool csv = ftype == WFM_FTYPE_CSV;
    char end[48] = "", extra[256];
    if (final_bytes >= 0)
        snprintf(end, sizeof end, ",\"" WFM_SIGMF_END_KEY "\":%lld", (long long)final_bytes);
    snprintf(extra, sizeof extra,
             "{\"core:extensions\":[{\"name\":\"sigforge\",\"version\":\"1.0.0\","
             "\"optional\":true}]%s%s}",
             csv ? ",\"" WFM_SIGMF_FILE_TYPE_KEY "\":\"csv\"" : "", end);
    return wfm_sigmf_meta_json_ex(stype, big_endian ? 1 : 0, nullptr, 0,
                                  csv || final_bytes >= 0 ? extra : nullptr, nullptr, fs, fc, t0,
                                  0);
}

// A new capture taking the place of whatever was at its path: the earlier
// data file and document leave their names (kept aside, to be put back if a
// later step fails), then the new document takes its name, then the new data
// file. A follower that finds a data file at the path thus finds with it the
// document it was written with, or none when it was written without one, and
// a failed open leaves the path as it was.
struct Placement {
    Earlier data, doc;
    Staged data_file, doc_file;
    struct Step {
        std::string from, to;  // a rename; for a removed link, its target and name
        bool link;
    };
    std::vector<Step> steps;
    std::vector<std::string> aside;
    bool placed = false;

    // At most: two files aside, a link removed, two files put in place. The
    // room is made first, so that recording a step done cannot fail.
    Placement() {
        steps.reserve(4);
        aside.reserve(2);
    }

    ~Placement() {
        if (placed) {
            // The new files are at their names now; what was there goes.
            data_file.name.clear();
            doc_file.name.clear();
            for (const std::string &name : aside) unlink(name.c_str());
            return;
        }
        for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
            if (s->link) symlink(s->from.c_str(), s->to.c_str());
            else rename(s->to.c_str(), s->from.c_str());
        }
    }

    // Renames from onto to, which must be free: what another program put
    // there meanwhile (a writer starting at the same names) is not replaced.
    // Where a rename cannot refuse to replace, it replaces.
    bool move(const std::string &from, const std::string &to) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
            ((errno != EINVAL && errno != ENOSYS) || rename(from.c_str(), to.c_str()) != 0))
            return false;
        steps.push_back({from, to, false});
        return true;
    }

    // An earlier file goes aside, into a slot of its own name (the next
    // writer at the path removes it should this process die first). The slot
    // must be free: renaming onto an existing file makes some file systems
    // (ext4) write the renamed file's data out first, which for an earlier
    // capture is slow and for nothing. Where a rename cannot refuse to
    // replace, an empty file holds the slot.
    bool set_aside(const Earlier &e) {
        for (int slot = 0; slot < kSlots; ++slot) {
            const std::string name = slot_name(e.name, slot);
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (renameat2(AT_FDCWD, e.name.c_str(), AT_FDCWD, name.c_str(),
                              RENAME_NOREPLACE) == 0) {
                    steps.push_back({e.name, name, false});
                    aside.push_back(name);
                    return true;
                }
                if (errno == EEXIST) {
                    if (reap(name)) continue;
                    break;
                }
                if (errno != EINVAL && errno != ENOSYS) return false;
                Staged held;
                if ((held.fd = open_slot(e.name, &held.name)) < 0 || !move(e.name, held.name))
                    return false;
                aside.push_back(held.name);
                held.name.clear();  // it names the earlier file now
                return true;
            }
        }
        return false;
    }

    // still(data_placed): whether what the names describe still agrees with
    // the capture, asked once its document is in place and again once its
    // data file is: another writer (or program) may have put files at them
    // since they were looked at, and the later of two such writers backs out.
    template <class Still> bool place(bool documented, Still &&still) {
        if (data.kind == Earlier::kFile && !set_aside(data)) return false;
        if (doc.kind == Earlier::kFile && !set_aside(doc)) return false;
        if (doc.kind == Earlier::kLink) {
            if (unlink(doc.name.c_str()) != 0) return false;
            steps.push_back({doc.link, doc.name, true});
        }
        if (documented && (!move(doc_file.name, doc.name) || !still(false))) return false;
        if (!data_file.name.empty() && (!move(data_file.name, data.name) || !still(true)))
            return false;
        placed = true;
        return true;
    }
};

// ---------------------------------------------------------------------------
// Forked children. What a writer's stream holds unwritten is the opener's to
// write, yet a child forked meanwhile has a copy of it, which the C library's
// exit() in the child would write out: the child may never collect its copy
// of the writer (a thread of the parent held it, and no thread of the parent
// lives on in the child). So the child empties the stream of every live
// writer as it starts, in a fork handler that runs before fork() returns
// there and before any other code of the child. The list's lock is held
// across fork(), so the child finds the list whole; a stream's own lock is
// not needed there (the C library resets every stream's lock in the child,
// and emptying a buffer takes none). A writer leaves the list only once its
// stream holds nothing to write and before the stream is closed, so a child
// forked at any moment meets neither a freed stream nor bytes to write.

pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
iqwriter *live = nullptr;

void lock_live() { pthread_mutex_lock(&live_lock); }
void unlock_live() { pthread_mutex_unlock(&live_lock); }

void empty_live_streams() {
    for (iqwriter *w = live; w; w = w->next_live) __fpurge(w->stream);
    unlock_live();
}

// False when the fork handlers cannot be installed.
bool join_live(iqwriter *w) {
    static const int handlers = pthread_atfork(lock_live, unlock_live, empty_live_streams);
    if (handlers != 0) return false;
    lock_live();
    w->next_live = live;
    if (live) live->link_live = &w->next_live;
    live = w;
    w->link_live = &live;
    unlock_live();
    return true;
}

void leave_live(iqwriter *w) {
    lock_live();
    if (w->link_live) {
        *w->link_live = w->next_live;
        if (w->next_live) w->next_live->link_live = w->link_live;
        w->link_live = nullptr;
    }
    unlock_live();
}

// Whether this process opened the writer, and may reach its capture; records
// the refusal when not.
bool opener_here(iqwriter *w) {
    const bool here = qv_opener_here(&w->opener);
    w->refusal = here ? IQWRITER_REFUSED : IQWRITER_REFUSED_NOT_OPENER;
    return here;
}

// Hands what the stream holds to the file, leaves the live writers, and then
// closes the stream when the writer opened it. 0, or EOF when flushing or
// closing failed (what could not be written is dropped, in this process and
// in any forked later).
int end_stream(iqwriter *w) {
    int done = fflush(w->stream);
    if (done != 0 && w->owns_stream) __fpurge(w->stream);
    leave_live(w);
    if (w->owns_stream && fclose(w->stream) != 0) done = EOF;
    return done;
}

void free_writer(iqwriter *w) {
    leave_live(w);
    // A copy in a forked process only closes its own descriptors: the locks
    // stay the opener's.
    const bool opener = qv_opener_here(&w->opener);
    for (const int fd : {w->lock_fd, w->doc_fd}) {
        if (fd < 0) continue;
        if (opener) unlock_close(fd);
        else close(fd);
    }
    free(w->path);
    free(w->doc);
    free(w->meta);
    free(w->kw);
    free(w->buf);
    free(w);
}

// Patches data_size, the keyword area and the extended header of a BLUE
// capture; false when any of it could not be written.
bool finish_blue(iqwriter *w) {
    FILE *f = w->stream;
    const bool be = w->big_endian != 0;
    // A capture closed without samples declares -0.0 bytes: every reader takes
    // that for 0, while a follower can tell it from the +0.0 of a size left
    // open until close, and ends.
    const double data_size =
        w->samples_written ? (double)w->samples_written * (double)sample_bytes(w->stype) : -0.0;
    if (fseeko(f, WFM_BLUE_OFF_DATA_SIZE, SEEK_SET) != 0) {
        // A stream that cannot be positioned keeps the header written at open;
        // that is a failure only when something close had to write is lost.
        return data_size == w->data_size_at_open && w->kw_len == 0 &&
               w->hcb_kw_len == w->hcb_kw_len_at_open;
    }
    bool ok = true;
    uint8_t b[8];
    wfm_put<double>(b, 0, data_size, be);
    if (fwrite(b, 1, 8, f) != 8) ok = false;
    fseeko(f, 0, SEEK_END);
    if (w->hcb_kw_len > 0) {
        wfm_put<int32_t>(b, 0, (int32_t)w->hcb_kw_len, be);
        if (!put_at(f, WFM_BLUE_OFF_KEYLENGTH, b, 4) ||
            fwrite(w->hcb_kw, 1, (size_t)w->hcb_kw_len, f) != w->hcb_kw_len ||
            fseeko(f, 0, SEEK_END) != 0)
            ok = false;
    }
    if (w->kw_len > 0) {
        off_t p;
        if (fseeko(f, 0, SEEK_END) != 0 || (p = ftello(f)) < 0) return false;
        const size_t pad = (size_t)((512 - (uint64_t)p % 512) % 512);
        static const uint8_t zeros[512] = {};
        const uint64_t block = ((uint64_t)p + pad) / 512;
        if (block > INT32_MAX || w->kw_len > INT32_MAX) return false;
        if (fwrite(zeros, 1, pad, f) != pad || fwrite(w->kw, 1, (size_t)w->kw_len, f) != w->kw_len)
            return false;
        uint8_t ext[8];
        wfm_put<int32_t>(ext, 0, (int32_t)block, be);
        wfm_put<int32_t>(ext, 4, (int32_t)w->kw_len, be);
        if (!put_at(f, WFM_BLUE_OFF_EXT_START, ext, 8) || fseeko(f, 0, SEEK_END) != 0) return false;
    }
    return ok;
}

// Records why an open is refused or a close failed; detail: the file the
// reason concerns, as a message shows it.
bool refuse(iqwriter_refusal_t *why, int reason, const std::string &detail = "") {
    why->reason = reason;
    snprintf(why->detail, sizeof why->detail, "%s", detail.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Which data file a metadata document describes. A reader pairs a document
// with a data file by their names (capture_paths::pair_document), where the
// document is named and where its links land. So a writer writes no
// document that a reader would pair with another data file, replaces or
// removes none that describes another recording, and puts no capture where
// a document not its own would describe it.

using capture_paths::Described;

// The capture's data file, as the pairing of documents sees it.
struct DataFile {
    std::string followed;  // the capture's path from the root, its links followed
    std::string landed;    // ... and its folder resolved: where it lands
    bool present = false;  // the file is at its path (or written in place): st is its status
    bool assumed = false;  // it is not yet, and the pairings are asked of the names once it is
    struct stat st = {};

    bool is(const std::string &name) const {
        if (present) {
            struct stat named;
            return stat(name.c_str(), &named) == 0 && same_file(named, st);
        }
        // Names in one folder, spelled alike, need no resolving.
        const std::string p = follow_links(absolute(name.c_str()));
        if (folder_of(p) == folder_of(followed)) return p == followed;
        return capture_paths::resolved(p) == landed;
    }
    bool exists(const std::string &name) const {
        struct stat named;
        return (assumed && is(name)) || capture_paths::names_file(name, &named);
    }
    // What the document at meta (with that "core:dataset", or none) describes.
    Described describes(const std::string &meta, const std::string *dataset,
                        std::string *other) const {
        return capture_paths::described_by(
            meta, dataset, [this](const std::string &n) { return is(n); },
            [this](const std::string &n) { return exists(n); }, other);
    }
};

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

Document read_document(const std::string &name) {
    Document d;
    std::string text;
    if (!(d.present = capture_paths::read_text(name, &text, &d.st))) return d;
    const std::unique_ptr<cJSON, void (*)(cJSON *)> root(capture_paths::parse_document(text),
                                                         cJSON_Delete);
    const cJSON *global = cJSON_GetObjectItem(root.get(), "global");
    if (!cJSON_IsObject(global)) return d;
    if (!capture_paths::read_dataset(text, global, &d.has_dataset, &d.dataset))
        throw std::bad_alloc();
    d.parsed = true;
    return d;
}

// The names at which documents pair with a capture, and the rule at each.
struct Pairings {
    std::string meta;      // the capture's metadata file name; empty when it has none
    std::string led_meta;  // that of the file a link at the path leads to, when it lands
                           // elsewhere than meta; else empty
    bool documented = false;  // the capture writes its own document at meta
    std::string home;         // the capture's path: names beside it are shown without folder

    bool refuse(iqwriter_refusal_t *why, int reason, const std::string &name) const {
        return ::refuse(why, reason, capture_paths::shown_beside(name, home));
    }

    // Before anything is placed: whether the capture may go in place, with
    // the files as they are (now) and as they will be (then). *take receives
    // whether the document at meta is the capture's to replace (documented)
    // or remove (not): it describes this capture's file or none. Another
    // recording's is left as it is, and refuses a capture that would replace
    // it or that it would describe.
    bool judge(const DataFile &now, const DataFile &then, iqwriter_refusal_t *why,
               bool *take) const {
        *take = false;
        for (const std::string *name : {&meta, &led_meta}) {
            if (name->empty()) continue;
            const bool at_meta = name == &meta;
            const Document e = read_document(*name);
            if (!e.present) {
                *take = *take || at_meta;  // nothing there to describe anything
                continue;
            }
            std::string was, will;
            const Described before = now.describes(*name, e.dataset_or_null(), &was);
            const Described after = then.describes(*name, e.dataset_or_null(), &will);
            if (before == Described::kOther || after == Described::kOther) {
                // A file that is no document (empty, cut short: perhaps one
                // being written) where a reader of another data file looks
                // for that file's document is left be too; the capture's own
                // document would pair there with that data file.
                const std::string &other = before == Described::kOther ? was : will;
                if (at_meta && documented)
                    return refuse(why, e.parsed ? IQWRITER_REFUSED_DESCRIBED_ELSEWHERE
                                                : IQWRITER_REFUSED_PAIRS_ELSEWHERE,
                                  other);
                if (after == Described::kThis) return refuse(why, IQWRITER_REFUSED_DESCRIBED_BY, *name);
                continue;
            }
            if (at_meta) *take = true;
            else if (after == Described::kThis)
                return refuse(why, IQWRITER_REFUSED_DESCRIBED_BY, *name);
        }
        return own_pairs(then, why);
    }

    // While placing: then is the capture's file in place or assumed; own is
    // its document at meta once there (-1 before). Any other document that
    // has come to describe the capture refuses it.
    bool still(const DataFile &then, int own, iqwriter_refusal_t *why) const {
        for (const std::string *name : {&meta, &led_meta}) {
            if (name->empty()) continue;
            struct stat mine, there;
            if (own >= 0 && name == &meta && fstat(own, &mine) == 0 &&
                stat(name->c_str(), &there) == 0 && same_file(mine, there))
                continue;
            const Document e = read_document(*name);
            if (!e.present) continue;
            std::string other;
            if (then.describes(*name, e.dataset_or_null(), &other) == Described::kThis)
                return refuse(why, IQWRITER_REFUSED_DESCRIBED_BY, *name);
        }
        return own_pairs(then, why);
    }

    // The capture's own document describes its data file alone.
    bool own_pairs(const DataFile &then, iqwriter_refusal_t *why) const {
        if (!documented) return true;
        std::string other;
        switch (then.describes(meta, nullptr, &other)) {
            case Described::kThis: return true;
            case Described::kOther: return refuse(why, IQWRITER_REFUSED_PAIRS_ELSEWHERE, other);
            default: return ::refuse(why, IQWRITER_REFUSED);
        }
    }
};

// The data file a document at name (ending in ".sigmf-meta") describes: the
// one it pairs with, else <base>.sigmf-data, which it would.
std::string described_at(const std::string &name) {
    const Document e = read_document(name);
    std::string data;
    struct stat st;
    if (capture_paths::pair_document(name, e.dataset_or_null(), &data, &st) ==
        capture_paths::Pairing::kPaired)
        return data;
    return name.substr(0, name.size() - strlen(".sigmf-meta")) + ".sigmf-data";
}

// ---------------------------------------------------------------------------

// The document this writer put at its metadata name, as it put it there: the
// file it holds locked, holding the text written at open.
bool own_document(const iqwriter *w) {
    char *expected = document_text((int)w->ftype, w->stype, w->big_endian != 0, w->fs, w->fc,
                                   w->t0, -1);
    struct stat held, there;
    std::string text;
    const bool own = expected && fstat(w->doc_fd, &held) == 0 &&
                     capture_paths::read_text(w->doc, &text, &there) && same_file(held, there) &&
                     text == expected;
    free(expected);
    return own;
}

// Before the document is written again: it must still be this writer's,
// and still describe the capture's data file (status data) alone. A data
// file put meanwhile where a reader pairs it first (<path>.sigmf-data beside
// a capture at <path>) takes the document away: it is removed, since it would
// describe that file. Throws what building strings throws.
bool document_holds(const iqwriter *w, const struct stat &data, iqwriter_refusal_t *why) {
    if (!own_document(w))
        return refuse(why, IQWRITER_CLOSE_DOCUMENT_REPLACED,
                      capture_paths::shown_beside(w->doc, w->meta));
    DataFile file;
    file.present = true;
    file.st = data;
    std::string other;
    if (file.describes(w->meta, nullptr, &other) == Described::kOther) {
        unlink(w->doc);
        return refuse(why, IQWRITER_CLOSE_PAIRS_ELSEWHERE, capture_paths::shown_beside(other, w->meta));
    }
    return true;
}

// Writes the capture's metadata document (final_bytes as for document_text)
// in one step, so that a follower re-reading it never meets half a document;
// the new one takes after the one it replaces, and the writer holds it.
bool write_document(iqwriter *w, int64_t final_bytes) {
    char *text = document_text((int)w->ftype, w->stype, w->big_endian != 0, w->fs, w->fc, w->t0,
                               final_bytes);
    bool ok = false;
    try {
        struct stat earlier;
        TakeAfter after;
        if (fstat(w->doc_fd, &earlier) == 0) after = {&earlier, true};
        Staged doc;
        bool owner = false;
        ok = text && stage_text(w->doc, text, after, &doc, &owner) && doc.put(w->doc);
        if (ok) std::swap(w->doc_fd, doc.fd);
    } catch (...) {
        ok = false;
    }
    free(text);
    return ok;
}

// The status of the capture's data file, as the writer holds it.
bool data_status(const iqwriter *w, struct stat *st) {
    return fstat(w->lock_fd >= 0 ? w->lock_fd : fileno(w->stream), st) == 0;
}

// Whether the capture's path still names the file this writer writes.
bool still_at_path(const iqwriter *w) {
    struct stat named, held;
    return stat(w->path, &named) == 0 && fstat(w->lock_fd, &held) == 0 && same_file(named, held);
}

// A writer's own, closed and freed unless released.
struct Owned {
    iqwriter *w;
    ~Owned() {
        if (!w) return;
        end_stream(w);
        free_writer(w);
    }
};

// The capture at path (meta: its metadata file name, NULL when it has none),
// put in place of whatever was there (see Placement). A path that is not a
// regular file once its links are followed (a device, a FIFO) is written in
// place.
iqwriter *create_capture(const char *path, const char *meta, bool documented, int ftype,
                         int stype, int big_endian, uint64_t total, double fs, double fc,
                         double t0, iqwriter_refusal_t *why) {
    Placement p;
    const std::string data_path = absolute(path);
    p.data.name = follow_links(data_path);
    Pairings docs;
    docs.home = data_path;
    // A reader takes a .sigmf-meta name for a document, never for samples.
    for (const std::string *name : {&data_path, (const std::string *)&p.data.name}) {
        if (capture_paths::ends_with(*name, ".sigmf-meta")) {
            docs.refuse(why, IQWRITER_REFUSED_METADATA_NAME, described_at(*name));
            return nullptr;
        }
    }
    if (!p.data.inspect() || p.data.kind == Earlier::kFolder || p.data.kind == Earlier::kLink) {
        if (p.data.held) refuse(why, IQWRITER_REFUSED_HELD);
        return nullptr;
    }
    const bool in_place = p.data.kind == Earlier::kSpecial;
    DataFile now, then;
    now.followed = then.followed = p.data.name;
    now.landed = then.landed = capture_paths::resolved(p.data.name);
    now.present = then.present = in_place;  // a device or FIFO stays the file it is
    now.st = then.st = p.data.st;
    then.assumed = true;
    docs.documented = documented;
    char led[WFM_SIGMF_META_PATH_MAX];
    if (meta) docs.meta = meta;
    if (p.data.name != data_path && wfm_sigmf_meta_path(p.data.name.c_str(), led, sizeof led) >= 0 &&
        (!meta || capture_paths::landing(led) != capture_paths::landing(meta)))
        docs.led_meta = led;
    bool take = false;
    if (!docs.judge(now, then, why, &take)) return nullptr;
    std::string doc_target;
    if (take) {
        const std::string meta_path = absolute(meta);
        doc_target = follow_links(meta_path);
        // A document is written through its links to their target. One the
        // new capture does not have is removed by its own name (a link as
        // well), so that it describes no capture at the path; a folder or a
        // special file there is no document.
        p.doc.name = documented ? doc_target : meta_path;
        if (!p.doc.inspect()) {
            if (p.doc.held) refuse(why, IQWRITER_REFUSED_HELD);
            return nullptr;
        }
        if (p.doc.kind != Earlier::kNone && p.doc.kind != Earlier::kFile &&
            !(p.doc.kind == Earlier::kLink && !documented)) {
            if (documented) return nullptr;
            p.doc.kind = Earlier::kNone;
        }
        reap_slots(doc_target);
    }
    // A new file beside an earlier one of the capture takes that one's owner
    // and group, so that root recording there does not lock its owner out.
    const bool earlier_data = p.data.kind == Earlier::kFile, earlier_doc = p.doc.kind == Earlier::kFile;
    const TakeAfter data_after = earlier_data  ? TakeAfter{&p.data.st, true}
                                 : earlier_doc ? TakeAfter{&p.doc.st, false}
                                               : TakeAfter{};
    const TakeAfter doc_after = earlier_doc    ? TakeAfter{&p.doc.st, true}
                                : earlier_data ? TakeAfter{&p.data.st, false}
                                               : TakeAfter{};
    FILE *f = nullptr;
    bool owner = false;
    if (in_place) {
        f = fopen(p.data.name.c_str(), "wbe");
    } else {
        reap_slots(p.data.name);
        if ((p.data_file.fd = open_slot(p.data.name, &p.data_file.name)) < 0) return nullptr;
        if (!data_after.apply(p.data_file.fd, &owner)) {
            if (owner) docs.refuse(why, IQWRITER_REFUSED_OWNER, earlier_data ? p.data.name : p.doc.name);
            return nullptr;
        }
        // The stream gets a descriptor of its own: the slot's stays with the
        // writer, and with it the lock, until close has put the capture's
        // document in place.
        const int fd = fcntl(p.data_file.fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && !(f = fdopen(fd, "wb"))) close(fd);
    }
    if (!f) return nullptr;
    Owned made{iqwriter_open(f, ftype, stype, big_endian, total, fs, fc, t0)};
    if (!made.w) {
        fclose(f);
        return nullptr;
    }
    iqwriter *w = made.w;
    w->owns_stream = 1;
    if (documented) {
        char *text = document_text(ftype, stype, big_endian != 0, fs, fc, t0, -1);
        const bool staged = text && stage_text(p.doc.name, text, doc_after, &p.doc_file, &owner);
        free(text);
        if (owner) docs.refuse(why, IQWRITER_REFUSED_OWNER, earlier_doc ? p.doc.name : p.data.name);
        if (!staged || !(w->doc = strdup(doc_target.c_str())) ||
            !(w->meta = strdup(absolute(meta).c_str())))
            return nullptr;
    }
    if (!in_place && !(w->path = strdup(data_path.c_str()))) return nullptr;
    const auto still = [&](bool data_placed) {
        DataFile file = then;
        if (data_placed && !(file.present = fstat(p.data_file.fd, &file.st) == 0)) return false;
        return docs.still(file, documented ? p.doc_file.fd : -1, why);
    };
    if (!p.place(documented, still)) return nullptr;
    if (!in_place) {
        w->lock_fd = p.data_file.fd;
        p.data_file.fd = -1;
    }
    if (documented) {
        w->doc_fd = p.doc_file.fd;
        p.doc_file.fd = -1;
    }
    made.w = nullptr;
    return w;
}

iqwriter *create_by_path(const char *path, int ftype, int stype, int big_endian, uint64_t total,
                         bool sidecar, double fs, double fc, double t0, iqwriter_refusal_t *why) {
    if (!path || !known_types(ftype, stype)) return nullptr;
    const size_t len = strlen(path);
    if (ftype == WFM_FTYPE_SIGMF && (len <= 10 || strcmp(path + len - 11, ".sigmf-data") != 0))
        return nullptr;
    const bool documented =
        ftype == WFM_FTYPE_SIGMF || (sidecar && (ftype == WFM_FTYPE_RAW || ftype == WFM_FTYPE_CSV));
    // The metadata written beside the capture must name the file a reader looks for.
    char meta[WFM_SIGMF_META_PATH_MAX];
    const bool has_meta = wfm_sigmf_meta_path(path, meta, sizeof meta) >= 0;
    if (documented && !has_meta) return refuse(why, IQWRITER_REFUSED_META_NAME_LONG), nullptr;
    return create_capture(path, has_meta ? meta : nullptr, documented, ftype, stype, big_endian,
                          total, fs, fc, t0, why);
}

}  // namespace

QV_API iqwriter *iqwriter_open(FILE *stream, int ftype, int stype, int big_endian,
                               uint64_t total, double fs, double fc, double t0) noexcept {
    if (!stream || !known_types(ftype, stype)) return nullptr;
    iqwriter *w = static_cast<iqwriter *>(calloc(1, sizeof(iqwriter)));
    if (!w) return nullptr;
    w->stream = stream;
    w->lock_fd = -1;
    w->doc_fd = -1;
    w->ftype = (uint32_t)ftype;
    w->stype = stype;
    w->big_endian = big_endian ? 1 : 0;
    w->gain = 1.0f;
    w->fs = fs;
    w->fc = fc;
    w->t0 = t0;
    qv_opener_take(&w->opener);
    if (!join_live(w)) {
        free(w);
        return nullptr;
    }
    if (ftype != WFM_FTYPE_BLUE) return w;
    // The header goes to the file at once: a follower takes the capture's type
    // from it, and must not find the file without it.
    if (wfm_blue_write_hcb(stream, stype, big_endian, total, 0, fs, fc, 512.0, t0) != 0 ||
        fflush(stream) != 0) {
        free_writer(w);
        return nullptr;
    }
    w->data_size_at_open = (double)total * (double)sample_bytes(stype);
    if (fc != 0.0) {
        iqwriter_add_keyword(w, "FREQ", 'D', &fc, 1);
        int n = snprintf(w->hcb_kw, sizeof w->hcb_kw, "FREQ=%.17g", fc);
        if (n < 0) n = 0;
        if ((size_t)n > sizeof w->hcb_kw - 1) n = (int)sizeof w->hcb_kw - 1;
        w->hcb_kw_len = (uint64_t)n + 1;
        w->hcb_kw_len_at_open = w->hcb_kw_len;
    }
    return w;
}

QV_API iqwriter *iqwriter_create_ex(const char *path, int ftype, int stype, int big_endian,
                                    uint64_t total, bool sidecar, double fs, double fc,
                                    double headroom, double t0, iqwriter_refusal_t *why) noexcept {
    iqwriter_refusal_t refusal = {IQWRITER_REFUSED, ""};
    iqwriter *w = nullptr;
    try {
        w = create_by_path(path, ftype, stype, big_endian, total, sidecar, fs, fc, t0, &refusal);
    } catch (...) {
        w = nullptr;
    }
    if (!w) {
        if (why) *why = refusal;
        return nullptr;
    }
    if (headroom != 0.0) w->gain = (float)exp(headroom * -0.05 * log(10.0));
    return w;
}

QV_API iqwriter *iqwriter_create(const char *path, int ftype, int stype, int big_endian,
                                 uint64_t total, bool sidecar, double fs, double fc,
                                 double headroom, double t0) noexcept {
    return iqwriter_create_ex(path, ftype, stype, big_endian, total, sidecar, fs, fc, headroom, t0,
                              nullptr);
}

QV_API uint64_t iqwriter_write(iqwriter *w, const qv_cf32 *samples, uint64_t count) noexcept {
    if (!w || !opener_here(w) || !samples || count == 0) return 0;
    if (w->ftype == WFM_FTYPE_CSV) return write_csv(w, samples, count);
    const size_t per = sample_bytes(w->stype);
    uint64_t bytes;
    if (__builtin_mul_overflow(count, (uint64_t)per, &bytes) || count > SIZE_MAX / 2) return 0;
    if (!grow_conversion(w, bytes)) return 0;
    BlockStats st = {w->peak, 0};
    const ConvertFn fn = convert_fn(w->stype, w->big_endian != 0);
    fn(reinterpret_cast<const float *>(samples), (size_t)count, w->gain, w->buf, st);
    w->peak = st.peak;
    account(w, st.saturated);
    const size_t put = fwrite(w->buf, 1, (size_t)bytes, w->stream);
    const uint64_t landed = put / per;
    w->samples_written += landed;
    return landed;
}

QV_API int iqwriter_add_keyword(iqwriter *w, const char *tag, char type, const void *value,
                                size_t count) noexcept {
    if (!w || !opener_here(w) || w->ftype != WFM_FTYPE_BLUE || !tag || !value || count == 0)
        return -1;
    const size_t elem = wfm_kw_elem_size(type);
    if (elem == 0) return -1;
    const size_t tag_len = strlen(tag);
    if ((unsigned char)type == 'A' && hcb_keyword_tag(tag) && count <= WFM_BLUE_KEYWORDS_BYTES &&
        w->hcb_kw_len + tag_len + count + 2 <= WFM_BLUE_KEYWORDS_BYTES) {
        char *p = w->hcb_kw + w->hcb_kw_len;
        memcpy(p, tag, tag_len);
        p[tag_len] = '=';
        memcpy(p + tag_len + 1, value, count);
        p[tag_len + 1 + count] = '\0';
        w->hcb_kw_len += tag_len + count + 2;
        return 0;
    }
    size_t value_bytes;
    if (!qv_mul_ok(count, elem, &value_bytes)) return -1;
    const size_t entry = wfm_kw_entry_size(tag_len, value_bytes);
    if (entry == 0 || w->kw_len + entry < w->kw_len) return -1;
    if (!grow_keywords(w, w->kw_len + entry)) return -1;
    const size_t n = wfm_kw_encode(w->kw + w->kw_len, (size_t)(w->kw_cap - w->kw_len), tag, type,
                                   value, count, (int)w->big_endian);
    if (n == 0) return -1;
    w->kw_len += n;
    return 0;
}

QV_API int iqwriter_flush(iqwriter *w) noexcept {
    if (!w || !opener_here(w) || !w->stream || ferror(w->stream)) return -1;
    return fflush(w->stream) == 0 ? 0 : -1;
}

QV_API int iqwriter_last_refusal(const iqwriter *w) noexcept {
    return w ? w->refusal : IQWRITER_REFUSED;
}

QV_API int write_sigmf_sidecar(iqwriter *w) noexcept {
    if (!w || !opener_here(w) || !w->doc) return -1;
    iqwriter_refusal_t why;
    struct stat data;
    try {
        return data_status(w, &data) && document_holds(w, data, &why) && write_document(w, -1) ? 0
                                                                                             : -1;
    } catch (...) {
        return -1;
    }
}

QV_API void iqwriter_track_clipping(iqwriter *w, int on) noexcept {
    if (w) w->track_clipping = on ? 1 : 0;
}

QV_API void iqwriter_set_gain(iqwriter *w, double gain) noexcept {
    if (w) w->gain = (float)gain;
}

QV_API int iqwriter_get_clipped(const iqwriter *w) noexcept { return w && w->clipped ? 1 : 0; }

QV_API double iqwriter_peak(const iqwriter *w) noexcept { return w ? (double)w->peak : 0.0; }

QV_API double iqwriter_get_peak_dbfs(const iqwriter *w) noexcept {
    const double p = iqwriter_peak(w);
    return p > 0.0 ? 20.0 * log10(p) : -INFINITY;
}

QV_API double iqwriter_clip_fraction(const iqwriter *w) noexcept {
    if (!w || w->samples_written == 0) return 0.0;
    return (double)w->clip_count / (2.0 * (double)w->samples_written);
}

QV_API double iqwriter_get_clip_fraction(const iqwriter *w) noexcept { return iqwriter_clip_fraction(w); }

QV_API int iqwriter_close(iqwriter *w) noexcept { return iqwriter_close_ex(w, nullptr); }

QV_API int iqwriter_close_ex(iqwriter *w, iqwriter_refusal_t *why) noexcept {
    if (!w) return 0;
    if (!qv_opener_here(&w->opener)) {
        // A forked copy: the capture is its opener's to finish. What this
        // copy's stream holds unwritten (nothing, since the fork emptied it)
        // the opener holds too, and must not reach the file twice; and
        // closing this process's descriptors leaves the opener's, and with
        // them its lock, as they are.
        leave_live(w);
        if (w->owns_stream) {
            __fpurge(w->stream);
            fclose(w->stream);
        }
        free_writer(w);
        return 0;
    }
    iqwriter_refusal_t failure = {IQWRITER_CLOSE_FAILED, ""};
    bool ok = true;
    if (w->ftype == WFM_FTYPE_BLUE && !finish_blue(w)) ok = false;
    const bool stream_failed = ferror(w->stream) != 0;
    // Where the stream ends is the length the closing document declares.
    const off_t length = w->doc ? ftello(w->stream) : 0;
    struct stat data = {};
    const bool stated = !w->doc || data_status(w, &data);
    if (end_stream(w) != 0 || stream_failed || length < 0 || !stated) ok = false;
    // Another writer may have put its capture at the path meanwhile: this one
    // is then no capture there any more, and must not describe that one.
    if (ok && w->path && !still_at_path(w)) ok = refuse(&failure, IQWRITER_CLOSE_MOVED);
    // Only a capture that is complete on disk gets a document that says so,
    // and only while that document is still its own alone.
    try {
        if (ok && w->doc && !(document_holds(w, data, &failure) && write_document(w, length)))
            ok = false;
    } catch (...) {
        ok = false;
    }
    free_writer(w);
    if (!ok && why) *why = failure;
    return ok ? 0 : -1;
}

QV_API int iqwriter_destroy(iqwriter *w) noexcept { return iqwriter_close(w); }
