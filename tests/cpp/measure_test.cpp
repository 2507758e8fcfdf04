/*
 * Checks the measurement helpers in three ways. A five-point Hann window must match exact values.
 * FFT plans built and destroyed concurrently on eight threads must match single-threaded reference
 * outputs bit for bit. Plan constructors must return null for zero or oversized lengths, and the
 * destroy calls must accept null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "measure/fft_core.h"
#include "measure/spectral_core.h"

TEST(MeasureSpectral, HannOfFivePoints) {
    float w[5];
    hann_window(w, 5);
    // Endpoints of zero and a centre of one, the window's symmetric form at five points.
    const float want[5] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(w[i], want[i]);
}

namespace {

// A plan that fails to build leaves out all zeros, which then shows as a mismatch against the
// reference rather than a crash.
std::vector<qv_cf32> transform(size_t n, const std::vector<qv_cf32> &x) {
    fft *f = fft_create(n, -1, 1);
    std::vector<qv_cf32> out(n);
    if (f) fft_execute_cf32(f, x.data(), n, out.data(), n);
    fft_destroy(f);
    return out;
}

std::vector<qv_cf32> ramp(size_t n) {
    std::vector<qv_cf32> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = {std::sin(0.37f * (float)i), std::cos(0.11f * (float)i)};
    return x;
}

}  // namespace

// Plans are made and destroyed from many threads at once (separate objects
// share nothing); each transform still gives the single-threaded bits.
TEST(MeasureFft, ObjectsOnSeparateThreadsGiveTheSameBits) {
    const size_t lengths[] = {16, 1000, 240, 4096, 112, 7};
    std::vector<std::vector<qv_cf32>> want;
    for (size_t n : lengths) want.push_back(transform(n, ramp(n)));
    std::vector<std::thread> threads;
    // Each thread counts only into its own slot, and the slots are read only after every join, so
    // no atomic is needed.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                for (size_t k = 0; k < std::size(lengths); ++k) {
                    const auto got = transform(lengths[k], ramp(lengths[k]));
                    for (size_t i = 0; i < got.size(); ++i)
                        if (got[i].re != want[k][i].re || got[i].im != want[k][i].im) bad[t] += 1;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(MeasureFft, CreationRefusesZeroLengths) {
    EXPECT_EQ(fft_create(0, -1, 1), nullptr);
    EXPECT_EQ(pocketfft_plan_1d(0, 1), nullptr);
    EXPECT_EQ(pocketfft_plan_2d(3, 0, 1), nullptr);
    EXPECT_EQ(pocketfft_plan_1d(SIZE_MAX / 8, -1), nullptr);
    fft_destroy(nullptr);
    pocketfft_destroy_plan(nullptr);
}
