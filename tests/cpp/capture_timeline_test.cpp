// The composer's timeline draws pinned: the draw keys, the timeline's counts
// and capacity, and a timeline whose draws cannot be counted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "capture/sigmf_document.h"
#include "capture/timeline_draws.h"

namespace {

TEST(Draws, SplitMixKeyAndRange) {
    // Independent restatement of the key and finaliser for one draw.
    const uint32_t seed = 12345, bit = 0x4;
    const uint64_t rep = 2, span = 1, src = 3;
    // The seed is multiplied by an odd constant, and repetition, span, source and bit are XORed
    // into separate bit fields of the key.
    uint64_t key = (uint64_t)seed * 0xD1B54A32D192ED03ull;
    key ^= rep << 48;
    key ^= span << 40;
    key ^= src << 16;
    key ^= (uint64_t)bit << 8;
    uint64_t z = key + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits of the SplitMix64 output, scaled by hi - lo = 30, added to lo = -10.
    const double want = -10.0 + (double)(z >> 11) * (30.0 * 0x1p-53);
    EXPECT_EQ(wfm_draw_range(seed, 0, rep, span, src, bit, -10.0, 20.0), want);
    EXPECT_EQ(wfm_draw_range(seed, 0, rep, span, src, bit, 3.25, 3.25), 3.25);
    const double hi_below = wfm_draw_range(seed, 0, rep, span, src, bit, 5.0, -5.0);
    EXPECT_LE(hi_below, 5.0);
    EXPECT_GE(hi_below, -5.0);
    EXPECT_EQ(wfm_draw_samples(seed, 0, 0, 0, 0x10, 100, 100), 100u);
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
    // 3 repetitions give 3 segments and 3 × 2 = 6 draws. Span 1 adds a segment but no draws.
    EXPECT_EQ(wfm_compose_spans(spans, 1, nullptr, 0), 3u);
    EXPECT_EQ(wfm_compose_draws(spans, 1, nullptr, 0), 6u);
    EXPECT_EQ(wfm_compose_spans(spans, 2, nullptr, 0), 4u);
    EXPECT_EQ(wfm_compose_draws(spans, 2, nullptr, 0), 6u);
    EXPECT_EQ(wfm_compose_draws(spans, 0, nullptr, 0), 0u);

    std::vector<wfm_span_entry> e(4);
    ASSERT_EQ(wfm_compose_spans(spans, 2, e.data(), 4), 4u);
    uint64_t pos = 0;
    // Segments run back to back, with lengths drawn under the first source's seed 9.
    for (uint64_t j = 0; j < 3; ++j) {
        EXPECT_EQ(e[j].start, pos);
        EXPECT_EQ(e[j].length, wfm_draw_samples(9, 0, j, 0, 0x10, 100, 200));
        EXPECT_EQ(e[j].trail, 5u);
        pos += e[j].lead + e[j].length + e[j].trail;
    }
    EXPECT_EQ(e[3].span, 1u);
    EXPECT_EQ(e[3].start, pos);
    EXPECT_EQ(e[3].length, wfm_draw_samples(1, 0, 0, 1, 0x10, 10, 20));

    std::vector<wfm_draw> d(6);
    wfm_draw sentinel{};
    sentinel.span = 99;
    d[4] = d[5] = sentinel;
    // Returns the full 6 but writes only up to capacity 4.
    EXPECT_EQ(wfm_compose_draws(spans, 2, d.data(), 4), 6u);
    EXPECT_EQ(d[4].span, 99u) << "capacity 4 writes only 4 records";
    EXPECT_EQ(d[1].source, 1u);
    EXPECT_EQ(d[2].repetition, 1u);
    // Draws go by repetition, then source, each drawing under its own seed and bit.
    EXPECT_EQ(d[2].freq, wfm_draw_range(9, 0, 1, 0, 0, 0x1, -100.0, 100.0));
    EXPECT_EQ(d[3].freq, 0.0) << "undrawn field is its _lo value";
    EXPECT_EQ(d[2].start, e[1].start);
}

TEST(Draws, CountsThatCannotBeAllocatedGiveNoAnnotations) {
    wfm_source src[4] = {};
    src[0].seed = 3;
    wfm_span span{};
    span.sources = src;
    span.source_count = 4;
    // The 2^64 draws wrap to zero, so UINT64_MAX marks them as uncountable.
    span.repeat = uint64_t(1) << 62;  // 2^64 draw records: the product wraps to 0
    span.length_lo = 10;
    EXPECT_EQ(wfm_compose_draws(&span, 1, nullptr, 0), UINT64_MAX);
    EXPECT_EQ(wfm_compose_spans(&span, 1, nullptr, 0), uint64_t(1) << 62);
    wfm_draw first[2];
    EXPECT_EQ(wfm_compose_draws(&span, 1, first, 2), UINT64_MAX);
    EXPECT_EQ(first[1].source, 1u);
    char *doc = wfm_sigmf_meta_json(0, 0, &span, 1, 1e6, 0.0, 0.0);
    ASSERT_NE(doc, nullptr);
    // The document still forms, with annotations left empty.
    EXPECT_NE(strstr(doc, "\"annotations\":[]"), nullptr) << doc;
    free(doc);
}

}  // namespace
