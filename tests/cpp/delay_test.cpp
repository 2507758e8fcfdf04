/*
 * Checks a complex-sample delay line through its C interface. Creation rounds the ring up to a
 * power of two and refuses sizes whose state would not fit. Each push exposes the last taps
 * samples newest first, and reads are clamped to the taps count and to the destination length.
 * Reset and the state blob must reproduce a delay exactly. The blob is a 24-byte header (tag,
 * version, marker, length at byte 8, head at byte 16) followed by the ring contents, and a refused
 * blob must leave its target untouched.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "delay/delay_core.h"

namespace {

struct DelayPtr {
    delay *d;
    // Taps of 0 still yields a delay (capacity 1 below), so the pointer is null only when creation
    // is refused.
    explicit DelayPtr(size_t taps) : d(delay_create(taps)) {}
    ~DelayPtr() { delay_destroy(d); }
};

// Exact equality: samples are expected back unchanged, not merely close.
bool same(qv_cf64 a, qv_cf64 b) { return a.re == b.re && a.im == b.im; }

TEST(Delay, CapacityIsNextPowerOfTwo) {
    const size_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {1000, 1024}};
    for (auto &c : cases) {
        DelayPtr p(c[0]);
        ASSERT_NE(p.d, nullptr);
        EXPECT_EQ(delay_capacity(p.d), c[1]) << c[0];
        EXPECT_EQ(delay_num_taps(p.d), c[0]);
        // Each slot of capacity costs 32 state bytes on top of the 24-byte header, e.g. 1000 taps
        // -> 1024 slots -> 32768 + 24 = 32792 bytes.
        EXPECT_EQ(delay_state_bytes(p.d), c[1] * 32 + 24);
    }
}

TEST(Delay, OversizedRingsAreRefusedWithoutLooping) {
    // 2^58 + 1 taps round up to 2^59 slots, and 2^59 * 32 bytes is 2^64, one past what a 64-bit
    // size_t holds, so creation must fail instead of wrapping or spinning.
    EXPECT_EQ(delay_create((size_t{1} << 58) + 1), nullptr);
    EXPECT_EQ(delay_create(SIZE_MAX), nullptr);
    EXPECT_EQ(delay_create(size_t{1} << 63), nullptr);
    // Destroying null must be a harmless no-op.
    delay_destroy(nullptr);
}

// The window after every push matches a reference history, across several
// wraps of the ring, through push, write and push_ptr alike.
TEST(Delay, WindowMatchesReferenceHistory) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    // Capacities 1 to 16 against 50 pushes wrap every ring at least three times; taps 0 checks the
    // empty window.
    for (size_t taps : {0, 1, 2, 3, 5, 8, 13}) {
        DelayPtr p(taps);
        // Starts as taps zeros because a fresh delay reads as zeros; index 0 is the newest sample.
        std::deque<qv_cf64> ref(taps, qv_cf64{0, 0});
        // Four spare slots show that the returned count is capped at taps, not at the destination
        // size.
        std::vector<qv_cf64> win(taps + 4), win2(taps + 4);
        for (int k = 0; k < 50; ++k) {
            qv_cf64 x{g(rng), g(rng)};
            size_t got;
            // Rotates the three entry points so each is checked after the others have moved the
            // head.
            if (k % 3 == 0) {
                got = delay_push_ptr(p.d, win.data(), win.size(), x);
            } else {
                (k % 3 == 1 ? delay_push : delay_write)(p.d, x);
                got = delay_ptr(p.d, SIZE_MAX, win.data(), win.size());
            }
            // With no taps the reference stays empty, matching an empty window.
            if (taps) {
                ref.push_front(x);
                ref.pop_back();
            }
            ASSERT_EQ(got, taps);
            for (size_t i = 0; i < taps; ++i) ASSERT_TRUE(same(win[i], ref[i])) << taps << " " << k;
            // A short request or a short destination gives the newest prefix.
            const size_t half = taps / 2;
            // E.g. taps 5 gives half 2: asking for 2, or offering a 2-slot destination, both
            // return the two newest samples.
            EXPECT_EQ(delay_ptr(p.d, half, win2.data(), win2.size()), half);
            EXPECT_EQ(delay_ptr(p.d, SIZE_MAX, win2.data(), half), half);
            for (size_t i = 0; i < half; ++i) ASSERT_TRUE(same(win2[i], ref[i]));
        }
    }
}

TEST(Delay, Bounds) {
    DelayPtr p(3);
    // The bound is the smaller of the request and the taps count.
    EXPECT_EQ(delay_ptr_max_out(p.d, 2), 2u);
    EXPECT_EQ(delay_ptr_max_out(p.d, 5), 3u);
    EXPECT_EQ(delay_ptr_max_out(p.d, SIZE_MAX), 3u);
    EXPECT_EQ(delay_push_ptr_max_out(p.d), 3u);
    qv_cf64 out[4];
    // A zero-length destination yields 0 even when taps are requested.
    EXPECT_EQ(delay_ptr(p.d, 3, out, 0), 0u);
}

TEST(Delay, ResetReturnsToFreshState) {
    DelayPtr a(5), b(5);
    // Eleven pushes wrap the 8-slot ring, so byte equality with the fresh b shows that reset
    // restores the head as well as the contents.
    for (int k = 0; k < 11; ++k) delay_push(a.d, qv_cf64{double(k), -double(k)});
    delay_reset(a.d);
    std::vector<uint8_t> sa(delay_state_bytes(a.d)), sb(delay_state_bytes(b.d));
    delay_get_state(a.d, sa.data());
    delay_get_state(b.d, sb.data());
    EXPECT_EQ(sa, sb);
}

TEST(Delay, StateRoundTripContinuesIdentically) {
    DelayPtr a(6), b(6);
    for (int k = 0; k < 9; ++k) delay_push(a.d, qv_cf64{double(k), 0.5 * k});
    std::vector<uint8_t> blob(delay_state_bytes(a.d));
    delay_get_state(a.d, blob.data());
    EXPECT_EQ(memcmp(blob.data(), "DLAY\x01\x00\x01\x00", 8), 0);
    // Taps 6 round to 8 slots, so the length field must read 8 * 32 + 24 = 280, the size of the
    // whole blob.
    EXPECT_EQ(qv_get<uint64_t>(blob.data(), 8), blob.size());
    ASSERT_EQ(delay_set_state(b.d, blob.data()), QV_OK);
    qv_cf64 wa[6], wb[6];
    // Twelve more pushes exceed the 8-slot capacity, so both rings wrap after the restore.
    for (int k = 0; k < 12; ++k) {
        qv_cf64 x{-double(k), 2.0 * k};
        ASSERT_EQ(delay_push_ptr(a.d, wa, 6, x), 6u);
        ASSERT_EQ(delay_push_ptr(b.d, wb, 6, x), 6u);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(same(wa[i], wb[i]));
    }
}

TEST(Delay, DamagedBlobsAreRefusedAndChangeNothing) {
    DelayPtr a(3), b(3);
    for (int k = 1; k <= 3; ++k) delay_push(a.d, qv_cf64{double(k), 0});
    // a and b differ, so an accepted blob would show up in b's state.
    delay_push(b.d, qv_cf64{9, 9});
    std::vector<uint8_t> good(delay_state_bytes(a.d));
    delay_get_state(a.d, good.data());
    std::vector<uint8_t> before(good.size()), after(good.size());
    delay_get_state(b.d, before.data());

    // Takes the blob by value so each case starts from its own copy; a case counts as refused only
    // if the code is QV_ERR_INVALID and b's state bytes are unchanged.
    auto refused = [&](std::vector<uint8_t> blob) {
        int rc = delay_set_state(b.d, blob.data());
        delay_get_state(b.d, after.data());
        return rc == QV_ERR_INVALID && after == before;
    };
    auto bad = good;
    bad[0] = 'X';
    EXPECT_TRUE(refused(bad));  // tag
    bad = good;
    bad[4] = 2;
    EXPECT_TRUE(refused(bad));  // version
    bad = good;
    bad[6] = 0;
    EXPECT_TRUE(refused(bad));  // marker byte
    bad = good;
    // Adds 32 to the low byte of the length, claiming one slot more than the 152 bytes of a 3-tap,
    // 4-slot blob.
    bad[8] += 32;
    EXPECT_TRUE(refused(bad));  // length
    bad = good;
    // Head 4 equals the 4-slot capacity, one past the last slot.
    qv_put<uint64_t>(bad.data(), 16, 4);
    EXPECT_TRUE(refused(bad));  // head at capacity
    qv_put<uint64_t>(bad.data(), 16, UINT64_MAX);
    EXPECT_TRUE(refused(bad));  // head far outside the ring
    bad = good;
    // Flips one bit eight bytes into the ring data, so the two stored halves no longer match.
    bad[24 + 8] ^= 0x40;
    EXPECT_TRUE(refused(bad));  // halves disagree
    EXPECT_EQ(delay_set_state(b.d, nullptr), QV_ERR_INVALID);

    // Bytes 7 and 12-15 are not examined.
    auto loose = good;
    loose[7] = 0x55;
    loose[12] = 0x77;
    EXPECT_EQ(delay_set_state(b.d, loose.data()), QV_OK);
}

}  // namespace
