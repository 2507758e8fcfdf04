/*
 * Exercises a convolutional encoder and a soft-decision Viterbi decoder through their C handles,
 * which the helpers wrap in unique_ptr deleters and drive with buffers sized from the matching
 * max_out queries. Bits go in one per byte, are encoded to hard symbols, and are turned into soft
 * values by llr before decoding, block by block, with the decoder carrying its trellis across
 * calls. Tests pin known encoder outputs, check that refused calls leave outputs and the
 * serialized state unchanged, and round-trip and validate state blobs. They also require every
 * available decoding kernel to match the reference kernel bit for bit, and check erasure handling
 * and node-sync phase search.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "coding/conv_core.h"
#include "coding/viterbi_core.h"
#include "coding/viterbi_internal.h"
#include "common/qv_dispatch.h"

namespace {

// Lets unique_ptr call conv_enc_destroy, so an encoder is released even when an ASSERT leaves the
// test early.
struct EncDel {
    void operator()(conv_enc *e) const { conv_enc_destroy(e); }
};
struct VitDel {
    void operator()(viterbi *v) const { viterbi_destroy(v); }
};
using EncPtr = std::unique_ptr<conv_enc, EncDel>;
using VitPtr = std::unique_ptr<viterbi, VitDel>;

// Default rate 1/2 code with constraint length 7, written in octal, shared by most tests below.
const uint32_t kPoly7[2] = {0171, 0133};

// Sizes the output from conv_enc_encode_max_out and expects the encoder to fill all of it; four
// bits through two polynomials give eight symbols, as the first known sequence shows.
std::vector<uint8_t> encode(conv_enc *e, const std::vector<uint8_t> &bits) {
    std::vector<uint8_t> out(conv_enc_encode_max_out(e, bits.size()));
    EXPECT_EQ(conv_enc_encode(e, bits.data(), bits.size(), out.data(), out.size()), out.size());
    return out;
}

// One bit per byte in bit 0, the only bit the encoder reads.
std::vector<uint8_t> random_bits(std::mt19937 &rng, size_t count) {
    std::vector<uint8_t> b(count);
    for (auto &x : b) x = (uint8_t)(rng() & 1u);
    return b;
}

// Maps symbol 1 to -a and 0 to +a, so positive values favour 0; {1, 0} becomes {-8, 8} with the
// default amplitude.
std::vector<float> llr(const std::vector<uint8_t> &sym, float a = 8.0f) {
    std::vector<float> v(sym.size());
    for (size_t i = 0; i < sym.size(); ++i) v[i] = sym[i] ? -a : a;
    return v;
}

// The size must be queried right before each decode, because viterbi_decode_max_out depends on how
// much history the decoder already holds: 640 symbols give 286 bits on a fresh decoder but 320
// afterwards.
std::vector<uint8_t> decode(viterbi *v, const float *x, size_t count) {
    std::vector<uint8_t> out(viterbi_decode_max_out(v, count));
    EXPECT_EQ(viterbi_decode(v, x, count, out.data(), out.size()), out.size());
    return out;
}

// Whole serialized decoder state; tests compare these byte for byte to prove a call changed
// nothing or that two kernels agree.
std::vector<uint8_t> blob(viterbi *v) {
    std::vector<uint8_t> b(viterbi_state_bytes(v));
    viterbi_get_state(v, b.data());
    return b;
}

// Traced for the K=3 code {7, 5} from a zero register: input 1 sees 100 and gives 11, 0 sees 010
// and gives 10, 1 sees 101 and gives 00, 1 sees 110 and gives 01.
TEST(ConvEncoder, KnownSequences) {
    const uint32_t p3[2] = {07, 05};
    EncPtr e3(conv_enc_create(p3, 2, 3, 0));
    ASSERT_TRUE(e3);
    EXPECT_EQ(encode(e3.get(), {1, 0, 1, 1}), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0, 1}));

    EncPtr e7(conv_enc_create(kPoly7, 2, 7, 0));
    EXPECT_EQ(encode(e7.get(), {1, 0, 1, 1, 0, 0, 1, 0}),
              (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1}));
    // The word at offset 16 of the 56-byte encoder blob is pinned to 19 after this input;
    // set_state further down accepts 63 there but not 64.
    uint8_t b[56];
    conv_enc_get_state(e7.get(), b);
    EXPECT_EQ(qv_get<uint32_t>(b, 16), 19u);

    // With invert mask 2, all-zero input yields pairs 0, 1, so bit 1 of the mask flips the second
    // output of each pair.
    EncPtr inv(conv_enc_create(kPoly7, 2, 7, 2));
    std::vector<uint8_t> alt;
    for (int i = 0; i < 8; ++i) alt.insert(alt.end(), {0, 1});
    EXPECT_EQ(encode(inv.get(), std::vector<uint8_t>(8, 0)), alt);
    // Only bit 0 of an input byte counts.
    conv_enc_reset(e7.get());
    // After the reset the bytes act as bits 1, 0, 1 and reproduce the first three pairs of the
    // earlier K=7 sequence.
    EXPECT_EQ(encode(e7.get(), {0xFF, 0xFE, 3}), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));
}

// Each case, among them constraint lengths 10 and 1, an empty list, seven polynomials, a zero
// polynomial and a polynomial with bit 7 set for K=7, must be refused by both constructors.
TEST(ConvEncoder, InvalidCodesAreRefused) {
    struct Case {
        std::vector<uint32_t> poly;
        int k;
    } cases[] = {{{0171, 0133}, 10}, {{1, 1}, 1},       {{}, 7},
                 {{1, 1, 1, 1, 1, 1, 1}, 7}, {{0171, 0}, 7}, {{0171, 0200}, 7}};
    for (const auto &c : cases) {
        // An empty vector may give a null data pointer, so kPoly7 stands in and only the zero
        // count decides the refusal.
        const uint32_t *poly = c.poly.empty() ? kPoly7 : c.poly.data();
        EXPECT_EQ(conv_enc_create(poly, c.poly.size(), c.k, 0), nullptr);
        EXPECT_EQ(viterbi_create(poly, c.poly.size(), c.k, 0, 35), nullptr);
    }
    EXPECT_EQ(conv_enc_create(nullptr, 2, 7, 0), nullptr);
    // Depth 0 is refused for the decoder, and destroy on null must be a no-op.
    EXPECT_EQ(viterbi_create(kPoly7, 2, 7, 0, 0), nullptr);
    conv_enc_destroy(nullptr);
    viterbi_destroy(nullptr);
}

TEST(ConvEncoder, RefusalsWriteNothingAndBlobChecksState) {
    EncPtr e(conv_enc_create(kPoly7, 2, 7, 0));
    uint8_t bits[4] = {1, 1, 1, 1}, out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Eight output symbols are needed, so capacity 7 is refused, and a zero bit count returns 0 as
    // well; out[0] shows neither call wrote anything.
    EXPECT_EQ(conv_enc_encode(e.get(), bits, 4, out, 7), 0u);
    EXPECT_EQ(conv_enc_encode(e.get(), bits, 0, out, 8), 0u);
    EXPECT_EQ(out[0], 9);
    // The size query saturates at SIZE_MAX instead of wrapping when the count times two overflows.
    EXPECT_EQ(conv_enc_encode_max_out(e.get(), SIZE_MAX), SIZE_MAX);
    uint8_t b[56];
    conv_enc_get_state(e.get(), b);
    EXPECT_EQ(conv_enc_set_state(e.get(), b), 0);
    qv_put<uint32_t>(b, 16, 64);
    // set_state validates the blob: offset 16 must stay below 64 and a changed word at offset 36
    // is refused.
    EXPECT_EQ(conv_enc_set_state(e.get(), b), QV_ERR_INVALID);
    qv_put<uint32_t>(b, 16, 63);
    EXPECT_EQ(conv_enc_set_state(e.get(), b), 0);
    qv_put<uint32_t>(b, 36, 0135);
    EXPECT_EQ(conv_enc_set_state(e.get(), b), QV_ERR_INVALID);
}

// 640 bits encode to 1280 symbols; each 640-symbol call covers 320 trellis steps.
TEST(Viterbi, OutputCountsAndNoiselessDecode) {
    std::mt19937 rng(1);
    const auto info = random_bits(rng, 640);
    EncPtr e(conv_enc_create(kPoly7, 2, 7, 0));
    const auto x = llr(encode(e.get(), info));
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 35));
    ASSERT_TRUE(v);
    // With depth 35 the first call holds 34 steps back in the traceback window, so 320 - 34 = 286
    // bits come out.
    EXPECT_EQ(viterbi_decode_max_out(v.get(), 640), 286u);
    const auto first = decode(v.get(), x.data(), 640);
    ASSERT_EQ(first.size(), 286u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), info.begin()));
    EXPECT_EQ(viterbi_decode_max_out(v.get(), 640), 320u);
    // The second block continues exactly at info[286], so output runs on across calls with no gap.
    const auto second = decode(v.get(), x.data() + 640, 640);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), info.begin() + 286));
}

TEST(Viterbi, RefusedCallsChangeNothing) {
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 35));
    std::vector<float> x(640, 1.0f);
    std::vector<uint8_t> out(400, 7);
    const auto before = blob(v.get());
    // Symbol counts 255 and 1 are not multiples of n = 2, capacity 285 is one short of 286, and
    // null input is refused; none may alter the state or the output.
    EXPECT_EQ(viterbi_decode(v.get(), x.data(), 255, out.data(), out.size()), 0u);
    EXPECT_EQ(viterbi_decode(v.get(), x.data(), 1, out.data(), out.size()), 0u);
    EXPECT_EQ(viterbi_decode(v.get(), x.data(), 640, out.data(), 285), 0u);
    EXPECT_EQ(viterbi_decode(v.get(), nullptr, 640, out.data(), 286), 0u);
    EXPECT_EQ(blob(v.get()), before);
    EXPECT_EQ(out[0], 7);
}

TEST(Viterbi, TiesKeepPrev0AndLowestState) {
    // All-zero soft values: every candidate pair ties, so the decisions stay
    // 0, and the best state is the first of the equal maxima.
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 4));
    std::vector<float> zeros(40, 0.0f);
    const auto bits = decode(v.get(), zeros.data(), zeros.size());
    for (auto b : bits) EXPECT_EQ(b, 0);
    const auto b = blob(v.get());
    // The blob is 80 header bytes, 4 * 64 bytes for the 64 states and 64 * D decision bytes, so
    // from offset 336 to the end (592 bytes with D = 4) every decision byte must be 0.
    for (size_t i = 80 + 4 * 64; i < b.size(); ++i) ASSERT_EQ(b[i], 0);
}

// One code under test: generator polynomials, constraint length and output inversion mask.
struct Code {
    std::vector<uint32_t> poly;
    int k;
    uint32_t invert;
};

// Every kernel this build has (vector add-compare-select, incremental
// traceback) against the plain scalar decoder, over noisy, tied, erased and
// extreme inputs in random block splits, switching kernels mid-stream too:
// outputs and the full state must agree bit for bit.
TEST(Viterbi, KernelsMatchReference) {
    // Covers one to six outputs, constraint lengths 3 to 9 and several inversion masks.
    const Code codes[] = {
        {{0171, 0133}, 7, 0},
        {{0171, 0133}, 7, 1},
        {{07, 05}, 3, 0},
        {{023, 035}, 5, 0},
        {{0x1f1, 0x16f}, 9, 0},
        {{0133, 0171, 0165}, 7, 5},
        {{025}, 5, 0},
        {{0x2d, 0x33}, 6, 3},
        {{0x55, 0x6b, 0x7f, 0x49}, 7, 9},
        {{0133}, 7, 0},
        {{0x1f, 0x1b, 0x15, 0x13}, 5, 0},
        {{0x55, 0x6b, 0x7f, 0x49, 0x3b, 0x61}, 7, 0x2a},
        {{0xf7, 0xb5, 0xd9, 0x9f, 0xef}, 8, 0},
    };
    // Kernels this CPU, build or code cannot run are refused by viterbi_set_kernel and skipped
    // further down.
    const int kernels[] = {VITERBI_KERNEL_BEST, VITERBI_KERNEL_SCALAR, VITERBI_KERNEL_AVX2,
                           VITERBI_KERNEL_AVX512};
    std::mt19937 rng(7);
    int vector_runs = 0;
    for (const auto &c : codes) {
        // Depths from 1 up to 96 cover windows both shorter than the constraint length and longer
        // than many blocks.
        for (size_t depth : {size_t{1}, size_t{2}, size_t{9}, size_t{35}, size_t{96}}) {
            const size_t n = c.poly.size();
            EncPtr e(conv_enc_create(c.poly.data(), n, c.k, c.invert));
            const auto sym = encode(e.get(), random_bits(rng, 1500));
            std::normal_distribution<float> noise(0.0f, 1.2f);
            std::vector<float> x(sym.size());
            for (size_t i = 0; i < x.size(); ++i) {
                // About one value in 64 each becomes NaN, an infinity, a huge finite value or
                // negative zero; the rest are clean ±1 plus Gaussian noise of deviation 1.2.
                const unsigned kind = rng() % 64;
                const float clean = sym[i] ? -1.0f : 1.0f;
                // Rounding this stretch to integers makes many path metrics equal, so tie handling
                // must match too.
                if (i > 2000 && i < 2400)
                    x[i] = std::round(clean + noise(rng));  // many exact ties
                else if (kind == 0)
                    x[i] = std::numeric_limits<float>::quiet_NaN();
                else if (kind == 1)
                    x[i] = (rng() & 1) ? INFINITY : -INFINITY;
                else if (kind == 2)
                    x[i] = (rng() & 1) ? FLT_MAX : -3e36f;
                else if (kind == 3)
                    x[i] = -0.0f;
                else
                    x[i] = clean + noise(rng);
            }
            // The reference pass records each block length, the running output count and the state
            // blob after every block, which the other kernels must reproduce.
            VitPtr ref(viterbi_create(c.poly.data(), n, c.k, c.invert, depth));
            ASSERT_EQ(viterbi_set_kernel(ref.get(), VITERBI_KERNEL_REFERENCE), 1);
            std::vector<uint8_t> want;
            std::vector<size_t> splits, produced;
            std::vector<std::vector<uint8_t>> states;  // after each block
            for (size_t at = 0; at < x.size();) {
                // Blocks of 1 to 300 trellis steps times n keep every count a multiple of n as
                // decode requires; the last block takes whatever remains.
                const size_t cnt = std::min((1 + rng() % 300) * n, x.size() - at);
                const auto b = decode(ref.get(), x.data() + at, cnt);
                want.insert(want.end(), b.begin(), b.end());
                at += cnt;
                splits.push_back(cnt);
                produced.push_back(want.size());
                states.push_back(blob(ref.get()));
            }
            for (int kernel : kernels) {
                VitPtr fast(viterbi_create(c.poly.data(), n, c.k, c.invert, depth));
                if (!viterbi_set_kernel(fast.get(), kernel)) continue;
                // Counts runs of kernels whose id compares at or above VITERBI_KERNEL_AVX2.
                vector_runs += kernel >= VITERBI_KERNEL_AVX2;
                std::vector<uint8_t> got;
                size_t at = 0;
                for (size_t b = 0; b < splits.size(); ++b) {
                    // Half way through, hand the stream to another kernel.
                    if (b == splits.size() / 2) viterbi_set_kernel(fast.get(), kernels[rng() % 4]);
                    const auto part = decode(fast.get(), x.data() + at, splits[b]);
                    got.insert(got.end(), part.begin(), part.end());
                    at += splits[b];
                    ASSERT_EQ(got.size(), produced[b]);
                    ASSERT_EQ(blob(fast.get()), states[b])
                        << "kernel " << kernel << " k=" << c.k << " n=" << n << " D=" << depth;
                }
                EXPECT_EQ(got, want) << "kernel " << kernel << " k=" << c.k << " n=" << n
                                     << " D=" << depth;
            }
        }
    }
#if defined(__AVX2__)
    // On an AVX2 build at least one vector kernel must actually have run, otherwise the comparison
    // proved nothing about the vector path.
    EXPECT_GT(vector_runs, 0);
#endif
}

TEST(Viterbi, KernelAvailability) {
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 35));
    const uint32_t p5[2] = {023, 035};
    VitPtr small(viterbi_create(p5, 2, 5, 0, 35));
    // Vector kernels are refused for the K=5 code whatever the CPU, an unknown id is refused, and
    // the K=7 code accepts a vector kernel exactly when the CPU reaches that instruction set.
    EXPECT_EQ(viterbi_set_kernel(small.get(), VITERBI_KERNEL_AVX2), 0);
    EXPECT_EQ(viterbi_set_kernel(small.get(), VITERBI_KERNEL_AVX512), 0);
    EXPECT_EQ(viterbi_set_kernel(v.get(), 99), 0);
    EXPECT_EQ(viterbi_set_kernel(v.get(), VITERBI_KERNEL_AVX2), qv_isa_cpu() >= QV_ISA_AVX2 ? 1 : 0);
    EXPECT_EQ(viterbi_set_kernel(v.get(), VITERBI_KERNEL_AVX512), qv_isa_cpu() >= QV_ISA_AVX512 ? 1 : 0);
}

TEST(Viterbi, BlobRoundTripAndRefusals) {
    std::mt19937 rng(3);
    EncPtr e(conv_enc_create(kPoly7, 2, 7, 0));
    // 800 bits give 1600 symbols at amplitude 2 with noise of deviation 1.5, so decisions are not
    // trivial.
    auto x = llr(encode(e.get(), random_bits(rng, 800)), 2.0f);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    for (auto &s : x) s += noise(rng);
    VitPtr a(viterbi_create(kPoly7, 2, 7, 0, 35));
    decode(a.get(), x.data(), 700);
    auto b = blob(a.get());
    // 64 * (35 + 4) + 80 = 2576 bytes.
    ASSERT_EQ(b.size(), 64u * (35 + 4) + 80);
    VitPtr c(viterbi_create(kPoly7, 2, 7, 0, 35));
    ASSERT_EQ(viterbi_set_state(c.get(), b.data()), 0);
    // A decoder restored from a blob must continue identically to the one the blob was taken from.
    EXPECT_EQ(decode(a.get(), x.data() + 700, 900), decode(c.get(), x.data() + 700, 900));

    VitPtr other_depth(viterbi_create(kPoly7, 2, 7, 0, 36));
    // Blobs from a different depth or a different polynomial set are refused.
    EXPECT_EQ(viterbi_set_state(other_depth.get(), b.data()), QV_ERR_INVALID);
    const uint32_t other_poly[2] = {0171, 0135};
    VitPtr other_code(viterbi_create(other_poly, 2, 7, 0, 35));
    EXPECT_EQ(viterbi_set_state(other_code.get(), b.data()), QV_ERR_INVALID);

    const auto base = blob(c.get());
    // Each edit of a valid blob must be refused and must leave c exactly as it was.
    auto refused = [&](auto edit) {
        auto bad = b;
        edit(bad);
        EXPECT_EQ(viterbi_set_state(c.get(), bad.data()), QV_ERR_INVALID);
        EXPECT_EQ(blob(c.get()), base);
    };
    refused([](auto &bad) { qv_put<uint64_t>(bad.data(), 24, 35); });  // pos = D
    refused([](auto &bad) { qv_put<uint64_t>(bad.data(), 32, 36); });  // fill = D + 1
    refused([](auto &bad) { qv_put<float>(bad.data(), 84, NAN); });
    refused([](auto &bad) { qv_put<float>(bad.data(), 84, INFINITY); });
    refused([](auto &bad) { qv_put<float>(bad.data(), 84, 1.0f); });
    // Decision bytes, which start at offset 336, may not hold 2, and a changed first byte is
    // refused.
    refused([](auto &bad) { bad[80 + 256 + 100] = 2; });
    refused([](auto &bad) { bad[0] = 'X'; });
}

TEST(Viterbi, DepthCeilingAndOverflow) {
    // At 2^58 + 1 the product 64 * (D + 4) exceeds 2^64 and would wrap the blob size; such depths,
    // and any above VITERBI_DEPTH_MAX, are refused.
    EXPECT_EQ(viterbi_create(kPoly7, 2, 7, 0, (size_t{1} << 58) + 1), nullptr);
    EXPECT_EQ(viterbi_create(kPoly7, 2, 7, 0, SIZE_MAX), nullptr);
    EXPECT_EQ(viterbi_create(kPoly7, 2, 7, 0, VITERBI_DEPTH_MAX + 1), nullptr);
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, VITERBI_DEPTH_MAX));
    ASSERT_TRUE(v);
    EXPECT_EQ(viterbi_state_bytes(v.get()), 64 * (VITERBI_DEPTH_MAX + 4) + 80);
}

// A non-finite value is an erasure: the stream around it still decodes, and
// later blocks are untouched by it.
TEST(Viterbi, NonFiniteValuesAreErasures) {
    std::mt19937 rng(5);
    const auto info = random_bits(rng, 2000);
    EncPtr e(conv_enc_create(kPoly7, 2, 7, 0));
    // 2000 bits give 4000 symbols; NaNs every 37th value from 1000 on, single infinities and
    // -FLT_MAX are scattered through the stream.
    auto x = llr(encode(e.get(), info), 4.0f);
    for (size_t i = 1000; i < 4000; i += 37) x[i] = NAN;
    x[1500] = INFINITY;
    x[1700] = -INFINITY;
    x[2900] = -FLT_MAX;
    // Huge but finite values of the right sign must not overflow the sums.
    for (size_t i = 3000; i < 3004; ++i) x[i] = std::copysign(FLT_MAX, x[i]);
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 35));
    std::vector<uint8_t> got;
    // Eight blocks of 500 symbols, 250 trellis steps each.
    for (size_t at = 0; at < x.size(); at += 500) {
        auto part = decode(v.get(), x.data() + at, 500);
        got.insert(got.end(), part.begin(), part.end());
    }
    // With depth 35 the last 34 steps stay held in the window, so 1966 bits come out.
    ASSERT_EQ(got.size(), info.size() - 34);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), info.begin()));
}

TEST(NodeSync, FindsThePhase) {
    std::mt19937 rng(11);
    EncPtr e(conv_enc_create(kPoly7, 2, 7, 0));
    const auto x = llr(encode(e.get(), random_bits(rng, 320)));
    VitPtr v(viterbi_create(kPoly7, 2, 7, 0, 35));
    node_sync_result r{};
    // 320 bits give 640 symbols; on the aligned stream phase 0 scores 0 and the other phase scores
    // above 50, so the margin equals second_score.
    ASSERT_EQ(node_sync_scan(v.get(), x.data(), 640, &r), 1);
    EXPECT_EQ(r.best_phase, 0u);
    EXPECT_EQ(r.best_score, 0u);
    EXPECT_EQ(r.scored_symbols, 500u);
    EXPECT_GT(r.second_score, 50u);
    EXPECT_EQ(r.margin, r.second_score);

    // One leading value shifts the symbol pairing by one, so phase 1 must win with score 0.
    std::vector<float> shifted(1, 3.0f);
    shifted.insert(shifted.end(), x.begin(), x.end());
    ASSERT_EQ(node_sync_scan(v.get(), shifted.data(), shifted.size(), &r), 1);
    EXPECT_EQ(r.best_phase, 1u);
    EXPECT_EQ(r.best_score, 0u);
    EXPECT_EQ(r.scored_symbols, 502u);

    // One symbol, a null handle and null input are all refused.
    EXPECT_EQ(node_sync_scan(v.get(), x.data(), 1, &r), 0);
    EXPECT_EQ(node_sync_scan(nullptr, x.data(), 640, &r), 0);
    EXPECT_EQ(node_sync_score(v.get(), nullptr, 640), 0u);
}

// With a single output there is only phase 0, so second_score equals best_score and the margin is
// 0.
TEST(NodeSync, SingleOutputCode) {
    const uint32_t p[1] = {0133};
    VitPtr v(viterbi_create(p, 1, 7, 0, 10));
    std::vector<float> x(100, 1.0f);
    node_sync_result r{};
    ASSERT_EQ(node_sync_scan(v.get(), x.data(), x.size(), &r), 1);
    EXPECT_EQ(r.best_phase, 0u);
    EXPECT_EQ(r.second_score, r.best_score);
    EXPECT_EQ(r.margin, 0u);
    EXPECT_EQ(r.scored_symbols, 100u - 20 + 1);
    const uint32_t p3[3] = {0133, 0171, 0165};
    VitPtr v3(viterbi_create(p3, 3, 7, 0, 10));
    // count 3 with n = 3 leaves L = 0.
    EXPECT_EQ(node_sync_scan(v3.get(), x.data(), 3, &r), 0);
}

}  // namespace
