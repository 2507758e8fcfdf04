// Rate converter: planning, matched bank, life cycle, nested state, execution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agc/agc_core.h"
#include "ddc/cic_core.h"
#include "ddc/rate_converter_core.h"
#include "ddc/resamp_core.h"
#include "qv_tlm/qv_tlm_core.h"

namespace {

using Cx = qv_cf32;
// Lets Rc free a converter with RateConverter_destroy whenever it leaves scope, including on the
// early return of a failed ASSERT.
struct RcDel {
    void operator()(RateConverter *rc) const { RateConverter_destroy(rc); }
};
using Rc = std::unique_ptr<RateConverter, RcDel>;

// A converter configuration: plain (pulse < 0) or matched.
struct Cfg {
    // Also serves as the parameterised test's name suffix, through the naming lambdas of both
    // instantiations.
    const char *name;
    double rate;
    // Nonzero asks for the CIC droop compensator; the plans below show it as "+FIR" after the CIC
    // label.
    int cic_comp = 0;
    // Negative selects RateConverter_create; an RC_PULSE_* value selects the matched form.
    int pulse = -1;
    double pulse_sps = 2.0;
    // Number of arms in the matched bank; every count accepted in this file is a power of two.
    size_t num_phases = 1024;
    double agc_bw = 0.0;  // > 0 enables the AGC
    // Matched converters are always built with span 8 and roll-off 0.35. A refused AGC is
    // reported, but the converter is still returned; a refused configuration yields an empty Rc.
    Rc make() const {
        Rc rc(pulse < 0 ? RateConverter_create(cic_comp, rate)
                        : RateConverter_create_matched(cic_comp, pulse, 8, num_phases, rate, 0.35,
                                                       pulse_sps));
        if (rc && agc_bw > 0) {
            EXPECT_EQ(RateConverter_enable_agc(rc.get(), agc_bw, 0.05), 0);
        }
        return rc;
    }
};

// Walks indices until RateConverter_stages_value gives null, so the vector's length is the stage
// count that the plan test compares with RateConverter_num_stages.
std::vector<std::string> labels(const RateConverter *rc) {
    std::vector<std::string> v;
    for (size_t i = 0;; i++) {
        const char *s = RateConverter_stages_value(rc, i);
        if (!s) break;
        v.emplace_back(s);
    }
    return v;
}

// Seeded, so two converters fed the same seed see identical samples; scale is the standard
// deviation of each component.
std::vector<Cx> noise(size_t n, unsigned seed, float scale = 0.5f) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<Cx> x(n);
    for (auto &c : x) c = {d(g), d(g)};
    return x;
}

// Compares raw bytes, so values must agree bit for bit rather than only numerically; two empty
// vectors count as equal.
bool same_bits(const std::vector<Cx> &a, const std::vector<Cx> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Cx)) == 0);
}

// Sized by RateConverter_state_bytes first, since the blob length depends on the plan.
std::vector<uint8_t> state(const RateConverter *rc) {
    std::vector<uint8_t> s(RateConverter_state_bytes(rc));
    RateConverter_get_state(rc, s.data());
    return s;
}

// Block-form outputs over x, split into calls of the given sizes (cycled).
std::vector<Cx> run_blocks(RateConverter *rc, const std::vector<Cx> &x, const std::vector<size_t> &sizes,
                           bool ctrl, double rate_ctrl) {
    std::vector<Cx> y;
    size_t i = 0, k = 0;
    while (i < x.size()) {
        // Sizes cycle: with {1, 7, 1023, 2, 333} the calls take 1, 7, 1023, 2, 333, then 1 again,
        // and the last call is cut to what is left of x. Each call gets room for four outputs per
        // input plus eight.
        const size_t n = std::min(sizes[k++ % sizes.size()], x.size() - i);
        std::vector<Cx> out(n * 4 + 8);
        const size_t m = ctrl ? RateConverter_execute_ctrl(rc, x.data() + i, n, out.data(), out.size(), rate_ctrl)
                              : RateConverter_execute(rc, x.data() + i, n, out.data(), out.size());
        EXPECT_LE(m, out.size());
        y.insert(y.end(), out.begin(), out.begin() + m);
        i += n;
    }
    return y;
}

// Feeds one input per call into a buffer of RateConverter_execute_ctrl_push_max_out, the bound the
// converter gives for a single push.
std::vector<Cx> run_push(RateConverter *rc, const std::vector<Cx> &x, double rate_ctrl) {
    std::vector<Cx> y;
    const size_t b = RateConverter_execute_ctrl_push_max_out(rc);
    std::vector<Cx> out(b);
    for (const Cx &c : x) {
        const size_t m = RateConverter_execute_ctrl_push(rc, out.data(), b, c, rate_ctrl);
        EXPECT_LE(m, b);
        y.insert(y.end(), out.begin(), out.begin() + m);
    }
    return y;
}

// ------------------------------------------------------------------ layout

// The tracking loops read the converter's fields directly, so their order is
// part of the interface: every field lies after the one before it.
TEST(RateConverterLayout, FieldsInContractOrder) {
    // Listed in the order the tracking loops expect; the loop below demands strictly rising
    // offsets.
    const size_t rc_offsets[] = {
        offsetof(RateConverter, rate),        offsetof(RateConverter, cic_comp),
        offsetof(RateConverter, num_stages),  offsetof(RateConverter, stage_type),
        offsetof(RateConverter, stage),       offsetof(RateConverter, scratch_a),
        offsetof(RateConverter, scratch_b),   offsetof(RateConverter, scratch_cap),
        offsetof(RateConverter, pulse),       offsetof(RateConverter, beta),
        offsetof(RateConverter, span),        offsetof(RateConverter, pulse_sps),
        offsetof(RateConverter, num_phases),  offsetof(RateConverter, narrow_pulse),
        offsetof(RateConverter, agc),         offsetof(RateConverter, bank_sps),
        offsetof(RateConverter, bank_norm),   offsetof(RateConverter, agc_ref_db),
        offsetof(RateConverter, agc_bw),      offsetof(RateConverter, agc_alpha),
        offsetof(RateConverter, tlm),         offsetof(RateConverter, tlm_prefix),
        offsetof(RateConverter, tlm_decim)};
    EXPECT_EQ(rc_offsets[0], 0u);
    for (size_t i = 1; i < std::size(rc_offsets); i++) EXPECT_GT(rc_offsets[i], rc_offsets[i - 1]) << i;
    EXPECT_EQ(sizeof(((RateConverter *)nullptr)->tlm_prefix), 32u);
    // The CIC stage record starts with its cic member and keeps comp, R and comp_flag after it, in
    // that order.
    EXPECT_EQ(offsetof(rc_cic_stage, cic), 0u);
    EXPECT_GT(offsetof(rc_cic_stage, comp), offsetof(rc_cic_stage, cic));
    EXPECT_GT(offsetof(rc_cic_stage, R), offsetof(rc_cic_stage, comp));
    EXPECT_GT(offsetof(rc_cic_stage, comp_flag), offsetof(rc_cic_stage, R));
}

// ---------------------------------------------------------------- planning

struct PlanCase {
    Cfg cfg;
    std::vector<std::string> want;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, Labels) {
    const PlanCase &c = GetParam();
    Rc rc = c.cfg.make();
    ASSERT_TRUE(rc);
    EXPECT_EQ(labels(rc.get()), c.want);
    EXPECT_EQ(RateConverter_num_stages(rc.get()), (int)c.want.size());
}

// The residual resampler ratio is the rate times the decimation before it: 0.1 × 8 = 0.8, 1/12 ×
// 16 = 1.33333, 1e-3 × 1024 = 1.024, 1/4096 × 2048 = 0.5. The CIC never passes 2048 here, so 1e-4
// leaves 0.2048. Exact powers of two need no resampler in a plain plan, but every matched plan
// ends in one, even at ratio 1. A rate of 1/8 × (1 + 1e-12) already keeps a Resampler(1).
INSTANTIATE_TEST_SUITE_P(
    Rates, PlanTest,
    ::testing::Values(
        PlanCase{{"quarter", 0.25}, {"HalfbandDecimator", "HalfbandDecimator"}},
        PlanCase{{"half", 0.5}, {"HalfbandDecimator"}},
        PlanCase{{"eighth", 0.125}, {"CIC(8)"}},
        PlanCase{{"eighth_eps", 0.125 * (1 + 1e-12)}, {"CIC(8)", "Resampler(1)"}},
        PlanCase{{"tenth", 0.1}, {"CIC(8)", "Resampler(0.8)"}},
        PlanCase{{"tenth_comp", 0.1, 1}, {"CIC(8)+FIR", "Resampler(0.8)"}},
        PlanCase{{"twelfth", 1.0 / 12}, {"CIC(16)", "Resampler(1.33333)"}},
        PlanCase{{"third", 1.0 / 3}, {"Resampler(0.333333)"}},
        PlanCase{{"thousandth", 1e-3}, {"CIC(1024)", "Resampler(1.024)"}},
        PlanCase{{"r4096", 1.0 / 4096}, {"CIC(2048)", "Resampler(0.5)"}},
        PlanCase{{"r1e4", 1e-4}, {"CIC(2048)", "Resampler(0.2048)"}},
        PlanCase{{"r2048_comp", 1.0 / 2048, 1}, {"CIC(2048)+FIR"}},
        PlanCase{{"unit", 1.0}, {"Resampler(1)"}},
        PlanCase{{"two", 2.0}, {"Resampler(2)"}},
        PlanCase{{"m_quarter", 0.25, 1, RC_PULSE_RRC},
                 {"HalfbandDecimator", "HalfbandDecimator", "Resampler(1,rrc)"}},
        PlanCase{{"m_eighth", 0.125, 1, RC_PULSE_RRC}, {"CIC(8)", "Resampler(1,rrc)"}},
        PlanCase{{"m_tenth", 0.1, 1, RC_PULSE_IANDD, 4.0}, {"CIC(8)", "Resampler(0.8,iandd)"}},
        PlanCase{{"m_unit", 1.0, 0, RC_PULSE_RRC}, {"Resampler(1,rrc)"}},
        PlanCase{{"m_two", 2.0, 0, RC_PULSE_IANDD, 4.0}, {"Resampler(2,iandd)"}}),
    [](const auto &info) { return std::string(info.param.cfg.name); });

// The plan at 0.25 has two stages, so index 2 is one past the end. Out-of-range indices return 0
// and leave the buffer as it was.
TEST(RateConverterPlan, LabelIndexOutOfRangeWritesNothing) {
    Rc rc(RateConverter_create(0, 0.25));
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(RateConverter_stage_label(rc.get(), -1, buf, sizeof buf), 0);
    EXPECT_EQ(RateConverter_stage_label(rc.get(), 2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "xxxxxxx");
    EXPECT_EQ(RateConverter_stage_label(rc.get(), 0, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Halfban");  // cut to the buffer like snprintf
    // The string form agrees: it returns null past the last stage, which is also what ends the
    // labels loop.
    EXPECT_EQ(RateConverter_stages_value(rc.get(), 2), nullptr);
}

// Retuning keeps the matched pulse and the AGC, and rebuilds both for the new plan's terminal
// rate.
TEST(RateConverterPlan, SetRateReplansAndRebuildsAgc) {
    Rc rc(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.25, 0.35, 2.0));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.05), 0);
    RateConverter_set_rate(rc.get(), 0.1);
    EXPECT_EQ(labels(rc.get()), (std::vector<std::string>{"CIC(8)", "Resampler(0.8,rrc)"}));
    // h = 2 / 0.8 = 2.5 samples per symbol at the terminal input now.
    EXPECT_DOUBLE_EQ(RateConverter_get_bank_sps(rc.get()), 2.5);
    // The AGC is remade against the new bank. Its reference tracks the converter's, and its loop
    // bandwidth is the given 0.01 divided by the terminal samples per symbol: 0.01 / 2.5 = 0.004.
    ASSERT_NE(rc->agc, nullptr);
    EXPECT_EQ(rc->agc->ref_db, rc->agc_ref_db);
    EXPECT_DOUBLE_EQ(rc->agc->loop_bw, 0.01 / 2.5);
    EXPECT_EQ(rc->agc->gain_update_period, 8u);
    // Non-finite and non-positive rates leave the plan alone.
    for (double r : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        RateConverter_set_rate(rc.get(), r);
        EXPECT_EQ(RateConverter_get_rate(rc.get()), 0.1);
        EXPECT_EQ(RateConverter_num_stages(rc.get()), 2);
    }
    RateConverter_set_rate(rc.get(), 1.0);
    EXPECT_EQ(labels(rc.get()), (std::vector<std::string>{"Resampler(1,rrc)"}));
}

// ------------------------------------------------------------ matched bank

// Naive root-raised cosine, written from the closed form.
double rrc_ref(double t, double b) {
    // t is in symbol periods and b is the roll-off. The two special cases are the limits where the
    // general formula's denominator is zero: at t = 0 and, for b > 0, at |t| = 1/(4b).
    const double pi = M_PI;
    if (std::fabs(t) < 1e-9) return 1 + b * (4 / pi - 1);
    if (b > 0 && std::fabs(std::fabs(t) - 1 / (4 * b)) < 1e-9)
        return b / std::sqrt(2.0) * ((1 + 2 / pi) * std::sin(pi / (4 * b)) + (1 - 2 / pi) * std::cos(pi / (4 * b)));
    return (std::sin(pi * t * (1 - b)) + 4 * b * t * std::cos(pi * t * (1 + b))) / (pi * t * (1 - (4 * b * t) * (4 * b * t)));
}

// At span 8 and 2 samples per symbol, the bank has 1024 arms of 34 taps. That count is ceil((2·8 +
// 1/2)·2) + 1 = 34, with the pulse sampled at t = 8, 7.5, ..., -8.5.
TEST(RateConverterBank, ShapeNormAndReference) {
    Rc rc(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.25, 0.35, 2.0));
    ASSERT_TRUE(rc);
    EXPECT_EQ(RateConverter_num_bank_shape(rc.get()), 2);
    EXPECT_EQ(RateConverter_bank_shape_value(rc.get(), 0), 1024u);
    EXPECT_EQ(RateConverter_bank_shape_value(rc.get(), 1), 34u);
    double E = 0;
    for (int k = 0; k < 34; k++) E += std::pow(rrc_ref(8 - k / 2.0, 0.35), 2);
    EXPECT_NEAR(rc->bank_norm, E, 1e-12);
    // The AGC reference is E over the samples per symbol, in dB: 10 log10(E / 2) here. The
    // integrate-and-dump case below, with E = 4 at 4 samples per symbol, gives 0 dB.
    EXPECT_NEAR(RateConverter_agc_ref_db(rc.get()), 10 * std::log10(E / 2), 1e-12);
    EXPECT_EQ(RateConverter_get_bank_sps(rc.get()), 2.0);

    Rc cic(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.125, 0.35, 2.0));
    EXPECT_EQ(RateConverter_bank_shape_value(cic.get(), 1), 40u);  // 34 pulse taps + compensator
    Rc nocomp(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 1024, 0.125, 0.35, 2.0));
    EXPECT_EQ(RateConverter_bank_shape_value(nocomp.get(), 1), 34u);
    Rc plain(RateConverter_create(0, 0.25));
    EXPECT_EQ(RateConverter_num_bank_shape(plain.get()), 0);
}

// At rate 1 the terminal push form always uses arm 0, so an impulse reads
// out arm 0 of the bank: the pulse samples scaled by 1/E in float32.
TEST(RateConverterBank, ImpulseReadsArmZero) {
    for (double h : {2.0, 3.0, 4.5}) {
        Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, 4, 64, 1.0, 0.25, h));
        ASSERT_TRUE(rc);
        // For h = 2: ceil(8.5 · 2) + 1 = 18 taps.
        const size_t K = (size_t)std::ceil((8 + 1 / h) * h) + 1;
        ASSERT_EQ(RateConverter_bank_shape_value(rc.get(), 1), K);
        double E = 0;
        for (size_t k = 0; k < K; k++) E += std::pow(rrc_ref(4 - k / h, 0.25), 2);
        std::vector<Cx> x(K + 3, Cx{0, 0});
        x[0] = {1, 0};
        // At rate 1 with zero control, every push gives exactly one output, hence as many outputs
        // as inputs.
        std::vector<Cx> y = run_push(rc.get(), x, 0.0);
        ASSERT_EQ(y.size(), x.size());
        // The first output is computed before the impulse enters the history.
        for (size_t k = 0; k < K; k++) {
            // Bank taps are float32: each pulse sample is rounded to float and multiplied by 1/E
            // rounded to float, which EXPECT_FLOAT_EQ then matches.
            const float want = (float)rrc_ref(4 - k / h, 0.25) * (float)(1 / E);
            EXPECT_FLOAT_EQ(y[k + 1].re, want) << "h=" << h << " k=" << k;
            EXPECT_EQ(y[k + 1].im, 0.0f);
        }
    }
    // Integrate and dump: E counts the taps equal to 1, the arm sums to 1.
    Rc iad(RateConverter_create_matched(0, RC_PULSE_IANDD, 1, 2, 1.0, 0.0, 4.0));
    EXPECT_EQ(iad->bank_norm, 4.0);
    EXPECT_EQ(RateConverter_agc_ref_db(iad.get()), 0.0);
    EXPECT_DOUBLE_EQ(RateConverter_gain(iad.get()), 1.0);
}

// Every arm j holds the pulse delayed by j/P of a terminal-input sample. The
// terminal resampler's block form at rate 4 visits arms 0, P/4, P/2, 3P/4 in
// turn and takes one input every fourth output, so an impulse reads those
// four arms out tap by tap.
TEST(RateConverterBank, ArmsHoldFractionalDelays) {
    // With P = 64 and output r = 6, the arm is (6 % 4)·16 = 32 and the tap is 6/4 - 1 = 0. So tau
    // = span - 32/(64h): half an input sample past the first tap.
    for (double h : {2.0, 3.0, 4.5}) {
        const size_t P = 64, span = 4;
        const double beta = 0.25;
        Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, span, P, 1.0, beta, h));
        ASSERT_TRUE(rc);
        const size_t K = (size_t)std::ceil((2.0 * span + 1 / h) * h) + 1;
        ASSERT_EQ(RateConverter_bank_shape_value(rc.get(), 1), K);
        double E = 0;
        for (size_t k = 0; k < K; k++) E += std::pow(rrc_ref(span - k / h, beta), 2);
        // A rate-1 matched converter has the terminal resampler as its only stage; its rate is set
        // to 4 directly, outside the converter's plan.
        auto *term = static_cast<resamp *>(rc->stage[0]);
        resamp_set_rate(term, 4.0);
        std::vector<Cx> x(K + 1, Cx{0, 0}), y(4 * (K + 1));
        x[0] = {1, 0};
        // Every input must yield exactly four outputs at rate 4, filling y completely.
        ASSERT_EQ(resamp_execute(term, x.data(), x.size(), y.data(), y.size()), y.size());
        // By k = r/4 - 1, the first four outputs precede the impulse in the history, so checking
        // starts at r = 4.
        for (size_t r = 4; r < y.size(); r++) {
            const size_t j = (r % 4) * (P / 4), k = r / 4 - 1;
            const double tau = span - (double)j / (P * h) - k / h;
            const float want = (float)rrc_ref(tau, beta) * (float)(1 / E);
            EXPECT_NEAR(y[r].re, want, 1e-6) << "h=" << h << " arm " << j << " tap " << k;
            EXPECT_EQ(y[r].im, 0.0f);
        }
    }
}

// With a CIC in front, arm 0 is the pulse convolved with the 7-tap droop
// compensator, tap by tap in float32, then scaled by 1/E; its sum is the
// terminal stage's DC gain.
TEST(RateConverterBank, CompensatorFoldedIntoArms) {
    Rc rc(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.125, 0.35, 2.0));
    ASSERT_EQ(labels(rc.get()), (std::vector<std::string>{"CIC(8)", "Resampler(1,rrc)"}));
    double s[7];
    // Reference compensator taps from ciccompmf, the 7-tap filter the bank is expected to fold in.
    ciccompmf(s, 4, 8, 7);
    std::vector<float> arm(40, 0.0f);
    double E = 0;
    for (int k = 0; k < 34; k++) {
        const double v = rrc_ref(8 - k / 2.0, 0.35);
        E += v * v;
        // Each product is formed in double and accumulated in float, the precision the bank's taps
        // are held in.
        for (int i = 0; i < 7; i++) arm[k + i] += (float)(s[i] * v);
    }
    double sum = 0;
    // Each tap is scaled in float, then the taps are summed in double to give the expected DC
    // gain.
    for (float &a : arm) sum += (double)(a * (float)(1 / E));
    const auto *term = static_cast<const resamp *>(rc->stage[1]);
    EXPECT_EQ(resamp_get_num_taps(term), 40u);
    EXPECT_DOUBLE_EQ(resamp_dc_gain(term), sum);
    EXPECT_DOUBLE_EQ(RateConverter_gain(rc.get()), sum);
}

TEST(RateConverterBank, NarrowPulse) {
    auto narrow = [](int pulse, double sps) {
        Rc rc(RateConverter_create_matched(0, pulse, 8, 16, 0.25, 0.35, sps));
        return RateConverter_get_narrow_pulse(rc.get());
    };
    // Integrate-and-dump is flagged narrow just below 4 samples per symbol but not at 4;
    // root-raised cosine at 3.9 is not flagged.
    EXPECT_EQ(narrow(RC_PULSE_IANDD, 3.9), 1);
    EXPECT_EQ(narrow(RC_PULSE_IANDD, 4.0), 0);
    EXPECT_EQ(narrow(RC_PULSE_RRC, 3.9), 0);
}

// ------------------------------------------------------------- creation

TEST(RateConverterCreate, RefusesBadArguments) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Zero, negative and non-finite rates are refused by both constructors.
    for (double r : {0.0, -0.5, nan, inf, -inf}) {
        EXPECT_EQ(RateConverter_create(0, r), nullptr) << r;
        EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, r, 0.35, 2.0), nullptr) << r;
    }
    for (double sps : {0.0, -1.0, nan, inf})
        EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, 0.25, 0.35, sps), nullptr) << sps;
    for (double beta : {-0.1, 1.1, nan})
        EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, 0.25, beta, 2.0), nullptr) << beta;
    // Arm counts 0, 1, 3 and 1000 are refused, while 16 and the other powers of two used in this
    // file are accepted.
    for (size_t p : {0ul, 1ul, 3ul, 1000ul})
        EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, p, 0.25, 0.35, 2.0), nullptr) << p;
    // A zero span, the NONE pulse and an unknown pulse code 7 are refused too.
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 0, 16, 0.25, 0.35, 2.0), nullptr);
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_NONE, 8, 16, 0.25, 0.35, 2.0), nullptr);
    EXPECT_EQ(RateConverter_create_matched(0, 7, 8, 16, 0.25, 0.35, 2.0), nullptr);
}

// Bank sizes whose arithmetic would wrap, or that exceed the ceiling, are
// refused before anything is allocated.
TEST(RateConverterCreate, RefusesOversizedBanks) {
    // 2^62 arms times 34 taps exceeds 2^64, so the product wraps in size_t arithmetic.
    const size_t huge_p = (size_t)1 << 62;
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, huge_p, 1.0, 0.35, 2.0), nullptr);
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, SIZE_MAX, 16, 1.0, 0.35, 2.0), nullptr);
    // 1e300 samples per symbol makes the tap count itself enormous. The next two mix extreme rates
    // with extreme samples per symbol, the last being the denormal 1e-320.
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, 1.0, 0.35, 1e300), nullptr);
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, 1e-300, 0.35, 1e300), nullptr);
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 16, 1e300, 0.35, 1e-320), nullptr);
    // Just over the ceiling: 2^20 arms x 34 taps.
    EXPECT_EQ(RateConverter_create_matched(0, RC_PULSE_RRC, 8, (size_t)1 << 20, 1.0, 0.35, 2.0), nullptr);
    // A large bank under the ceiling is built: 2^17 x 34.
    Rc big(RateConverter_create_matched(0, RC_PULSE_RRC, 8, (size_t)1 << 17, 1.0, 0.35, 2.0));
    // 2^17 × 34 = 4,456,448 taps are built, while 2^20 × 34 = 35,651,584 are refused, so the
    // ceiling lies between the two.
    EXPECT_TRUE(big);
}

TEST(RateConverterCreate, ExtremeFiniteRates) {
    // Beyond what a 32-bit resampler phase can step, no stage can be built.
    EXPECT_EQ(RateConverter_create(0, 1e300), nullptr);
    EXPECT_EQ(RateConverter_create(0, 1e-310), nullptr);
    // Rate 2^32 is still accepted. Its block bound, 2^48 + 2 = 2^32 · 2^16 + 2, has the same shape
    // as the 2.5 case below, 2.5 · 65536 + 2. A single push may give 2^32 + 2 outputs.
    Rc fast(RateConverter_create(0, 4294967296.0));
    ASSERT_TRUE(fast);
    EXPECT_EQ(RateConverter_execute_max_out(fast.get()), ((size_t)1 << 48) + 2);
    EXPECT_EQ(RateConverter_execute_ctrl_push_max_out(fast.get()), ((size_t)1 << 32) + 2);
    Rc slow(RateConverter_create(0, 1e-12));
    ASSERT_TRUE(slow);
    // The CIC stays at 2048, leaving 2048 × 1e-12 = 2.048e-09 for the resampler.
    EXPECT_EQ(labels(slow.get()), (std::vector<std::string>{"CIC(2048)", "Resampler(2.048e-09)"}));
    EXPECT_EQ(RateConverter_execute_max_out(slow.get()), 65538u);
    EXPECT_EQ(RateConverter_execute_ctrl_push_max_out(slow.get()), 3u);
    Rc two(RateConverter_create(0, 2.5));
    EXPECT_EQ(RateConverter_execute_max_out(two.get()), (size_t)(2.5 * 65536) + 2);
    EXPECT_EQ(RateConverter_execute_ctrl_push_max_out(two.get()), 4u);
}

// ------------------------------------------------------------------ AGC

TEST(RateConverterAgc, EnableRules) {
    // Only matched converters take an AGC: the plain one returns -4, keeps agc null and reports 0
    // dB gain.
    Rc plain(RateConverter_create(0, 0.25));
    EXPECT_EQ(RateConverter_enable_agc(plain.get(), 0.01, 0.05), -4);
    EXPECT_EQ(plain->agc, nullptr);
    EXPECT_EQ(RateConverter_agc_gain_db(plain.get()), 0.0);

    Rc rc(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 64, 0.25, 0.35, 2.0));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.05), 0);
    agc *first = rc->agc;
    ASSERT_NE(first, nullptr);
    // The period is 8 and the loop bandwidth is 0.01 / 2 = 0.005, since the terminal here sees 2
    // samples per symbol.
    EXPECT_EQ(first->gain_update_period, 8u);
    EXPECT_EQ(first->ref_db, rc->agc_ref_db);
    EXPECT_DOUBLE_EQ(first->loop_bw, 0.005);
    const double inf = std::numeric_limits<double>::infinity();
    // An alpha of 0 or 1.5, a bandwidth of 0, NaN or infinity, or a NaN alpha is each refused. The
    // AGC built first keeps its object and its parameters.
    for (auto [bw, alpha] : {std::pair{0.01, 0.0}, {0.01, 1.5}, {0.0, 0.5}, {std::nan(""), 0.5},
                             {inf, 0.5}, {0.01, std::nan("")}}) {
        EXPECT_EQ(RateConverter_enable_agc(rc.get(), bw, alpha), -4);
        EXPECT_EQ(rc->agc, first);
        EXPECT_EQ(rc->agc_bw, 0.01);
        EXPECT_EQ(rc->agc_alpha, 0.05);
    }
}

// The gain moves only on every 8th sample entering the terminal stage.
TEST(RateConverterAgc, UpdatesEveryEighthArrival) {
    // Input 15 is the eighth arrival at the terminal and the first input at which the gain may
    // move; the next is input 31.
    Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 64, 0.5, 0.35, 2.0));
    ASSERT_EQ(labels(rc.get()), (std::vector<std::string>{"HalfbandDecimator", "Resampler(1,rrc)"}));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.05, 0.5), 0);
    const std::vector<Cx> x = noise(200, 3, 2.0f);
    Cx out[3];
    int arrivals = 0;
    double last_gain = rc->agc->gain_db;
    for (size_t i = 0; i < x.size(); i++) {
        int valid = -1;
        // The tap pointer is passed as null; only valid is read, which says whether a sample
        // reached the terminal.
        RateConverter_execute_ctrl_push_tap(rc.get(), out, 3, nullptr, &valid, x[i], 0.0);
        ASSERT_EQ(valid, (int)(i % 2));  // the halfband passes every second input
        arrivals += valid;
        // The gain changes on exactly the arrivals numbered 8, 16, 24 and so on, and on no other
        // input.
        EXPECT_EQ(rc->agc->gain_db != last_gain, valid && arrivals % 8 == 0) << "input " << i;
        last_gain = rc->agc->gain_db;
    }
    EXPECT_NE(RateConverter_agc_gain_db(rc.get()), 0.0);
}

// Single-stage matched converter: the terminal input is the raw input, so a
// separately stepped AGC is an exact oracle for the tap.
TEST(RateConverterAgc, TapEqualsSeparateAgc) {
    Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 64, 1.0, 0.35, 2.0));
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.05, 0.5), 0);
    // The twin copies the converter AGC's reference, bandwidth and alpha and gets the same period
    // of 8, so both run the same recurrence on the same samples.
    agc *twin = agc_create(rc->agc->ref_db, rc->agc->loop_bw, rc->agc->alpha);
    twin->gain_update_period = 8;
    std::vector<Cx> x = noise(100, 4, 3.0f);
    std::vector<Cx> out(3);
    for (const Cx &c : x) {
        Cx tap;
        int valid = 0;
        RateConverter_execute_ctrl_push_tap(rc.get(), out.data(), out.size(), &tap, &valid, c, 0.0);
        const Cx want = agc_step(twin, c);
        ASSERT_EQ(valid, 1);
        // The tap must equal the twin's output bit for bit on every input.
        EXPECT_EQ(std::memcmp(&tap, &want, sizeof tap), 0);
    }
    agc_destroy(twin);
}

TEST(RateConverterAgc, Telemetry) {
    qv_tlm *t = qv_tlm_create(1024);
    ASSERT_NE(t, nullptr);
    Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, 8, 64, 1.0, 0.35, 2.0));
    // A prefix cut to fit would give the AGC made later another object's names.
    const std::string prefix(40, 'p');
    // A 40-character prefix cannot fit the 32-byte prefix field, so it is refused and leaves
    // neither a context nor a prefix behind.
    EXPECT_EQ(RateConverter_set_telemetry(rc.get(), t, prefix.c_str(), 1), QV_ERR_INVALID);
    EXPECT_EQ(rc->tlm, nullptr);
    EXPECT_EQ(rc->tlm_prefix[0], '\0');
    ASSERT_EQ(RateConverter_set_telemetry(rc.get(), t, "rx", 1), 0);
    // The AGC made after the attachment inherits it.
    ASSERT_EQ(RateConverter_enable_agc(rc.get(), 0.05, 0.5), 0);
    // Enabling the AGC after attachment registers its probes under the prefix, here rx.gain_db and
    // rx.level_db.
    EXPECT_GE(qv_tlm_probe_id(t, "rx.gain_db"), 0);
    EXPECT_GE(qv_tlm_probe_id(t, "rx.level_db"), 0);
    std::vector<Cx> x = noise(80, 5), out(100);
    const size_t before = qv_tlm_avail(t);
    RateConverter_execute(rc.get(), x.data(), x.size(), out.data(), out.size());
    // 80 inputs reach the rate-1 terminal one by one. At one update per 8 arrivals that is 10
    // updates, each writing both probes, for 20 records.
    EXPECT_EQ(qv_tlm_avail(t) - before, 20u);  // 10 updates, two probes each
    // Passing a null context detaches; the second run then adds nothing.
    EXPECT_EQ(RateConverter_set_telemetry(rc.get(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(rc->tlm, nullptr);
    RateConverter_execute(rc.get(), x.data(), x.size(), out.data(), out.size());
    EXPECT_EQ(qv_tlm_avail(t) - before, 20u);
    rc.reset();
    qv_tlm_destroy(t);
}

// ------------------------------------------------------------- execution

const Cfg kExecCfgs[] = {
    {"quarter", 0.25},
    {"half", 0.5},
    {"eighth_comp", 0.125, 1},
    {"tenth", 0.1},
    {"tenth_comp", 0.1, 1},
    {"twelfth", 1.0 / 12},
    {"third", 1.0 / 3},
    {"up", 1.7},
    {"r4096", 1.0 / 4096},
    {"m_default", 0.25, 1, RC_PULSE_RRC},
    {"m_cic_comp", 0.125, 1, RC_PULSE_RRC},
    {"m_tenth_iandd", 0.1, 1, RC_PULSE_IANDD, 4.0, 32},
    {"m_up", 1.3, 0, RC_PULSE_RRC, 2.0, 256},
    {"m_agc", 0.25, 1, RC_PULSE_RRC, 2.0, 1024, 0.02},
    {"m_cic_agc", 0.1, 1, RC_PULSE_RRC, 4.0, 128, 0.02},
};

class ExecTest : public ::testing::TestWithParam<Cfg> {};

TEST_P(ExecTest, SplitInvariance) {
    const Cfg &c = GetParam();
    // At rate 1/4096, 4000 inputs give less than one output, so 30000 are fed to get several.
    const size_t n = c.rate < 0.001 ? 30000 : 4000;
    const std::vector<Cx> x = noise(n, 11);
    for (bool ctrl : {false, true}) {
        Rc whole = c.make(), split = c.make();
        const std::vector<Cx> a = run_blocks(whole.get(), x, {n}, ctrl, 0.0);
        // Odd sizes, down to single samples, must give the same bits as one call over all of x,
        // for both the plain and the controlled entry point.
        const std::vector<Cx> b = run_blocks(split.get(), x, {1, 7, 1023, 2, 333}, ctrl, 0.0);
        EXPECT_GT(a.size(), 0u);
        EXPECT_TRUE(same_bits(a, b)) << "ctrl=" << ctrl << " sizes " << a.size() << " " << b.size();
    }
}

TEST_P(ExecTest, PushEqualsBlock) {
    const Cfg &c = GetParam();
    const size_t n = c.rate < 0.001 ? 30000 : 3000;
    const std::vector<Cx> x = noise(n, 12);
    // Zero, positive and negative control. The block form gets the whole input in one call, while
    // push takes it one sample at a time.
    for (double ctrl : {0.0, 0.013, -0.02}) {
        Rc blk = c.make(), push = c.make();
        const std::vector<Cx> a = run_blocks(blk.get(), x, {n}, true, ctrl);
        const std::vector<Cx> b = run_push(push.get(), x, ctrl);
        EXPECT_GT(a.size(), 0u);
        EXPECT_TRUE(same_bits(a, b)) << "ctrl=" << ctrl << " sizes " << a.size() << " " << b.size();
        // Both leave the same running state: the next block agrees too.
        const std::vector<Cx> more = noise(500, 13);
        EXPECT_TRUE(same_bits(run_blocks(blk.get(), more, {500}, true, ctrl),
                              run_blocks(push.get(), more, {500}, true, ctrl)));
    }
}

// The state is captured after 1501 inputs and loaded into a second converter. That converter must
// read back the same blob and then give the same outputs.
TEST_P(ExecTest, StateRoundTripContinues) {
    const Cfg &c = GetParam();
    const std::vector<Cx> x = noise(3000, 13);
    Rc a = c.make(), b = c.make();
    std::vector<Cx> head(x.begin(), x.begin() + 1501), tail(x.begin() + 1501, x.end());
    run_blocks(a.get(), head, {head.size()}, true, 0.0);
    const std::vector<uint8_t> s = state(a.get());
    ASSERT_EQ(s.size(), RateConverter_state_bytes(b.get()));
    ASSERT_EQ(RateConverter_set_state(b.get(), s.data()), 0);
    EXPECT_EQ(state(b.get()), s);
    EXPECT_TRUE(same_bits(run_blocks(a.get(), tail, {tail.size()}, false, 0.0),
                          run_blocks(b.get(), tail, {tail.size()}, false, 0.0)));
}

TEST_P(ExecTest, ResetEqualsFresh) {
    const Cfg &c = GetParam();
    const std::vector<Cx> x = noise(2000, 14);
    Rc used = c.make(), fresh = c.make();
    // Scale 3 pushes samples past ±2, the clip limits shown in CicSettlesAndClips, so plans with a
    // CIC also have clip marks for the reset to clear.
    run_blocks(used.get(), noise(777, 15, 3.0f), {777}, false, 0.0);
    RateConverter_reset(used.get());
    // After reset, the blob must equal a fresh converter's byte for byte, and so must the outputs
    // that follow.
    EXPECT_EQ(state(used.get()), state(fresh.get()));
    EXPECT_TRUE(same_bits(run_blocks(used.get(), x, {x.size()}, false, 0.0),
                          run_blocks(fresh.get(), x, {x.size()}, false, 0.0)));
}

INSTANTIATE_TEST_SUITE_P(Plans, ExecTest, ::testing::ValuesIn(kExecCfgs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RateConverterExec, MatchedExecuteIsControlledPath) {
    for (const Cfg &c : kExecCfgs) {
        // Plain configurations are skipped; for matched ones, execute and execute_ctrl with zero
        // control must agree exactly.
        if (c.pulse < 0) continue;
        const std::vector<Cx> x = noise(2500, 21);
        Rc a = c.make(), b = c.make();
        EXPECT_TRUE(same_bits(run_blocks(a.get(), x, {x.size()}, false, 0.0),
                              run_blocks(b.get(), x, {x.size()}, true, 0.0)))
            << c.name;
    }
}

TEST(RateConverterExec, PlainWithoutResamplerIgnoresControl) {
    const std::vector<Cx> x = noise(1000, 22);
    // Two halfbands and no resampler, so a control of 0.3 must have no effect on the output.
    Rc a(RateConverter_create(0, 0.25)), b(RateConverter_create(0, 0.25));
    EXPECT_TRUE(same_bits(run_blocks(a.get(), x, {x.size()}, false, 0.0),
                          run_blocks(b.get(), x, {x.size()}, true, 0.3)));
}

TEST(RateConverterExec, RateControlChangesOutputCount) {
    const std::vector<Cx> x = noise(8000, 23);  // 2000 samples reach the rate-1 terminal
    for (double ctrl : {-0.2, -0.1, 0.0, 0.1, 0.25}) {
        Rc rc(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.25, 0.35, 2.0));
        const size_t m = run_blocks(rc.get(), x, {x.size()}, true, ctrl).size();
        // The count is 2000 × (1 + ctrl) within two samples: about 2500 outputs for 0.25 and about
        // 1600 for -0.2.
        EXPECT_NEAR((double)m, 2000 * (1 + ctrl), 2.0) << ctrl;
    }
}

TEST(RateConverterExec, HalfbandPushPattern) {
    Rc rc(RateConverter_create(0, 0.25));
    Cx out[3];
    for (int i = 0; i < 16; i++) {
        Cx tap{};
        int valid = -1;
        const size_t m = RateConverter_execute_ctrl_push_tap(rc.get(), out, 3, &tap, &valid, Cx{1, 0}, 0.0);
        // valid is 1 on every odd input, and an output leaves only on inputs 3, 7, 11 and 15.
        EXPECT_EQ(m, (size_t)(i % 4 == 3)) << i;
        EXPECT_EQ(valid, i % 2) << i;
    }
}

TEST(RateConverterExec, PushWithZeroCapacityTakesNothing) {
    for (const Cfg &c : kExecCfgs) {
        // After 100 warm-up pushes, a push with no output room must consume nothing, clear valid
        // and leave the state unchanged.
        Rc rc = c.make();
        run_push(rc.get(), noise(100, 24), 0.0);
        const std::vector<uint8_t> before = state(rc.get());
        Cx tap{7, 7};
        int valid = 5;
        Cx out[1];
        EXPECT_EQ(RateConverter_execute_ctrl_push_tap(rc.get(), out, 0, &tap, &valid, Cx{1, 1}, 0.0), 0u);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(state(rc.get()), before) << c.name;
        // The block forms with no room consume nothing either.
        const std::vector<Cx> x = noise(64, 26);
        EXPECT_EQ(RateConverter_execute(rc.get(), x.data(), x.size(), out, 0), 0u);
        EXPECT_EQ(RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), out, 0, 0.0), 0u);
        EXPECT_EQ(state(rc.get()), before) << c.name;
    }
}

// 400 DC inputs through CIC(8) give 50 outputs; the last shows the settled DC level.
TEST(RateConverterExec, CicSettlesAndClips) {
    struct Case {
        float in, want;
        int clipped;
    } cases[] = {{1.0f, 1.0f, 0}, {-1.5f, -1.5f, 0}, {2.5f, 2.0f - 0x1p-14f, 1}, {-2.5f, -2.0f, 1}};
    for (auto cs : cases) {
        Rc rc(RateConverter_create(0, 0.125));
        ASSERT_EQ(labels(rc.get()), std::vector<std::string>{"CIC(8)"});
        std::vector<Cx> x(400, Cx{cs.in, 0.0f}), out(400);
        const size_t m = RateConverter_execute(rc.get(), x.data(), x.size(), out.data(), out.size());
        ASSERT_EQ(m, 50u);
        EXPECT_EQ(out[m - 1].re, cs.want) << cs.in;
        EXPECT_EQ(out[m - 1].im, 0.0f);
        EXPECT_EQ(RateConverter_get_clipped(rc.get()), cs.clipped);
        RateConverter_reset(rc.get());
        EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
    }
    // NaN quantises to the zero code without a clip mark.
    Rc rc(RateConverter_create(0, 0.125));
    std::vector<Cx> x(64, Cx{std::nanf(""), 0.5f}), out(64);
    // 64 inputs give 8 outputs; the NaN real part comes out as 0, while the imaginary 0.5 passes
    // unchanged.
    ASSERT_EQ(RateConverter_execute(rc.get(), x.data(), x.size(), out.data(), out.size()), 8u);
    EXPECT_EQ(out[7].re, 0.0f);
    EXPECT_EQ(out[7].im, 0.5f);
    EXPECT_EQ(RateConverter_get_clipped(rc.get()), 0);
}

TEST(RateConverterExec, GainAndConvert) {
    Rc q(RateConverter_create(0, 0.25));
    // hb is expected to be one halfband's gain, written out term by term; the plan of two
    // halfbands is expected to have its square.
    const double hb = 0.5 + 0.001579053234308958 - 0.004675773438066244 + 0.010443178936839104 -
                      0.020174624398350716 + 0.035798925906419754 - 0.06086637079715729 +
                      0.10411340743303299 - 0.19753780961036682 + 0.6316009163856506;
    EXPECT_NEAR(RateConverter_gain(q.get()), hb * hb, 1e-7);
    const std::vector<Cx> x = noise(1000, 25);
    std::vector<Cx> a(1000), b(1000);
    // The one-shot convert must match, bit for bit, a converter created and run once at the same
    // rate; a negative rate gives no output.
    const size_t m = RateConverter_convert(0, x.data(), x.size(), a.data(), a.size(), 0.1);
    Rc rc(RateConverter_create(0, 0.1));
    ASSERT_EQ(RateConverter_execute(rc.get(), x.data(), x.size(), b.data(), b.size()), m);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), m * sizeof(Cx)), 0);
    EXPECT_EQ(RateConverter_convert(0, x.data(), x.size(), a.data(), a.size(), -1.0), 0u);
}

// ------------------------------------------------------------------ state

TEST(RateConverterState, SizesFollowTheBlobLayout) {
    struct Case {
        Cfg cfg;
        size_t bytes;
    } cases[] = {
        {{"quarter", 0.25}, 16 + 2 * 1068},
        {{"eighth", 0.125}, 16 + 149},
        {{"eighth_comp", 0.125, 1}, 16 + 149 + 64},
        {{"tenth_comp", 0.1, 1}, 16 + 149 + 64 + 848},
        {{"third", 1.0 / 3}, 16 + 848},
        // RSMP with T = 34: ring 64.
        {{"m_default", 0.25, 1, RC_PULSE_RRC}, 16 + 2 * 1068 + (16 * 64 + 16 * 34 + 32)},
        {{"m_agc", 0.25, 1, RC_PULSE_RRC, 2.0, 1024, 0.01}, 3872},
        // T = 40 with the folded compensator: ring 64.
        {{"m_cic", 0.125, 1, RC_PULSE_RRC}, 16 + 149 + (16 * 64 + 16 * 40 + 32)},
    };
    // Blob sizes are a 16-byte header plus one part per stage: 1068 per halfband, 149 for the CIC
    // and 64 for its compensator. A plain resampler adds 848, and a matched one 16 × 64 + 16 ×
    // taps + 32, that is 1600 at 34 taps and 1696 at 40.
    for (const auto &c : cases) {
        Rc rc = c.cfg.make();
        EXPECT_EQ(RateConverter_state_bytes(rc.get()), c.bytes) << c.cfg.name;
        std::vector<uint8_t> s = state(rc.get());
        // Each blob starts with the same fixed 8-byte header, followed at offset 8 by its total
        // length as a 64-bit value.
        EXPECT_EQ(std::memcmp(s.data(), "RCVT\x02\x00\x01\x00", 8), 0);
        EXPECT_EQ(qv_get<uint64_t>(s.data(), 8), c.bytes);
    }
    Rc m(RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, 0.25, 0.35, 2.0));
    // 16 + 2 × 1068 + 1600 = 3752 without the AGC; with it, m_agc above reaches 3872, 120 bytes
    // more.
    EXPECT_EQ(RateConverter_state_bytes(m.get()), 3752u);
}

// A blob whose header or any nested part is refused leaves the whole
// converter as it was, the parts before the refused one included.
TEST(RateConverterState, RefusedBlobChangesNothing) {
    // Three plans whose nested parts differ: CIC, compensator, matched resampler and AGC; CIC,
    // compensator and resampler; two halfbands, matched resampler and AGC.
    const Cfg cfgs[] = {{"m_cic_agc", 0.1, 1, RC_PULSE_RRC, 4.0, 128, 0.02},
                        {"tenth_comp", 0.1, 1},
                        {"m_agc", 0.25, 1, RC_PULSE_RRC, 2.0, 1024, 0.02}};
    for (const Cfg &c : cfgs) {
        Rc src = c.make(), dst = c.make();
        run_blocks(src.get(), noise(3001, 31), {3001}, true, 0.0);
        // Different lengths and seeds, so source and destination states differ, which the
        // assertion confirms.
        run_blocks(dst.get(), noise(1999, 32), {1999}, true, 0.0);
        const std::vector<uint8_t> good = state(src.get()), before = state(dst.get());
        ASSERT_NE(good, before);
        // Offsets of each nested blob's tag byte.
        std::vector<size_t> parts = {0};
        // Walks the nested parts from offset 16, the end of the header, stepping by the 32-bit
        // length each part stores 8 bytes past its start.
        for (size_t off = 16; off < good.size();) {
            parts.push_back(off);
            off += qv_get<uint32_t>(good.data(), off + 8);
        }
        for (size_t p : parts) {
            for (size_t field : {size_t(0), size_t(8)}) {  // tag, then length word
                std::vector<uint8_t> bad = good;
                // Flipping one bit in the tag or length of any part, the header included, must
                // give -4 and leave the destination's state untouched.
                bad[p + field] ^= 0x40;
                EXPECT_EQ(RateConverter_set_state(dst.get(), bad.data()), -4) << c.name << " part at " << p;
                EXPECT_EQ(state(dst.get()), before) << c.name << " part at " << p;
            }
        }
        EXPECT_EQ(RateConverter_set_state(dst.get(), good.data()), 0);
        EXPECT_EQ(state(dst.get()), good);
    }
}

TEST(RateConverterState, BlobFromAnotherPlanIsRefused) {
    Rc a(RateConverter_create(0, 0.25)), b(RateConverter_create(0, 0.1));
    std::vector<uint8_t> s = state(a.get());
    // Padded to the size the 0.1 plan expects, so reading a blob of that size stays inside the
    // buffer.
    std::vector<uint8_t> padded(std::max(s.size(), RateConverter_state_bytes(b.get())));
    std::memcpy(padded.data(), s.data(), s.size());
    EXPECT_EQ(RateConverter_set_state(b.get(), padded.data()), -4);
    EXPECT_EQ(RateConverter_set_state(b.get(), nullptr), -4);
}

TEST(RateConverterState, NoStagesAfterFailedRetune) {
    Rc rc(RateConverter_create_matched(0, RC_PULSE_RRC, 8, (size_t)1 << 17, 1.0, 0.35, 2.0));
    ASSERT_TRUE(rc);
    // At rate 0.2 the terminal resampler sees 10 samples per symbol, so the
    // bank (2^17 x 162) would pass the ceiling: the retune fails.
    RateConverter_set_rate(rc.get(), 0.2);
    // The failed retune leaves no stages: execution gives nothing and the state is the 16-byte
    // header alone.
    EXPECT_EQ(RateConverter_num_stages(rc.get()), 0);
    Cx out[4], in[4] = {};
    EXPECT_EQ(RateConverter_execute(rc.get(), in, 4, out, 4), 0u);
    EXPECT_EQ(RateConverter_execute_ctrl_push(rc.get(), out, 4, in[0], 0.0), 0u);
    EXPECT_EQ(RateConverter_state_bytes(rc.get()), 16u);
    // Retuning to rate 1 rebuilds the single matched stage.
    RateConverter_set_rate(rc.get(), 1.0);
    EXPECT_EQ(RateConverter_num_stages(rc.get()), 1);
}

}  // namespace
