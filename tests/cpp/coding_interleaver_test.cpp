// Block interleaver: the permutation against an index table, refusals.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "coding/interleaver_core.h"

namespace {

// Lets unique_ptr call interleaver_destroy on scope exit.
struct Deleter {
    void operator()(interleaver *it) const { interleaver_destroy(it); }
};
using Ptr = std::unique_ptr<interleaver, Deleter>;

TEST(Interleaver, ThreeByFour) {
    // Three rows and four columns of 1-bit units give 12-bit blocks; burst length reports the rows
    // and separation the columns.
    Ptr it(interleaver_create(3, 4, 1));
    ASSERT_TRUE(it);
    EXPECT_EQ(interleaver_get_block_bits(it.get()), 12u);
    EXPECT_EQ(interleaver_get_burst_len(it.get()), 3u);
    EXPECT_EQ(interleaver_get_separation(it.get()), 4u);
    EXPECT_EQ(interleaver_get_unit_bits(it.get()), 1u);
    std::vector<uint8_t> in(24), out(24), back(24);
    std::iota(in.begin(), in.end(), 0);
    ASSERT_EQ(interleaver_interleave(it.get(), in.data(), 24, out.data(), 24), 24u);
    // Output position c*3 + r takes input r*4 + c; out[1] (r=1, c=0) takes in[4]. The 24 inputs
    // form two blocks, each permuted on its own.
    const uint8_t want[12] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], want[i % 12] + 12 * (i / 12)) << i;
    // The receive-side handle undoes the permutation.
    Ptr rx(interleaver_create_rx(3, 4, 1));
    ASSERT_EQ(interleaver_deinterleave(rx.get(), out.data(), 24, back.data(), 24), 24u);
    EXPECT_EQ(back, in);
}

TEST(Interleaver, SoftAndUnits) {
    Ptr it(interleaver_create(2, 3, 1));
    const float in[6] = {1, 2, 3, 4, 5, 6};
    float out[6];
    // A transmit handle can deinterleave too: out[1] (r=0, c=1) takes in[c*2 + r] = in[2] = 3.
    ASSERT_EQ(interleaver_deinterleave_soft(it.get(), in, 6, out, 6), 6u);
    const float want[6] = {1, 3, 5, 2, 4, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]);

    // With 2x2 blocks of 2-bit units the permutation is a transpose, so applying it twice restores
    // the input.
    Ptr sq(interleaver_create(2, 2, 2));
    uint8_t b[8], o[8], o2[8];
    std::iota(b, b + 8, 0);
    ASSERT_EQ(interleaver_interleave(sq.get(), b, 8, o, 8), 8u);
    const uint8_t w[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    EXPECT_EQ(0, memcmp(o, w, 8));
    ASSERT_EQ(interleaver_interleave(sq.get(), o, 8, o2, 8), 8u);
    EXPECT_EQ(0, memcmp(o2, b, 8));
}

// Octet units with an index table: output unit c*rows + r is input unit r*cols + c.
TEST(Interleaver, OctetUnitsFollowIndexTable) {
    const size_t R = 5, C = 7, U = 8, bb = R * C * U;
    Ptr it(interleaver_create(R, C, U));
    std::vector<uint8_t> in(2 * bb), out(2 * bb), back(2 * bb);
    // Values vary across positions, so a wrong mapping shows up in the checks below.
    for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)(i * 31 + 7);
    ASSERT_EQ(interleaver_interleave(it.get(), in.data(), in.size(), out.data(), out.size()),
              in.size());
    for (size_t blk = 0; blk < 2; ++blk)
        for (size_t r = 0; r < R; ++r)
            for (size_t c = 0; c < C; ++c)
                for (size_t e = 0; e < U; ++e)
                    ASSERT_EQ(out[blk * bb + (c * R + r) * U + e],
                              in[blk * bb + (r * C + c) * U + e]);
    ASSERT_EQ(interleaver_deinterleave(it.get(), out.data(), out.size(), back.data(),
                                       back.size()),
              in.size());
    EXPECT_EQ(back, in);
}

TEST(Interleaver, RefusalsLeaveOutputUntouched) {
    Ptr it(interleaver_create(3, 4, 1));
    std::vector<uint8_t> in(26, 1), out(26, 0xEE);
    // Count 0, count 13 (not a multiple of 12) and capacity 23 for 24 elements are refused, as are
    // null input and a null handle.
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 0, out.data(), 26), 0u);
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 13, out.data(), 26), 0u);
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 24, out.data(), 23), 0u);
    EXPECT_EQ(interleaver_deinterleave(it.get(), nullptr, 12, out.data(), 26), 0u);
    EXPECT_EQ(interleaver_deinterleave(nullptr, in.data(), 12, out.data(), 26), 0u);
    for (uint8_t v : out) EXPECT_EQ(v, 0xEE);
    // Overlapping buffers are refused rather than permuted into garbage.
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 12, in.data(), 12), 0u);
    EXPECT_EQ(interleaver_interleave(it.get(), in.data() + 1, 12, in.data(), 12), 0u);
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 12, in.data() + 11, 12), 0u);
    // Output starting exactly at in + 12 touches none of the input range, so it is accepted.
    EXPECT_EQ(interleaver_interleave(it.get(), in.data(), 12, in.data() + 12, 12), 12u);
}

TEST(Interleaver, RefusedGeometry) {
    EXPECT_EQ(interleaver_create(0, 4, 1), nullptr);
    EXPECT_EQ(interleaver_create(3, 0, 1), nullptr);
    EXPECT_EQ(interleaver_create(3, 4, 0), nullptr);
    // 2^32 by 2^32 and 2^32 by 2^31 with 2-bit units both reach 2^64 and are refused.
    EXPECT_EQ(interleaver_create((size_t)1 << 32, (size_t)1 << 32, 1), nullptr);
    EXPECT_EQ(interleaver_create((size_t)1 << 32, (size_t)1 << 31, 2), nullptr);
    EXPECT_EQ(interleaver_get_block_bits(nullptr), 0u);
    EXPECT_EQ(interleaver_get_burst_len(nullptr), 0u);
    EXPECT_EQ(interleaver_get_separation(nullptr), 0u);
    interleaver_destroy(nullptr);
    interleaver_reset(nullptr);
}

}  // namespace
