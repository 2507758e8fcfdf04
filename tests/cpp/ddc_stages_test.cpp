// Oscillator, halfband, CIC, FIR and Kaiser cores pinned where C++ reaches
// what Python cannot easily (table contents, struct fields, in-family helpers).
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <thread>
#include <vector>

#include "ddc/cic_core.h"
#include "ddc/fir_core.h"
#include "ddc/halfband_core.h"
#include "ddc/kaiser.h"
#include "ddc/lo_core.h"

namespace {

// Returns the raw IEEE-754 bit pattern, so comparisons tell apart values that == treats as equal
// (such as +0 and -0) and pin the exact rounding.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Builds n complex samples whose real and imaginary parts come in turn from one seeded normal
// stream, so each seed gives the same block on every run.
std::vector<qv_cf32> noise(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<qv_cf32> v(n);
    for (auto &s : v) s = {d(g), d(g)};
    return v;
}

// Byte-for-byte equality of two sample vectors. Unlike float ==, a different sign of zero or NaN
// payload counts as a difference.
bool same(const std::vector<qv_cf32> &a, const std::vector<qv_cf32> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(qv_cf32)) == 0;
}

// ---------------------------------------------------------------- oscillator

TEST(Lo, FreqToIncrementRule) {
    // The expected increments fit floor(f · 2^32) taken modulo 2^32. For example, 0.1 gives
    // 429496729.6, floored to 0x19999999. -0.1 gives -429496729.6, floored to -429496730, which
    // wraps to 0xE6666666. -1e-20 floors to -1, i.e. 0xFFFFFFFF, and 3.5 keeps only its fraction
    // 0.5. NaN and both infinities give 0.
    struct { double f; uint32_t inc; } cases[] = {
        {0.25, 0x40000000u}, {-0.25, 0xC0000000u}, {0.1, 0x19999999u},
        {-0.1, 0xE6666666u}, {1.0, 0u},            {-1e-20, 0xFFFFFFFFu},
        {1e-12, 0u},         {0.0, 0u},            {NAN, 0u},
        {INFINITY, 0u},      {-INFINITY, 0u},      {3.5, 0x80000000u}};
    for (auto c : cases) EXPECT_EQ(lo_freq_to_inc(c.f), c.inc) << c.f;
}

// Eight threads initialise oscillators at once. The shared sine table must end up marked ready and
// hold exactly what a single thread would write.
TEST(Lo, TableFilledOnceConcurrently) {
    std::vector<std::thread> ts;
    lo objs[8];
    for (int i = 0; i < 8; i++) ts.emplace_back([&objs, i] { lo_init(&objs[i], 0.01 * i); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(lut_ready, 1);
    EXPECT_EQ(bits(lo_sin_lut[0]), 0u);
    // Index 16384 is a quarter of the 65536-entry table, i.e. a quarter turn, where sine is
    // exactly 1.
    EXPECT_EQ(lo_sin_lut[16384], 1.0f);
    // One table step is 2π/65536 rounded to float. Entry i must equal sinf(i·k) bit for bit, so
    // the table is built from this float step and not from a double product.
    const float k = (float)(2.0 * M_PI / 65536.0);
    EXPECT_EQ(k, 9.58738019107841e-05f);
    for (uint32_t i = 1; i < 65536; i++) ASSERT_EQ(bits(lo_sin_lut[i]), bits(sinf((float)i * k))) << i;
    // Entry 32768 is sinf of π rounded to float. That float is slightly larger than π, so the
    // value is a tiny negative number rather than zero, and the quarter-rate sequence below
    // depends on it.
    EXPECT_LT(lo_sin_lut[32768], 0.0f);
    EXPECT_NEAR(lo_sin_lut[32768], -8.74e-8, 1e-10);
}

TEST(Lo, QuarterRateSequenceAndPhaseRules) {
    lo *o = lo_create(0.25);
    ASSERT_NE(o, nullptr);
    qv_cf32 y[8];
    // Each output is written before the phase advances, so sample 0 is at phase 0.
    ASSERT_EQ(lo_steps(o, 8, y, 8), 8u);
    const float e = lo_sin_lut[32768];
    // Each output is cos + j·sin, read at index phase >> 16, with cosine a quarter table later. At
    // a quarter-turn increment the indices are 0, 16384, 32768 and 49152. So sample 1 is
    // (lut[32768], 1) and sample 2 is (-1, lut[32768]), with the small e where exact math gives 0.
    const qv_cf32 want[4] = {{1.0f, 0.0f}, {e, 1.0f}, {-1.0f, e}, {0.0f, -1.0f}};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(bits(y[k].re), bits(want[k % 4].re)) << k;
        EXPECT_EQ(bits(y[k].im), bits(want[k % 4].im)) << k;
    }
    // cap bounds both the count and the phase advance
    lo_set_phase(o, 0);
    EXPECT_EQ(lo_steps(o, 10, y, 3), 3u);
    EXPECT_EQ(lo_get_phase(o), 3u * 0x40000000u);
    // Retuning keeps the running phase and only replaces the increment.
    lo_set_norm_freq(o, 0.1);
    EXPECT_EQ(lo_get_phase(o), 3u * 0x40000000u);
    EXPECT_EQ(lo_get_phase_inc(o), 0x19999999u);
    // Reset clears the phase but keeps the current increment. lo_init, used just after, clears the
    // phase and installs a new increment.
    lo_reset(o);
    EXPECT_EQ(lo_get_phase(o), 0u);
    EXPECT_EQ(lo_get_phase_inc(o), 0x19999999u);
    lo_set_phase(o, 77);
    lo_init(o, -0.25);
    EXPECT_EQ(lo_get_phase(o), 0u);
    EXPECT_EQ(lo_get_phase_inc(o), 0xC0000000u);
    // A NaN frequency is stored as given, yet it yields increment 0, so the oscillator holds
    // still.
    lo_set_norm_freq(o, NAN);
    EXPECT_TRUE(isnan(lo_get_norm_freq(o)));
    EXPECT_EQ(lo_get_phase_inc(o), 0u);
    // Both block step forms report the same 65536-sample output limit.
    EXPECT_EQ(lo_steps_max_out(), 65536u);
    EXPECT_EQ(lo_steps_ctrl_max_out(), 65536u);
    lo_destroy(o);
    lo_destroy(nullptr);
}

// Each step advances by the base increment plus the increment of that step's control value, under
// the same rule as lo_freq_to_inc. The stored base increment stays unchanged.
TEST(Lo, ControlDeviationAppliesPerStep) {
    lo *o = lo_create(0.1);
    const double ctrl[4] = {0.25, -0.1, 0.0, 1e-20};
    qv_cf32 y[4];
    ASSERT_EQ(lo_steps_ctrl(o, ctrl, 4, y, 4), 4u);
    uint32_t p = 0;
    // Expected end phase is the sum over the four steps of 0x19999999 plus each control's
    // increment, with uint32_t wrap.
    for (double c : ctrl) p += 0x19999999u + lo_freq_to_inc(c);
    EXPECT_EQ(lo_get_phase(o), p);
    EXPECT_EQ(lo_get_phase_inc(o), 0x19999999u);
    // Step 0 is output at phase 0, before any control has been applied, so its real part is
    // exactly 1.
    EXPECT_EQ(bits(y[0].re), bits(1.0f));
    // Step 1 sees the phase after step 0's base plus its 0.25 control. Its sine is therefore table
    // entry p1 >> 16.
    uint32_t p1 = 0x19999999u + 0x40000000u;
    EXPECT_EQ(bits(y[1].im), bits(lo_sin_lut[p1 >> 16]));
    lo_destroy(o);
}

TEST(Lo, StateBlob) {
    lo *o = lo_create(0.3);
    lo_set_phase(o, 0xDEADBEEF);
    // The 20 bytes are the 16-byte header compared below plus 4 bytes that carry the phase.
    ASSERT_EQ(lo_state_bytes(o), 20u);
    uint8_t blob[20];
    lo_get_state(o, blob);
    // Header byte 8 is 0x14, which equals the blob length of 20.
    EXPECT_EQ(memcmp(blob, "LO__\x01\x00\x01\x00\x14\0\0\0\0\0\0\0", 16), 0);
    lo *p = lo_create(0.7);
    ASSERT_EQ(lo_set_state(p, blob), 0);
    EXPECT_EQ(lo_get_phase(p), 0xDEADBEEFu);
    // Only the phase travels in the blob; p keeps the increment of its own 0.7 frequency.
    EXPECT_EQ(lo_get_phase_inc(p), lo_freq_to_inc(0.7));
    lo_set_phase(p, 5);
    uint8_t bad[20];
    memcpy(bad, blob, 20);
    // A length byte that no longer matches 20 is refused with -4.
    bad[8] = 21;
    EXPECT_EQ(lo_set_state(p, bad), -4);
    memcpy(bad, blob, 20);
    // An altered byte 4 is refused the same way.
    bad[4] = 2;
    EXPECT_EQ(lo_set_state(p, bad), -4);
    // Both refusals left the phase set just before them untouched.
    EXPECT_EQ(lo_get_phase(p), 5u);
    // byte 7 and the upper length word are not examined
    memcpy(bad, blob, 20);
    bad[7] = 9;
    bad[12] = 1;
    EXPECT_EQ(lo_set_state(p, bad), 0);
    lo_destroy(o);
    lo_destroy(p);
}

// ---------------------------------------------------------------- halfband

// Direct-form reference from the full-rate filter: y[m] = sum h[d] x[t - d].
// Only the first n/2 branch taps are read; the rest mirror them.
std::vector<double> full_rate(size_t n, const float *b_in) {
    // Copies the first n/2 branch taps onto their mirror positions. For odd n the mirror ends at
    // n-2, so b[n-1] is never used; for even n all n entries are used. Example n=4: b[3]=b[0] and
    // b[2]=b[1].
    std::vector<float> b(b_in, b_in + n);
    for (size_t k = 0; k < n / 2; k++) b[(n % 2 ? n - 2 : n - 1) - k] = b[k];
    // Full-rate impulse response of length 2n+1, with the centre tap 0.5 at index n. The taps
    // between the branch taps stay zero.
    std::vector<double> h(2 * n + 1, 0.0);
    h[n] = 0.5;
    // Odd n places the n-1 branch taps at even indices 2..2n-2, symmetric about the odd centre n.
    // Even n places n taps at odd indices 1..2n-1, symmetric about the even centre. Example n=1:
    // no branch taps, so h = {0, 0.5, 0}.
    if (n % 2) {
        for (size_t j = 1; j + 1 <= n; j++) h[2 * j] = 0.5 * b[j - 1];
    } else {
        for (size_t k = 0; k < n; k++) h[2 * k + 1] = 0.5 * b[k];
    }
    return h;
}

// With the 19-tap QV_HB_FIR design, 200 ones give 100 outputs that sit at the filter's DC gain
// from output 18 onward.
TEST(Halfband, ConstantInputSettlesToFilterSum) {
    hbdecim *q = hbdecim_create(19, QV_HB_FIR);
    ASSERT_NE(q, nullptr);
    std::vector<qv_cf32> x(200, qv_cf32{1.0f, 0.0f}), y(100);
    ASSERT_EQ(hbdecim_execute(q, x.data(), x.size(), y.data(), y.size()), 100u);
    double gain = hbdecim_dc_gain(q);
    // The gain is 1.00028, not 1: it is the sum of this design's full-rate taps.
    EXPECT_NEAR(gain, 1.00028, 1e-5);
    for (size_t m = 18; m < 100; m++) {
        EXPECT_NEAR(y[m].re, gain, 2e-6) << m;
        // Once settled, every output is bit-identical, not just close, because each one sums the
        // same products.
        EXPECT_EQ(y[m].re, y[18].re);
        EXPECT_EQ(y[m].im, 0.0f);
    }
    // Output 17 is still more than 1e-5 short, so the transient here lasts exactly 18 outputs.
    EXPECT_LT(y[17].re, y[18].re - 1e-5f);
    EXPECT_EQ(hbdecim_get_num_taps(q), 19u);
    EXPECT_EQ(hbdecim_get_rate(q), 0.5);
    // 1068 bytes for 19 taps; the offsets used in blob_continues sit inside this blob.
    EXPECT_EQ(hbdecim_state_bytes(q), 1068u);
    hbdecim_destroy(q);
    hbdecim_destroy(nullptr);
}

// Zero taps or a null tap table gives null, for both the complex and the real-input forms.
TEST(Halfband, RefusesMissingTapsAndZeroLength) {
    EXPECT_EQ(hbdecim_create(0, QV_HB_FIR), nullptr);
    EXPECT_EQ(hbdecim_create(19, nullptr), nullptr);
    EXPECT_EQ(hbdecim_r2c_create(0, QV_HB_FIR), nullptr);
    EXPECT_EQ(hbdecim_r2c_create(4, nullptr), nullptr);
}

// Every n, odd and even, against the direct form; the long block takes the
// vector path, the per-sample calls take the ring path.
TEST(Halfband, MatchesDirectFormAndSplits) {
    // The taps are all distinct, so a wrong mirror or a misplaced tap changes the result.
    const float b[10] = {0.3f, -0.2f, 0.11f, 0.07f, -0.05f, 0.5f, 0.25f, -0.125f, 0.9f, 0.01f};
    for (size_t n = 1; n <= 10; n++) {
        auto x = noise(1201, (uint32_t)n);
        hbdecim *q = hbdecim_create(n, b);
        std::vector<qv_cf32> whole(700), one;
        // 1201 inputs give 600 outputs: each output takes a pair of inputs, and the last odd input
        // waits as pending.
        size_t m = hbdecim_execute(q, x.data(), x.size(), whole.data(), whole.size());
        ASSERT_EQ(m, 600u);
        whole.resize(m);
        auto h = full_rate(n, b);
        for (size_t k = 0; k < m; k++) {
            double re = 0, im = 0;
            for (size_t d = 0; d < h.size(); d++) {
                // Output k is aligned to input 2k+1, the second of its pair. Terms before the
                // start of the stream count as zero.
                long t = 2 * (long)k + 1 - (long)d;
                if (t >= 0) {
                re += h[d] * x[t].re;
                im += h[d] * x[t].im;
            }
            }
            ASSERT_NEAR(whole[k].re, re, 1e-5) << n << " " << k;
            ASSERT_NEAR(whole[k].im, im, 1e-5) << n << " " << k;
        }
        // Reset must bring the filter back to its fresh state, so the per-sample run starts from
        // the same zeros.
        hbdecim_reset(q);
        for (size_t i = 0; i < x.size(); i++) {
            qv_cf32 y;
            size_t got = hbdecim_execute(q, &x[i], 1, &y, 1);
            // Feeding one input at a time, an even-indexed input only opens a pair, so an output
            // appears exactly on each odd i.
            ASSERT_EQ(got, i % 2);
            if (got) one.push_back(y);
        }
        EXPECT_TRUE(same(whole, one)) << n;
        hbdecim_destroy(q);
    }
}

// Capacity limits how many inputs are taken, not only how many outputs are written.
TEST(Halfband, CapacityHoldsNextInputAsPending) {
    auto x = noise(40, 9);
    hbdecim *q = hbdecim_create(19, QV_HB_FIR);
    hbdecim *r = hbdecim_create(19, QV_HB_FIR);
    qv_cf32 y[20], z[20];
    EXPECT_EQ(hbdecim_execute(q, x.data(), 0, y, 20), 0u);
    // With capacity 0 no input is absorbed. The reference r starts again at x[0], so it can only
    // match if this call left q's state unchanged.
    EXPECT_EQ(hbdecim_execute(q, x.data(), 3, y, 0), 0u);
    EXPECT_EQ(hbdecim_execute(q, x.data(), 11, y, 2), 2u); // x[4] held, x[5..10] dropped
    // x[11] completes the pair with the held x[4], giving the third output.
    EXPECT_EQ(hbdecim_execute(q, x.data() + 11, 1, y + 2, 1), 1u);
    // r is fed x[0..4] then x[11], the exact sequence q absorbed, and must give the same three
    // outputs.
    std::vector<qv_cf32> x2(x.begin(), x.begin() + 5);
    x2.push_back(x[11]);
    EXPECT_EQ(hbdecim_execute(r, x2.data(), 6, z, 20), 3u);
    EXPECT_EQ(memcmp(y, z, 3 * sizeof(qv_cf32)), 0);
    hbdecim_destroy(q);
    hbdecim_destroy(r);
}

// Feeds the real-input form a cosine at a quarter of the input rate (1, 0, -1, 0 repeating). With
// the 19-tap design the first 9 outputs are exactly zero and every later one is exactly 1 + 0j.
TEST(HalfbandR2C, QuarterRateCosineBecomesUnitDc) {
    hbdecim_r2c *q = hbdecim_r2c_create(19, QV_HB_FIR);
    ASSERT_NE(q, nullptr);
    std::vector<float> x(400);
    const float c[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    for (size_t t = 0; t < x.size(); t++) x[t] = c[t % 4];
    std::vector<qv_cf32> y(200);
    ASSERT_EQ(hbdecim_r2c_execute(q, x.data(), x.size(), y.data(), y.size()), 200u);
    for (size_t m = 0; m < 9; m++) {
        EXPECT_EQ(y[m].re, 0.0f) << m;
        EXPECT_EQ(y[m].im, 0.0f) << m;
    }
    for (size_t m = 9; m < 200; m++) {
        EXPECT_EQ(y[m].re, 1.0f) << m;
        EXPECT_EQ(y[m].im, 0.0f) << m;
    }
    // 556 bytes for 19 taps; the down-converter's real-input blob offsets are built on this size.
    EXPECT_EQ(hbdecim_r2c_state_bytes(q), 556u);
    hbdecim_r2c_destroy(q);
}

// Generic check for any stage whose execute, get_state, set_state and state_bytes take the shown
// arguments. A blob taken mid-stream lets a second object continue with identical output, and each
// corrupt blob is refused without changing the target.
template <class Q, class S, class Exec, class Get, class Set, class Bytes>
void blob_continues(Q *a, Q *b, const std::vector<S> &x, Exec exec, Get get, Set set,
                    Bytes bytes) {
    std::vector<qv_cf32> ya(x.size()), yb(x.size());
    // 101 is odd, so one input is pending when the blob is taken, and the restored object must
    // carry it.
    size_t first = exec(a, x.data(), 101, ya.data(), ya.size()); // leaves a pending input
    std::vector<uint8_t> blob(bytes(a));
    get(a, blob.data());
    // b starts fresh, so equal output afterwards can only come from the restored state.
    ASSERT_EQ(set(b, blob.data()), 0);
    size_t na = exec(a, x.data() + 101, x.size() - 101, ya.data(), ya.size());
    size_t nb = exec(b, x.data() + 101, x.size() - 101, yb.data(), yb.size());
    ASSERT_EQ(na, nb);
    EXPECT_GT(first, 0u);
    EXPECT_EQ(memcmp(ya.data(), yb.data(), na * sizeof(qv_cf32)), 0);
    // length word of another geometry, bad indices, bad flags: refused, unchanged
    std::vector<uint8_t> before(bytes(b)), after(bytes(b)), bad(blob);
    get(b, before.data());
    // Flipping bit 5 of byte 8 changes the length word by 32.
    bad[8] ^= 0x20;
    EXPECT_EQ(set(b, bad.data()), -4);
    bad = blob;
    bad[16] = 200; // idx_a beyond the ring
    EXPECT_EQ(set(b, bad.data()), -4);
    bad = blob;
    bad[32] = 2; // pending
    EXPECT_EQ(set(b, bad.data()), -4);
    get(b, after.data());
    EXPECT_EQ(before, after);
}

TEST(Halfband, BlobMidStreamContinuesIdentically) {
    auto x = noise(2001, 4);
    hbdecim *a = hbdecim_create(19, QV_HB_FIR), *b = hbdecim_create(19, QV_HB_FIR);
    blob_continues(a, b, x, hbdecim_execute, hbdecim_get_state, hbdecim_set_state,
                   hbdecim_state_bytes);
    hbdecim_destroy(a);
    hbdecim_destroy(b);
}

TEST(HalfbandR2C, BlobMidStreamContinuesIdentically) {
    std::vector<float> x(2001);
    std::mt19937 g(5);
    std::normal_distribution<float> d;
    for (auto &v : x) v = d(g);
    hbdecim_r2c *a = hbdecim_r2c_create(19, QV_HB_FIR), *b = hbdecim_r2c_create(19, QV_HB_FIR);
    blob_continues(a, b, x, hbdecim_r2c_execute, hbdecim_r2c_get_state,
                   hbdecim_r2c_set_state, hbdecim_r2c_state_bytes);
    std::vector<uint8_t> blob(hbdecim_r2c_state_bytes(a));
    hbdecim_r2c_get_state(a, blob.data());
    // The value 3 at byte 40 of the real-input blob must be refused as well.
    blob[40] = 3; // toggle
    EXPECT_EQ(hbdecim_r2c_set_state(b, blob.data()), -4);
    hbdecim_r2c_destroy(a);
    hbdecim_r2c_destroy(b);
}

// ---------------------------------------------------------------- CIC

TEST(Cic, CreationLimitsAndShift) {
    // Rates of 0 and 1, 4096 and the non-powers of two 3, 6 and 1000 all give null. The accepted
    // rates below are 2 and 2048.
    for (unsigned R : {0u, 1u, 3u, 4096u, 6u, 1000u}) EXPECT_EQ(cic_create(R), nullptr) << R;
    cic *q = cic_create(2);
    ASSERT_NE(q, nullptr);
    // The shift fits 4 · log2 R: 4 at R = 2 and 44 at R = 2048.
    EXPECT_EQ(q->shift, 4u);
    cic_reconfigure(q, 2048);
    EXPECT_EQ(q->R, 2048u);
    EXPECT_EQ(q->shift, 44u);
    // An invalid reconfigure rate is ignored and R stays 2048.
    cic_reconfigure(q, 3);
    EXPECT_EQ(q->R, 2048u);
    EXPECT_EQ(cic_dc_gain(q), 1.0);
    // cic_decimate_max_out takes no arguments and reports 0.
    EXPECT_EQ(cic_decimate_max_out(), 0u);
    cic_destroy(q);
    cic_destroy(nullptr);
}

TEST(Cic, QuantiserCodes) {
    // The cases fit code = 32768 + v·16384 truncated toward zero, then clamped to 0..65535. So 1.0
    // gives 49152; -0.0001 gives -1.64, truncated to -1, so 32767; and -0.00003 gives -0.49,
    // truncated to 0. The clip flag follows the input, not the code: -2.0000002 and 1.9999391 land
    // on boundary codes yet clip, while -2 and 2 − 2^-14 do not. NaN maps to midscale without
    // clipping.
    struct { float v; uint32_t code; int clip; } cases[] = {
        {0.0f, 32768, 0},       {1.0f, 49152, 0},       {-2.0f, 0, 0},
        {-2.0000002f, 0, 1},    {1.99993896484375f, 65535, 0}, {1.9999391f, 65535, 1},
        {2.5f, 65535, 1},       {-2.5f, 0, 1},          {NAN, 32768, 0},
        {INFINITY, 65535, 1},   {-INFINITY, 0, 1},      {-0.00003f, 32768, 0},
        {-0.0001f, 32767, 0}};
    for (auto c : cases) {
        int clip = 0;
        EXPECT_EQ(cic_quantise(c.v, &clip), c.code) << c.v;
        EXPECT_EQ(clip, c.clip) << c.v;
    }
}

TEST(Cic, SettlesAndClips) {
    // Constant input at R=8 settles from output 4. Outputs are quantised, so 2.5 saturates to code
    // 65535, read back as 2 − 2^-14, and -2.5 to -2.
    struct { float in; float out; uint8_t clipped; } cases[] = {
        {1.0f, 1.0f, 0}, {2.5f, 2.0f - 0x1p-14f, 1}, {-2.5f, -2.0f, 1}, {0.25f, 0.25f, 0}};
    for (auto c : cases) {
        cic *q = cic_create(8);
        std::vector<qv_cf32> x(800, qv_cf32{c.in, -c.in}), y(100);
        // 800 inputs at R = 8 give exactly 100 outputs.
        ASSERT_EQ(cic_decimate(q, x.data(), x.size(), y.data(), y.size()), 100u);
        for (size_t m = 4; m < 100; m++) ASSERT_EQ(y[m].re, c.out) << c.in << " " << m;
        EXPECT_EQ(q->clipped, c.clipped);
        // Reset clears the clipped flag that the overrange input set.
        cic_reset(q);
        EXPECT_EQ(q->clipped, 0);
        cic_destroy(q);
    }
}

// Unlike the halfband, capacity here limits only writes. a and b both absorb all 160 inputs, so
// their whole structs match byte for byte.
TEST(Cic, CapacityLimitsWritesNotState) {
    auto x = noise(160, 2, 0.5f);
    cic *a = cic_create(16), *b = cic_create(16);
    qv_cf32 ya[10], yb[10];
    EXPECT_EQ(cic_decimate(a, x.data(), 160, ya, 3), 3u);
    EXPECT_EQ(cic_decimate(b, x.data(), 160, yb, 10), 10u);
    EXPECT_EQ(memcmp(a, b, sizeof(cic)), 0);
    EXPECT_EQ(memcmp(ya, yb, sizeof(qv_cf32) * 3), 0);
    // push equals block
    cic *c = cic_create(16);
    std::vector<qv_cf32> yc;
    // 160 inputs at R = 16 make cic_push report an output 10 times, and those outputs must equal
    // the block call's.
    for (auto s : x) {
        qv_cf32 y;
        if (cic_push(c, s, &y)) yc.push_back(y);
    }
    ASSERT_EQ(yc.size(), 10u);
    EXPECT_EQ(memcmp(yc.data(), yb, sizeof yb), 0);
    cic_destroy(a);
    cic_destroy(b);
    cic_destroy(c);
}

TEST(Cic, StateBlobAndPhaseCheck) {
    auto x = noise(1000, 3, 0.7f);
    cic *a = cic_create(32), *b = cic_create(32);
    std::vector<qv_cf32> ya(100), yb(100);
    cic_decimate(a, x.data(), 517, ya.data(), 100);
    // 149 bytes; header byte 8 holds 0x95, which is 149.
    uint8_t blob[149];
    ASSERT_EQ(cic_state_bytes(a), 149u);
    cic_get_state(a, blob);
    EXPECT_EQ(memcmp(blob, "CIC_\x02\x00\x01\x00\x95\0\0\0\0\0\0\0", 16), 0);
    ASSERT_EQ(cic_set_state(b, blob), 0);
    // The 517-sample split ends mid-cycle (517 mod 32 = 5), so the blob must carry that position
    // for the two continuations to agree.
    size_t na = cic_decimate(a, x.data() + 517, 483, ya.data(), 100);
    size_t nb = cic_decimate(b, x.data() + 517, 483, yb.data(), 100);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(memcmp(ya.data(), yb.data(), na * sizeof(qv_cf32)), 0);
    cic before = *b;
    // Offset 144 holds the 32-bit phase. 32 equals R and is refused, so the phase must lie in
    // 0..R-1.
    uint32_t phase = 32;
    memcpy(blob + 144, &phase, 4);
    EXPECT_EQ(cic_set_state(b, blob), -4);
    phase = 31;
    memcpy(blob + 144, &phase, 4);
    // Byte 148 holds the clipped flag; 2 is refused.
    blob[148] = 2;
    EXPECT_EQ(cic_set_state(b, blob), -4);
    blob[148] = 1;
    // Byte 4 must be 2; 1 is refused.
    blob[4] = 1;
    EXPECT_EQ(cic_set_state(b, blob), -4);
    // Three refusals left b's struct exactly as it was.
    EXPECT_EQ(memcmp(&before, b, sizeof(cic)), 0);
    blob[4] = 2;
    EXPECT_EQ(cic_set_state(b, blob), 0);
    // The accepted blob carries the hand-written phase 31 and clipped flag 1.
    EXPECT_EQ(b->phase, 31u);
    EXPECT_EQ(b->clipped, 1);
    cic_destroy(a);
    cic_destroy(b);
}

// ---------------------------------------------------------------- compensator

TEST(CicComp, ExampleDesigns) {
    // 22 entries, so the nt = 21 case can check that h[21] is left alone.
    double h[22];
    ciccompmf(h, 4, 8, 2);
    EXPECT_EQ(h[0], 0.5);
    EXPECT_EQ(h[1], 0.5);
    // Three taps are symmetric and sum to 1: 1.328125 − 2·0.1640625 = 1.
    ciccompmf(h, 4, 8, 3);
    EXPECT_DOUBLE_EQ(h[0], -0.1640625);
    EXPECT_DOUBLE_EQ(h[1], 1.328125);
    EXPECT_DOUBLE_EQ(h[2], -0.1640625);
    ciccompmf(h, 4, 8, 7);
    const double want[7] = {-0.004569, 0.055935, -0.346678, 1.590625,
                            -0.346678, 0.055935, -0.004569};
    for (int i = 0; i < 7; i++) EXPECT_NEAR(h[i], want[i], 1e-6) << i;
    ciccompmf(h, 4, 8, 1);
    EXPECT_EQ(h[0], 1.0);
    // Tap counts 20, 21 and 0 are not designed. The first nt entries are zeroed and the entry
    // after them is left untouched.
    for (unsigned nt : {20u, 21u, 0u}) {
        for (double &v : h) v = 7.0;
        ciccompmf(h, 4, 8, nt);
        for (unsigned i = 0; i < nt; i++) EXPECT_EQ(h[i], 0.0);
        EXPECT_EQ(h[nt], 7.0);
    }
    // With 64 in the third argument, every odd length from 3 to 19 gives taps that sum to 1.
    for (unsigned nt = 3; nt <= 19; nt += 2) {
        ciccompmf(h, 4, 64, nt);
        double s = 0;
        for (unsigned i = 0; i < nt; i++) s += h[i];
        EXPECT_NEAR(s, 1.0, 1e-9) << nt;
    }
}

TEST(CicComp, SolverPivotsAndSolves) {
    // Row-major 3×3 system whose first diagonal entry is 0, so a row swap is needed before
    // elimination. The solution overwrites b; for example row 3 gives 4·1 − 2 + 2·1 = 4.
    double A[9] = {0, 2, 1, 1, 1, 1, 4, -1, 2};
    double b[3] = {5, 4, 4};
    ciccomp_solve(A, b, 3);
    // x = (1, 2, 1)
    EXPECT_NEAR(b[0], 1.0, 1e-12);
    EXPECT_NEAR(b[1], 2.0, 1e-12);
    EXPECT_NEAR(b[2], 1.0, 1e-12);
}

// ---------------------------------------------------------------- FIR

TEST(Fir, SplitsInPlaceAndBlob) {
    // The same 7 real taps as the 7-tap compensator design above.
    const float tr[7] = {-0.004569f, 0.055935f, -0.346678f, 1.590625f, -0.346678f, 0.055935f,
                         -0.004569f};
    qv_cf32 tc[5] = {{0.5f, 0.1f}, {-0.25f, 0.3f}, {1.0f, 0.0f}, {0.0f, -0.7f}, {0.2f, 0.2f}};
    for (int real = 0; real < 2; real++) {
        fir *a = real ? fir_create_real(tr, 7) : fir_create(tc, 5);
        fir *b = real ? fir_create_real(tr, 7) : fir_create(tc, 5);
        ASSERT_EQ(fir_get_is_real(a), real);
        auto x = noise(1000, 11 + real);
        // yb starts as a copy of the input and is filtered in place, chunk by chunk.
        std::vector<qv_cf32> ya(1000), yb = x;
        ASSERT_EQ(fir_execute(a, x.data(), 1000, ya.data()), 1000u);
        // The cuts give chunks of length 1, of lengths shorter than the 7-tap history, and one
        // ending exactly at 1000. The zero-length first span is skipped.
        size_t cuts[] = {0, 1, 2, 9, 40, 41, 333, 1000};
        for (int c = 0; c + 1 < 8; c++) {
            size_t len = cuts[c + 1] - cuts[c];
            if (len == 0) continue;
            ASSERT_EQ(fir_execute(b, yb.data() + cuts[c], len, yb.data() + cuts[c]), len);
        }
        EXPECT_TRUE(same(ya, yb)) << real;
        // blob mid-stream continues identically
        std::vector<uint8_t> blob(fir_state_bytes(a));
        // The sizes fit 16 header bytes plus one 8-byte complex sample per tap beyond the first.
        // That gives 16 + 6·8 = 64 for 7 real taps, 16 + 4·8 = 48 for 5 complex taps, and 16 for
        // the single tap below.
        EXPECT_EQ(blob.size(), real ? 64u : 48u);
        fir_get_state(a, blob.data());
        // Reset first, so b's matching output can only come from the restored blob.
        fir_reset(b);
        ASSERT_EQ(fir_set_state(b, blob.data()), 0);
        ASSERT_EQ(fir_execute(a, x.data(), 37, ya.data()), 37u);
        ASSERT_EQ(fir_execute(b, x.data(), 37, yb.data()), 37u);
        EXPECT_EQ(memcmp(ya.data(), yb.data(), 37 * sizeof(qv_cf32)), 0);
        // Byte 8 is the length word, so adding 8 breaks the match and the blob is refused.
        blob[8] += 8;
        EXPECT_EQ(fir_set_state(b, blob.data()), -4);
        fir_destroy(a);
        fir_destroy(b);
    }
    EXPECT_EQ(fir_create(nullptr, 3), nullptr);
    EXPECT_EQ(fir_create_real(tr, 0), nullptr);
    fir *one = fir_create_real(tr + 3, 1);
    EXPECT_EQ(fir_state_bytes(one), 16u);
    EXPECT_NEAR(fir_dc_gain(one), 1.590625, 1e-7);
    qv_cf32 s = {1.0f, 2.0f};
    // A single real tap scales each component exactly, in place.
    EXPECT_EQ(fir_execute(one, &s, 1, &s), 1u);
    EXPECT_EQ(s.im, 2.0f * tr[3]);
    // A null input pointer gives 0 outputs.
    EXPECT_EQ(fir_execute(one, nullptr, 1, &s), 0u);
    EXPECT_EQ(fir_execute_max_out(), 0u);
    fir_destroy(one);
    fir_destroy(nullptr);
}

// ---------------------------------------------------------------- Kaiser

TEST(Kaiser, Formulas) {
    // The values follow Kaiser's piecewise beta: 0 up to 21 dB, then 0.5842(A−21)^0.4 +
    // 0.07886(A−21) up to 50 dB, then 0.1102(A−8.7) above.
    EXPECT_EQ(kaiser_beta(21.0), 0.0);
    EXPECT_EQ(kaiser_beta(10.0), 0.0);
    EXPECT_DOUBLE_EQ(kaiser_beta(50.0), 0.5842 * pow(29.0, 0.4) + 0.07886 * 29.0);
    EXPECT_DOUBLE_EQ(kaiser_beta(60.0), 0.1102 * (60.0 - 8.7));
    EXPECT_TRUE(isnan(kaiser_beta(NAN)));
    // A zero or negative first argument gives 0.
    EXPECT_EQ(kaiser_num_taps(0, 60, 0.1, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(-3, 60, 0.1, 0.2), 0u);
    // L = 1 + 32 * 52 * c / 0.05 = 2319.0..., odd 2319, / 32 = 72, + 1
    EXPECT_EQ(kaiser_num_taps(32, 60, 0.45, 0.5), 73u);
    // Equal edges or reversed edges give 0.
    EXPECT_EQ(kaiser_num_taps(1, 60, 0.2, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(1, 60, 0.3, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(1, NAN, 0.1, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(1, 60, -INFINITY, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(1, 60, 0.1, INFINITY), 0u);
    EXPECT_EQ(kaiser_num_taps(1, 1e300, 0.0, 1e-300), 0u);  // overflows to +inf
    EXPECT_EQ(kaiser_num_taps(1, 1e30, 0.0, 1.0), 0u);      // above 2^64
    EXPECT_EQ(kaiser_num_taps(1, 1e12, 0.0, 1.0), 0u);      // above 2^32
    EXPECT_EQ(kaiser_num_taps(1, -1e6, 0.0, 1.0), 0u);      // negative length
    EXPECT_EQ(kaiser_num_taps(4, 8.0, 0.0, 1.0), 1u);       // L = 1: (1 | 1) / 4 + 1
}

} // namespace
