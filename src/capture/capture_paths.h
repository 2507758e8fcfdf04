// What the capture writer and reader both need of the paths of capture files
// (not exported).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

// Whether a file (or a special file), not a folder, is at path, its links
// followed; *st is its status.
inline bool names_file(const std::string &path, struct stat *st) {
    return stat(path.c_str(), st) == 0 && !S_ISDIR(st->st_mode);
}

// The text of the regular file at name (its links followed); false when there
// is none or it cannot be read. Throws what appending to text throws.
inline bool read_text(const std::string &name, std::string *text) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
            respelled = cJSON_ParseWithLength(copy.data(), copy.size());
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
//   data, st: receive the data file's path (beside meta) and, when paired, status
inline Pairing pair_document(const std::string &meta, const std::string *dataset,
                             std::string *data, struct stat *st) {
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
        if (names_file(*data, st)) return Pairing::kPaired;
        char sidecar[WFM_SIGMF_META_PATH_MAX];
        if (ends_with(base, kMeta) ||
            wfm_sigmf_meta_path(base.c_str(), sidecar, sizeof sidecar) < 0 || meta != sidecar)
            return Pairing::kNoData;
        *data = base;
    }
    return names_file(*data, st) ? Pairing::kPaired : Pairing::kNoData;
}

}  // namespace capture_paths
