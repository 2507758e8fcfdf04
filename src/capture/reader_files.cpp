// The capture reader's data file: only a regular file is opened, and it is
// read at positions of the reader's own.
#include "capture/reader_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture_paths.h"

namespace reader {

namespace {

const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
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

}  // namespace

void refuse(iqreader_refusal_t *why, int reason, const char *detail) {
    if (!why) return;
    why->reason = reason;
    snprintf(why->detail, sizeof why->detail, "%s", detail);
}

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

bool still_named(const char *path, int fd) {
    struct stat a, b;
    return stat(path, &a) == 0 && fstat(fd, &b) == 0 && capture_paths::same_file(a, b);
}

char *absolute_copy(const char *path) { return strdup(capture_paths::absolute(path).c_str()); }

bool file_length(int fd, uint64_t *len) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) return false;
    *len = (uint64_t)st.st_size;
    return true;
}

}  // namespace reader
