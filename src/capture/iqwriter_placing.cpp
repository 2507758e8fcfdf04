/*
 * Puts a capture's new files in place beside their targets through temporary slot files, setting
 * earlier files aside until the placement is done. Each slot is named from a hash of the target's
 * base name, created exclusively and held under an exclusive flock; a slot whose holder is gone is
 * reaped by taking that lock. Earlier::inspect locks an existing regular file before it is
 * replaced, and take_after gives the new file its owner, group and, if asked, mode. Placement
 * records each rename so that its destructor replays them in reverse unless placed is set, in
 * which case it unlinks the files set aside.
 */
#include "capture/iqwriter_placing.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>

#include "capture/capture_paths.h"

namespace writer {

namespace {

// Slots per target: when all four are held by live writers, open_slot and set_aside fail.
constexpr int kSlots = 4;
// O_NOFOLLOW keeps a link at a slot or target name from being opened through; O_NONBLOCK keeps an
// open of a FIFO from waiting.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

using capture_paths::folder_of;
using capture_paths::same_file;

std::string slot_name(const std::string &target, int slot) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a of the target's own name
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is hashed; for
    // "/tmp/a.sigmf-data" only "a.sigmf-data" is.
    for (size_t i = target.rfind('/') + 1; i < target.size(); ++i)
        h = (h ^ (uint8_t)target[i]) * 0x100000001b3ull;
    char tail[48];
    // Sixteen hex digits plus the slot number fit easily in 48 bytes.
    snprintf(tail, sizeof tail, ".iqwriter-%016llx-%d", (unsigned long long)h, slot);
    return folder_of(target) + tail;
}

// Removes the temporary at name unless a live writer holds it; true when it
// did.
bool reap(const std::string &name) {
    int fd = open(name.c_str(), O_RDONLY | kOpenFlags);
    // A file that cannot be opened for reading may still open for writing, which is enough to take
    // the lock.
    if (fd < 0 && errno == EACCES) fd = open(name.c_str(), O_WRONLY | kOpenFlags);
    if (fd < 0) return false;
    struct stat held, named;
    // The non-blocking lock fails while a live writer holds the file; lstat and same_file then
    // check that the name still names the locked file, so one put there meanwhile is not unlinked.
    const bool gone = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                      flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(name.c_str(), &named) == 0 &&
                      same_file(held, named) && unlink(name.c_str()) == 0;
    unlock_close(fd);
    return gone;
}

}  // namespace

void unlock_close(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
}

void reap_slots(const std::string &target) {
    for (int slot = 0; slot < kSlots; ++slot) reap(slot_name(target, slot));
}

int open_slot(const std::string &target, std::string *name) {
    for (int slot = 0; slot < kSlots; ++slot) {
        *name = slot_name(target, slot);
        // A second attempt at the same slot comes only after reaping a file a killed writer left.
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
            // This lock waits, since a reaper may hold the new file briefly.
            if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
                lstat(name->c_str(), &named) == 0 && same_file(held, named))
                return fd;
            unlock_close(fd);
        }
    }
    // Every slot is held: the name is cleared and -1 returned.
    name->clear();
    return -1;
}

bool Earlier::inspect() {
    // No file can be there when the name is one no file can have.
    if (lstat(name.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
    // A link is not followed here; its target text is kept in link.
    if (S_ISLNK(st.st_mode)) {
        char to[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), to, sizeof to);
        kind = kLink;
        // A failed read or a target that fills the buffer leaves link empty, and inspect returns
        // false.
        link.assign(to, n > 0 && (size_t)n < sizeof to ? (size_t)n : 0);
        return !link.empty();
    }
    if (!S_ISREG(st.st_mode)) {
        kind = S_ISDIR(st.st_mode) ? kFolder : kSpecial;
        return true;
    }
    kind = kFile;
    // The file must open for writing to be locked; one that cannot refuses the placement.
    fd = open(name.c_str(), O_WRONLY | kOpenFlags);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0 || !same_file(st, opened)) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // held is set only when another process has the lock, so a caller can tell that case
        // apart.
        held = errno == EWOULDBLOCK;
        return false;
    }
    // What the replacement takes after is the file as it is once locked,
    // not as it was named before the open.
    return fstat(fd, &st) == 0;
}

bool take_after(int fd, const struct stat &earlier, bool mode, bool *owner) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    // An id of -1 leaves that id unchanged in fchown.
    const uid_t uid = now.st_uid == earlier.st_uid ? (uid_t)-1 : earlier.st_uid;
    const gid_t gid = now.st_gid == earlier.st_gid ? (gid_t)-1 : earlier.st_gid;
    // When the group bits equal the other bits, losing the group grants or denies nothing, so an
    // EPERM on a group-only change is let pass.
    const bool group_moot = ((earlier.st_mode >> 3) & 07) == (earlier.st_mode & 07);
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) != 0 &&
        !(errno == EPERM && uid == (uid_t)-1 && group_moot)) {
        *owner = errno == EPERM;
        return false;
    }
    // The mode is copied only when asked and only when it differs.
    return !mode || (now.st_mode & 0777) == (earlier.st_mode & 0777) ||
           fchmod(fd, earlier.st_mode & 0777) == 0;
}

bool stage_text(const std::string &target, const char *text, const TakeAfter &after, Staged *s,
                bool *owner) {
    if ((s->fd = open_slot(target, &s->name)) < 0) return false;
    if (!after.apply(s->fd, owner)) return false;
    // A write cut short continues from done; EINTR retries, and a zero-byte write fails.
    for (size_t done = 0, n = strlen(text); done < n;) {
        const ssize_t k = write(s->fd, text + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += (size_t)k;
    }
    return true;
}

Placement::~Placement() {
    if (placed) {
        // The new files are at their names now; what was there goes.
        data_file.name.clear();
        doc_file.name.clear();
        for (const std::string &name : aside) unlink(name.c_str());
        return;
    }
    // Reverse order restores each name before any step that depended on it.
    for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
        if (s->link) symlink(s->from.c_str(), s->to.c_str());
        else rename(s->to.c_str(), s->from.c_str());
    }
}

bool Placement::rename_onto_free(const std::string &from, const std::string &to) {
    // Where RENAME_NOREPLACE is not supported (EINVAL or ENOSYS), a plain rename is used.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
        ((errno != EINVAL && errno != ENOSYS) || rename(from.c_str(), to.c_str()) != 0))
        return false;
    steps.push_back({from, to, false});
    return true;
}

bool Placement::set_aside(const Earlier &e) {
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
            // Without RENAME_NOREPLACE, a slot is first created and locked, and the earlier file
            // is renamed over it.
            if ((held.fd = open_slot(e.name, &held.name)) < 0 || !rename_onto_free(e.name, held.name))
                return false;
            aside.push_back(held.name);
            held.name.clear();  // it names the earlier file now
            return true;
        }
    }
    return false;
}

}  // namespace writer
