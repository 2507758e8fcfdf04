// BLUE keyword codec and timeline draws pinned byte by byte; a writer on a
// caller's stream; a writer's copy in a forked child.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/blue_core.h"
#include "capture/iqwriter_core.h"
#include "capture/sigmf_core.h"
#include "common/qv_opener.h"

namespace {

struct Decoded {
    int rc;
    size_t consumed;
    wfm_kw_record rec;
};

Decoded decode(const std::vector<uint8_t> &b, size_t avail, bool be = false) {
    Decoded d{};
    d.consumed = 12345;
    d.rc = wfm_kw_decode(b.data(), avail, be, &d.rec, &d.consumed);
    return d;
}

std::vector<uint8_t> entry(int32_t len, int16_t nonvalue, uint8_t tag_len, char type, size_t size) {
    std::vector<uint8_t> b(size, 0);
    memcpy(b.data(), &len, 4);
    memcpy(b.data() + 4, &nonvalue, 2);
    b[6] = tag_len;
    b[7] = (uint8_t)type;
    return b;
}

// The FREQ double fills 8 value bytes behind the 8-byte header, and the 4-byte tag pads to 8, so
// the entry is 8 + 8 + 8 = 24 bytes.
TEST(BlueKeyword, EncodesFreqDoubleLayout) {
    uint8_t buf[64];
    // The 0xAA fill lets the last check see that the encoder wrote no byte past the 24 it reports.
    memset(buf, 0xAA, sizeof buf);
    const double f = 1.2e9;
    ASSERT_EQ(wfm_kw_encode(buf, sizeof buf, "FREQ", 'D', &f, 1, 0), 24u);
    int32_t len;
    int16_t nv;
    memcpy(&len, buf, 4);
    memcpy(&nv, buf + 4, 2);
    EXPECT_EQ(len, 24);
    // The non-value length is the entry length minus the value bytes: 24 - 8 = 16.
    EXPECT_EQ(nv, 16);
    EXPECT_EQ(buf[6], 4);
    EXPECT_EQ(buf[7], 'D');
    double v;
    memcpy(&v, buf + 8, 8);
    EXPECT_EQ(v, f);
    EXPECT_EQ(memcmp(buf + 16, "FREQ\0\0\0\0", 8), 0);
    EXPECT_EQ(buf[24], 0xAA) << "nothing past the entry";
}

TEST(BlueKeyword, TextEntryRoundsUpToEight) {
    uint8_t buf[64];
    // Header 8 + text 4 + tag 7 = 19, rounded up to 24; the non-value length is then 24 - 4 = 20.
    ASSERT_EQ(wfm_kw_encode(buf, sizeof buf, "COMMENT", 'A', "demo", 4, 0), 24u);
    int16_t nv;
    memcpy(&nv, buf + 4, 2);
    EXPECT_EQ(nv, 20);
    // The tag starts directly after the value with no separator, then zero padding runs to the
    // entry's end.
    EXPECT_EQ(memcmp(buf + 8, "demoCOMMENT", 11), 0);
    EXPECT_EQ(wfm_kw_entry_size(4, 4), 16u) << "a multiple of 8 is not rounded further";
    EXPECT_EQ(wfm_kw_entry_size(SIZE_MAX, 8), 0u) << "an overflowing size is refused";
}

// Each refusal returns 0 and must leave the 0x5C fill untouched, checked byte by byte below. The
// cases are a 256-byte tag, an empty tag, a count of zero, the unknown type 'Q', a null value, a
// buffer one byte short, and a count whose byte size wraps.
TEST(BlueKeyword, EncodeRefusalsWriteNothing) {
    uint8_t buf[600];
    memset(buf, 0x5C, sizeof buf);
    const int32_t v = 7;
    std::string long_tag(256, 'T');
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, long_tag.c_str(), 'L', &v, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, "", 'L', &v, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, "N", 'L', &v, 0, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, "N", 'Q', &v, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, "N", 'L', nullptr, 1, 0), 0u);
    // An 'L' entry with tag "N" needs 8 + 4 + 1 = 13 bytes, rounded up to 16, so 15 is refused.
    EXPECT_EQ(wfm_kw_encode(buf, 15, "N", 'L', &v, 1, 0), 0u) << "one byte short of 16";
    // SIZE_MAX / 2 elements of 4 bytes each overflow size_t.
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, "N", 'L', &v, SIZE_MAX / 2, 0), 0u)
        << "count * element size wraps";
    for (uint8_t b : buf) ASSERT_EQ(b, 0x5C);
    EXPECT_EQ(wfm_kw_encode(buf, 16, "N", 'L', &v, 1, 0), 16u);
    std::string max_tag(255, 'T');
    // A 255-byte tag is the longest the one-byte tag length holds; 8 + 1 + 255 = 264 is already a
    // multiple of 8.
    EXPECT_EQ(wfm_kw_encode(buf, sizeof buf, max_tag.c_str(), 'B', &v, 1, 0), 8u + 256u);
}

// Every type letter is paired with its element size. 'T' reuses the 4-byte ints of 'L', and 'A' is
// text with 1-byte elements. Each case encodes three elements under the tag "TAG" and decodes them
// in both byte orders.
TEST(BlueKeyword, RoundTripsEveryTypeInBothOrders) {
    const int64_t ints[3] = {-2, 0x0102030405060708LL, 77};
    const double dbl[3] = {1.5, -2.25, 1e300};
    const float flt[3] = {0.5f, -3.0f, 1e-30f};
    const int32_t i32[3] = {-7, 1 << 30, 3};
    const int16_t i16[3] = {-300, 12, 32767};
    const int8_t i8[3] = {-1, 2, 127};
    struct Case {
        char type;
        const void *v;
        size_t elem;
    } cases[] = {{'X', ints, 8}, {'D', dbl, 8}, {'F', flt, 4}, {'L', i32, 4},
                 {'T', i32, 4},  {'I', i16, 2}, {'B', i8, 1},  {'A', "abc", 1}};
    for (int be = 0; be < 2; ++be) {
        for (const Case &c : cases) {
            uint8_t buf[64];
            const size_t n = wfm_kw_encode(buf, sizeof buf, "TAG", c.type, c.v, 3, be);
            ASSERT_GT(n, 0u);
            // One-byte elements are skipped, since reversing a single byte changes nothing.
            if (be && c.elem > 1) {
                // The first element's bytes are stored reversed.
                std::vector<uint8_t> rev(static_cast<const uint8_t *>(c.v),
                                         static_cast<const uint8_t *>(c.v) + c.elem);
                std::reverse(rev.begin(), rev.end());
                EXPECT_EQ(memcmp(buf + 8, rev.data(), c.elem), 0) << c.type;
            }
            wfm_kw_record rec{};
            size_t consumed = 0;
            // Decoding with the same order flag must consume exactly what the encoder produced.
            ASSERT_EQ(wfm_kw_decode(buf, n, be, &rec, &consumed), 0) << c.type;
            EXPECT_EQ(consumed, n);
            EXPECT_STREQ(rec.tag, "TAG");
            EXPECT_EQ(rec.type, c.type);
            EXPECT_EQ(rec.elem_size, c.elem);
            EXPECT_EQ(rec.count, 3u);
            // The decoded value comes back in the input's element layout whatever the order flag
            // was. It is heap memory the caller frees.
            EXPECT_EQ(memcmp(rec.value, c.v, 3 * c.elem), 0) << c.type << " be=" << be;
            free(rec.value);
        }
    }
}

TEST(BlueKeyword, DecodeSkipsWellFormedButUndecodable) {
    // type Q; value bytes 0; 6 bytes of type L: skipped with consumed = 24.
    const struct {
        char type;
        int16_t nonvalue;
    } cases[] = {{'Q', 16}, {'L', 24}, {'L', 18}};
    for (const auto &c : cases) {
        auto b = entry(24, c.nonvalue, 4, c.type, 24);
        // rc 1 means the entry was skipped: well formed but not decodable. consumed still spans
        // the whole entry so a caller can step to the next one, and no value is allocated.
        Decoded d = decode(b, b.size());
        EXPECT_EQ(d.rc, 1) << c.type << c.nonvalue;
        EXPECT_EQ(d.consumed, 24u);
        EXPECT_EQ(d.rec.value, nullptr);
    }
}

TEST(BlueKeyword, DecodeRefusesMalformedBeforeReading) {
    auto ok = entry(24, 16, 4, 'D', 24);
    // Fewer than the 8 header bytes are offered.
    EXPECT_EQ(decode(ok, 7).rc, -1) << "7 bytes available";
    EXPECT_EQ(decode(ok, 23).rc, -1) << "entry longer than the bytes present";
    EXPECT_EQ(decode(entry(8, 16, 1, 'B', 8), 8).rc, -1) << "entry below its non-value length";
    // Both lengths are below the 8-byte header itself.
    EXPECT_EQ(decode(entry(7, 7, 0, 'B', 8), 8).rc, -1);
    EXPECT_EQ(decode(entry(-24, 16, 4, 'D', 24), 24).rc, -1) << "negative entry length";
    EXPECT_EQ(decode(entry(24, -32768, 4, 'D', 24), 24).rc, -1) << "non-value 32768 reads negative";
    // A tag claiming more bytes than the entry holds after the value.
    Decoded d = decode(entry(24, 16, 200, 'D', 24), 24);
    // Value bytes are 24 - 16 = 8, which leaves 24 - 8 - 8 = 8 bytes for the tag, not 200.
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.consumed, 12345u) << "consumed is only set once the lengths check out";
}

TEST(BlueKeyword, DecodeOfRandomBytesStaysInsideThem) {
    // Entries with random lengths, tag lengths and type letters, each in a
    // heap block of exactly the bytes offered, so any read past them is
    // caught by the sanitizer build; what decodes lies inside the entry.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    const char letters[] = "ABILTFDXQ";
    int decoded = 0;
    for (int i = 0; i < 200000; ++i) {
        // avail runs from 0 to 79, so empty input and input shorter than the header both occur.
        const size_t avail = next() % 80;
        std::vector<uint8_t> b(avail);
        for (auto &v : b) v = (uint8_t)next();
        if (avail >= 8) {
            // Entry lengths run from -8 to 87 and non-value lengths likewise, so negative values
            // and lengths beyond avail are both exercised.
            const int32_t len = (int32_t)(next() % 96) - 8;
            const int16_t nonvalue = (int16_t)((int)(next() % 96) - 8);
            memcpy(b.data(), &len, 4);
            memcpy(b.data() + 4, &nonvalue, 2);
            b[6] = (uint8_t)(next() % 64);
            // The letters include 'Q', which the encoder refuses, so the skip path is reached as
            // well.
            b[7] = (uint8_t)letters[next() % 9];
        }
        // The copy gets its capacity trimmed so that no spare heap bytes sit past the offered
        // ones.
        std::vector<uint8_t> exact(b);
        exact.shrink_to_fit();
        wfm_kw_record rec{};
        size_t consumed = 0;
        // Zero bytes are offered as a null pointer, and the byte order is drawn at random.
        const int rc = wfm_kw_decode(avail ? exact.data() : nullptr, avail, (int)(next() & 1), &rec,
                                     &consumed);
        if (rc >= 0) {
            // A skip or a decode always covers at least the header and never more than was
            // offered.
            ASSERT_LE(consumed, avail);
            ASSERT_GE(consumed, 8u);
        }
        if (rc == 0) {
            ++decoded;
            // Header, value and tag of a decoded entry all fit inside what it consumed.
            ASSERT_LE(8 + rec.count * rec.elem_size + strlen(rec.tag), consumed);
        }
        // rec starts zeroed, so value stays null when nothing was decoded, and free(nullptr) does
        // nothing.
        free(rec.value);
    }
    // More than 100 successes out of 200000 show that the loop reaches the decode path, not only
    // refusals.
    EXPECT_GT(decoded, 100);
}

TEST(BlueKeyword, DecodesForeignBigEndianEntry) {
    // Built by hand: 'L' entry of two values 1 and -2, tag "NUM", big-endian.
    const uint8_t b[24] = {0, 0, 0, 24, 0, 0x10, 3, 'L', 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE,
                           'N', 'U', 'M', 0, 0, 0, 0, 0};
    wfm_kw_record rec{};
    size_t consumed = 0;
    // The entry length of 24 minus the non-value length of 16 leaves 8 value bytes, which is two
    // 4-byte 'L' values; the 3-byte tag sits in the 8 bytes after them.
    ASSERT_EQ(wfm_kw_decode(b, sizeof b, 1, &rec, &consumed), 0);
    EXPECT_EQ(consumed, 24u);
    EXPECT_STREQ(rec.tag, "NUM");
    ASSERT_EQ(rec.count, 2u);
    EXPECT_EQ(static_cast<int32_t *>(rec.value)[0], 1);
    EXPECT_EQ(static_cast<int32_t *>(rec.value)[1], -2);
    free(rec.value);
}

// The check returns 1 for a known tag whose type and value form it accepts, -1 for a known tag
// with the wrong type or form, and 0 for a tag it does not check, as FREQ shows.
TEST(BlueKeyword, ClassifiesStandardTags) {
    const struct {
        const char *tag;
        char type;
        const char *value;
        int want;
    } cases[] = {
        {"ACQTIME", 'A', "12:34:56", 1}, {"ACQTIME", 'A', "12-34-56", -1},
        {"ACQTIME", 'D', "12:34:56", -1}, {"ACQDATE", 'A', "20231114", 1},
        {"ACQDATE", 'A', "14.11.", 1},     {"ACQDATE", 'A', "141123", -1},
        {"ACQDATE", 'A', "2023-11-", -1},  {"COMMENT", 'A', "x", 1},
        {"COMMENT", 'D', "x", -1},         {"TIMELINE", 'A', "x", 1},
        {"T4INDEX", 'A', "x", -1},         {"SUBREC_DEF", 'L', "x", -1},
        {"SUBREC_DESCRIP", 'A', "x", -1},  {"FREQ", 'D', "x", 0},
    };
    // The value length is passed separately, so the value text need not be null-terminated.
    for (const auto &c : cases)
        EXPECT_EQ(wfm_kw_check_standard(c.tag, c.type, c.value, strlen(c.value)), c.want)
            << c.tag << " " << c.value;
}

TEST(Draws, SplitMixKeyAndRange) {
    // Independent restatement of the key and finaliser for one draw.
    const uint32_t seed = 12345, bit = 0x4;
    const uint64_t rep = 2, span = 1, src = 3;
    // Seed times an odd constant, with repetition, span, source and draw bit XORed in at bits 48,
    // 40, 16 and 8, so each coordinate moves a different field.
    uint64_t key = (uint64_t)seed * 0xD1B54A32D192ED03ull;
    key ^= rep << 48;
    key ^= span << 40;
    key ^= src << 16;
    key ^= (uint64_t)bit << 8;
    // This is the SplitMix64 finaliser applied to the key.
    uint64_t z = key + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits give a fraction in [0, 1), scaled by hi - lo = 30 and offset by lo = -10.
    const double want = -10.0 + (double)(z >> 11) * (30.0 * 0x1p-53);
    EXPECT_EQ(wfm_draw_range(seed, 0, rep, span, src, bit, -10.0, 20.0), want);
    // Equal bounds give the bound exactly.
    EXPECT_EQ(wfm_draw_range(seed, 0, rep, span, src, bit, 3.25, 3.25), 3.25);
    // With hi below lo, the result still lies between the two bounds.
    const double hi_below = wfm_draw_range(seed, 0, rep, span, src, bit, 5.0, -5.0);
    EXPECT_LE(hi_below, 5.0);
    EXPECT_GE(hi_below, -5.0);
    EXPECT_EQ(wfm_draw_samples(seed, 0, 0, 0, 0x10, 100, 100), 100u);
    // Bounds at UINT64_MAX return UINT64_MAX without wrapping.
    EXPECT_EQ(wfm_draw_samples(seed, 0, 0, 0, 0x10, UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(Draws, TimelineCountsAndCapacity) {
    wfm_source src[2] = {};
    src[0].seed = 9;
    src[0].draw_flags = 0x1;
    src[0].freq_lo = -100.0;
    src[0].freq_hi = 100.0;
    src[1].seed = 10;
    wfm_span spans[2] = {};
    spans[0].sources = src;
    spans[0].source_count = 2;
    spans[0].repeat = 3;
    spans[0].length_lo = 100;
    spans[0].length_hi = 200;
    spans[0].draw_flags = 0x10;
    spans[0].trail_lo = 5;
    spans[1].repeat = 0;  // as 1; no sources: seed 1 for its segment
    spans[1].length_lo = 10;
    spans[1].length_hi = 20;
    spans[1].draw_flags = 0x10;
    // Span 0 has 3 repetitions of 2 sources, giving 3 segments and 6 draws. Span 1's repeat of 0
    // counts as 1 and adds a segment, but having no sources it adds no draws. Zero spans give
    // zero.
    EXPECT_EQ(wfm_compose_spans(spans, 1, nullptr, 0), 3u);
    EXPECT_EQ(wfm_compose_draws(spans, 1, nullptr, 0), 6u);
    EXPECT_EQ(wfm_compose_spans(spans, 2, nullptr, 0), 4u);
    EXPECT_EQ(wfm_compose_draws(spans, 2, nullptr, 0), 6u);
    EXPECT_EQ(wfm_compose_draws(spans, 0, nullptr, 0), 0u);

    std::vector<wfm_span_entry> e(4);
    ASSERT_EQ(wfm_compose_spans(spans, 2, e.data(), 4), 4u);
    uint64_t pos = 0;
    // Segments follow each other with no gap: each starts where lead + length + trail of the one
    // before ends. The length is drawn under the first source's seed 9, with the repetition as j
    // and the span's bit 0x10. The trail stays trail_lo = 5 because no trail bit is set.
    for (uint64_t j = 0; j < 3; ++j) {
        EXPECT_EQ(e[j].start, pos);
        EXPECT_EQ(e[j].length, wfm_draw_samples(9, 0, j, 0, 0x10, 100, 200));
        EXPECT_EQ(e[j].trail, 5u);
        pos += e[j].lead + e[j].length + e[j].trail;
    }
    EXPECT_EQ(e[3].span, 1u);
    EXPECT_EQ(e[3].start, pos);
    // Span 1 uses seed 1, span index 1 and repetition 0.
    EXPECT_EQ(e[3].length, wfm_draw_samples(1, 0, 0, 1, 0x10, 10, 20));

    std::vector<wfm_draw> d(6);
    wfm_draw sentinel{};
    sentinel.span = 99;
    d[4] = d[5] = sentinel;
    // The full count 6 is returned even though only 4 records fit; the sentinels at 4 and 5 show
    // nothing was written beyond capacity.
    EXPECT_EQ(wfm_compose_draws(spans, 2, d.data(), 4), 6u);
    EXPECT_EQ(d[4].span, 99u) << "capacity 4 writes only 4 records";
    // Draws go by repetition, then source: record 1 is source 1 of repetition 0, and record 2 is
    // source 0 of repetition 1.
    EXPECT_EQ(d[1].source, 1u);
    EXPECT_EQ(d[2].repetition, 1u);
    // Source 0 draws freq under its own seed 9 and its bit 0x1, with span 0 and repetition 1.
    EXPECT_EQ(d[2].freq, wfm_draw_range(9, 0, 1, 0, 0, 0x1, -100.0, 100.0));
    EXPECT_EQ(d[3].freq, 0.0) << "undrawn field is its _lo value";
    // Each draw carries the start of its repetition's segment.
    EXPECT_EQ(d[2].start, e[1].start);
}

TEST(Draws, CountsThatCannotBeAllocatedGiveNoAnnotations) {
    wfm_source src[4] = {};
    src[0].seed = 3;
    wfm_span span{};
    span.sources = src;
    span.source_count = 4;
    // 4 sources times 2^62 repetitions is 2^64 draws, which wraps to 0 in 64 bits.
    span.repeat = uint64_t(1) << 62;  // 2^64 draw records: the product wraps to 0
    span.length_lo = 10;
    // UINT64_MAX marks a draw count that cannot be formed, while the segment count 2^62 still can
    // be.
    EXPECT_EQ(wfm_compose_draws(&span, 1, nullptr, 0), UINT64_MAX);
    EXPECT_EQ(wfm_compose_spans(&span, 1, nullptr, 0), uint64_t(1) << 62);
    wfm_draw first[2];
    EXPECT_EQ(wfm_compose_draws(&span, 1, first, 2), UINT64_MAX);
    // Within the capacity, the first records are still written.
    EXPECT_EQ(first[1].source, 1u);
    char *doc = wfm_sigmf_meta_json(0, 0, &span, 1, 1e6, 0.0, 0.0);
    ASSERT_NE(doc, nullptr);
    // The document is still produced, with an empty annotations array in place of the draws; the
    // caller frees it.
    EXPECT_NE(strstr(doc, "\"annotations\":[]"), nullptr) << doc;
    free(doc);
}

// The exit status of a forked child running fn (which returns its status);
// -1 when it had not ended within 10 s.
template <class Fn> int in_child(Fn fn) {
    // Flushing before the fork keeps buffered test output from being written a second time by the
    // child's exit.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A child still running after 10 s is killed by SIGALRM, so it does not count as exited
        // and in_child returns -1.
        alarm(10);
        exit(fn());  // exit, not _exit: the C library flushes what the child holds
    }
    int status = 0;
    // A failed fork or a failed wait also gives -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

qv_opener seen_opener;
// The -1 means the fork handler has not run yet; the child expects the handler to have stored 0.
int seen_in_fork_handler = -1;

// A forked child is no opener from its first instruction on, fork handlers
// of other code included, whatever order they were installed in (this one
// runs before any writer is made, so its handler comes first); a child's
// own objects are its own, and its child's copies of them are not.
TEST(Opener, AForkedChildIsNoOpenerFromItsStart) {
    // This child-side fork handler is registered before the opener is taken. It records what
    // qv_opener_here reports inside the handler itself.
    pthread_atfork(nullptr, nullptr, [] { seen_in_fork_handler = qv_opener_here(&seen_opener); });
    qv_opener_take(&seen_opener);
    EXPECT_TRUE(qv_opener_here(&seen_opener));
    // Child codes 1 to 4 name which check failed: the handler's view, the inherited opener, the
    // child's own opener, and the grandchild's view of both.
    EXPECT_EQ(in_child([] {
                  if (seen_in_fork_handler != 0) return 1;
                  if (qv_opener_here(&seen_opener)) return 2;
                  qv_opener own;
                  qv_opener_take(&own);
                  if (!qv_opener_here(&own)) return 3;
                  return in_child([&] {
                      return qv_opener_here(&own) || qv_opener_here(&seen_opener) ? 4 : 0;
                  });
              }),
              0);
    // Forking does not take the opener away from the parent.
    EXPECT_TRUE(qv_opener_here(&seen_opener));
}

// A forked child that closes its copy of a writer on the caller's stream
// leaves that stream, and what it holds unwritten, to the caller.
TEST(Writer, ForkedCopyLeavesTheCallersStreamAlone) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The writer is put on a stream the test opened itself.
    iqwriter *w = iqwriter_open(f, WFM_FTYPE_RAW, 0, 0, 0, 1e6, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    qv_cf32 x[10];
    for (int i = 0; i < 10; ++i) x[i] = {0.25f * (float)i, -0.5f};
    // 10 samples of two floats each are 80 bytes.
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);  // held in the stream's buffer
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(iqwriter_close(w) == 0 ? 0 : 1);  // _exit: the child's stdio stays unflushed
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // The file is still empty, so the child's iqwriter_close did not write the caller's buffer.
    EXPECT_EQ(st.st_size, 0) << "the child flushed the caller's stream";
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);
    EXPECT_EQ(iqwriter_close(w), 0);
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // 20 samples of 8 bytes each: the first 80 bytes reached the file once, from the parent.
    EXPECT_EQ(st.st_size, 160);
    // After iqwriter_close, the stream is still the caller's to close.
    fclose(f);
}

// A writer's copy in a forked child refuses every call that would reach the
// capture, and the child's exit writes nothing the opener holds buffered.
TEST(Writer, ForkedCopyRefusesWhatWouldReachTheCapture) {
    char dir[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/c.raw";
    // A raw capture with its sidecar is created; the sidecar is removed at the end under the name
    // path + ".sigmf-meta".
    iqwriter *w = iqwriter_create(path.c_str(), WFM_FTYPE_RAW, 0, 0, 0, true, 1e6, 0.0, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    qv_cf32 x[10];
    for (int i = 0; i < 10; ++i) x[i] = {0.25f * (float)i, -0.5f};
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);  // held in the stream's buffer
    // After a call that succeeded, the last refusal reads IQWRITER_REFUSED.
    EXPECT_EQ(iqwriter_last_refusal(w), IQWRITER_REFUSED);
    // In the child, writing, flushing, adding a keyword and writing the sidecar each fail with
    // IQWRITER_REFUSED_NOT_OPENER. The child then ends through exit, which flushes stdio.
    EXPECT_EQ(in_child([&] {
                  const int8_t d = 1;
                  const bool refused =
                      iqwriter_write(w, x, 10) == 0 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      iqwriter_flush(w) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      iqwriter_add_keyword(w, "N", 'B', &d, 1) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      write_sigmf_sidecar(w) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER;
                  return refused ? 0 : 1;  // the copy stays open: the exit finds it so
              }),
              0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Even after the child's exit, the opener's buffered 80 bytes have not reached the file.
    EXPECT_EQ(st.st_size, 0) << "the child wrote the opener's samples";
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);
    ASSERT_EQ(iqwriter_flush(w), 0);
    EXPECT_EQ(iqwriter_last_refusal(w), IQWRITER_REFUSED);
    EXPECT_EQ(iqwriter_close(w), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The parent's own 80 plus 80 bytes make 160, written once.
    EXPECT_EQ(st.st_size, 160);
    const std::string meta = path + ".sigmf-meta";
    unlink(meta.c_str());
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
