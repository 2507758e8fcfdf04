// Down-converter cores: counts, mixing, control ports, push forms, bounds and
// state blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ddc/ddc_core.h"
#include "ddc/resamp_core.h"

namespace {

using cf = std::complex<float>;
// unique_ptr deleters, so converters are released on every exit from a test, failed ASSERTs
// included.
struct DdcDel { void operator()(ddc *d) const { ddc_destroy(d); } };
struct DdcrDel { void operator()(ddcr *d) const { ddcr_destroy(d); } };
using DdcPtr = std::unique_ptr<ddc, DdcDel>;
using DdcrPtr = std::unique_ptr<ddcr, DdcrDel>;

// Views a qv_cf32 as std::complex<float> for abs and arithmetic.
cf cz(qv_cf32 z) { return cf(z.re, z.im); }

// Complex exponential at normalised frequency f and amplitude a, computed in double and rounded to
// float.
std::vector<qv_cf32> tone(size_t n, double f, double a = 1.0) {
    std::vector<qv_cf32> x(n);
    for (size_t t = 0; t < n; ++t)
        x[t] = qv_cf32{(float)(a * cos(2 * M_PI * f * t)), (float)(a * sin(2 * M_PI * f * t))};
    return x;
}

// Seeded complex noise with standard deviation 0.5 per component.
std::vector<qv_cf32> noise(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> N(0.f, 0.5f);
    std::vector<qv_cf32> x(n);
    for (auto &v : x) v = qv_cf32{N(g), N(g)};
    return x;
}

bool same_bits(const qv_cf32 *a, const qv_cf32 *b, size_t n) {
    return std::memcmp(a, b, n * sizeof(qv_cf32)) == 0;
}

// Runs one block with capacity one above the reported bound, then returns only the samples
// actually written.
std::vector<qv_cf32> run_block(ddc *d, const std::vector<qv_cf32> &x) {
    std::vector<qv_cf32> y(ddc_execute_max_out(d, x.size()) + 1);
    y.resize(ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
    return y;
}

// Reference mixer written from the oscillator's index rule.
cf ref_mix(cf x, uint32_t phase) {
    // The table index is the top 16 bits of the phase. Cosine is read a quarter table (16384
    // entries) ahead, and the mask wraps it.
    const uint32_t i = phase >> 16;
    const float s = lo_sin_lut[i], c = lo_sin_lut[(i + 16384u) & 65535u];
    // Product x · (c + j·s) in float. The push test compares the mixer against it bit for bit, so
    // this order of operations is the one required.
    return cf(x.real() * c - x.imag() * s, x.real() * s + x.imag() * c);
}

// At rate 0.25, 16 inputs give 4 outputs, and an empty call gives 0.
TEST(Ddc, SixteenOnesGiveFour) {
    DdcPtr d(ddc_create(0.1, 0.25));
    ASSERT_TRUE(d);
    std::vector<qv_cf32> x(16, qv_cf32{1.f, 0.f}), y(16);
    EXPECT_EQ(ddc_execute(d.get(), x.data(), 16, y.data(), 16), 4u);
    EXPECT_EQ(ddc_execute(d.get(), x.data(), 0, y.data(), 16), 0u);
}

TEST(Ddc, RefusedCreation) {
    // Rate must be positive and finite.
    EXPECT_EQ(ddc_create(0.0, 0.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, -1.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, NAN), nullptr);
    EXPECT_EQ(ddc_create(0.0, INFINITY), nullptr);
    // The real-input form also refuses rate 0.5.
    EXPECT_EQ(ddcr_create(0.0, 0.5), nullptr);
    EXPECT_EQ(ddcr_create(0.0, 0.0), nullptr);
    EXPECT_EQ(ddcr_create(0.0, NAN), nullptr);
    EXPECT_EQ(ddc_create_matched(RC_PULSE_NONE, 8, 1024, 0.0, 0.25, 0.35, 2.0), nullptr);
    // 1000 in place of 1024 is refused.
    EXPECT_EQ(ddc_create_matched(RC_PULSE_RRC, 8, 1000, 0.0, 0.25, 0.35, 2.0), nullptr);
    EXPECT_EQ(ddcr_create_matched(RC_PULSE_RRC, 8, 1024, 0.0, 0.5, 0.35, 2.0), nullptr);
    // Sizes whose bank would not fit are refused, not wrapped.
    EXPECT_EQ(ddc_create_matched(RC_PULSE_RRC, SIZE_MAX, 1024, 0.0, 0.25, 0.35, 2.0), nullptr);
    EXPECT_EQ(ddc_create_matched(RC_PULSE_RRC, 8, (size_t)1 << 63, 0.0, 0.25, 0.35, 2.0), nullptr);
    ddc_destroy(nullptr);
    ddcr_destroy(nullptr);
}

// An IANDD pulse at 2 samples per symbol sets the narrow-pulse flag. At 4 it stays clear, and RRC
// at 2 leaves it clear.
TEST(Ddc, NarrowPulseFlag) {
    DdcPtr a(ddc_create_matched(RC_PULSE_IANDD, 8, 1024, 0.0, 0.25, 0.35, 2.0));
    DdcPtr b(ddc_create_matched(RC_PULSE_IANDD, 8, 1024, 0.0, 0.25, 0.35, 4.0));
    DdcPtr c(ddc_create_matched(RC_PULSE_RRC, 8, 1024, 0.0, 0.25, 0.35, 2.0));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(ddc_get_narrow_pulse(a.get()), 1);
    EXPECT_EQ(ddc_get_narrow_pulse(b.get()), 0);
    EXPECT_EQ(ddc_get_narrow_pulse(c.get()), 0);
    // The bank's samples per symbol echoes the last argument.
    EXPECT_DOUBLE_EQ(ddc_get_bank_sps(c.get()), 2.0);
}

// The control port equals retuning: norm_freq -0.1 and norm_freq 0 with a
// freq_ctrl of -0.1 give the same block to the bit, and the tone lands on DC.
TEST(Ddc, ControlPortEqualsRetuning) {
    auto x = tone(4096, 0.1);
    DdcPtr a(ddc_create(-0.1, 0.25)), b(ddc_create(0.0, 0.25));
    std::vector<qv_cf32> ya(4096), yb(4096);
    size_t na = ddc_execute_ctrl(a.get(), x.data(), x.size(), ya.data(), ya.size(), 0.0, 0.0);
    size_t nb = ddc_execute_ctrl(b.get(), x.data(), x.size(), yb.data(), yb.size(), 0.0, -0.1);
    // 4096 inputs at rate 0.25 give 1024 outputs.
    ASSERT_EQ(na, 1024u);
    ASSERT_EQ(na, nb);
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), na));
    // Settled: constant near the tone's amplitude, halfband gain 1.00028 each.
    for (size_t k = 64; k < na; ++k) {
        EXPECT_NEAR(std::abs(cz(ya[k])), 1.0, 2e-3);
        EXPECT_NEAR(std::abs(cz(ya[k]) - cz(ya[64])), 0.0, 2e-3);
    }
    // The phase keeps running across calls as one block would.
    DdcPtr c(ddc_create(-0.1, 0.25));
    std::vector<qv_cf32> yc(4096);
    size_t nc = 0;
    // 1000-sample calls end partway through a group of 4. Pending inputs and oscillator phase must
    // carry across calls to match the one-block run.
    for (size_t off = 0; off < x.size(); off += 1000) {
        size_t len = std::min<size_t>(1000, x.size() - off);
        nc += ddc_execute(c.get(), x.data() + off, len, yc.data() + nc, yc.size() - nc);
    }
    DdcPtr d(ddc_create(-0.1, 0.25));
    auto yd = run_block(d.get(), x);
    ASSERT_EQ(nc, yd.size());
    EXPECT_TRUE(same_bits(yc.data(), yd.data(), nc));
}

TEST(Ddc, PushMatchesBlockAndReportsMix) {
    auto x = noise(256, 1);
    DdcPtr a(ddc_create(0.123, 0.25)), b(ddc_create(0.123, 0.25));
    std::vector<qv_cf32> ya(256);
    size_t na = ddc_execute_ctrl(a.get(), x.data(), x.size(), ya.data(), ya.size(), 0.0, 0.0);
    std::vector<qv_cf32> yb;
    uint32_t phase = 0;
    // The reference phase starts at 0 and advances by this increment once per input sample.
    const uint32_t inc = lo_freq_to_inc(0.123);
    for (size_t t = 0; t < x.size(); ++t) {
        qv_cf32 out[8], mix, tap;
        int mv = -1, tv = -1;
        // Each push takes one input. Besides outputs, it reports the mixer product through mv and
        // a tap from the second halfband through tv.
        size_t k = ddc_execute_ctrl_push_tap2(b.get(), out, 8, &mix, &mv, &tap, x[t], 0.0, 0.0, &tv);
        if (t < 4) {
            // At rate 0.25 the first output appears on the fourth input.
            EXPECT_EQ(k, t == 3 ? 1u : 0u);
        }
        EXPECT_EQ(mv, 1);
        EXPECT_EQ(tv, (int)(t % 2));  // the second halfband gets every other sample
        const cf want = ref_mix(cz(x[t]), phase);
        // The mixer output must equal ref_mix at the phase before this step's advance, to the bit.
        EXPECT_EQ(std::memcmp(&mix, &want, sizeof mix), 0);
        phase += inc;
        yb.insert(yb.end(), out, out + k);
    }
    ASSERT_EQ(na, yb.size());
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), na));
}

// The block mixer (vectorised) and the per-sample mixer agree to the bit for
// any increment, start phase and control, odd lengths included.
TEST(Ddc, BlockMixerEqualsPerSampleMixer) {
    const auto x = noise(1037, 4);
    // The frequencies include 0, one near half rate, -1e-20 (increment 0xFFFFFFFF) and 3.25, which
    // wraps to the increment of 0.25.
    for (double f : {0.0, 0.123, -0.37, 0.4999, -1e-20, 3.25}) {
        for (double fc : {0.0, 0.01, -0.3}) {
            DdcPtr a(ddc_create(f, 0.25)), b(ddc_create(f, 0.25));
            // Both start from the same nonzero phase, so the handling of the start phase is
            // exercised.
            a->lo->phase = b->lo->phase = 0x9E3779B9u;
            std::vector<qv_cf32> ya(x.size());
            const size_t na =
                ddc_execute_ctrl(a.get(), x.data(), x.size(), ya.data(), ya.size(), 0.0, fc);
            std::vector<qv_cf32> yb;
            for (const auto &v : x) {
                qv_cf32 out[4];
                size_t k = ddc_execute_ctrl_push(b.get(), out, 4, v, 0.0, fc);
                yb.insert(yb.end(), out, out + k);
            }
            ASSERT_EQ(na, yb.size());
            EXPECT_TRUE(same_bits(ya.data(), yb.data(), na)) << f << " " << fc;
            // Both forms must also leave the oscillator at the same phase.
            EXPECT_EQ(a->lo->phase, b->lo->phase);
        }
    }
}

TEST(Ddc, PushWithZeroCapacityOnlyStepsTheOscillator) {
    DdcPtr d(ddc_create(0.25, 0.25));
    std::vector<uint8_t> before(ddc_state_bytes(d.get())), after(before.size());
    ddc_get_state(d.get(), before.data());
    qv_cf32 mix{};
    int mv = 0, tv = -1;
    EXPECT_EQ(ddc_execute_ctrl_push_tap2(d.get(), nullptr, 0, &mix, &mv, nullptr,
                                         qv_cf32{1.f, 0.f}, 0.0, 0.0, &tv), 0u);
    EXPECT_EQ(mv, 1);
    EXPECT_EQ(tv, 0);
    // Phase 0 and input 1 + 0j give cosine 1, so re is exactly 1.
    EXPECT_EQ(mix.re, 1.f);
    // One step of increment 0x40000000, from frequency 0.25.
    EXPECT_EQ(d->lo->phase, 0x40000000u);
    ddc_get_state(d.get(), after.data());
    // Only the oscillator's phase (at 24 + 16) moved; the cascade is untouched.
    for (size_t i = 0; i < before.size(); ++i)
        if (i < 40 || i >= 44) {
            EXPECT_EQ(before[i], after[i]) << i;
        }
}

TEST(Ddcr, RealToneToDcAndPushParity) {
    std::vector<float> x(20001);
    for (size_t t = 0; t < x.size(); ++t) x[t] = (float)cos(2 * M_PI * 0.1 * t);
    DdcrPtr a(ddcr_create(-0.7, 0.25));
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(ddcr_get_rate(a.get()), 0.25);
    std::vector<qv_cf32> ya(x.size());
    size_t na = ddcr_execute_ctrl(a.get(), x.data(), x.size(), ya.data(), ya.size(), 0.0, 0.0);
    // 20001 inputs at rate 0.25 give 5000 outputs, with the last input left pending.
    ASSERT_EQ(na, 5000u);
    for (size_t k = 64; k < na; ++k) EXPECT_NEAR(std::abs(cz(ya[k])), 1.0, 5e-3);

    DdcrPtr b(ddcr_create(-0.7, 0.25));
    std::vector<qv_cf32> yb;
    for (size_t t = 0; t < x.size(); ++t) {
        qv_cf32 out[4];
        int mv = -1, tv = -1;
        size_t k = ddcr_execute_ctrl_push_tap2(b.get(), out, 4, nullptr, &mv, nullptr, x[t], 0.0,
                                               0.0, &tv);
        // Real input passes the real-input halfband before mixing, so the mixer reports only on
        // odd inputs, and even inputs never produce output.
        EXPECT_EQ(mv, (int)(t % 2));
        if (t % 2 == 0) {
            EXPECT_EQ(k, 0u);
        }
        yb.insert(yb.end(), out, out + k);
    }
    ASSERT_EQ(yb.size(), na);
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), na));
}

TEST(Ddc, BlobSizesAndRoundTrip) {
    DdcPtr a(ddc_create(0.05, 0.25));
    DdcrPtr r(ddcr_create(0.05, 0.25));
    // Complex form 2196 bytes, real-input form 1684. The byte offsets used in the tests below fall
    // inside these blobs.
    EXPECT_EQ(ddc_state_bytes(a.get()), 2196u);
    EXPECT_EQ(ddcr_state_bytes(r.get()), 1684u);

    // Rates cover decimation by 4, a non-power-of-two rate, a fractional rate and upsampling.
    for (double rate : {0.25, 0.1, 1.0 / 3, 2.0}) {
        auto x = noise(3001, 7);
        DdcPtr p(ddc_create(0.05, rate)), q(ddc_create(0.05, rate));
        std::vector<qv_cf32> y0(ddc_execute_max_out(p.get(), 1234));
        // 1234 inputs leave every stage mid-stream before the blob is taken.
        ddc_execute(p.get(), x.data(), 1234, y0.data(), y0.size());
        std::vector<uint8_t> blob(ddc_state_bytes(p.get()));
        ddc_get_state(p.get(), blob.data());
        ASSERT_EQ(ddc_set_state(q.get(), blob.data()), 0);
        std::vector<qv_cf32> rest(x.begin() + 1234, x.end());
        auto yp = run_block(p.get(), rest), yq = run_block(q.get(), rest);
        ASSERT_EQ(yp.size(), yq.size());
        EXPECT_TRUE(same_bits(yp.data(), yq.data(), yp.size())) << rate;
    }
}

TEST(Ddc, BlobOfAnotherRateOrCorruptPartIsRefusedWholly) {
    DdcPtr a(ddc_create(0.05, 0.25));
    auto x = noise(999, 3);
    run_block(a.get(), x);
    std::vector<uint8_t> blob(ddc_state_bytes(a.get()));
    ddc_get_state(a.get(), blob.data());

    // Same plan and size, another rate: both plan [CIC(8), Resampler].
    DdcPtr p1(ddc_create(0.05, 0.1)), p2(ddc_create(0.05, 0.1 * (1 + 1e-12)));
    // Both rates give blobs of the same size, so only the stored rate tells them apart.
    std::vector<uint8_t> b1(ddc_state_bytes(p1.get()));
    ASSERT_EQ(ddc_state_bytes(p2.get()), b1.size());
    ddc_get_state(p1.get(), b1.data());
    // A relative rate difference of 1e-12 is enough for refusal.
    EXPECT_EQ(ddc_set_state(p2.get(), b1.data()), QV_ERR_INVALID);
    EXPECT_EQ(ddc_set_state(p1.get(), b1.data()), 0);

    DdcPtr fresh(ddc_create(0.05, 0.25));
    std::vector<uint8_t> ref(blob.size()), now(blob.size());
    // ref is the fresh state, compared after the refusals to show nothing was partly restored.
    ddc_get_state(fresh.get(), ref.data());
    // A converter blob its owner refuses: the oscillator must not be restored either.
    std::vector<uint8_t> bad = blob;
    bad[44 + 4] ^= 0x7f;  // RCVT version
    EXPECT_EQ(ddc_set_state(fresh.get(), bad.data()), QV_ERR_INVALID);
    ddc_get_state(fresh.get(), now.data());
    EXPECT_EQ(ref, now);
    bad = blob;
    bad[16] ^= 1;  // stored rate
    EXPECT_EQ(ddc_set_state(fresh.get(), bad.data()), QV_ERR_INVALID);
    bad = blob;
    bad[24] = 'X';  // oscillator tag
    EXPECT_EQ(ddc_set_state(fresh.get(), bad.data()), QV_ERR_INVALID);
    // A null blob is refused too.
    EXPECT_EQ(ddc_set_state(fresh.get(), nullptr), QV_ERR_INVALID);
    ddc_get_state(fresh.get(), now.data());
    EXPECT_EQ(ref, now);

    // ddc_run: a refused state_in processes nothing.
    std::vector<qv_cf32> y(999);
    // A refused state_in returns 0 and processes nothing.
    EXPECT_EQ(ddc_run(fresh.get(), bad.data(), nullptr, x.data(), x.size(), y.data(), y.size()),
              0u);
    std::vector<uint8_t> out(blob.size());
    // a had taken 999 inputs, which is 4·249 + 3, so 3 wait as pending. 4 more inputs complete one
    // group and give exactly 1 output.
    EXPECT_EQ(ddc_run(fresh.get(), blob.data(), out.data(), x.data(), 4, y.data(), y.size()), 1u);
}

TEST(Ddcr, RefusedBlobLeavesHalfbandAndOscillator) {
    DdcrPtr a(ddcr_create(0.05, 0.25)), b(ddcr_create(0.05, 0.25));
    std::vector<float> x(1001);
    for (size_t t = 0; t < x.size(); ++t) x[t] = (float)sin(0.3 * t);
    std::vector<qv_cf32> y(1001);
    ddcr_execute(a.get(), x.data(), x.size(), y.data(), y.size());
    std::vector<uint8_t> blob(ddcr_state_bytes(a.get())), ref(blob.size()), now(blob.size());
    ddcr_get_state(a.get(), blob.data());
    ddcr_get_state(b.get(), ref.data());
    std::vector<uint8_t> bad = blob;
    // Offset = 24-byte header + 556-byte real halfband blob + 20-byte oscillator blob, then the
    // converter's byte 4.
    bad[24 + 556 + 20 + 4] ^= 0x7f;  // RCVT version, after HBR2 and LO__
    EXPECT_EQ(ddcr_set_state(b.get(), bad.data()), QV_ERR_INVALID);
    ddcr_get_state(b.get(), now.data());
    EXPECT_EQ(ref, now);
    // After the refusal, the good blob still restores b to a's state.
    EXPECT_EQ(ddcr_set_state(b.get(), blob.data()), 0);
    std::vector<qv_cf32> ya(600), yb(600);
    size_t na = ddcr_execute(a.get(), x.data(), 501, ya.data(), ya.size());
    size_t nb = ddcr_execute(b.get(), x.data(), 501, yb.data(), yb.size());
    ASSERT_EQ(na, nb);
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), na));
}

// Output bounds hold over random block splits and controls; with capacity at
// the bound nothing is dropped, so splits give the one-call stream.
struct BoundCase { double rate; bool matched; double rate_ctrl; };

// Each case gives one rate, plain or matched construction, and a constant rate control.
class Bounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, NeverExceededAndSplitInvariant) {
    const BoundCase c = GetParam();
    auto make = [&] {
        return DdcPtr(c.matched ? ddc_create_matched(RC_PULSE_RRC, 4, 64, 0.01, c.rate, 0.35, 2.0)
                                : ddc_create(0.01, c.rate));
    };
    DdcPtr whole = make(), split = make();
    ASSERT_TRUE(whole && split);
    auto x = noise(20000, 11);  // crosses the block forms' internal chunks
    // The bound for the whole input at this rate control serves as the single call's capacity.
    const size_t cap_all = ddc_execute_ctrl_max_out(whole.get(), x.size(), c.rate_ctrl);
    std::vector<qv_cf32> ya(cap_all);
    const size_t na =
        ddc_execute_ctrl(whole.get(), x.data(), x.size(), ya.data(), cap_all, c.rate_ctrl, 0.0);
    EXPECT_LE(na, cap_all);
    // The control moves the terminal resampler's rate only.
    const RateConverter *rc = whole->rc;
    double total = c.rate * x.size();
    if (rc->stage_type[rc->num_stages - 1] == RC_STAGE_RESAMPLER) {
        const double S = resamp_get_rate(static_cast<const resamp *>(rc->stage[rc->num_stages - 1]));
        total *= (S + c.rate_ctrl) / S;
    }
    // The tolerance of 1% plus 40 samples covers filter delay and pending inputs.
    EXPECT_NEAR((double)na, total, 0.01 * total + 40);

    std::mt19937 g(5);
    std::vector<qv_cf32> yb;
    size_t off = 0;
    while (off < x.size()) {
        // One block in ten is a single sample; the rest are uniform in 1..700.
        size_t len = std::min<size_t>(x.size() - off, std::uniform_int_distribution<size_t>(0, 9)(g) == 0
                                                          ? 1
                                                          : std::uniform_int_distribution<size_t>(1, 700)(g));
        const size_t cap = ddc_execute_ctrl_max_out(split.get(), len, c.rate_ctrl);
        // The bound never falls below the input length, even at decimating rates.
        EXPECT_GE(cap, len);
        // 16 spare slots past the bound, so an output count above it is still written and caught
        // by the check below.
        std::vector<qv_cf32> y(cap + 16);
        size_t k = ddc_execute_ctrl(split.get(), x.data() + off, len, y.data(), y.size(),
                                    c.rate_ctrl, 0.0);
        EXPECT_LE(k, cap);
        yb.insert(yb.end(), y.begin(), y.begin() + k);
        off += len;
    }
    ASSERT_EQ(na, yb.size());
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), na));

    // The push bound holds per push.
    DdcPtr p = make();
    // Per-push bound for this control; each single push must stay within it.
    const size_t pb = ddc_execute_ctrl_push_max_out(p.get(), c.rate_ctrl);
    std::vector<qv_cf32> yp;
    for (const auto &v : x) {
        std::vector<qv_cf32> out(pb + 16);
        size_t k = ddc_execute_ctrl_push(p.get(), out.data(), out.size(), v, c.rate_ctrl, 0.0);
        EXPECT_LE(k, pb);
        yp.insert(yp.end(), out.begin(), out.begin() + k);
    }
    ASSERT_EQ(yp.size(), na);
    EXPECT_TRUE(same_bits(ya.data(), yp.data(), na));
}

// Cases cover decimating rates with and without control, upsampling at 2.0, and 3.7 with negative
// control, plus matched designs with positive and negative control.
INSTANTIATE_TEST_SUITE_P(Rates, Bounds,
                         ::testing::Values(BoundCase{0.25, false, 0.0}, BoundCase{0.1, false, 0.0},
                                           BoundCase{0.1, false, 2.5}, BoundCase{0.01, false, 0.0},
                                           BoundCase{1.0 / 3, false, 0.9}, BoundCase{2.0, false, 0.0},
                                           BoundCase{3.7, false, -1.0}, BoundCase{0.25, true, 0.0},
                                           BoundCase{0.25, true, 1.4}, BoundCase{1.5, true, 0.3},
                                           BoundCase{0.125, true, -0.05}));

// Rate 2: the documented n-sample capacity would drop about half the input;
// the bound lets every input through.
TEST(Ddc, UpsamplingUsesEveryInput) {
    DdcPtr d(ddc_create(0.0, 2.0));
    auto x = noise(100, 2);
    const size_t cap = ddc_execute_max_out(d.get(), 100);
    // At rate 2, 100 inputs need about 200 outputs, and the bound must allow all of them.
    EXPECT_GE(cap, 200u);
    std::vector<qv_cf32> y(cap);
    const size_t k = ddc_execute(d.get(), x.data(), 100, y.data(), cap);
    EXPECT_GE(k, 199u);
    EXPECT_LE(k, 201u);
    // The push bound at rate 2 is 4 samples.
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(d.get(), 0.0), 4u);
    EXPECT_EQ(ddc_execute_max_out(d.get(), 0), 0u);
}

TEST(Ddc, PushBoundFigures) {
    DdcPtr a(ddc_create(0.0, 0.25)), b(ddc_create(0.0, 1.0)), c(ddc_create(0.0, 5.5));
    DdcrPtr r(ddcr_create(0.0, 0.25));
    // Push bounds are 3 at rates 0.25 and 1.0 and 7 at 5.5; the real-input form at 0.25 also gives
    // 3.
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(a.get(), 0.0), 3u);
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(b.get(), 0.0), 3u);
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(c.get(), 0.0), 7u);
    EXPECT_EQ(ddcr_execute_ctrl_push_max_out(r.get(), 0.0), 3u);
    // At a decimating rate, the block bound equals the input length.
    EXPECT_EQ(ddc_execute_max_out(a.get(), 1000), 1000u);
    EXPECT_EQ(ddcr_execute_max_out(r.get(), 1000), 1000u);
    EXPECT_EQ(ddcr_execute_max_out(r.get(), 0), 0u);
    // A control that makes the terminal resampler run far above its rate.
    DdcPtr m(ddc_create_matched(RC_PULSE_RRC, 4, 64, 0.0, 0.25, 0.35, 2.0));
    EXPECT_GE(ddc_execute_ctrl_push_max_out(m.get(), 9.0), 10u);
    // An infinite control saturates the bound at SIZE_MAX, while NaN gives 100, the input length.
    EXPECT_EQ(ddc_execute_ctrl_max_out(m.get(), 100, INFINITY), SIZE_MAX);
    EXPECT_EQ(ddc_execute_ctrl_max_out(m.get(), 100, NAN), 100u);
}

TEST(Ddc, ResetEqualsFresh) {
    auto x = noise(777, 9);
    DdcPtr a(ddc_create_matched(RC_PULSE_RRC, 8, 1024, 0.2, 0.25, 0.35, 2.0));
    DdcPtr b(ddc_create_matched(RC_PULSE_RRC, 8, 1024, 0.2, 0.25, 0.35, 2.0));
    run_block(a.get(), x);
    // After a run, reset must make a give the same output as the fresh b.
    ddc_reset(a.get());
    auto ya = run_block(a.get(), x), yb = run_block(b.get(), x);
    ASSERT_EQ(ya.size(), yb.size());
    EXPECT_TRUE(same_bits(ya.data(), yb.data(), ya.size()));
    // The frequency setter reads back exactly.
    ddc_set_norm_freq(a.get(), 0.3);
    EXPECT_DOUBLE_EQ(ddc_get_norm_freq(a.get()), 0.3);
    // No clipping is reported after these runs.
    EXPECT_EQ(ddc_get_clipped(a.get()), 0);
}

}  // namespace
