// Lock-detector contract (layout, step, blob) and the sync-marker search
// against a brute-force reference.
#include "detection/detection_core.h"
#include "detection/lockdet_core.h"
#include "detection/syncword_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstddef>
#include <random>
#include <vector>

namespace {

// Owners embed the struct and the blob copies it verbatim, so its size and offsets are fixed: two
// doubles for the levels, then four 32-bit fields.
TEST(LockDet, LayoutIsTheEmbeddingContract) {
    EXPECT_EQ(sizeof(lockdet), 32u);
    EXPECT_EQ(offsetof(lockdet, up_thresh), 0u);
    EXPECT_EQ(offsetof(lockdet, down_thresh), 8u);
    EXPECT_EQ(offsetof(lockdet, n_up), 16u);
    EXPECT_EQ(offsetof(lockdet, n_down), 20u);
    EXPECT_EQ(offsetof(lockdet, cnt), 24u);
    EXPECT_EQ(offsetof(lockdet, locked), 28u);
}

TEST(LockDet, WorkedExampleInlineAndEmbedded) {
    // An embedding owner zero-fills, then inits, then steps inline.
    lockdet d{};
    // Locks after 2 looks above 1.5 and unlocks after 3 looks below 1.2. Traced: the second 2.0
    // locks, 1.3 sits between the levels and keeps the lock, and the third 1.0 drops it, leaving
    // the count at 0.
    lockdet_init(&d, 1.5, 1.2, 2, 3);
    const double looks[] = {2.0, 2.0, 1.3, 1.0, 1.0, 1.0};
    const int want[] = {0, 1, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(lockdet_step(&d, looks[i]), want[i]) << i;
    EXPECT_EQ(d.cnt, 0u);
}

TEST(LockDet, NanLooks) {
    lockdet d{};
    lockdet_init(&d, 0.5, 0.5, 2, 2);
    EXPECT_EQ(lockdet_step(&d, 1.0), 0);
    // While unlocked, a NaN look breaks the run of high looks and resets the count to 0.
    EXPECT_EQ(lockdet_step(&d, NAN), 0);
    EXPECT_EQ(d.cnt, 0u);
    EXPECT_EQ(lockdet_step(&d, 1.0), 0);
    EXPECT_EQ(lockdet_step(&d, 1.0), 1);
    // While locked, a NaN look counts toward the drop, so a second one unlocks.
    EXPECT_EQ(lockdet_step(&d, NAN), 1);
    EXPECT_EQ(d.cnt, 1u);
    EXPECT_EQ(lockdet_step(&d, NAN), 0);
    // A -inf drop level cannot be undercut, not even by a NaN look.
    lockdet_init(&d, 0.5, -INFINITY, 1, 1);
    EXPECT_EQ(lockdet_step(&d, 1.0), 1);
    EXPECT_EQ(lockdet_step(&d, NAN), 1);
    // -inf does not undercut -inf either, so this detector never unlocks.
    EXPECT_EQ(lockdet_step(&d, -INFINITY), 1);
}

TEST(LockDet, BlobRoundTripAndRefusals) {
    // n_up 0 is raised to 1, so a single 4.0 locks at once; -5.0 then starts a drop run of 1
    // toward 7, so the blob holds a count in mid-run.
    lockdet *a = lockdet_create(3.0, -2.0, 0, 7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->n_up, 1u);
    lockdet_step(a, 4.0);
    lockdet_step(a, -5.0);
    uint8_t blob[LOCKDET_STATE_BYTES];
    ASSERT_EQ(lockdet_state_bytes(a), sizeof blob);
    ASSERT_EQ(lockdet_get_state(a, blob), QV_OK);
    // The 16-byte header holds the tag, version and marker, then a length of 0x30 at byte 8, which
    // is the 16 header bytes plus the 32-byte struct that follows.
    EXPECT_EQ(std::memcmp(blob, "LKDT\x01\x00\x01\x00\x30\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(std::memcmp(blob + 16, a, 32), 0);

    // Created with other settings, so a successful restore shows as a byte-for-byte copy of a.
    lockdet *b = lockdet_create(0.0, 0.0, 1, 1);
    ASSERT_EQ(lockdet_set_state(b, blob), QV_OK);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);

    const lockdet before = *b;
    // Offsets past 16 land in the struct: 32 and 36 zero the run lengths, and 44 sets locked
    // outside 0 and 1. Length 47 is one short of 48.
    struct Patch { size_t off; uint32_t value; } bad[] = {
        {0, 0x5444'4b4d},  // tag
        {4, 2},            // version
        {8, 47},           // length
        {32, 0},           // n_up
        {36, 0},           // n_down
        {44, 2},           // locked
        {44, 0xffffffffu},
    };
    for (const Patch &p : bad) {
        uint8_t copy[sizeof blob];
        std::memcpy(copy, blob, sizeof blob);
        // The version field is 16 bits wide; a 32-bit write here would also zero the marker at
        // byte 6 and test two fields at once.
        if (p.off == 4)
            qv_put<uint16_t>(copy, 4, static_cast<uint16_t>(p.value));
        else
            qv_put<uint32_t>(copy, p.off, p.value);
        EXPECT_EQ(lockdet_set_state(b, copy), QV_ERR_INVALID) << p.off;
        // Each refusal must leave b exactly as it was.
        EXPECT_EQ(std::memcmp(&before, b, 32), 0);
    }
    // Byte 7 and bytes 12-15 are not examined.
    blob[7] = 9;
    blob[13] = 9;
    EXPECT_EQ(lockdet_set_state(b, blob), QV_OK);
    lockdet_destroy(a);
    lockdet_destroy(b);
    lockdet_destroy(nullptr);
}

// Brute force straight from the definition: first offset, either polarity,
// ties report the marker.
syncword_hit brute_find(const std::vector<uint8_t> &marker, const std::vector<uint8_t> &bits,
                        uint32_t t) {
    // Only bit 0 counts. d is the distance to the marker and dc the distance to its inverse, and
    // the smaller wins. A marker longer than the input never enters the loop and yields the empty
    // hit.
    const size_t nb = marker.size();
    for (size_t i = 0; i + nb <= bits.size(); ++i) {
        uint32_t d = 0;
        for (size_t j = 0; j < nb; ++j) d += ((bits[i + j] ^ marker[j]) & 1u);
        const uint32_t dc = static_cast<uint32_t>(nb) - d;
        const uint32_t e = d < dc ? d : dc;
        if (e <= t) return syncword_hit{1, i, dc < d, e};
    }
    return syncword_hit{};
}

class SyncWordKernel : public ::testing::TestWithParam<int> {};

// Every search form this CPU can run against the definition.
TEST_P(SyncWordKernel, MatchesBruteForce) {
    std::mt19937_64 rng(7);
    // Covers lengths on and beside powers of two, plus long markers.
    for (size_t nb : {1u, 2u, 7u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 200u, 4100u, 5000u}) {
        std::vector<uint8_t> marker(nb);
        for (auto &b : marker) b = static_cast<uint8_t>(rng() & 0xff);  // upper bits ignored
        syncword *sw = syncword_create(marker.data(), nb);
        ASSERT_NE(sw, nullptr);
        // An unsupported form returns false; the object is destroyed first because GTEST_SKIP
        // returns from the test.
        if (!syncword_set_kernel(sw, GetParam())) {
            syncword_destroy(sw);
            GTEST_SKIP() << "this CPU cannot run search form " << GetParam();
        }
        // The search was built from the unmasked bytes, so agreeing with the masked reference
        // shows it ignores the upper bits.
        for (auto &b : marker) b &= 1;
        for (int trial = 0; trial < 12; ++trial) {
            // n can fall below nb, where no offset fits and both sides must report nothing.
            const size_t n = rng() % (3 * nb + 40000);
            std::vector<uint8_t> bits(n);
            for (auto &b : bits) b = static_cast<uint8_t>(rng() & 0xff);
            // Plant a damaged, possibly inverted, copy somewhere.
            const uint32_t errs = static_cast<uint32_t>(rng() % (nb / 8 + 1));
            if (n >= nb) {
                const size_t at = rng() % (n - nb + 1);
                const uint8_t flip = rng() & 1;
                // 0x10 sets an upper bit in the planted copy that the search must ignore.
                for (size_t j = 0; j < nb; ++j) bits[at + j] = (marker[j] ^ flip) | 0x10;
                for (uint32_t e = 0; e < errs; ++e) bits[at + rng() % nb] ^= 1;
            }
            // Thresholds below, at and above the planted damage; with 0xffffffff any window
            // matches, so the first fitting offset, 0, wins.
            for (uint32_t t : {0u, errs, errs + 1, static_cast<uint32_t>(nb / 3), 0xffffffffu}) {
                const syncword_hit want = brute_find(marker, bits, t);
                const syncword_hit got = syncword_find(sw, bits.data(), n, t);
                ASSERT_EQ(got.found, want.found) << nb << " " << n << " " << t;
                ASSERT_EQ(got.offset, want.offset) << nb << " " << n << " " << t;
                ASSERT_EQ(got.inverted, want.inverted);
                ASSERT_EQ(got.errors, want.errors);
            }
        }
        syncword_destroy(sw);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SyncWordKernel,
                         ::testing::Values(SYNCWORD_KERNEL_SCALAR, SYNCWORD_KERNEL_AVX2,
                                           SYNCWORD_KERNEL_AVX512, SYNCWORD_KERNEL_AVX512_VPOPCNT));

// A null marker and a zero length are both refused.
TEST(SyncWord, CreateRefusesEmpty) {
    const uint8_t one = 1;
    EXPECT_EQ(syncword_create(nullptr, 4), nullptr);
    EXPECT_EQ(syncword_create(&one, 0), nullptr);
    syncword_destroy(nullptr);
}

TEST(Statistics, MarcumQDefinedForLargeArguments) {
    // A NaN in either argument propagates.
    EXPECT_TRUE(std::isnan(marcum_q(1, NAN, 2.0)));
    EXPECT_TRUE(std::isnan(marcum_q(1, 7e4, NAN)));
    // The order plus the Poisson walk passes 2^31: 64-bit indices.
    EXPECT_NEAR(marcum_q(INT32_MAX, 3.0, 2.0), 1.0, 1e-12);
    // Mode index a^2 / 2 beyond 2^31; Q_1(a, a + d) tends to Phic(d).
    EXPECT_NEAR(marcum_q(1, 70000.0, 70000.0), 0.5, 1e-5);
    // b = a + 1 gives Phic(1), written as erfc(1/sqrt 2) / 2.
    EXPECT_NEAR(marcum_q(1, 65535.0, 65536.0), 0.5 * std::erfc(M_SQRT1_2), 1e-5);
    EXPECT_NEAR(marcum_q(1, 0x1p40, 0x1p40 + 1.5), 0.5 * std::erfc(1.5 * M_SQRT1_2), 1e-12);
    // At 1e300 the equal-argument limit must come out as exactly 0.5.
    EXPECT_EQ(marcum_q(1, 1e300, 1e300), 0.5);
    // With b far below a all the mass lies beyond b; far above it, none does.
    EXPECT_EQ(marcum_q(1, 1e6, 10.0), 1.0);
    EXPECT_EQ(marcum_q(1, 1e6, 2e6), 0.0);
    // b^2 overflows: nothing lies beyond b.
    EXPECT_EQ(marcum_q(1, 3.0, 1e200), 0.0);
    EXPECT_EQ(marcum_q(2, 0.0, 1e200), 0.0);
}

} // namespace
