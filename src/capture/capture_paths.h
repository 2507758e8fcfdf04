// What the capture writer and reader both need of the paths of capture files
// (not exported).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <cjson/cJSON.h>

#include "capture/sigmf_core.h"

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

// The JSON of a metadata document, or NULL when text is none. A NUL byte
// belongs nowhere in a JSON text (a string holds it only escaped), and cJSON,
// which ends strings at it, would read "d.bin<NUL>x" as d.bin: such a text
// is no document, as JSON parsers that follow the standard say.
inline cJSON *parse_document(const std::string &text) {
    if (memchr(text.data(), '\0', text.size())) return nullptr;
    return cJSON_ParseWithLength(text.data(), text.size());
}

// Spells each NUL escape of a JSON text as an escaped '/', which keeps the
// length; false when the text has none.
inline bool nul_as_slash(std::string *text) {
    bool found = false;
    for (size_t i = 0; i + 5 < text->size(); ++i) {
        if ((*text)[i] != '\\') continue;
        if (text->compare(i + 1, 5, "u0000") == 0) {
            text->replace(i + 2, 4, "002f");
            found = true;
        }
        ++i;  // the escaped character, which may be a backslash
    }
    return found;
}

// The "core:dataset" of a metadata document (text, parsed as global): *has
// when it holds one, as *name. cJSON ends a text at its first NUL, which
// would make "s.bin\u0000.other" name s.bin; a name holding NUL names no
// file, so it is read with '/' in place of the NUL and taken for a path.
// False when memory runs out.
inline bool read_dataset(const std::string &text, const cJSON *global, bool *has,
                         std::string *name) {
    cJSON *respelled = nullptr;
    if (text.find("\\u0000") != std::string::npos) {
        std::string copy(text);
        if (nul_as_slash(&copy)) {
            respelled = parse_document(copy);
            if (!respelled) return false;
            global = cJSON_GetObjectItem(respelled, "global");
        }
    }
    const cJSON *dataset = cJSON_GetObjectItem(global, "core:dataset");
    *has = cJSON_IsString(dataset) && dataset->valuestring;
    if (*has) *name = dataset->valuestring;
    cJSON_Delete(respelled);
    return true;
}

// How a metadata document is paired with its data file.
enum class Pairing {
    kPaired,          // the data file exists
    kDatasetNotName,  // "core:dataset" is not a plain file name
    kDatasetMeta,     // "core:dataset" names a metadata file
    kNameLong,        // the naming rule names no metadata file this long
    kNoData,          // the data file named does not exist (or is a folder)
};

// The data file that the SigMF metadata document at meta (a name ending in
// ".sigmf-meta") describes, as the sigmf library finds it: the file its
// "core:dataset" names beside it (a non-conforming dataset), else
// <base>.sigmf-data (a SigMF pair), else <base> itself when meta is that
// file's sidecar name. The SigMF pair comes first: a file named like the
// base beside a pair is not what the document describes. A name holding a
// folder would let a document from outside pick any file, and a metadata
// file is never samples, so neither is paired.
//   meta: the document's path, as named
//   dataset: its "core:dataset" (read_dataset), NULL when it has none
//   data: receives the data file's path (beside meta)
//   exists: whether a data file is at a path (names_file, or what a writer
//           about to put one there takes for the files to come)
template <class Exists>
Pairing pair_with(const std::string &meta, const std::string *dataset, std::string *data,
                  Exists &&exists) {
    static const char kMeta[] = ".sigmf-meta";
    if (!ends_with(meta, kMeta)) return Pairing::kNoData;
    if (dataset) {
        const std::string &name = *dataset;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return Pairing::kDatasetNotName;
        if (ends_with(name, kMeta)) return Pairing::kDatasetMeta;
        *data = meta.substr(0, meta.rfind('/') + 1) + name;
    } else {
        if (meta.size() >= WFM_SIGMF_META_PATH_MAX) return Pairing::kNameLong;
        const std::string base = meta.substr(0, meta.size() - strlen(kMeta));
        *data = base + ".sigmf-data";
        if (exists(*data)) return Pairing::kPaired;
        char sidecar[WFM_SIGMF_META_PATH_MAX];
        if (ends_with(base, kMeta) ||
            wfm_sigmf_meta_path(base.c_str(), sidecar, sizeof sidecar) < 0 || meta != sidecar)
            return Pairing::kNoData;
        *data = base;
    }
    return exists(*data) ? Pairing::kPaired : Pairing::kNoData;
}

// pair_with the files as they are; st: receives the data file's status when paired.
inline Pairing pair_document(const std::string &meta, const std::string *dataset,
                             std::string *data, struct stat *st) {
    return pair_with(meta, dataset, data, [st](const std::string &p) { return names_file(p, st); });
}

// What a metadata document describes.
enum class Described {
    kNothing,  // no data file, where it is named or where its links land
    kThis,     // the data file asked about, and no other
    kOther,    // another data file, where it is named or where its links land
};

// Which data file the document at meta describes: the one it pairs with
// where it is named (a reader given that name takes it) and the one it pairs
// with where its links land (a reader given the name there takes it too).
//   meta, dataset: as for pair_with
//   is_this: whether a path names the data file asked about
//   exists: as for pair_with
//   other: receives the other data file's path (kOther)
template <class IsThis, class Exists>
Described described_by(const std::string &meta, const std::string *dataset, IsThis &&is_this,
                       Exists &&exists, std::string *other) {
    Described verdict = Described::kNothing;
    // Where meta is no link, the document lands in its own folder: the names
    // there pair as meta does.
    const std::string followed = follow_links(absolute(meta.c_str()));
    const std::string landed = followed == absolute(meta.c_str()) ? meta : resolved(followed);
    for (const std::string *name : {&meta, &landed}) {
        if (name == &landed && landed == meta) break;
        std::string data;
        if (pair_with(*name, dataset, &data, exists) != Pairing::kPaired) continue;
        if (!is_this(data)) {
            *other = data;
            return Described::kOther;
        }
        verdict = Described::kThis;
    }
    return verdict;
}

// described_by for a data file that is open, the files as they are.
//   file: the open data file's status
inline Described describes_file(const std::string &meta, const std::string *dataset,
                                const struct stat &file, std::string *other) {
    const auto is_this = [&file](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && same_file(st, file);
    };
    const auto exists = [](const std::string &p) {
        struct stat st;
        return names_file(p, &st);
    };
    return described_by(meta, dataset, is_this, exists, other);
}

}  // namespace capture_paths
