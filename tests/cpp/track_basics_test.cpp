// Track building blocks pinned in C++: the inline single steps against the
// block forms, and the M-PSK decision shortcut against its defining rule.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "track/carrier_core.h"
#include "track/farrow_core.h"
#include "track/loop_filter_core.h"

// Identical filters take 1000 Gaussian inputs, one in blocks and one by single steps; every output
// and the integrator must match exactly, so both paths need the same arithmetic in the same order.
TEST(LoopFilter, InlineStepEqualsBlockForm) {
    loop_filter *a = loop_filter_create(0.02, 0.707, 1.0);
    loop_filter *b = loop_filter_create(0.02, 0.707, 1.0);
    ASSERT_NE(a, nullptr);
    std::mt19937 rng(1);
    std::normal_distribution<double> nd;
    std::vector<double> x(1000), y(1000);
    for (auto &v : x) v = nd(rng);
    loop_filter_steps(a, x.data(), y.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(loop_filter_step(b, x[i]), y[i]);
    EXPECT_EQ(a->integ, b->integ);
    loop_filter_destroy(a);
    loop_filter_destroy(b);
    // Destroying null is expected to be harmless.
    loop_filter_destroy(nullptr);
}

TEST(LoopFilter, DocumentedGains) {
    loop_filter *f = loop_filter_create(0.02, 0.707, 1.0);
    EXPECT_NEAR(f->kp, 0.0519250, 5e-7);
    EXPECT_NEAR(f->ki, 0.00138494, 5e-9);
    // 0.0519250 + 0.00138494 = 0.0533099: with input 1 the integrator takes ki * x before the
    // output kp * x + integ is formed.
    EXPECT_NEAR(loop_filter_step(f, 1.0), 0.0533099, 5e-7);
    loop_filter_configure(f, 0.05, 0.707, 1.0);
    EXPECT_NEAR(f->kp, 0.124728, 5e-7);
    // Reconfiguring changes kp but keeps the integrator, so retuning does not reset loop state.
    EXPECT_NEAR(f->integ, 0.00138494, 5e-9);
    loop_filter_destroy(f);
    // Even a tiny negative bandwidth, or an infinite third argument, makes create fail with null.
    EXPECT_EQ(loop_filter_create(-1e-300, 0.7, 1.0), nullptr);
    EXPECT_EQ(loop_filter_create(0.01, 0.7, INFINITY), nullptr);
}

TEST(Boxcar, InlineStepEqualsBlockFormInPlace) {
    boxcar *a = boxcar_create(7, 1.25);
    boxcar *b = boxcar_create(7, 1.25);
    std::vector<qv_cf32> x(300);
    for (size_t i = 0; i < x.size(); ++i) x[i] = qv_cf32{(float)sin(i * 0.3), (float)cos(i * 0.7)};
    std::vector<qv_cf32> y = x;
    // The block form runs in place, with the same buffer as input and output, so it must read each
    // input before overwriting it.
    boxcar_steps(a, y.data(), y.data(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        qv_cf32 v = boxcar_step(b, x[i]);
        ASSERT_EQ(v.re, y[i].re);
        ASSERT_EQ(v.im, y[i].im);
    }
    boxcar_destroy(a);
    boxcar_destroy(b);
}

TEST(Farrow, InlineInterpolationEqualsBlockForm) {
    for (int order : {0, 1, 2}) {
        farrow *f = farrow_create(order);
        std::vector<qv_cf32> x(64), y(64);
        for (size_t i = 0; i < x.size(); ++i) x[i] = qv_cf32{(float)i * 0.5f, -(float)(i * i)};
        // The block form takes mu as double and the inline form as float 0.61f; both must still
        // give equal outputs.
        farrow_delay(f, x.data(), x.size(), y.data(), y.size(), 0.61);
        // A four-sample history starting at zero, shifted with the newest sample in h[3], mirrors
        // the block form's start state.
        qv_cf32 h[4] = {};
        for (size_t i = 0; i < x.size(); ++i) {
            h[0] = h[1];
            h[1] = h[2];
            h[2] = h[3];
            h[3] = x[i];
            qv_cf32 v = farrow_interp(h, 0.61f, order);
            ASSERT_EQ(v.re, y[i].re);
            ASSERT_EQ(v.im, y[i].im);
        }
        farrow_destroy(f);
    }
}

// 200000 Gaussian points per M are compared first, then angles at and next to each boundary.
TEST(CarrierMpsk, DecisionShortcutMatchesTheDefiningRule) {
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    std::uniform_real_distribution<double> ud(-M_PI, M_PI);
    for (int m : {2, 4, 8}) {
        for (int i = 0; i < 200000; ++i) {
            const float re = nd(rng), im = nd(rng);
            ASSERT_EQ(carrier_mpsk_decide(m, re, im), carrier_mpsk_decide_exact(m, re, im))
                << m << " " << re << " " << im;
        }
        // Points on and next to every decision boundary and axis, and zeros.
        const double off = m == 4 ? M_PI / 4 : 0.0;
        // j from -2m to 2m covers more than two full turns, so angles outside (-π, π] are tried
        // too.
        for (int j = -2 * m; j <= 2 * m; ++j) {
            for (double theta : {off + (j + 0.5) * 2 * M_PI / m, j * M_PI / 4}) {
                for (double d : {0.0, 1e-12, -1e-12, 1e-8, -1e-8, 1e-6, -1e-6, 1e-3}) {
                    // Radii of 1e-30 and 3e30 test that the decision depends on angle only, near
                    // float's extremes.
                    for (double r : {1.0, 1e-30, 3e30}) {
                        const float re = (float)(r * cos(theta + d)), im = (float)(r * sin(theta + d));
                        ASSERT_EQ(carrier_mpsk_decide(m, re, im),
                                  carrier_mpsk_decide_exact(m, re, im))
                            << m << " " << re << " " << im;
                    }
                }
            }
        }
        // Signed zeros and unit points on the axes close the check, including the origin, where
        // any angle rule must still agree.
        for (float re : {0.0f, -0.0f, 1.0f, -1.0f})
            for (float im : {0.0f, -0.0f, 1.0f, -1.0f})
                ASSERT_EQ(carrier_mpsk_decide(m, re, im), carrier_mpsk_decide_exact(m, re, im))
                    << m << " " << re << " " << im;
    }
}
