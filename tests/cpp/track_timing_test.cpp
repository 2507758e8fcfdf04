// The rate-converter timing loop as the receivers embed it: the shared
// per-output update driven directly with known terminal outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "track/ratesync_core.h"
#include "track/symsync_core.h"

namespace {

// Real-valued sample.
qv_cf32 re(float v) { return qv_cf32{v, 0.0f}; }

// A frozen loop (bn 0) with m outputs per symbol behind a bank of num_taps.
ratesync_loop frozen(size_t m, int ted, size_t num_taps) {
    // With bn 0 the loop filter has no gain, so ctrl stays 0 and the rate stays at the 8.0 passed
    // in.
    ratesync_loop L;
    ratesync_loop_init(&L, m, ted, 8.0, 0.0, 0.707);
    ratesync_loop_set_cascade(&L, num_taps, 0.5);
    return L;
}

// m = 4 with 3 taps: outputs 0–3 fill the bank, output 4 primes, and strobes follow at 8, 12, ….
// At k = 8 the error is (8 - 4) × 6 = 24.
TEST(RateSyncLoop, StrobesEveryMOutputsAfterPrimingWithTheMidHalfASymbolBack) {
    ratesync_loop L = frozen(4, 0, 3);
    std::vector<int> at;
    for (int k = 0; k < 40; k++) {
        qv_cf32 sym{};
        if (ratesync_loop_update(&L, re((float)k), &sym)) {
            at.push_back(k);
            EXPECT_EQ(sym.re, (float)k);
            // Gardner: (on - prev_on) * mid, mid the output m/2 = 2 earlier.
            EXPECT_EQ(L.timing_error, 4.0 * (k - 2));
            EXPECT_EQ(L.ctrl, 0.0);
            EXPECT_EQ(L.rate, 8.0);
        }
    }
    // num_taps + 1 = 4 outputs fill the bank; the strobe at output 4 primes.
    EXPECT_EQ(at, (std::vector<int>{8, 12, 16, 20, 24, 28, 32, 36}));
}

TEST(RateSyncLoop, DttlUsesTheSignChangeOfTheOnTimeSamples) {
    ratesync_loop L = frozen(2, 1, 0);
    const float y[] = {0.0f, 5.0f, 1.0f, 3.0f, -1.0f, 7.0f, -2.0f};
    qv_cf32 sym{};
    int yields = 0;
    for (float v : y) yields += ratesync_loop_update(&L, re(v), &sym);
    // Output 0 fills the bank; strobes at 1 (primes the detector), 3 and 5,
    // where the on-time sign never changes (5, 3, 7): no error.
    EXPECT_EQ(yields, 2);
    EXPECT_EQ(L.timing_error, 0.0);
    // Assigning a fresh frozen loop restarts from an empty bank.
    L = frozen(2, 1, 0);
    const float z[] = {0.0f, 1.0f, 0.25f, -1.0f};
    yields = 0;
    for (float v : z) yields += ratesync_loop_update(&L, re(v), &sym);
    // On-time +1 then -1 with 0.25 between: (d(-1) - d(1)) * 0.25.
    EXPECT_EQ(yields, 1);
    EXPECT_EQ(L.timing_error, -0.5 * L.ted_gain);
}

// A live loop (bn 0.05) is run long enough for the integrator to move.
TEST(RateSyncLoop, ANonFiniteOutputLeavesTheLoopHolding) {
    ratesync_loop L;
    ratesync_loop_init(&L, 2, 0, 4.0, 0.05, 0.707);
    ratesync_loop_set_cascade(&L, 0, 0.5);
    qv_cf32 sym{};
    for (int k = 0; k < 9; k++) ratesync_loop_update(&L, re(k % 4 == 1 ? 1.0f : -0.5f), &sym);
    const double integ = L.lf.integ;
    ASSERT_TRUE(std::isfinite(integ));
    // Two NaN outputs in a row: at 2 outputs per symbol, one of them falls on a strobe. The error
    // must be zeroed and the integrator left where it was.
    ratesync_loop_update(&L, re(NAN), &sym);
    ratesync_loop_update(&L, re(NAN), &sym);
    EXPECT_EQ(L.timing_error, 0.0);
    EXPECT_EQ(L.lf.integ, integ);
    EXPECT_TRUE(std::isfinite(L.ctrl));
}

TEST(RateSyncLoop, ConfigureRefusesQuietlyAndLockRawDropsTheLock) {
    ratesync_loop L = frozen(2, 0, 0);
    // A NaN bandwidth and a zero damping factor are both ignored without an error, so bn and kp
    // keep the frozen zeros.
    ratesync_loop_configure(&L, NAN, 0.7);
    ratesync_loop_configure(&L, 0.01, 0.0);
    EXPECT_EQ(L.bn, 0.0);
    EXPECT_EQ(L.lf.kp, 0.0);
    ratesync_loop_configure(&L, 0.02, 0.707);
    EXPECT_NEAR(L.lf.kp, 0.0519250, 1e-7);
    L.lockdet.locked = 1;
    // Reconfiguring the lock detector clears any lock held. Zero counts come back as 1.
    ratesync_loop_configure_lock_raw(&L, 0, 0.5, 0.4, 0, 0);
    EXPECT_EQ(L.lockdet.locked, 0);
    EXPECT_EQ(L.avgs, 1u);
    EXPECT_EQ(L.lockdet.n_up, 1u);
}

TEST(RateSyncLoop, StateBlobRoundTripAndAllOrNothingRefusal) {
    ratesync_loop a = frozen(4, 0, 3), b = frozen(4, 0, 3);
    qv_cf32 sym{};
    // Inputs k·k mod 7 - 3 lie in [-3, 3].
    for (int k = 0; k < 23; k++) ratesync_loop_update(&a, re((float)(k * k % 7) - 3.0f), &sym);
    std::vector<uint8_t> blob(ratesync_loop_state_bytes(&a));
    ASSERT_EQ(blob.size(), 216u);
    ratesync_loop_get_state(&a, blob.data());
    EXPECT_EQ(std::memcmp(blob.data(), "RSLP", 4), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 152, "LPFL", 4), 0);
    std::vector<uint8_t> bad = blob;
    // Only the nested filter tag at 152 is corrupted. The whole restore must still be refused and
    // leave b unchanged.
    bad[152] = 'X';
    std::vector<uint8_t> before(216);
    ratesync_loop_get_state(&b, before.data());
    EXPECT_EQ(ratesync_loop_set_state(&b, bad.data()), QV_ERR_INVALID);
    std::vector<uint8_t> after(216);
    ratesync_loop_get_state(&b, after.data());
    EXPECT_EQ(before, after);
    ASSERT_EQ(ratesync_loop_set_state(&b, blob.data()), QV_OK);
    // After a good restore, both loops must agree output by output on strobe flags, symbols and
    // errors.
    for (int k = 23; k < 60; k++) {
        qv_cf32 sa{}, sb{};
        const int ya = ratesync_loop_update(&a, re((float)(k * k % 7) - 3.0f), &sa);
        const int yb = ratesync_loop_update(&b, re((float)(k * k % 7) - 3.0f), &sb);
        ASSERT_EQ(ya, yb);
        EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0);
        EXPECT_EQ(a.timing_error, b.timing_error);
    }
}

TEST(SymSync, DefaultsAndLockConfiguration) {
    symsync *s = symsync_create(4, 2, 0, 0.01, 0.707);
    ASSERT_NE(s, nullptr);
    // 1 << 30 is 2^32 / 4.
    EXPECT_EQ(s->nominal_inc, 1u << 30);
    EXPECT_EQ(s->avgs, 133u);
    EXPECT_NEAR(s->lockdet.up_thresh, 0.310985, 5e-7);
    // A refused lock configuration leaves the 133-sample averaging untouched.
    EXPECT_EQ(symsync_configure_lock(s, 0.35, 10.0, 0.9, 0.9), QV_ERR_INVALID);
    EXPECT_EQ(s->avgs, 133u);
    symsync_destroy(s);
    s = symsync_create(1, 2, 0, 0.01, 0.707);
    EXPECT_EQ(s->nominal_inc, 0u);
    symsync_destroy(s);
    // Destroying null is accepted.
    symsync_destroy(nullptr);
}

}  // namespace
