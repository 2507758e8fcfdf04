// Opening a capture by path: its files put in place of the earlier ones,
// and its metadata document kept its own, judged at open and again each
// time it is written.
#include "capture/iqwriter_internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "capture/capture_pairing.h"
#include "capture/capture_paths.h"
#include "capture/iqwriter_placing.h"
#include "capture/sigmf_document.h"

namespace writer {

namespace {

using capture_paths::absolute;
using capture_paths::folder_of;
using capture_paths::follow_links;
using capture_paths::same_file;

// Which data file a metadata document describes. A reader pairs a document
// with a data file by their names (capture_paths::pair_document), where the
// document is named and where its links land. So a writer writes no
// document that a reader would pair with another data file, replaces or
// removes none that describes another recording, and puts no capture where
// a document not its own would describe it.

using capture_paths::Described;
using sigmf::Document;
using sigmf::document_text;
using sigmf::read_document;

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

// The names at which documents pair with a capture, and the rule at each.
struct Pairings {
    std::string meta;      // the capture's metadata file name; empty when it has none
    std::string led_meta;  // that of the file a link at the path leads to, when it lands
                           // elsewhere than meta; else empty
    bool documented = false;  // the capture writes its own document at meta
    std::string home;         // the capture's path: names beside it are shown without folder

    bool refuse(iqwriter_refusal_t *why, int reason, const std::string &name) const {
        return writer::refuse(why, reason, capture_paths::shown_beside(name, home));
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
        return own_document_pairs(then, why);
    }

    // While placing: then is the capture's file in place or assumed; own is
    // its document at meta once there (-1 before). Any other document that
    // has come to describe the capture refuses it.
    bool still_holds(const DataFile &then, int own, iqwriter_refusal_t *why) const {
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
        return own_document_pairs(then, why);
    }

    // The capture's own document describes its data file alone.
    bool own_document_pairs(const DataFile &then, iqwriter_refusal_t *why) const {
        if (!documented) return true;
        std::string other;
        switch (then.describes(meta, nullptr, &other)) {
            case Described::kThis: return true;
            case Described::kOther: return refuse(why, IQWRITER_REFUSED_PAIRS_ELSEWHERE, other);
            default: return writer::refuse(why, IQWRITER_REFUSED);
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

// The document this writer put at its metadata name, as it put it there: the
// file it holds locked, holding the text written at open.
bool document_is_own(const iqwriter *w) {
    char *expected = document_text(w->ftype == WFM_FTYPE_CSV, w->stype, w->big_endian != 0,
                                   w->fs, w->fc, w->t0, -1);
    struct stat held, there;
    std::string text;
    const bool own = expected && fstat(w->doc_fd, &held) == 0 &&
                     capture_paths::read_text(w->doc, &text, &there) && same_file(held, there) &&
                     text == expected;
    free(expected);
    return own;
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
        char *text = document_text(ftype == WFM_FTYPE_CSV, stype, big_endian != 0, fs, fc, t0, -1);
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
        return docs.still_holds(file, documented ? p.doc_file.fd : -1, why);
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

}  // namespace

bool refuse(iqwriter_refusal_t *why, int reason, const std::string &detail) {
    why->reason = reason;
    snprintf(why->detail, sizeof why->detail, "%s", detail.c_str());
    return false;
}

bool document_holds(const iqwriter *w, const struct stat &data, iqwriter_refusal_t *why) {
    if (!document_is_own(w))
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

bool write_document(iqwriter *w, int64_t final_bytes) {
    char *text = document_text(w->ftype == WFM_FTYPE_CSV, w->stype, w->big_endian != 0, w->fs,
                               w->fc, w->t0, final_bytes);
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

bool data_status(const iqwriter *w, struct stat *st) {
    return fstat(w->lock_fd >= 0 ? w->lock_fd : fileno(w->stream), st) == 0;
}

bool still_at_path(const iqwriter *w) {
    struct stat named, held;
    return stat(w->path, &named) == 0 && fstat(w->lock_fd, &held) == 0 && same_file(named, held);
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

}  // namespace writer
