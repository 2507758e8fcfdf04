// The capture writer at the exact moments where another program acts: a
// second writer opening between two steps of the first one's open (each
// rename), the earlier file's mode and owner changed right after the writer
// first looks at it, and a file system on which chown fails. The test binary
// interposes rename, renameat2, lstat and fchown to act at those moments.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/iqwriter_core.h"
#include "capture/reader_core.h"

namespace {

// rename, renameat2: the hook runs at the armed call, before or after it
// renames.
int rename_countdown = 0;
bool rename_hook_after = false;
std::function<void()> rename_hook;

// lstat: the hook runs once, after the first lstat of lstat_watched.
std::string lstat_watched;
std::function<void()> lstat_hook;

// fchown: fails with EPERM while fchown_fails is set; fchown_calls counts.
bool fchown_fails = false;
int fchown_calls = 0;

template <class Fn> Fn real(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

// Takes the armed hook (once), so that what it runs renames for real.
std::function<void()> take(std::function<void()> *hook) {
    std::function<void()> fn;
    fn.swap(*hook);
    return fn;
}

}  // namespace

namespace {

// A rename (fn) with the armed hook around it.
template <class Rename> int hooked(Rename &&fn) {
    const bool fire = rename_hook && --rename_countdown == 0;
    std::function<void()> hook = fire ? take(&rename_hook) : nullptr;
    if (fire && !rename_hook_after) hook();
    const int rc = fn();
    const int saved = errno;
    if (fire && rename_hook_after) hook();
    errno = saved;
    return rc;
}

}  // namespace

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned int flags) noexcept {
    using Fn = int (*)(int, const char *, int, const char *, unsigned int);
    static const Fn fn = real<Fn>("renameat2");
    return hooked([&] { return fn(from_dir, from, to_dir, to, flags); });
}

extern "C" int rename(const char *from, const char *to) noexcept {
    using Fn = int (*)(const char *, const char *);
    static const Fn fn = real<Fn>("rename");
    return hooked([&] { return fn(from, to); });
}

extern "C" int lstat(const char *__restrict path, struct stat *__restrict st) noexcept {
    using Fn = int (*)(const char *, struct stat *);
    static const Fn fn = real<Fn>("lstat");
    const int rc = fn(path, st);
    const int saved = errno;
    if (lstat_hook && lstat_watched == path) take(&lstat_hook)();
    errno = saved;
    return rc;
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid) noexcept {
    using Fn = int (*)(int, uid_t, gid_t);
    static const Fn fn = real<Fn>("fchown");
    ++fchown_calls;
    if (fchown_fails) {
        errno = EPERM;
        return -1;
    }
    return fn(fd, uid, gid);
}

namespace {

class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "capture_writer_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        rename_hook = nullptr;
        lstat_hook = nullptr;
        fchown_fails = false;
        clear();
        rmdir(dir_.c_str());
    }
    void clear() const {
        const std::string cmd = "rm -rf '" + dir_ + "'/* '" + dir_ + "'/.[!.]*";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string at(const char *name) const { return dir_ + "/" + name; }
    // The writer's temporaries left in the folder.
    int temporaries() const {
        DIR *d = opendir(dir_.c_str());
        int n = 0;
        for (const dirent *e; d && (e = readdir(d));) n += strncmp(e->d_name, ".iqwriter-", 10) == 0;
        if (d) closedir(d);
        return n;
    }
    std::string dir_;
};

const qv_cf32 kSamples[8] = {{0.5f, -0.25f}, {0.75f, -1.0f}, {0.125f, 0.0f}, {-0.5f, 0.25f},
                             {0.0f, 0.5f},   {-0.75f, 0.5f}, {0.25f, -0.125f}, {-1.0f, 0.0f}};

// One of the writers that race for the names rec and rec.sigmf-meta.
struct Kind {
    const char *name;
    const char *path;
    int ftype, stype;
    bool sidecar;
};
const Kind kSigmf = {"SigmfPair", "rec.sigmf-data", 3, 4, true};      // ci8, its document
const Kind kRawSidecar = {"RawWithSidecar", "rec", 0, 3, true};       // ci16, its sidecar
const Kind kRawBare = {"RawWithoutSidecar", "rec.sigmf-data", 0, 0, false};

iqwriter *open_kind(const std::string &dir, const Kind &k) {
    return iqwriter_create((dir + "/" + k.path).c_str(), k.ftype, k.stype, 0, 0, k.sidecar, 1e6,
                           0.0, 0.0, 0.0);
}

// What a reader makes of a path: the sample type and whether a document
// typed it, or -1 when it is refused.
struct Read {
    int stype = -1;
    bool documented = false;
    uint64_t samples = 0;
};
Read read_back(const std::string &path) {
    Read got;
    iqreader *r = iqreader_create(path.c_str(), IQREADER_STYPE_AUTO, 0);
    if (!r) return got;
    got.stype = iqreader_get_sample_type(r);
    got.documented = iqreader_get_fs(r) == 1e6;  // only a document states the rate
    qv_cf32 out[16];
    got.samples = iqreader_read(r, 16, out, 16);
    iqreader_destroy(r);
    return got;
}

struct Race {
    const Kind *first, *second;
};
void PrintTo(const Race &r, std::ostream *os) { *os << r.first->name << " then " << r.second->name; }

class Racing : public Folder, public ::testing::WithParamInterface<Race> {};

// The second writer opens at each step of the first one's open: between its
// renames, and right after each. Whatever the moment, the two are never both
// open, and what opened reads back with its own document (or, without one,
// with none): never a data file with the other writer's document.
TEST_P(Racing, TheSecondWriterOpensAtEveryStepOfTheFirst) {
    const Race race = GetParam();
    int moments = 0;
    for (int call = 1;; ++call) {
        for (const bool after : {false, true}) {
            clear();
            iqwriter *second = nullptr;
            bool fired = false;
            rename_countdown = call;
            rename_hook_after = after;
            rename_hook = [&] {
                fired = true;
                second = open_kind(dir_, *race.second);
            };
            iqwriter *first = open_kind(dir_, *race.first);
            rename_hook = nullptr;
            if (!fired) {
                iqwriter_close(first);
                EXPECT_GT(moments, 0);
                return;
            }
            ++moments;
            SCOPED_TRACE("rename " + std::to_string(call) + (after ? ", after it" : ", before it"));
            EXPECT_FALSE(first && second) << "both writers opened";
            EXPECT_EQ(temporaries(), 0) << "the refused writer left a temporary";
            for (auto [w, k] : {std::pair{first, race.first}, std::pair{second, race.second}}) {
                if (!w) continue;
                ASSERT_EQ(iqwriter_write(w, kSamples, 8), 8u);
                ASSERT_EQ(iqwriter_close(w), 0) << k->name;
                const Read got = read_back(at(k->path));
                if (k->sidecar) {
                    EXPECT_EQ(got.stype, k->stype) << k->name;
                    EXPECT_TRUE(got.documented) << k->name;
                    EXPECT_EQ(got.samples, 8u) << k->name;
                } else {
                    // A .sigmf-data path without its document is refused
                    // rather than read with another's.
                    EXPECT_EQ(got.stype, -1) << k->name;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, Racing,
                         ::testing::Values(Race{&kSigmf, &kRawSidecar}, Race{&kRawSidecar, &kSigmf},
                                           Race{&kRawBare, &kRawSidecar},
                                           Race{&kRawSidecar, &kRawBare}),
                         [](const auto &info) {
                             return std::string(info.param.first->name) + "Then" +
                                    info.param.second->name;
                         });

using Owner = Folder;

// Records a raw capture with its sidecar at path; true when it opened.
bool record(const std::string &path, int stype) {
    iqwriter *w = iqwriter_create(path.c_str(), 0, stype, 0, 0, true, 1e6, 0.0, 0.0, 0.0);
    if (!w) return false;
    iqwriter_write(w, kSamples, 8);
    return iqwriter_close(w) == 0;
}

// Where chown always fails (a file system without it, or root squashed on
// NFS), a capture whose new files need no other owner still opens.
TEST_F(Owner, NothingToChangeNeedsNoChown) {
    const std::string p = at("c.iq");
    ASSERT_TRUE(record(p, 3));
    fchown_fails = true;
    fchown_calls = 0;
    EXPECT_TRUE(record(p, 0)) << "re-recorded by its owner";
    ASSERT_EQ(unlink((p + ".sigmf-meta").c_str()), 0);
    EXPECT_TRUE(record(p, 3)) << "a new sidecar beside the owner's file";
    EXPECT_EQ(fchown_calls, 0);
    EXPECT_EQ(read_back(p).stype, 3);
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // A file of another user does need chown, and is refused without it.
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    iqwriter_refusal_t why{};
    EXPECT_EQ(iqwriter_create_ex(p.c_str(), 0, 0, 0, 0, true, 1e6, 0.0, 0.0, 0.0, &why), nullptr);
    EXPECT_EQ(why.reason, IQWRITER_REFUSED_OWNER);
    EXPECT_EQ(read_back(p).stype, 3);
}

// The mode and owner the new file takes are the earlier file's once the
// writer has it locked, not those it had when the writer first looked.
TEST_F(Owner, TakenFromTheLockedFile) {
    const std::string p = at("c.iq");
    ASSERT_TRUE(record(p, 3));
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    const bool root = geteuid() == 0;
    lstat_watched = p;
    lstat_hook = [&] {
        chmod(p.c_str(), 0600);
        if (root) chown(p.c_str(), 65534, 65534);
    };
    ASSERT_TRUE(record(p, 0));
    EXPECT_FALSE(lstat_hook) << "the writer never looked at the earlier file";
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(read_back(p).stype, 0);
}

}  // namespace
