// What the capture writer and reader both need of the paths and files of
// captures (not exported).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace capture_paths {

inline bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path from the root, so that it names the same file after the process
// has changed its working folder.
inline std::string absolute(const char *path) {
    char cwd[PATH_MAX];
    if (path[0] == '/' || !getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

inline bool ends_with(const std::string &s, const char *tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

inline std::string folder_of(const std::string &p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// The file a path names once the symbolic links at its end are followed, as
// open() follows them.
inline std::string follow_links(std::string p) {
    for (int hops = 0; hops < 40; ++hops) {
        char to[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), to, sizeof to);
        if (n <= 0 || (size_t)n >= sizeof to) break;
        p = to[0] == '/' ? std::string(to, (size_t)n) : folder_of(p) + std::string(to, (size_t)n);
    }
    return p;
}

// A path from the root with its folder's links resolved (the links at its
// end kept), so that two names of one folder entry compare equal.
inline std::string resolved(const std::string &path) {
    const std::string p = absolute(path.c_str());
    const size_t slash = p.rfind('/');
    char folder[PATH_MAX];
    if (!realpath(slash == 0 ? "/" : p.substr(0, slash).c_str(), folder)) return p;
    return (strcmp(folder, "/") == 0 ? std::string() : std::string(folder)) + p.substr(slash);
}

// Where a path lands: resolved, the links at its end followed. Two names of
// one file compare equal; a hard link, an entry of its own, does not.
inline std::string landing(const std::string &path) {
    return resolved(follow_links(absolute(path.c_str())));
}

// name as a message shows it: from the folder of beside when it lies there,
// else from the root.
inline std::string shown_beside(const std::string &name, const std::string &beside) {
    const std::string folder = folder_of(resolved(beside)), p = resolved(name);
    return p.compare(0, folder.size(), folder) == 0 ? p.substr(folder.size()) : p;
}

// Whether a file (or a special file), not a folder, is at path, its links
// followed; *st is its status.
inline bool names_file(const std::string &path, struct stat *st) {
    return stat(path.c_str(), st) == 0 && !S_ISDIR(st->st_mode);
}

// The text of the regular file at name (its links followed); false when there
// is none or it cannot be read. Throws what appending to text throws.
//   st: receives the file's status; may be NULL
inline bool read_text(const std::string &name, std::string *text, struct stat *st = nullptr) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat own;
    if (!st) st = &own;
    bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
    char chunk[65536];
    try {
        while (ok) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            text->append(chunk, (size_t)n);
        }
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return ok;
}

// Reads up to n bytes of the file open as fd at off, whatever its offset;
// short reads are retried until end of file. The bytes read.
inline size_t read_at(int fd, void *dst, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, static_cast<uint8_t *>(dst) + got, n - got, (off_t)(off + got));
        if (k <= 0) break;
        got += (size_t)k;
    }
    return got;
}

}  // namespace capture_paths
