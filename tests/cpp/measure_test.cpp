#include <gtest/gtest.h>

#include "measure/fft_core.h"
#include "measure/spectral_core.h"

TEST(MeasureSpectral, HannOfFivePoints) {
    float w[5];
    hann_window(w, 5);
    const float want[5] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(w[i], want[i]);
}
