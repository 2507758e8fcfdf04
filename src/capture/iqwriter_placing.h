// The capture writer's placing of files (not exported).
//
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
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace writer {

// Closes a descriptor this process locked, letting go of the lock first. The
// lock belongs to the open file description, which every copy of the
// descriptor shares: a process forked meanwhile, or a program started and not
// yet through exec (posix_spawn returns before its close-on-exec descriptors
// are closed), would otherwise keep it held after this process closes its
// own.
void unlock_close(int fd);

void reap_slots(const std::string &target);

// A new, empty file in a free slot beside target, locked: its descriptor, or
// -1 when none can be made.
int open_slot(const std::string &target, std::string *name);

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
    bool inspect();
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
bool take_after(int fd, const struct stat &earlier, bool mode, bool *owner);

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
                bool *owner);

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

    ~Placement();

    // Renames from onto to, which must be free: what another program put
    // there meanwhile (a writer starting at the same names) is not replaced.
    // Where a rename cannot refuse to replace, it replaces.
    bool rename_onto_free(const std::string &from, const std::string &to);

    // An earlier file goes aside, into a slot of its own name (the next
    // writer at the path removes it should this process die first). The slot
    // must be free: renaming onto an existing file makes some file systems
    // (ext4) write the renamed file's data out first, which for an earlier
    // capture is slow and for nothing. Where a rename cannot refuse to
    // replace, an empty file holds the slot.
    bool set_aside(const Earlier &e);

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
        if (documented && (!rename_onto_free(doc_file.name, doc.name) || !still(false))) return false;
        if (!data_file.name.empty() && (!rename_onto_free(data_file.name, data.name) || !still(true)))
            return false;
        placed = true;
        return true;
    }
};

}  // namespace writer
