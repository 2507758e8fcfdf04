/*
 * Tests the two SNR estimators on synthetic noisy BPSK: a data-aided one that is given the sent
 * bits, and the blind M2M4 one. It checks that empty, noiseless, all-zero and non-finite input
 * give NaN or +inf and never a finite number. It checks that each sliding-window series entry is
 * bit-identical to the block estimate of its clipped window, and that oversized windows collapse
 * to the whole block. It also checks accuracy near a known SNR, using the seeded bpsk helper so
 * every run sees the same samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "snr/snr_core.h"

namespace {

// Returns n BPSK samples at ±1 on the real axis with Gaussian noise of standard deviation sigma on
// both parts, and fills bits with the bit behind each sample (1 maps to -1); the same seed always
// gives the same samples.
std::vector<qv_cf32> bpsk(size_t n, double sigma, std::vector<uint8_t> *bits, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<qv_cf32> z(n);
    bits->resize(n);
    for (size_t i = 0; i < n; ++i) {
        (*bits)[i] = rng() & 1;
        const double s = (*bits)[i] ? -1.0 : 1.0;
        z[i] = qv_cf32{float(s + g(rng)), float(g(rng))};
    }
    return z;
}

TEST(Snr, EmptyAndDegenerateBlocks) {
    qv_cf32 z[4] = {{1, 0}, {-1, 0}, {1, 0}, {-1, 0}};
    uint8_t b[4] = {0, 1, 0, 1};
    // Zero samples or zero bits give no estimate.
    EXPECT_TRUE(std::isnan(snr_data_aided_db(z, 0, b, 4)));
    EXPECT_TRUE(std::isnan(snr_data_aided_db(z, 4, b, 0)));
    EXPECT_TRUE(std::isnan(snr_m2m4_db(z, 0)));
    // Noiseless: zero residual has no estimate, M2M4 is +inf.
    EXPECT_TRUE(std::isnan(snr_data_aided_db(z, 4, b, 4)));
    EXPECT_EQ(snr_m2m4_db(z, 4), INFINITY);
    qv_cf32 zeros[5] = {};
    // An all-zero block has no signal either, so M2M4 gives NaN here rather than the +inf of the
    // noiseless block above.
    EXPECT_TRUE(std::isnan(snr_m2m4_db(zeros, 5)));
    // Non-finite samples give no estimate rather than a number.
    qv_cf32 bad[3] = {{1, 0}, {INFINITY, 0}, {1, 0}};
    EXPECT_TRUE(std::isnan(snr_m2m4_db(bad, 3)));
    bad[1] = {NAN, 0};
    EXPECT_TRUE(std::isnan(snr_m2m4_db(bad, 3)));
    EXPECT_TRUE(std::isnan(snr_data_aided_db(bad, 3, b, 3)));
    // Infinity in the imaginary part, of either sign, is rejected as well as in the real part.
    bad[1] = {1, INFINITY};
    EXPECT_TRUE(std::isnan(snr_data_aided_db(bad, 3, b, 3)));
    bad[1] = {1, -INFINITY};
    EXPECT_TRUE(std::isnan(snr_data_aided_db(bad, 3, b, 3)));
}

// Every series entry is the block estimate of its clipped window, bit for bit.
TEST(Snr, SeriesEntriesEqualBlockEstimatesOfTheirWindows) {
    std::vector<uint8_t> bits;
    const size_t n = 61;
    auto z = bpsk(n, 0.3, &bits, 3);
    const size_t n_bits = 50;
    // Both series write n entries even though only 50 bits exist, so da needs n slots.
    std::vector<double> da(n), mm(n);
    // Windows cover 0 and 1, even and odd sizes, and sizes past n (122 and 500), so clipping at
    // both ends is exercised; h = window / 2 makes windows 4 and 5 both span 5 samples.
    for (size_t window : {0, 1, 2, 4, 7, 16, 33, 122, 500}) {
        snr_data_aided_db_series(z.data(), n, bits.data(), n_bits, window, da.data());
        snr_m2m4_db_series(z.data(), n, window, mm.data());
        const size_t h = window / 2;
        for (size_t i = 0; i < n; ++i) {
            // For i = 1 and window 7: h = 3, lo = 0, hi_m = min(61, 5) = 5, so 5 samples are used.
            const size_t lo = i > h ? i - h : 0;
            const size_t hi_m = std::min(n, i + h + 1);
            const double em = snr_m2m4_db(z.data() + lo, hi_m - lo);
            // Comparing the 8 raw bytes makes NaN match NaN and fails on any rounding difference
            // between the series and the block form.
            EXPECT_EQ(std::memcmp(&em, &mm[i], 8), 0) << window << " " << i;
            if (i < n_bits) {
                // The data-aided window is clipped at n_bits, not n: i = 49 with window 7 gives lo
                // = 46, hi_d = 50, 4 samples.
                const size_t hi_d = std::min(n_bits, i + h + 1);
                const double ed = snr_data_aided_db(z.data() + lo, hi_d - lo, bits.data() + lo,
                                                    hi_d - lo);
                EXPECT_EQ(std::memcmp(&ed, &da[i], 8), 0) << window << " " << i;
            } else {
                // A position with no bit of its own gives NaN, even when its window still reaches
                // earlier bits.
                EXPECT_TRUE(std::isnan(da[i]));
            }
        }
    }
}

// Windows near SIZE_MAX would wrap in i + h + 1 style sums; every entry must still equal the whole
// 40-sample estimate.
TEST(Snr, HugeWindowsDoNotOverflow) {
    std::vector<uint8_t> bits;
    auto z = bpsk(40, 0.2, &bits, 5);
    std::vector<double> out(40);
    const double whole = snr_m2m4_db(z.data(), 40);
    for (size_t window : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX / 2}) {
        snr_m2m4_db_series(z.data(), 40, window, out.data());
        for (double v : out) EXPECT_EQ(v, whole);
    }
}

TEST(Snr, SeriesWritesNothingForEmptyInput) {
    double out[2] = {1.5, 2.5};
    qv_cf32 z[1] = {{1, 1}};
    uint8_t b[1] = {0};
    snr_m2m4_db_series(z, 0, 3, out);
    snr_data_aided_db_series(z, 0, b, 1, 3, out);
    // With no samples, neither series touches out.
    EXPECT_EQ(out[0], 1.5);
    // No bits at all: every entry is NaN.
    snr_data_aided_db_series(z, 1, b, 0, 3, out);
    EXPECT_TRUE(std::isnan(out[0]));
    // With one sample and no bits, only out[0] is written, so the series writes exactly n entries.
    EXPECT_EQ(out[1], 2.5);
}

// Noise power is 2 * 0.1^2 = 0.02 against signal power 1, so SNR = 10 log10(50) ≈ 16.99 dB; the
// blind estimator gets twice the tolerance.
TEST(Snr, BpskNearSeventeenDb) {
    std::vector<uint8_t> bits;
    auto z = bpsk(2000, 0.1, &bits, 11);
    EXPECT_NEAR(snr_data_aided_db(z.data(), z.size(), bits.data(), bits.size()), 16.99, 0.3);
    EXPECT_NEAR(snr_m2m4_db(z.data(), z.size()), 16.99, 0.6);
}

}  // namespace
