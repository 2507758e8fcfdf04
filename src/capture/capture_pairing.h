// Which data file a SigMF metadata document describes, by the names of the
// two files: the reader pairs them so, and the writer writes no document a
// reader would pair otherwise (not exported).
#pragma once

#include <sys/stat.h>

#include <string>

#include "capture/capture_paths.h"
#include "capture/sigmf_document.h"

namespace capture_paths {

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
