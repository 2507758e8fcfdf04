// Polyphase resampler: forms against a plain reference model, block-split
// invariance, the default bank against an independent Bessel function, tone
// fits, output counts, state blobs and refusals.
#include "ddc/resamp_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using cvec = std::vector<qv_cf32>;

// Lets unique_ptr release each resampler through resamp_destroy, so a test that stops early at a
// failed ASSERT still frees what it created.
struct Deleter {
    void operator()(resamp *q) const { resamp_destroy(q); }
};
using Ptr = std::unique_ptr<resamp, Deleter>;

// Compares raw bytes, so +0 and -0 count as different while two NaNs with the same payload count
// as equal; every comparison in these tests is bit-exact, not approximate.
bool same_bits(const qv_cf32 &a, const qv_cf32 &b) { return memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult bit_equal(const cvec &a, const cvec &b) {
    // The lengths are checked first, so the element loop never reads past the shorter vector.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "lengths " << a.size() << " vs " << b.size();
    // Stops at the first differing index and prints both complex values, which is usually where a
    // summation-order or phase difference first shows.
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i]))
            return ::testing::AssertionFailure()
                   << "index " << i << ": (" << a[i].re << "," << a[i].im << ") vs (" << b[i].re
                   << "," << b[i].im << ")";
    return ::testing::AssertionSuccess();
}

// Gaussian complex noise that is fixed by the seed, so the reference model and the library see
// identical input.
cvec noise(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    cvec x(n);
    // A braced initializer evaluates left to right, so the real part is always drawn before the
    // imaginary part.
    for (auto &s : x) s = {d(g), d(g)};
    return x;
}

// Builds P arms of T taps each, stored arm-major: arm p occupies b[p*T] to b[p*T+T-1], which is
// how Ref::direct reads it. The values are uniform in [-1, 1) and form no lowpass, so tests using
// this bank check exactness only.
std::vector<float> random_bank(size_t P, size_t T, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> b(P * T);
    for (auto &v : b) v = d(g);
    return b;
}

// The resampler written out plainly: a history vector with the newest sample
// first, one output at a time, no chunking and no SIMD.
struct Ref {
    // P is the number of arms and T the number of taps per arm.
    size_t P, T;
    // L is the smallest bit count with 2^L >= P (P=64 gives 6, P=1 gives 0); the top L bits of a
    // 32-bit phase pick the arm.
    int L;
    std::vector<float> bank;
    double rate = 0;
    // step is the 32-bit phase increment, phase drives the block forms, and mu is the push form's
    // fractional accumulator.
    uint32_t step = 0, phase = 0, mu = 0;
    // countdown is the number of inputs left before the next push-form output. pending counts
    // inputs already placed in the history whose countdown decrement has not yet been applied.
    int32_t countdown = 0, pending = 0;
    // hist holds the newest sample first. acc collects the current decimator output's tap
    // products, and ov holds partial sums for the next T-1 outputs; ov is kept non-empty even when
    // T is 1, where it goes unused.
    cvec hist, acc, ov;

    Ref(size_t P_, size_t T_, std::vector<float> b, double r)
        : P(P_), T(T_), bank(std::move(b)), hist(T_), acc(T_), ov(T_ > 1 ? T_ - 1 : 1) {
        L = 0;
        while ((size_t(1) << L) < P) ++L;
        set_rate(r);
    }
    void set_rate(double r) {
        rate = r;
        // For rate >= 1 the phase advances by 2^32/rate per output. At rate 1 this equals 2^32,
        // which does not fit, so step becomes 0: the phase then never moves and every output takes
        // one input.
        if (r >= 1) {
            double s = std::ldexp(1.0, 32) / r;
            step = (s > 0 && s < std::ldexp(1.0, 32)) ? uint32_t(s) : 0;
        } else {
            // Below rate 1 the step is rate*2^32 per input; for example, 0.7 gives 3006477107. A
            // non-positive rate leaves step at 0.
            double s = std::ldexp(1.0, 32) * r;
            step = s > 0 ? uint32_t(s) : 0;
        }
    }
    // With L of 0 the shift would be by 32, which is undefined for a 32-bit value, so a single-arm
    // bank always uses arm 0.
    uint32_t arm(uint32_t ph) const { return L ? ph >> (32 - L) : 0; }
    // Inserting at the front and dropping the back keeps hist at exactly T entries, with the
    // newest sample first.
    void push_hist(qv_cf32 x) {
        hist.insert(hist.begin(), x);
        hist.pop_back();
    }
    qv_cf32 direct(uint32_t ph) const {
        // Tap k of the selected arm multiplies hist[k], so tap 0 weights the newest sample. The
        // fixed k order also fixes the float summation order, which the library must reproduce bit
        // for bit.
        const float *b = &bank[arm(ph) * T];
        float re = 0, im = 0;
        for (size_t k = 0; k < T; ++k) {
            re = re + b[k] * hist[k].re;
            im = im + b[k] * hist[k].im;
        }
        return {re, im};
    }
    size_t taken = 0;  // inputs the last block call consumed
    // Runs the rate-appropriate block form on x and produces at most cap outputs. taken records
    // how many inputs were used, so a caller can resubmit the rest.
    cvec block(const cvec &x, size_t cap) {
        cvec out;
        taken = 0;
        // An empty input or zero capacity produces nothing and takes nothing.
        if (x.empty() || cap == 0) return out;
        if (rate >= 1) {
            size_t i = 0;
            for (;;) {
                // Each output is computed before the phase advances, so at reset the first output
                // reads an all-zero history. An input is consumed only when the phase wraps; np <=
                // phase also catches step 0, which consumes one input per output.
                out.push_back(direct(phase));
                uint32_t np = phase + step;
                if (np <= phase) push_hist(x[i++]);
                phase = np;
                // Stops once every input is taken or the capacity is full. If the capacity fills
                // first, the remaining inputs stay untaken.
                if (i == x.size() || out.size() == cap) break;
            }
            taken = i;
        } else {
            // The gain scale is applied in float, just as the library's bits require. It is needed
            // because each input spreads over about 1/rate outputs.
            float fr = float(rate);
            for (size_t i = 0; i < x.size(); ++i) {
                // taken is set before the input is processed, so an input whose wrap fills the
                // capacity counts as taken.
                taken = i + 1;
                const float *b = &bank[arm(phase) * T];
                float xr = x[i].re * fr, xi = x[i].im * fr;
                for (size_t k = 0; k < T; ++k) {
                    // The reversed tap order turns the direct filter into its transposed form.
                    // Each input adds its contribution to the T outputs that it touches.
                    acc[k].re += xr * b[T - 1 - k];
                    acc[k].im += xi * b[T - 1 - k];
                }
                uint32_t np = phase + step;
                bool wrap = np <= phase;
                phase = np;
                if (wrap) {
                    if (T == 1) {
                        out.push_back(acc[0]);
                    } else {
                        // On a wrap, the finished output is the oldest overlap sum plus acc[0].
                        // The overlap then shifts down by one, absorbing acc, and its last slot
                        // takes acc[T-1] alone.
                        out.push_back({ov[0].re + acc[0].re, ov[0].im + acc[0].im});
                        cvec nov(T - 1);
                        for (size_t k = 0; k + 2 < T; ++k)
                            nov[k] = {ov[k + 1].re + acc[k + 1].re, ov[k + 1].im + acc[k + 1].im};
                        nov[T - 2] = acc[T - 1];
                        ov = nov;
                    }
                    // acc is cleared only after a wrap; between wraps, further inputs keep adding
                    // into the same slots.
                    std::fill(acc.begin(), acc.end(), qv_cf32{0, 0});
                    if (out.size() == cap) break;
                }
            }
        }
        return out;
    }
    // Push form: takes exactly one input and outputs whatever falls due, up to cap. W is the whole
    // number of inputs per output at rate r, and F is the fraction in units of 2^-32. A rate at or
    // below 1e-6, or NaN, which fails the comparison, is held at one output per million inputs.
    size_t push(cvec &out, size_t cap, qv_cf32 x, double rc) {
        double r = rate + rc;
        int32_t W = 1000000;
        uint32_t F = 0;
        if (r > 1e-6) {
            double q = 1 / r;
            W = int32_t(std::trunc(q));
            F = uint32_t(std::trunc((q - W) * std::ldexp(1.0, 32)));
        }
        size_t n = 0;
        // With no capacity, the input still enters the history, and its countdown step is owed
        // through pending.
        if (cap == 0) {
            push_hist(x);
            ++pending;
            return 0;
        }
        for (;;) {
            // An output is emitted at the current mu before the input enters the history. With W=4
            // and F=0, outputs therefore fall on pushes 1, 5, 9 and so on. The carry from mu
            // wrapping adds one input to the interval.
            while (countdown == 0) {
                out.push_back(direct(mu));
                ++n;
                mu += F;
                countdown = W + (mu < F ? 1 : 0);
                // More outputs are due but there is no room. The input is taken and its step is
                // deferred, so the next call emits those outputs first.
                if (n == cap && countdown == 0) {
                    push_hist(x);
                    ++pending;
                    return n;
                }
            }
            --countdown;
            // Once no steps are owed, the current input's step has been applied and the call ends.
            if (pending == 0) {
                push_hist(x);
                return n;
            }
            // Repays one owed step and loops, so a catch-up call can emit several intervals' worth
            // of outputs.
            --pending;
            // A full output buffer stops the catch-up. Pushing x while restoring pending keeps the
            // owed count net unchanged.
            if (n == cap) {
                push_hist(x);
                ++pending;
                return n;
            }
        }
    }
};

// Runs the library's block form once, then trims the buffer to the count it returned.
cvec run_block(resamp *q, const cvec &x, size_t cap) {
    cvec out(cap);
    size_t n = resamp_execute(q, x.data(), x.size(), out.data(), cap);
    out.resize(n);
    return out;
}

// Block form over x cut at random points; the output capacity always suffices.
cvec run_split(resamp *q, const cvec &x, uint32_t seed, size_t max_piece) {
    // Piece lengths run from 0 to max_piece, so calls with zero inputs are exercised as well.
    std::mt19937 g(seed);
    std::uniform_int_distribution<size_t> d(0, max_piece);
    double r = resamp_get_rate(q);
    cvec out;
    for (size_t i = 0; i < x.size();) {
        size_t m = std::min(d(g), x.size() - i);
        // Each piece yields at most about m*max(rate,1) outputs; the +2 covers fractional phase
        // carry across pieces.
        size_t cap = size_t(std::ceil(m * std::max(r, 1.0))) + 2;
        cvec o(cap);
        size_t n = resamp_execute(q, x.data() + i, m, o.data(), cap);
        out.insert(out.end(), o.begin(), o.begin() + n);
        i += m;
    }
    return out;
}

uint32_t step_of(double rate) {
    // Mirrors Ref::set_rate's two formulas for rate >= 1 and rate < 1, without its range guard.
    return rate >= 1 ? uint32_t(std::ldexp(1.0, 32) / rate) : uint32_t(std::ldexp(1.0, 32) * rate);
}

struct Geometry {
    // P arms by T taps per arm, the same shape resamp_create_custom takes.
    size_t P, T;
};

// ------------------------------------------------------------------------
// Default bank

// The Kaiser-windowed sinc prototype from the C++ library's Bessel function.
std::vector<float> oracle_default_bank() {
    // half is P*T/2, the center of the 77824-sample prototype.
    const int P = 4096, T = 19, half = 38912;
    const double beta = 5.65326;
    const double i0b = std::cyl_bessel_i(0.0, beta);
    std::vector<float> bank(size_t(P) * T);
    for (int j = 0; j < P * T; ++j) {
        // u runs from -1 at j=0 to just under 1, so the window's square-root argument stays
        // non-negative.
        double u = double(j - half) / half;
        double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1 - u * u)) / i0b;
        // The sinc has its zeros every P prototype samples, so each arm sees its cutoff at the
        // input rate's Nyquist frequency.
        double a = (j - half) * M_PI / P;
        double s = j == half ? 1.0 : std::sin(a) / a;
        // Prototype sample j goes to arm j mod P, tap j/P. The peak at j=38912 lands at arm 2048,
        // tap 9.
        bank[size_t(j % P) * T + j / P] = float(s * w);
    }
    return bank;
}

TEST(ResampDefaultBank, MatchesIndependentPrototype) {
    std::vector<float> oracle = oracle_default_bank();
    Ptr def(resamp_create(0.7));
    ASSERT_TRUE(def);
    // The default shape gives a delay of 10.5, which matches T/2+1 for T=19; the custom test below
    // checks 3/2+1.
    EXPECT_EQ(resamp_get_num_phases(def.get()), 4096u);
    EXPECT_EQ(resamp_get_num_taps(def.get()), 19u);
    EXPECT_EQ(resamp_get_delay(def.get()), 10.5);
    EXPECT_EQ(resamp_state_bytes(def.get()), 848u);

    double g = 0;
    // The DC gain is compared exactly against arm 0's taps, summed in double in tap order, as in
    // the custom-bank test further down.
    for (int k = 0; k < 19; ++k) g += oracle[k];
    EXPECT_EQ(resamp_dc_gain(def.get()), g);
    EXPECT_NEAR(g, 1.0, 1e-3);

    // Same outputs as a resampler carrying the oracle bank, through both forms
    // and over enough phases to visit most arms.
    cvec x = noise(6000, 1);
    // One rate below 1 and one above it cover the decimating and interpolating paths. The cap of
    // 10000 exceeds the roughly 8600 outputs that 6000 inputs give at about 1.43.
    for (double rate : {0.7, 1.0 / 0.7 + 1e-3}) {
        Ptr a(resamp_create(rate)), b(resamp_create_custom(4096, 19, oracle.data(), rate));
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(bit_equal(run_block(a.get(), x, 10000), run_block(b.get(), x, 10000)))
            << "rate " << rate;
    }
}

// ------------------------------------------------------------------------
// Forms against the plain model

struct FormCase {
    Geometry g;
    double rate;
};

void PrintTo(const FormCase &c, std::ostream *os) {
    *os << "P=" << c.g.P << " T=" << c.g.T << " rate=" << c.rate;
}

class ResampForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ResampForms, BlockEqualsReferenceAndSplits) {
    const FormCase c = GetParam();
    std::vector<float> bank = random_bank(c.g.P, c.g.T, 7);
    cvec x = noise(3001, 3);
    Ref ref(c.g.P, c.g.T, bank, c.rate);
    // SIZE_MAX as the cap lets the reference consume all 3001 inputs in one call.
    cvec want = ref.block(x, SIZE_MAX);

    Ptr one(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    ASSERT_TRUE(one);
    // This capacity exceeds the largest output count the rate allows, so the whole input is taken
    // in one call.
    size_t cap = size_t(x.size() * std::max(c.rate, 1.0)) + 4;
    EXPECT_TRUE(bit_equal(run_block(one.get(), x, cap), want));

    for (size_t max_piece : {1, 7, 100, 1100}) {
        Ptr q(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
        // The piece limit doubles as the seed, so each limit cuts x differently. Equality with
        // want shows the library's state carries across every cut.
        EXPECT_TRUE(bit_equal(run_split(q.get(), x, uint32_t(max_piece), max_piece), want))
            << "pieces up to " << max_piece;
    }
}

TEST_P(ResampForms, CapacityStopsTakeNoFurtherInput) {
    // Calls with a small capacity leave inputs untaken; resubmitting them
    // continues the one-call stream exactly.
    const FormCase c = GetParam();
    std::vector<float> bank = random_bank(c.g.P, c.g.T, 8);
    cvec x = noise(2000, 4);
    Ref whole(c.g.P, c.g.T, bank, c.rate);
    cvec want = whole.block(x, SIZE_MAX);

    Ptr q(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    Ref ref(c.g.P, c.g.T, bank, c.rate);
    std::mt19937 g(5);
    std::uniform_int_distribution<size_t> dcap(1, 9);
    cvec got;
    for (size_t i = 0; i < x.size();) {
        // A capacity of 1 to 9 is far below what the remaining input would produce, so nearly
        // every call stops on capacity.
        size_t cap = dcap(g);
        cvec rest(x.begin() + long(i), x.end());
        cvec o = run_block(q.get(), rest, cap);
        // The library's output is not accompanied by an input count, so the reference's taken
        // value decides how far to advance. This holds only if both stop after the same input.
        ASSERT_TRUE(bit_equal(o, ref.block(rest, cap)));
        got.insert(got.end(), o.begin(), o.end());
        i += ref.taken;
    }
    EXPECT_TRUE(bit_equal(got, want));
}

TEST_P(ResampForms, PushFormEqualsReferenceAndCtrl) {
    const FormCase c = GetParam();
    std::vector<float> bank = random_bank(c.g.P, c.g.T, 9);
    cvec x = noise(1500, 6);
    std::vector<double> rc(x.size());
    std::mt19937 g(7);
    std::uniform_real_distribution<double> d(-0.02, 0.02);
    // rc is a control offset within 2% of the rate, added to the rate for that one push.
    for (auto &v : rc) v = d(g) * c.rate;

    // Pushes with random small capacities (owing outputs, pending > 0).
    Ref ref(c.g.P, c.g.T, bank, c.rate);
    Ptr q(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    // A capacity of 0 to 3 often leaves outputs owed, so pending stays above zero across pushes.
    // The four-element buffer always covers it.
    std::uniform_int_distribution<size_t> dcap(0, 3);
    cvec got, want;
    for (size_t i = 0; i < x.size(); ++i) {
        size_t cap = dcap(g);
        qv_cf32 o[4];
        size_t n = resamp_execute_ctrl_push(q.get(), o, cap, x[i], rc[i]);
        got.insert(got.end(), o, o + n);
        EXPECT_EQ(ref.push(want, cap, x[i], rc[i]), n);
        double acc = resamp_get_ctrl_acc(q.get());
        // The control accumulator must stay within [0, 1) after every push.
        ASSERT_TRUE(acc >= 0 && acc < 1);
    }
    EXPECT_TRUE(bit_equal(got, want));

    // execute_ctrl over random blocks equals one push per input.
    Ptr a(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    Ptr b(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    cvec pushed, blocks;
    for (size_t i = 0; i < x.size(); ++i) {
        qv_cf32 o[64];
        size_t n = resamp_execute_ctrl_push(a.get(), o, 64, x[i], rc[i]);
        pushed.insert(pushed.end(), o, o + n);
    }
    std::uniform_int_distribution<size_t> dl(0, 300);
    for (size_t i = 0; i < x.size();) {
        size_t m = std::min(dl(g), x.size() - i);
        // The capacity allows up to a 10% rate excursion plus slack, so execute_ctrl never stops
        // on capacity and the comparison covers whole blocks.
        cvec o(size_t(double(m) * (c.rate * 1.1 + 1)) + 8);
        size_t n = resamp_execute_ctrl(b.get(), x.data() + i, rc.data() + i, m, o.data(), o.size());
        blocks.insert(blocks.end(), o.begin(), o.begin() + long(n));
        i += m;
    }
    // Equality shows that execute_ctrl behaves as one push per input with the matching rc entry.
    EXPECT_TRUE(bit_equal(pushed, blocks));
}

TEST_P(ResampForms, FillEqualsInterpolatingBlockForm) {
    const FormCase c = GetParam();
    std::vector<float> bank = random_bank(c.g.P, c.g.T, 10);
    cvec x = noise(2000, 11);
    // The fill form is the interpolating block step whatever the rate.
    Ref ref(c.g.P, c.g.T, bank, c.rate);
    cvec want;
    {
        size_t i = 0;
        // 1500 outputs take at most one input each, so the 2000 inputs in x always suffice, even
        // at rate 17.3.
        for (size_t r = 0; r < 1500; ++r) {
            want.push_back(ref.direct(ref.phase));
            uint32_t np = ref.phase + ref.step;
            if (np <= ref.phase) ref.push_hist(x[i++]);
            ref.phase = np;
        }
    }
    Ptr q(resamp_create_custom(c.g.P, c.g.T, bank.data(), c.rate));
    std::mt19937 g(12);
    std::uniform_int_distribution<size_t> d(0, 700);
    cvec got;
    size_t i = 0;
    while (got.size() < want.size()) {
        size_t n_out = std::min(d(g), want.size() - got.size());
        // The predicted input count must equal what the fill call actually consumes, for every
        // output count from 0 to 700.
        size_t need = resamp_interp_inputs_needed(q.get(), n_out);
        cvec o(n_out);
        size_t taken = resamp_interp_fill(q.get(), x.data() + i, o.data(), n_out);
        EXPECT_EQ(taken, need);
        i += taken;
        got.insert(got.end(), o.begin(), o.end());
    }
    EXPECT_TRUE(bit_equal(got, want));
}

// The cases mix interpolating and decimating rates, rate exactly 1 (step 0), a single tap where no
// overlap exists, a single arm where L is 0, and the full 4096-arm bank at a high rate.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ResampForms,
    ::testing::Values(FormCase{{64, 19}, 1.5}, FormCase{{64, 19}, 0.7}, FormCase{{64, 19}, 1.0},
                      FormCase{{32, 5}, 3.7}, FormCase{{32, 5}, 0.123}, FormCase{{8, 1}, 0.6},
                      FormCase{{8, 1}, 2.5}, FormCase{{1, 2}, 1.3}, FormCase{{1, 2}, 0.45},
                      FormCase{{16, 32}, 1.01}, FormCase{{16, 32}, 0.99},
                      FormCase{{4096, 19}, 17.3},
                      // Tap counts about the vector kernels' register edges.
                      FormCase{{16, 4}, 0.31}, FormCase{{16, 8}, 0.77}, FormCase{{16, 9}, 0.61},
                      FormCase{{8, 16}, 0.83}, FormCase{{8, 17}, 0.4}, FormCase{{4, 33}, 0.9}));

// ------------------------------------------------------------------------
// Closed forms

TEST(ResampCounts, BlockOutputCountsFromReset) {
    cvec x = noise(10007, 13);
    for (double rate : {0.7, 0.25, 0.123456, 1.0, 1.5, 3.3, 10.0}) {
        Ptr q(resamp_create(rate));
        ASSERT_TRUE(q);
        uint64_t step = step_of(rate);
        uint64_t n = x.size();
        uint64_t want;
        // At rate 1 step is 0, so the count is simply one output per input.
        if (rate >= 1) {
            // The n-th wrap falls on output ceil(n 2^32 / step); step 0 is one per input.
            want = rate == 1 ? n : ((n << 32) + step - 1) / step;
        } else {
            // Below rate 1, each input advances the phase by step, and each wrap emits one output.
            // For example, rate 0.25 gives a step of 2^30, and 10007 inputs give floor(10007/4) =
            // 2501 outputs.
            want = (n * step) >> 32;  // wraps within n steps
        }
        cvec out(size_t(n * std::max(rate, 1.0)) + 10);
        EXPECT_EQ(resamp_execute(q.get(), x.data(), x.size(), out.data(), out.size()), want)
            << "rate " << rate;
    }
}

TEST(ResampCounts, InputsNeededDoesNotWrap) {
    Ptr q(resamp_create(1.5));
    uint64_t step = step_of(1.5);
    // 2^40 outputs times a step near 2.86e9 exceeds 64 bits, so the expected value uses 128-bit
    // arithmetic. The library's count must not wrap around.
    size_t n_out = size_t(1) << 40;
    unsigned __int128 t = (unsigned __int128)n_out * step;
    EXPECT_EQ(resamp_interp_inputs_needed(q.get(), n_out), size_t(t >> 32));
    Ptr one(resamp_create(1.0));
    // At rate 1 each output needs exactly one input.
    EXPECT_EQ(resamp_interp_inputs_needed(one.get(), 12345), 12345u);
}

TEST(ResampPush, QuarterRateOutputsEveryFourthPushFromTheFirst) {
    Ptr q(resamp_create(1.0));
    std::vector<size_t> when;
    for (size_t i = 1; i <= 13; ++i) {
        qv_cf32 o[4];
        // rc of -0.75 on rate 1 gives rate 0.25, so W is 4 and F is 0. The countdown starts at 0,
        // so the first push already outputs.
        if (resamp_execute_ctrl_push(q.get(), o, 4, {1, 0}, -0.75) == 1) when.push_back(i);
    }
    EXPECT_EQ(when, (std::vector<size_t>{1, 5, 9, 13}));
}

TEST(ResampPush, ZeroCapacityStillTakesTheInputAndOwedOutputsFollow) {
    std::vector<float> bank = random_bank(16, 4, 20);
    Ptr a(resamp_create_custom(16, 4, bank.data(), 2.5));
    Ptr b(resamp_create_custom(16, 4, bank.data(), 2.5));
    cvec x = noise(40, 21);
    cvec ga, gb;
    for (size_t i = 0; i < x.size(); ++i) {
        qv_cf32 o[16];
        // a always has room. b is given zero capacity for its first 10 pushes, so each of those
        // inputs enters b's history with its step owed.
        size_t n = resamp_execute_ctrl_push(a.get(), o, 16, x[i], 0);
        ga.insert(ga.end(), o, o + n);
        // b skips capacity for the first 10 pushes and catches up afterwards.
        n = resamp_execute_ctrl_push(b.get(), o, i < 10 ? 0 : 16, x[i], 0);
        gb.insert(gb.end(), o, o + n);
    }
    // The owed outputs read a history that moved on, so only the count and
    // the tail after the catch-up must agree.
    EXPECT_EQ(gb.size(), ga.size());
    // The catch-up spreads over several pushes because each is capped at 16 outputs. The last 20
    // outputs come after b has repaid every owed step.
    EXPECT_TRUE(bit_equal(cvec(ga.end() - 20, ga.end()), cvec(gb.end() - 20, gb.end())));
}

TEST(ResampPush, TinyOrNanRateIsHeldAtOnePerMillion) {
    Ptr q(resamp_create(0.5));
    for (double rc : {-0.5, std::nan("")}) {
        // Reset clears the countdown, so each rc value starts from the first push.
        resamp_reset(q.get());
        qv_cf32 o[2];
        size_t outs = 0;
        for (int i = 0; i < 2000001; ++i) outs += resamp_execute_ctrl_push(q.get(), o, 2, {0, 0}, rc);
        // rc of -0.5 on rate 0.5 gives rate 0, and NaN fails the positivity check. Both fall back
        // to W = 1000000, with outputs on push 1 and then every millionth push.
        EXPECT_EQ(outs, 3u) << rc;  // pushes 1, 1000001, 2000001
    }
}

// ------------------------------------------------------------------------
// Tone fits

// Least-squares amplitude of e^{2 pi i f n} in y (n from skip), and the
// residual power after removing it, relative to the fitted tone power.
struct Fit {
    // gain is the fitted amplitude over the input amplitude; resid_db is the residual power
    // relative to the fitted tone's power.
    double gain;
    double resid_db;
};
Fit fit_tone(const cvec &y, double f, size_t skip, double in_amp) {
    std::complex<double> num = 0;
    size_t m = 0;
    for (size_t n = skip; n < y.size(); ++n, ++m)
        num += std::complex<double>(y[n].re, y[n].im) * std::polar(1.0, -2 * M_PI * f * double(n));
    // Because the basis has unit magnitude, the least-squares amplitude is simply the mean of the
    // derotated samples.
    std::complex<double> a = num / double(m);
    double rp = 0;
    for (size_t n = skip; n < y.size(); ++n) {
        std::complex<double> e =
            std::complex<double>(y[n].re, y[n].im) - a * std::polar(1.0, 2 * M_PI * f * double(n));
        rp += std::norm(e);
    }
    rp /= double(m);
    return {std::abs(a) / in_amp, 10 * std::log10(rp / std::norm(a))};
}

cvec tone(size_t n, double f) {
    cvec x(n);
    // A unit-amplitude complex exponential, computed in double and rounded to float.
    for (size_t i = 0; i < n; ++i) x[i] = {float(std::cos(2 * M_PI * f * i)), float(std::sin(2 * M_PI * f * i))};
    return x;
}

TEST(ResampTones, PassbandGainAndSpuriousLevels) {
    struct Case {
        double rate, f_in, max_dev_db, max_resid_db;
    };
    // Direct form (rate >= 1) keeps the input band; the transposed decimator
    // keeps the output band.
    for (Case c : {Case{1.5, 0.05, 0.01, -65}, Case{1.5, 0.3, 0.01, -60}, Case{0.7, 0.05, 0.01, -65},
                   Case{0.7, 0.2, 0.01, -60}, Case{1.0, 0.1, 0.01, -120}}) {
        Ptr q(resamp_create(c.rate));
        cvec x = tone(8000, c.f_in);
        cvec y = run_block(q.get(), x, 20000);
        // A tone at f_in cycles per input appears at f_in/rate cycles per output; for example, 0.3
        // at rate 1.5 becomes 0.2. Skipping 64 outputs avoids the start-up transient.
        Fit fit = fit_tone(y, c.f_in / c.rate, 64, 1.0);
        EXPECT_LT(std::fabs(20 * std::log10(fit.gain)), c.max_dev_db) << c.rate << " " << c.f_in;
        EXPECT_LT(fit.resid_db, c.max_resid_db) << c.rate << " " << c.f_in;
    }
}

TEST(ResampTones, DecimatorRejectsAliases) {
    // 0.45 cycles/input is above the output band at rate 0.7 and would alias.
    Ptr q(resamp_create(0.7));
    cvec x = tone(8000, 0.45);
    cvec y = run_block(q.get(), x, 20000);
    double p = 0;
    for (size_t n = 64; n < y.size(); ++n) p += y[n].re * y[n].re + y[n].im * y[n].im;
    // This is the mean output power past the transient, relative to the unit-amplitude input. The
    // tone would alias to about -0.357 cycles per output.
    p /= double(y.size() - 64);
    EXPECT_LT(10 * std::log10(p), -55.0);
}

TEST(ResampTones, PushFormIsTheDirectFilterBelowRateOne) {
    // At rate 0.7 a tone at 0.42 cycles/input lies above the output band: the
    // push form (input-band cutoff) passes it, the block form stops it.
    Ptr q(resamp_create(0.7));
    cvec x = tone(8000, 0.42);
    std::vector<double> rc(x.size(), 0.0);
    cvec y(8000);
    // execute_ctrl with all-zero rc runs the push form at rate 0.7. The 8000-sample buffer covers
    // the roughly 5600 outputs.
    y.resize(resamp_execute_ctrl(q.get(), x.data(), rc.data(), x.size(), y.data(), y.size()));
    Fit fit = fit_tone(y, 0.42 / 0.7, 64, 1.0);
    EXPECT_GT(fit.gain, 0.5);
    Ptr b(resamp_create(0.7));
    cvec yb = run_block(b.get(), x, 8000);
    // The same tone through the block form must fall below 1% amplitude, since 0.42 lies above the
    // output band's edge of 0.35 cycles per input.
    EXPECT_LT(fit_tone(yb, 0.42 / 0.7, 64, 1.0).gain, 0.01);
}

// ------------------------------------------------------------------------
// Rate changes and reset

TEST(ResampRate, SetRateKeepsHistoryAndRateOneUsesTheCurrentArm) {
    std::vector<float> bank = random_bank(64, 6, 30);
    Ptr q(resamp_create_custom(64, 6, bank.data(), 1.5));
    Ref ref(64, 6, bank, 1.5);
    cvec x = noise(300, 31);
    cvec a(x.begin(), x.begin() + 101), b(x.begin() + 101, x.begin() + 200), c(x.begin() + 200, x.end());
    // Using 101 inputs leaves the phase at a nonzero arm when the rate changes.
    EXPECT_TRUE(bit_equal(run_block(q.get(), a, 1000), ref.block(a, SIZE_MAX)));
    resamp_set_rate(q.get(), 1.0);
    ref.set_rate(1.0);
    EXPECT_EQ(resamp_get_rate(q.get()), 1.0);
    cvec yb = run_block(q.get(), b, 1000);
    // At rate 1 the phase stops advancing, so each input gives one output from the arm that the
    // earlier rate left.
    EXPECT_EQ(yb.size(), b.size());
    EXPECT_TRUE(bit_equal(yb, ref.block(b, SIZE_MAX)));
    resamp_set_rate(q.get(), 0.4);
    ref.set_rate(0.4);
    // Zero, negative, NaN, infinite and vanishingly small rates must each leave the rate and the
    // state as they were.
    for (double bad : {0.0, -1.0, (double)NAN, (double)INFINITY, 1e-300}) {
        resamp_set_rate(q.get(), bad);  // refused: the rate stays 0.4
        EXPECT_EQ(resamp_get_rate(q.get()), 0.4);
    }
    // The reference never reset its history or phase, so this equality shows the library also
    // carried both through two rate changes.
    EXPECT_TRUE(bit_equal(run_block(q.get(), c, 1000), ref.block(c, SIZE_MAX)));
}

TEST(ResampRate, ResetEqualsFresh) {
    cvec x = noise(500, 32);
    for (double rate : {0.7, 1.5}) {
        Ptr fresh(resamp_create(rate)), used(resamp_create(rate));
        run_block(used.get(), x, 1000);
        qv_cf32 o[4];
        // A push with nonzero rc dirties the push-form state and the control accumulator as well.
        resamp_execute_ctrl_push(used.get(), o, 4, x[0], 0.01);
        resamp_reset(used.get());
        EXPECT_EQ(resamp_get_ctrl_acc(used.get()), 0.0);
        EXPECT_TRUE(bit_equal(run_block(used.get(), x, 1000), run_block(fresh.get(), x, 1000)));
        std::vector<uint8_t> sa(resamp_state_bytes(used.get())), sb(sa.size());
        resamp_get_state(used.get(), sa.data());
        resamp_get_state(fresh.get(), sb.data());
        // After reset, the state blob must match a fresh object's blob byte for byte, not just
        // produce the same output.
        EXPECT_EQ(sa, sb);
    }
}

// ------------------------------------------------------------------------
// State blob

std::vector<uint8_t> state_of(const resamp *q) {
    // Sizes the buffer from resamp_state_bytes, then copies the whole blob out.
    std::vector<uint8_t> s(resamp_state_bytes(q));
    resamp_get_state(q, s.data());
    return s;
}

TEST(ResampState, SizesAndLayout) {
    std::vector<float> b1 = random_bank(4, 1, 40), b5 = random_bank(4, 5, 41);
    Ptr t1(resamp_create_custom(4, 1, b1.data(), 0.5)), t5(resamp_create_custom(4, 5, b5.data(), 0.5));
    EXPECT_EQ(resamp_state_bytes(t1.get()), 16u * 1 + 8 * 1 + 40);
    EXPECT_EQ(resamp_state_bytes(t5.get()), 16u * 8 + 16 * 5 + 32);
    std::vector<uint8_t> s = state_of(t5.get());
    // The first 8 bytes are a fixed header compared as given; bytes 8 to 15 hold the blob's total
    // length.
    EXPECT_EQ(memcmp(s.data(), "RSMP\x02\x00\x01\x00", 8), 0);
    uint64_t len;
    memcpy(&len, s.data() + 8, 8);
    EXPECT_EQ(len, s.size());
    // widx after three history writes into a ring of 8 is 5.
    cvec x = noise(3, 42);
    // Switching to the interpolating form makes the three inputs enter the history ring, as in
    // Ref, where only that form pushes history.
    resamp_set_rate(t5.get(), 2.0);
    qv_cf32 o[16];
    EXPECT_GT(resamp_execute(t5.get(), x.data(), 3, o, 16), 0u);
    s = state_of(t5.get());
    uint64_t widx;
    memcpy(&widx, s.data() + 20, 8);
    EXPECT_EQ(widx, 5u);
    qv_cf32 newest;
    // History entries are 8 bytes each, starting at offset 40. The newest input, x[2], sits both
    // at ring index 5 and 8 entries later at index 13.
    memcpy(&newest, s.data() + 40 + 8 * 5, 8);
    EXPECT_TRUE(same_bits(newest, x[2]));
    memcpy(&newest, s.data() + 40 + 8 * 13, 8);  // mirror copy
    EXPECT_TRUE(same_bits(newest, x[2]));
}

TEST(ResampState, RoundTripContinuesIdentically) {
    cvec x = noise(2000, 50);
    std::vector<double> rc(x.size(), 0.003);
    // Several cut points, so that some fall right after an output period closed.
    for (double rate : {0.7, 1.5})
    for (long cut : {777, 778, 779, 780}) {
        Ptr a(resamp_create(rate));
        run_block(a.get(), cvec(x.begin(), x.begin() + cut), 2000);
        cvec o(8);
        // A capacity of 1 over 5 inputs leaves owed steps in the push-form state, so the blob must
        // carry them too.
        resamp_execute_ctrl(a.get(), x.data(), rc.data(), 5, o.data(), 1);  // leaves pending work
        std::vector<uint8_t> s = state_of(a.get());
        Ptr b(resamp_create(rate));
        ASSERT_EQ(resamp_set_state(b.get(), s.data()), 0);
        // The state loaded into b must read back as the identical blob.
        EXPECT_EQ(state_of(b.get()), s);
        cvec rest(x.begin() + cut, x.end());
        EXPECT_TRUE(bit_equal(run_block(a.get(), rest, 4000), run_block(b.get(), rest, 4000)));
        cvec pa(4000), pb(4000);
        // Both objects continue through the push form too, so any push-form field that is missing
        // from the blob would show here.
        pa.resize(resamp_execute_ctrl(a.get(), x.data(), rc.data(), x.size(), pa.data(), pa.size()));
        pb.resize(resamp_execute_ctrl(b.get(), x.data(), rc.data(), x.size(), pb.data(), pb.size()));
        EXPECT_TRUE(bit_equal(pa, pb));
    }
}

TEST(ResampState, CorruptBlobsAreRefusedAndChangeNothing) {
    Ptr q(resamp_create(1.5));
    cvec x = noise(100, 60);
    run_block(q.get(), x, 1000);
    const std::vector<uint8_t> good = state_of(q.get());

    auto patched = [&](size_t off, const void *v, size_t n) {
        std::vector<uint8_t> s = good;
        memcpy(s.data() + off, v, n);
        return s;
    };
    // 32 and all-ones are out-of-range ring indices at offset 20. Offset 32 holds the countdown
    // and offset 36 the owed-input count, and -1 is refused for both.
    uint64_t widx_big = 32, widx_huge = ~0ull;
    int32_t minus1 = -1, cd_big = 1000002;
    uint16_t v1 = 1;
    uint8_t marker0 = 0;
    // 847 written into the length field at offset 8 is one less than the default shape's 848-byte
    // blob.
    uint32_t len_off = 847;
    std::vector<std::vector<uint8_t>> bad = {
        patched(0, "RSMQ", 4),         patched(4, &v1, 2),        patched(6, &marker0, 1),
        patched(8, &len_off, 4),       patched(20, &widx_big, 8), patched(20, &widx_huge, 8),
        patched(32, &minus1, 4),       patched(32, &cd_big, 4),   patched(36, &minus1, 4),
    };
    Ptr other(resamp_create(0.7));
    // A zero-capacity push gives other a non-reset state, so a refused blob that partly overwrote
    // it would show.
    resamp_execute_ctrl_push(other.get(), nullptr, 0, x[0], 0);
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<uint8_t> before = state_of(other.get());
        EXPECT_EQ(resamp_set_state(other.get(), bad[i].data()), QV_ERR_INVALID) << "case " << i;
        // A refused blob must leave the target's blob unchanged byte for byte.
        EXPECT_EQ(state_of(other.get()), before) << "case " << i;
    }
    // The largest valid counts are taken.
    int32_t cd_max = 1000001, pend = 5;
    // 1000001 is the largest countdown accepted, one above the refused 1000002, combined here with
    // a positive owed count.
    std::vector<uint8_t> ok = patched(32, &cd_max, 4);
    memcpy(ok.data() + 36, &pend, 4);
    EXPECT_EQ(resamp_set_state(other.get(), ok.data()), 0);

    // A full owed-input count stays put instead of overflowing.
    int32_t pend_max = INT32_MAX;
    ok = patched(36, &pend_max, 4);
    ASSERT_EQ(resamp_set_state(other.get(), ok.data()), 0);
    // A zero-capacity push would normally add one owed input; at INT32_MAX the count must stay put
    // instead.
    EXPECT_EQ(resamp_execute_ctrl_push(other.get(), nullptr, 0, x[1], 0), 0u);
    int32_t pend_after;
    memcpy(&pend_after, state_of(other.get()).data() + 36, 4);
    EXPECT_EQ(pend_after, INT32_MAX);

    // A blob from another tap count.
    std::vector<float> bank = random_bank(4096, 20, 61);
    Ptr t20(resamp_create_custom(4096, 20, bank.data(), 1.5));
    std::vector<uint8_t> s20 = state_of(t20.get());
    // A blob from a 20-tap object is refused by the 19-tap one, and the reverse holds as well.
    EXPECT_EQ(resamp_set_state(q.get(), s20.data()), QV_ERR_INVALID);
    EXPECT_EQ(resamp_set_state(t20.get(), good.data()), QV_ERR_INVALID);
}

// ------------------------------------------------------------------------
// Creation

TEST(ResampCreate, RefusesBadRatesAndShapes) {
    const double inf = INFINITY;
    for (double r : {std::nan(""), inf, -inf, 0.0, -0.5, 1e-10, 1e10})
        EXPECT_EQ(resamp_create(r), nullptr) << r;
    // 1e-9 and 4e9 are accepted while 1e-10 and 1e10 are refused, which bounds the usable rate
    // range between them.
    for (double r : {1.0, 1e-9, 4e9, 0.5})
        EXPECT_TRUE(Ptr(resamp_create(r))) << r;

    std::vector<float> bank = random_bank(8, 3, 70);
    EXPECT_EQ(resamp_create_custom(0, 3, bank.data(), 1.5), nullptr);
    EXPECT_EQ(resamp_create_custom(8, 0, bank.data(), 1.5), nullptr);
    EXPECT_EQ(resamp_create_custom(8, 3, nullptr, 1.5), nullptr);
    // Six arms need 3 arm bits, so arm indices up to 7 would read past the 18 floats that six
    // 3-tap arms cover.
    EXPECT_EQ(resamp_create_custom(6, 3, bank.data(), 1.5), nullptr);  // arms past the bank
    EXPECT_EQ(resamp_create_custom(8, 3, bank.data(), std::nan("")), nullptr);
    EXPECT_EQ(resamp_create_custom(8, 3, bank.data(), 0.0), nullptr);
    // 2^33 arms would need more arm bits than the 32-bit phase provides. The next two cases have
    // P*T counts that overflow size_t.
    EXPECT_EQ(resamp_create_custom(size_t(1) << 33, 1, bank.data(), 1.5), nullptr);
    EXPECT_EQ(resamp_create_custom(size_t(1) << 62, size_t(1) << 10, bank.data(), 1.5), nullptr);
    EXPECT_EQ(resamp_create_custom(1, SIZE_MAX, bank.data(), 1.5), nullptr);
    Ptr ok(resamp_create_custom(8, 3, bank.data(), 1.5));
    ASSERT_TRUE(ok);
    // 12 is P*T/2, so the delay is the prototype center in input samples plus one: 12/8 + 1 = 2.5.
    EXPECT_EQ(resamp_get_delay(ok.get()), 12.0 / 8 + 1);
    EXPECT_EQ(resamp_dc_gain(ok.get()), double(bank[0]) + double(bank[1]) + double(bank[2]));
    // resamp_destroy must accept a null pointer.
    resamp_destroy(nullptr);
}

TEST(ResampCreate, ZeroInputsOrCapacityGiveNothing) {
    Ptr q(resamp_create(1.5));
    cvec x = noise(10, 80);
    qv_cf32 o[4];
    const std::vector<uint8_t> s = state_of(q.get());
    EXPECT_EQ(resamp_execute(q.get(), x.data(), 0, o, 4), 0u);
    // Unlike the push form, the block form with zero capacity takes none of the 10 inputs.
    EXPECT_EQ(resamp_execute(q.get(), x.data(), 10, o, 0), 0u);
    EXPECT_EQ(resamp_execute_ctrl(q.get(), x.data(), nullptr, 0, o, 4), 0u);
    EXPECT_EQ(resamp_interp_fill(q.get(), x.data(), o, 0), 0u);
    // None of these empty calls may change the state blob.
    EXPECT_EQ(state_of(q.get()), s);
}

}  // namespace
