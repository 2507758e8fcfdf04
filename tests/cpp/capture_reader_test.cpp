// The reader pairs a data file with the metadata document written with it,
// even when the path is recorded again in the middle of an open: the test
// records the path again when the reader asks whether the path still names
// the data file it opened (its stat of that path: at the end of the open, and
// also when it asks which file the document describes).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/reader_core.h"

namespace {

// stat() of `watched` first records the path again, `pending` times.
std::string watched;
int pending = 0;
void (*on_stat)() = nullptr;

}  // namespace

extern "C" int stat(const char *__restrict path, struct stat *__restrict st) noexcept {
    using Fn = int (*)(const char *, struct stat *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "stat"));
    if (pending > 0 && watched == path) {
        --pending;
        on_stat();
    }
    return real(path, st);
}

namespace {

// A folder of this test's own, made by the first test and removed by the last.
std::string folder;
const std::string &dir() { return folder; }

// Puts bytes at path the capture writer's way: a new file renamed into place.
void put(const std::string &path, const std::string &bytes) {
    const std::string temp = path + ".tmp";
    FILE *f = fopen(temp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
    ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
}

std::string document(const char *datatype) {
    return std::string("{\"global\":{\"core:datatype\":\"") + datatype + "\"},\"captures\":[]}";
}

// Recordings of the same four values: 0.5, -0.25, 0.75, -1 as cf32 and ci16.
std::string cf32_bytes() {
    const float v[4] = {0.5f, -0.25f, 0.75f, -1.0f};
    return std::string(reinterpret_cast<const char *>(v), sizeof v);
}
std::string ci16_bytes() {
    const int16_t v[4] = {16384, -8192, 24576, -32768};
    return std::string(reinterpret_cast<const char *>(v), sizeof v);
}

struct Layout {
    const char *name;      // data file
    const char *meta;      // its document
};
const Layout kLayouts[] = {{"c.sigmf-data", "c.sigmf-meta"}, {"c.iq", "c.iq.sigmf-meta"}};

Layout layout;
int recordings = 0;

// The next recording, in the writer's order: the earlier data file leaves
// the path, the new document comes, then the new data file.
void record_again() {
    const std::string data = dir() + "/" + layout.name;
    unlink(data.c_str());
    put(dir() + "/" + layout.meta, document("ci16_le"));
    put(data, ci16_bytes());
    ++recordings;
}

class Rerecorded : public ::testing::TestWithParam<int> {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = ::testing::TempDir() + "capture_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        folder = tmpl;
    }
    static void TearDownTestSuite() {
        for (const Layout &l : kLayouts) {
            unlink((folder + "/" + l.name).c_str());
            unlink((folder + "/" + l.meta).c_str());
        }
        rmdir(folder.c_str());
    }
    void SetUp() override {
        layout = kLayouts[GetParam()];
        put(dir() + "/" + layout.meta, document("cf32_le"));
        put(data(), cf32_bytes());
        watched = data();
        on_stat = record_again;
        recordings = 0;
    }
    void TearDown() override { pending = 0; }
    std::string data() const { return dir() + "/" + layout.name; }
};

TEST_P(Rerecorded, OpenDuringARecordingReadsTheNextOneWithItsOwnType) {
    pending = 1;
    iqreader *r = iqreader_create(data().c_str(), IQREADER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(recordings, 1);
    // The cf32 document never types the ci16 samples of the next recording.
    EXPECT_EQ(iqreader_get_sample_type(r), 3);
    qv_cf32 out[4];
    ASSERT_EQ(iqreader_read(r, 4, out, 4), 2u);
    EXPECT_EQ(out[0].re, 0.5f);
    EXPECT_EQ(out[0].im, -0.25f);
    EXPECT_EQ(out[1].re, 0.75f);
    EXPECT_EQ(out[1].im, -1.0f);
    iqreader_destroy(r);
}

TEST_P(Rerecorded, OpenWhileEveryLookFindsANewRecordingIsRefused) {
    // The open starts over once: both attempts find the path recorded again.
    pending = 1000;
    iqreader_refusal_t why{};
    EXPECT_EQ(iqreader_create_ex(data().c_str(), IQREADER_STYPE_AUTO, 0, &why), nullptr);
    EXPECT_GE(recordings, 2);
    EXPECT_EQ(why.reason, IQREADER_REFUSED_REPLACED);
    // Once the path rests, it opens.
    pending = 0;
    iqreader *r = iqreader_create(data().c_str(), IQREADER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(iqreader_get_sample_type(r), 3);
    iqreader_destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Captures, Rerecorded, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "RawSidecar" : "SigmfPair"; });

}  // namespace
