// Receiver loop bundle: demapper, carrier update, lock bookkeeping, telemetry
// names and the "MRXL" blob, driven directly.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include <random>
#include <string>

#include <vector>

#include "ddc/resamp_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/mpsk_receiver_core.h"
#include "track/mpsk_rx_loops_core.h"

namespace {

mpsk_rx_loops make(int m, int differential = 0, double lock_thresh = 0.4999) {
    mpsk_rx_loops L{};
    mpsk_rx_loops_init(&L, m, 8, 0, differential, 8.0, 8.0, 0.01, 0.7071067811865476, 0.01,
                       0.05, lock_thresh);
    return L;
}

// Unit-magnitude symbol at the given angle.
qv_cf32 at(double angle) { return qv_cf32{(float)cos(angle), (float)sin(angle)}; }

// The output is preset to 9 and only the count the call returns is copied out. The vector's length
// therefore checks that count as well as the bits.
std::vector<int> demap(mpsk_rx_loops &L, qv_cf32 s) {
    uint8_t out[3] = {9, 9, 9};
    const int n = mpsk_rx_symbol_to_bits(&L, out, s);
    return std::vector<int>(out, out + n);
}

using Bits = std::vector<int>;

// Index k is the decision point at angle 2*pi*k/M, except that the QPSK lattice sits a quarter
// turn further, with index 0 at pi/4. The bits are the Gray code k ^ (k >> 1), least significant
// bit first, so QPSK index 2 gives Gray 3, {1, 1}.
TEST(MpskRxDemap, GrayIndicesLeastSignificantBitFirst) {
    auto q = make(4);
    EXPECT_EQ(demap(q, at(M_PI / 4)), (Bits{0, 0}));
    EXPECT_EQ(demap(q, at(3 * M_PI / 4)), (Bits{1, 0}));   // index 1, Gray 1
    EXPECT_EQ(demap(q, at(-3 * M_PI / 4)), (Bits{1, 1}));  // index 2, Gray 3
    EXPECT_EQ(demap(q, at(-M_PI / 4)), (Bits{0, 1}));      // index 3, Gray 2
    auto b = make(2);
    EXPECT_EQ(demap(b, at(M_PI)), (Bits{1}));
    EXPECT_EQ(demap(b, at(0.0)), (Bits{0}));
    auto e = make(8);
    for (int k = 0; k < 8; k++) {
        // Gray code of k, for example k = 5 gives 5 ^ 2 = 7, so the expected bits are {1, 1, 1}.
        const int g = k ^ (k >> 1);
        EXPECT_EQ(demap(e, at(2 * M_PI * k / 8)), (Bits{g & 1, (g >> 1) & 1, (g >> 2) & 1})) << k;
    }
}

// Symbols lying exactly on a decision boundary give a half-way value u in units of the point
// spacing. u is rounded away from zero and then wrapped modulo M.
TEST(MpskRxDemap, HalvesRoundAwayFromZero) {
    auto b = make(2);
    EXPECT_EQ(demap(b, qv_cf32{0.0f, 1.0f}), (Bits{1}));   // u = 0.5 -> k = 1
    EXPECT_EQ(demap(b, qv_cf32{0.0f, -1.0f}), (Bits{1}));  // u = -0.5 -> k = -1 -> index 1
    auto q = make(4);
    EXPECT_EQ(demap(q, qv_cf32{0.0f, 1.0f}), (Bits{1, 0}));   // u = 0.5 -> index 1
    EXPECT_EQ(demap(q, qv_cf32{-1.0f, 0.0f}), (Bits{1, 1}));  // u = 1.5 -> index 2
}

// With differential decoding, the bits are the Gray code of (index minus previous index) mod M,
// and the current index becomes the previous one.
TEST(MpskRxDemap, DifferentialAgainstThePreviousIndex) {
    auto q = make(4, 1);
    EXPECT_EQ(demap(q, at(3 * M_PI / 4)), (Bits{1, 0}));  // first after reset: against 0
    EXPECT_EQ(demap(q, at(3 * M_PI / 4)), (Bits{0, 0}));  // same phase: difference 0
    EXPECT_EQ(demap(q, at(-M_PI / 4)), (Bits{1, 1}));     // 3 - 1 = 2, Gray 3
    EXPECT_EQ(demap(q, at(M_PI / 4)), (Bits{1, 0}));      // 0 - 3 = 1 mod 4
    // Reset clears the previous index, so the next symbol is again compared against 0. Here index
    // 0 minus 0 gives {0, 0}.
    mpsk_rx_loops_reset(&q);
    EXPECT_EQ(demap(q, at(M_PI / 4)), (Bits{0, 0}));
}

// Only the symbols that hold a NaN land on index 0. The pair of infinities is decided at -pi/4,
// the angle atan2 gives for (+inf, -inf).
TEST(MpskRxDemap, NonFiniteSymbolsMapToIndexZero) {
    auto q = make(8);
    EXPECT_EQ(demap(q, qv_cf32{NAN, 0.0f}), (Bits{0, 0, 0}));
    EXPECT_EQ(demap(q, qv_cf32{INFINITY, -INFINITY}), (Bits{0, 0, 1}));  // -pi/4: index 7, Gray 4
    EXPECT_EQ(demap(q, qv_cf32{INFINITY, NAN}), (Bits{0, 0, 0}));
}

// The order is changed after init to one the demapper has no table for. It returns 0 bits and
// leaves the buffer as it was.
TEST(MpskRxDemap, OtherOrdersWriteNothing) {
    auto q = make(4);
    q.m = 16;
    uint8_t out[3] = {7, 7, 7};
    EXPECT_EQ(mpsk_rx_symbol_to_bits(&q, out, at(0.0)), 0);
    EXPECT_EQ(out[0], 7);
}

// A zero strobe gives no phase error. The lock average takes a zero sample, so 0.8 becomes 0.76.
// The symbol counter still advances.
TEST(MpskRxCarrier, ZeroPowerStrobeAndTheLockAverage) {
    auto q = make(4);
    q.lock = 0.8;
    q.last_error = 0.3;
    const qv_cf32 y = mpsk_rx_carrier_update(&q, qv_cf32{0.0f, 0.0f});
    EXPECT_EQ(q.last_error, 0.0);
    EXPECT_DOUBLE_EQ(q.lock, 0.8 * 0.95);
    EXPECT_EQ(q.symbols, 1u);
    EXPECT_EQ(y.re, 0.0f);
    // An on-axis strobe of a QPSK loop settles on the pi/4 lattice.
    const qv_cf32 s = mpsk_rx_carrier_update(&q, qv_cf32{2.0f, 0.0f});
    // The on-axis strobe keeps its magnitude 2 and comes out rotated onto the pi/4 point of the
    // QPSK lattice.
    EXPECT_FLOAT_EQ(s.re, 2.0f * 0.70710677f);
    EXPECT_FLOAT_EQ(s.im, 2.0f * 0.70710677f);
}

TEST(MpskRxCarrier, ErrorIsTwoOverMSineOfMPhi) {
    for (int m : {2, 4, 8}) {
        auto q = make(m);
        const double phi = 0.05;
        mpsk_rx_carrier_update(&q, at(phi));
        EXPECT_NEAR(q.last_error, 2.0 / m * sin(m * phi), 1e-6) << m;
        EXPECT_NEAR(q.lock, 0.05 * cos(m * phi), 1e-6) << m;
        // The control steers the oscillator against the error.
        EXPECT_LT(q.freq_ctrl, 0.0);
    }
}

// A threshold of 0.5 with zero-phase BPSK strobes: the lock average 1 - 0.95^n passes 0.5 at n =
// 14, well within 40. lock_time then records the symbol index at which lock was first taken.
TEST(MpskRxCarrier, LockTimeHoldsTheFirstIndex) {
    auto q = make(2, 0, 0.5);
    for (int i = 0; i < 40; i++) mpsk_rx_carrier_update(&q, at(0.0));
    ASSERT_EQ(q.carrier_lock.locked, 1);
    const int64_t first = q.lock_time;
    EXPECT_GE(first, 0);
    EXPECT_LT((uint64_t)first, q.symbols);
    // At pi/4 offset the BPSK lock term cos(2·phi) is 0, so the average decays and the lock drops.
    // lock_time still keeps the first index.
    for (int i = 0; i < 400; i++) mpsk_rx_carrier_update(&q, at(M_PI / 4));  // cos(2 phi) = 0
    EXPECT_EQ(q.carrier_lock.locked, 0);
    EXPECT_EQ(q.lock_time, first);
}

// Presetting the estimate stores it negated in freq_ctrl, and reading it back flips the sign
// again. freq_scale is 1/(2*pi) divided by 8, one of the 8.0 arguments make passes.
TEST(MpskRxCarrier, FrequencyEstimatePresetAndRead) {
    auto q = make(4);
    mpsk_rx_set_freq_est(&q, 0.002);
    EXPECT_DOUBLE_EQ(mpsk_rx_freq_est(&q), 0.002);
    EXPECT_EQ(q.freq_ctrl, -0.002);
    EXPECT_DOUBLE_EQ(q.freq_scale, 0.15915494309189535 / 8.0);
}

// A refused prefix registers no probe and attaches neither the bundle nor its embedded timing
// loop.
TEST(MpskRxTelemetry, NamesThatWouldBeCutAreRefused) {
    qv_tlm *t = qv_tlm_create(256);
    ASSERT_NE(t, nullptr);
    auto q = make(4);
    // Cut to 31 bytes, "<p>.sync.lock" and "<p>.sync.locked" would share one probe.
    EXPECT_EQ(mpsk_rx_set_telemetry(&q, t, std::string(20, 'p').c_str(), 1), QV_ERR_INVALID);
    EXPECT_EQ(qv_tlm_probe_count(t), 0u);
    EXPECT_EQ(q.tlm, nullptr);
    EXPECT_EQ(q.timing.tlm, nullptr);
    // 19 bytes plus ".sync.locked" (12 bytes) is 31 bytes, the longest name that still fits. The
    // bundle and its timing loop then register 13 probes between them.
    const std::string p(19, 'p');
    ASSERT_EQ(mpsk_rx_set_telemetry(&q, t, p.c_str(), 1), 0);
    ASSERT_EQ(qv_tlm_probe_count(t), 13u);
    EXPECT_STREQ(qv_tlm_probe_name(t, q.probe[2]), (p + ".car.freq").c_str());
    EXPECT_STREQ(qv_tlm_probe_name(t, q.timing.probe_id[4]), (p + ".sync.locked").c_str());
    qv_tlm_destroy(t);
}

// 52 probes fill the table up to 12 free slots, while the bundle needs 13. The refusal must remove
// the bundle's own probes again, leaving the count at 52.
TEST(MpskRxTelemetry, RefusedTimingLoopTakesBackTheBundlesProbes) {
    qv_tlm *t = qv_tlm_create(256);
    auto q = make(4);
    // Each new name gets the next id, counting from 0.
    for (int i = 0; i < 64 - 12; i++) ASSERT_EQ(qv_tlm_probe(t, std::to_string(i).c_str(), 3), i);
    EXPECT_EQ(mpsk_rx_set_telemetry(&q, t, "rx", 1), QV_ERR_INVALID);  // 13 names, 12 free
    EXPECT_EQ(qv_tlm_probe_count(t), 52u);
    EXPECT_EQ(q.tlm, nullptr);
    EXPECT_EQ(q.timing.tlm, nullptr);
    qv_tlm_destroy(t);
}

TEST(MpskRxTelemetry, RefusedRegistrationKeepsTheAttachment) {
    qv_tlm *t = qv_tlm_create(256);
    auto q = make(4);
    // A prefix given with a last argument of 0 is refused.
    EXPECT_EQ(mpsk_rx_set_telemetry(&q, t, "rx", 0), QV_ERR_INVALID);
    EXPECT_EQ(q.tlm, nullptr);
    // A null prefix with 1 registers under the prefix "rx". The timing loop's probes share that
    // prefix.
    ASSERT_EQ(mpsk_rx_set_telemetry(&q, t, nullptr, 1), 0);
    EXPECT_STREQ(qv_tlm_probe_name(t, q.probe[0]), "rx.lock");
    EXPECT_EQ(qv_tlm_probe_id(t, "rx.sync.mu"), q.timing.probe_id[5]);
    // A null handle detaches both the bundle and its timing loop and reports success.
    EXPECT_EQ(mpsk_rx_set_telemetry(&q, nullptr, nullptr, 0), 0);
    EXPECT_EQ(q.tlm, nullptr);
    EXPECT_EQ(q.timing.tlm, nullptr);
    qv_tlm_destroy(t);
}

// The 360-byte blob starts with "MRXL". It nests the timing loop's 216-byte "RSLP" blob at offset
// 80 and the carrier filter's "LPFL" blob at 296, since 80 + 216 = 296.
TEST(MpskRxState, RoundTripAndAllOrNothingRefusals) {
    auto q = make(8, 1);
    // Fifty strobes through the carrier loop and the differential demapper leave a nonzero
    // previous index, symbol count and loop state to carry over.
    for (int i = 0; i < 50; i++) {
        uint8_t b[3];
        mpsk_rx_symbol_to_bits(&q, b, mpsk_rx_carrier_update(&q, at(0.3 * i)));
    }
    ASSERT_EQ(mpsk_rx_loops_state_bytes(&q), 360u);
    std::vector<uint8_t> blob(360);
    mpsk_rx_loops_get_state(&q, blob.data());
    EXPECT_EQ(memcmp(blob.data(), "MRXL", 4), 0);
    EXPECT_EQ(memcmp(blob.data() + 80, "RSLP", 4), 0);
    EXPECT_EQ(memcmp(blob.data() + 296, "LPFL", 4), 0);

    auto r = make(8, 1);
    // Restoring into a bundle of the same configuration must reproduce the blob byte for byte. The
    // next 20 strobes must give bit-identical symbols and bits.
    ASSERT_EQ(mpsk_rx_loops_set_state(&r, blob.data()), 0);
    std::vector<uint8_t> again(360);
    mpsk_rx_loops_get_state(&r, again.data());
    EXPECT_EQ(blob, again);
    for (int i = 0; i < 20; i++) {
        const qv_cf32 a = mpsk_rx_carrier_update(&q, at(0.1 * i));
        const qv_cf32 b = mpsk_rx_carrier_update(&r, at(0.1 * i));
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
        uint8_t ba[3], bb[3];
        mpsk_rx_symbol_to_bits(&q, ba, a);
        mpsk_rx_symbol_to_bits(&r, bb, b);
        EXPECT_EQ(memcmp(ba, bb, 3), 0);
    }

    auto fresh = make(8, 1);
    std::vector<uint8_t> before(360), after(360);
    mpsk_rx_loops_get_state(&fresh, before.data());
    // Writes n bytes at off into a copy of the good blob and expects a refusal. The bundle being
    // restored into must read back unchanged, so no field is half applied.
    auto refused = [&](size_t off, const void *bytes, size_t n) {
        std::vector<uint8_t> bad = blob;
        memcpy(bad.data() + off, bytes, n);
        EXPECT_EQ(mpsk_rx_loops_set_state(&fresh, bad.data()), QV_ERR_INVALID) << off;
        mpsk_rx_loops_get_state(&fresh, after.data());
        EXPECT_EQ(before, after) << off;
    };
    const uint64_t eight = 8;
    const int64_t minus2 = -2;
    refused(0, "X", 1);                  // tag
    // The previous index at offset 56 must lie below m = 8.
    refused(56, &eight, 8);              // diff_prev >= m
    // lock_time at offset 64 uses -1 for "never locked". Anything lower is refused, and so is a
    // value at or past the 50 symbols counted.
    refused(64, &minus2, 8);             // lock_time below -1
    const int64_t fifty = 50;
    refused(64, &fifty, 8);              // lock_time not below symbols (50)
    refused(80, "X", 1);                 // nested timing blob
    refused(296, "X", 1);                // nested carrier filter blob
}

// With an m_out argument of 0, the receiver reports 8 outputs per symbol and 64 phases.
TEST(MpskReceiver, DerivedParametersAndRefusals) {
    mpsk_receiver *rx = mpsk_receiver_create(4, 8.0, 0, 0, 0.35, 8, 0.01, 0, 0.01, 0, 0, 0, 0,
                                             1, 0);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(mpsk_receiver_get_m_out(rx), 8u);
    EXPECT_EQ(mpsk_receiver_get_num_phases(rx), 64u);
    // For QPSK each symbol gives 2 bits, so 1000 symbols need 2000 bits. SIZE_MAX saturates
    // instead of wrapping.
    EXPECT_EQ(mpsk_receiver_bits_max_out(rx, 1000), 2000u);
    EXPECT_EQ(mpsk_receiver_bits_max_out(rx, SIZE_MAX), SIZE_MAX);
    EXPECT_EQ(mpsk_receiver_get_lock_time(rx), -1);
    // the AGC: bandwidth min(bn) x ratio = 0.0005 per symbol
    EXPECT_EQ(rx->front.c->rc->agc_bw, 0.0005);
    EXPECT_EQ(rx->front.c->rc->agc_alpha, 0.01);
    mpsk_receiver_destroy(rx);
    mpsk_receiver_destroy(nullptr);
    // Refused configurations return null instead of a receiver.
    EXPECT_EQ(mpsk_receiver_create_bpsk(8e6, 1e6, 4e6, 0, 0.35, 8, 0.01, 0.01, 0, 1), nullptr);
    EXPECT_EQ(mpsk_receiver_create_real(4, 4.0, 0, 0, 0.35, 8, 0.01, 0, 0.01, 0, 0, 0, 0, 1, 0),
              nullptr);
    mpsk_receiver *r = mpsk_receiver_create_real(4, 4.5, 0, 0, 0.35, 8, 0.01, 0, 0.01, 0, 0, 0, 0,
                                                 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mpsk_receiver_get_m_out(r), 2u);
    // A face calls only its own block functions.
    qv_cf32 x[4] = {};
    qv_cf32 out[4];
    // The complex-input block call on a receiver built for real input writes nothing and returns
    // 0.
    EXPECT_EQ(mpsk_receiver_steps(r, x, 4, out, 4), 0u);
    mpsk_receiver_destroy(r);
}

// The deferred form returns taps whose outputs resamp_outputs computes later. This must match the
// push form as long as no more than room pushes have passed since the oldest pending tap, 32 - 19
// = 13 here.
TEST(ResampDefer, DeferredOutputsEqualThePushFormWithinTheRoom) {
    for (double rate : {0.9, 1.0, 1.7}) {
        resamp *a = resamp_create(rate), *b = resamp_create(rate);
        ASSERT_NE(a, nullptr);
        const size_t room = resamp_defer_room(b);
        ASSERT_EQ(room, 32u - 19u);  // default bank: 19 taps in a 32-entry history
        std::mt19937 gen(1);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<qv_cf32> want, got;
        std::vector<resamp_tap> pending;
        size_t pushes = 0;
        for (int i = 0; i < 5000; i++) {
            const qv_cf32 x{g(gen), g(gen)};
            // The control steps every 100 inputs through -0.02, -0.01, 0, 0.01 and 0.02, so rate
            // changes fall inside pending batches.
            const double ctrl = 0.01 * (i / 100 % 5) - 0.02;
            qv_cf32 o[4];
            const size_t k = resamp_execute_ctrl_push(a, o, 4, x, ctrl);
            want.insert(want.end(), o, o + k);
            // Keep taps for as long as the room allows, then compute them together.
            if (!pending.empty() && pushes + 1 > room) {
                std::vector<qv_cf32> v(pending.size());
                resamp_outputs(b, pending.data(), pending.size(), v.data());
                got.insert(got.end(), v.begin(), v.end());
                pending.clear();
            }
            resamp_tap t[4];
            const size_t kd = resamp_execute_ctrl_push_defer(b, t, 4, x, ctrl);
            ASSERT_EQ(kd, k);
            // pushes counts inputs since the first pending tap, that tap's own push included. It
            // starts at 1 when a tap appears in an empty batch.
            if (!pending.empty()) pushes += 1;
            if (pending.empty() && kd) pushes = 1;
            pending.insert(pending.end(), t, t + kd);
        }
        std::vector<qv_cf32> v(pending.size());
        resamp_outputs(b, pending.data(), pending.size(), v.data());
        got.insert(got.end(), v.begin(), v.end());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(qv_cf32)), 0) << rate;
        // Both forms must accumulate the same control.
        EXPECT_EQ(resamp_get_ctrl_acc(a), resamp_get_ctrl_acc(b));
        resamp_destroy(a);
        resamp_destroy(b);
    }
}

// The receiver's block loop spelled out output by output, as a reference for
// the optimised one: push, timing update per output, carrier update on a strobe.
template <class In>
std::vector<qv_cf32> reference_steps(mpsk_receiver *rx, const std::vector<In> &x) {
    std::vector<qv_cf32> out;
    for (In v : x) {
        qv_cf32 buf[4];
        size_t k;
        // Real input takes the ddcr path on front.r and complex input takes the ddc path on
        // front.c. Both read the loops' controls as they stand before this input, so an update
        // reaches the front end only on the next input.
        if constexpr (std::is_same_v<In, float>)
            k = ddcr_execute_ctrl_push_tap2(rx->front.r, buf, 4, nullptr, nullptr, nullptr, v,
                                            rx->loops.timing.ctrl, rx->loops.freq_ctrl, nullptr);
        else
            k = ddc_execute_ctrl_push_tap2(rx->front.c, buf, 4, nullptr, nullptr, nullptr, v,
                                           rx->loops.timing.ctrl, rx->loops.freq_ctrl, nullptr);
        // Only the symbol of the last strobe within one input is kept.
        bool have = false;
        qv_cf32 sym{};
        for (size_t j = 0; j < k; j++) {
            qv_cf32 strobe;
            if (ratesync_loop_update_ted(&rx->loops.timing, buf[j], &strobe, 0)) {
                sym = mpsk_rx_carrier_update(&rx->loops, strobe);
                have = true;
            }
        }
        if (have) out.push_back(sym);
    }
    return out;
}

// Whole-receiver state blob, sized by mpsk_receiver_state_bytes.
std::vector<uint8_t> blob(const mpsk_receiver *rx) {
    std::vector<uint8_t> b(mpsk_receiver_state_bytes(rx));
    mpsk_receiver_get_state(rx, b.data());
    return b;
}

// real selects create_real with float input. name becomes the test-name suffix. span defaults to 8
// filter spans.
struct Config {
    const char *name;
    bool real;
    int m, pulse;
    double sps;
    size_t m_out;
    int span = 8;
};

class MpskReceiverBlock : public ::testing::TestWithParam<Config> {};

TEST_P(MpskReceiverBlock, EqualsTheOutputByOutputLoop) {
    const Config c = GetParam();
    auto make = [&] {
        return c.real ? mpsk_receiver_create_real(c.m, c.sps, c.m_out, c.pulse, 0.35, c.span, 0.02, 0,
                                                  0.02, 0, 0.1, 0, 0, 1, 0)
                      : mpsk_receiver_create(c.m, c.sps, c.m_out, c.pulse, 0.35, c.span, 0.02, 0, 0.02,
                                             0, 0.001, 0, 0, 1, 0);
    };
    // Two identical receivers, one driven through the block API and one through the reference
    // loop. Their symbols and final state blobs must match byte for byte.
    mpsk_receiver *a = make(), *b = make();
    ASSERT_NE(a, nullptr);
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::uniform_int_distribution<int> sym(0, 3);
    const size_t n = 20000;
    std::vector<qv_cf32> xc(n);
    std::vector<float> xr(n);
    double phase = 0.0;
    int s = 0;
    for (size_t i = 0; i < n; i++) {
        // A new QPSK symbol at pi/4 + k·pi/2 starts every sps inputs, whatever the order c.m.
        if (i % (size_t)c.sps == 0) s = sym(gen);
        const double ang = M_PI / 4 + M_PI / 2 * s;
        // The complex input carries a slow rotation of 0.001 rad per sample.
        xc[i] = qv_cf32{(float)cos(ang + 0.001 * i) + noise(gen), (float)sin(ang + 0.001 * i) + noise(gen)};
        phase += 2 * M_PI * 0.1;
        // The real input mixes the symbol onto a carrier advancing 0.1 cycle per sample.
        xr[i] = (float)(cos(ang) * cos(phase) - sin(ang) * sin(phase)) + noise(gen);
    }
    std::vector<qv_cf32> got(n);
    size_t written = 0;
    // Uneven blocks: the pending outputs are flushed at every block's end.
    for (size_t off = 0, len = 1; off < n; off += len, len = len * 3 % 1031 + 1) {
        const size_t l = std::min(len, n - off);
        written += c.real ? mpsk_receiver_steps_real(a, xr.data() + off, l, got.data() + written,
                                                     n - written)
                          : mpsk_receiver_steps(a, xc.data() + off, l, got.data() + written,
                                                n - written);
    }
    got.resize(written);
    const auto want = c.real ? reference_steps(b, xr) : reference_steps(b, xc);
    ASSERT_EQ(got.size(), want.size());
    // At least half the nominal n / sps symbols must come out.
    EXPECT_GT(got.size(), n / c.sps / 2);
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(qv_cf32)), 0);
    EXPECT_EQ(blob(a), blob(b));
    mpsk_receiver_destroy(a);
    mpsk_receiver_destroy(b);
}

// The lambda turns each Config's name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Configs, MpskReceiverBlock,
    ::testing::Values(Config{"iandd8", false, 4, 0, 8.0, 0},     // 10 taps: direct
                      Config{"rrc8", false, 8, 1, 8.0, 0},       // 130 taps, room 126
                      Config{"rrc2", false, 4, 1, 8.0, 2},       // halfbands in front, room 30
                      Config{"rrc2long", false, 4, 1, 8.0, 2, 15},  // 62 taps, room 2
                      Config{"rrc2tight", false, 4, 1, 2.0, 2, 15},  // 62 taps at rate 1, room 2
                      Config{"rrc2short", false, 2, 1, 2.0, 0, 7},  // 30 taps: direct
                      Config{"real", true, 4, 1, 20.0, 0}),
    [](const ::testing::TestParamInfo<Config> &i) { return std::string(i.param.name); });

}  // namespace

// The timing loop's anti-windup, on the loop the bundle embeds: a detector
// output beyond the saturation bound drives the proportional path at the
// bound and is not integrated; integrator and control stay within the range
// the rate report is held to. On-time samples alternate +-1, so the Gardner
// output is +-2 mid.
TEST(MpskRxTiming, SaturatedDetectorOutputsAreNotIntegrated) {
    mpsk_rx_loops B = make(4);
    ratesync_loop &L = B.timing;
    // A cascade with no taps, so a single output fills the bank before strobes start.
    ratesync_loop_set_cascade(&L, 0, 1.0);
    // Feeds outputs until one strobe is reported. Once priming is over, on-time samples at
    // multiples of 8 alternate -1 and +1, the sample 4 later carries mid, and every other sample
    // is 0.
    auto strobe = [&](float mid) {
        for (;;) {
            qv_cf32 y{0.0f, 0.0f}, sym;
            if (L.prime == 0 && L.out_count % 8 == 0) y.re = (L.out_count / 8) % 2 ? 1.0f : -1.0f;
            if (L.prime == 0 && L.out_count % 8 == 4) y.re = mid;
            if (ratesync_loop_update_ted(&L, y, &sym, 0)) return;
        }
    };
    // Two strobes prime the detector and set a previous on-time sample.
    strobe(0.0f);
    strobe(0.0f);
    const double kp = L.lf.kp, ki = L.lf.ki, g = L.ted_gain;
    L.lf.integ = 0.25;
    strobe(0.5f);  // in range: integrated as always
    // On-time step ±2 times mid 0.5 gives a raw error of ±1, which scales to exactly the gain.
    EXPECT_EQ(fabs(L.timing_error), g);
    EXPECT_EQ(L.lf.integ, ki * L.timing_error + 0.25);
    const double before = L.lf.integ;
    strobe(1e6f);  // saturated: the integrator holds
    // The error is reported unclipped, 2 × 1e6 × gain, while the integrator keeps its value.
    EXPECT_EQ(fabs(L.timing_error), 2e6 * g);  // reported as detected
    EXPECT_EQ(L.lf.integ, before);
    EXPECT_EQ(L.ctrl, kp * copysign(TIMING_E_MAX, L.timing_error) + before);
    // An integrator of 5 is clamped to TIMING_INTEG_MAX. With mid 0 the error is 0, so ctrl equals
    // the clamp and the rate becomes 0.5·sps.
    L.lf.integ = 5.0;  // far beyond the rate range, as a restored blob may hold
    strobe(0.0f);
    EXPECT_EQ(L.lf.integ, TIMING_INTEG_MAX);
    EXPECT_EQ(L.ctrl, TIMING_INTEG_MAX);
    EXPECT_EQ(L.rate, 0.5 * L.sps);
    // A NaN integrator is replaced by TIMING_INTEG_MIN, which corresponds to a rate of 1.5·sps.
    L.lf.integ = NAN;
    strobe(0.0f);
    EXPECT_EQ(L.lf.integ, TIMING_INTEG_MIN);
    EXPECT_EQ(L.ctrl, TIMING_INTEG_MIN);
    EXPECT_NEAR(L.rate, 1.5 * L.sps, 1e-12);
}
