// Viterbi decoding of the k = 7 rate-1/2 code (171, 133) against libfec's
// viterbi27, on the same soft input, in the same run.
//
// Build and run by hand (Debian libfec-dev):
//   g++ -std=c++20 -O3 -march=native -ffp-contract=off -Isrc
//       bench/bench_coding_viterbi.cpp src/coding/conv_core.cpp src/coding/viterbi_core.cpp
//       -l:libfec.a -o build/bench_coding_viterbi
//   build/bench_coding_viterbi
//
// The stream is frames of 2048 information bits, each closed by six zero
// bits so that libfec can decode it as it is meant to (init, update over the
// frame and its tail, chainback from state 0). tessora decodes the same
// symbols as one continuous stream with a traceback of 35. libfec reads
// offset-binary bytes (255: strong 1); tessora reads 128 - byte as its LLR,
// so both see exactly the same quantised values. Rates count information
// bits decoded per second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

extern "C" {
#include <fec.h>
}

#include "coding/conv_core.h"
#include "coding/viterbi_core.h"
#include "coding/viterbi_internal.h"

namespace {

constexpr int kFrameBits = 2048;
constexpr int kFrames = 256;
constexpr int kTail = 6;
constexpr size_t kDepth = 35;
const uint32_t kPoly[2] = {0171, 0133};

struct Stream {
    std::vector<uint8_t> info;     // information bits, frame after frame (tails excluded)
    std::vector<uint8_t> bytes;    // libfec soft symbols
    std::vector<float> llr;        // the same values as tessora LLRs
};

Stream make_stream(double ebn0_db, unsigned seed) {
    std::mt19937 rng(seed);
    Stream s;
    std::vector<uint8_t> with_tails;
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kFrameBits; ++i) {
            const uint8_t b = rng() & 1u;
            s.info.push_back(b);
            with_tails.push_back(b);
        }
        for (int i = 0; i < kTail; ++i) with_tails.push_back(0);
    }
    conv_enc *e = conv_enc_create(kPoly, 2, 7, 0);
    std::vector<uint8_t> sym(2 * with_tails.size());
    conv_enc_encode(e, with_tails.data(), with_tails.size(), sym.data(), sym.size());
    conv_enc_destroy(e);
    const double sigma = std::sqrt(1.0 / (2 * 0.5 * std::pow(10.0, ebn0_db / 10)));
    std::normal_distribution<double> noise(0.0, sigma);
    for (uint8_t c : sym) {
        const double y = (c ? -1.0 : 1.0) + noise(rng);
        const long q = std::clamp(std::lround(128.0 - 48.0 * y), 0L, 255L);
        s.bytes.push_back((uint8_t)q);
        s.llr.push_back(128.0f - (float)q);
    }
    return s;
}

template <class F> double best_seconds(F &&run) {
    run();
    double best = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void bench(double ebn0_db) {
    const Stream s = make_stream(ebn0_db, 7);
    const size_t total_bits = (size_t)kFrames * kFrameBits;

    // libfec: one frame at a time, as its interface is built for.
    int polys[2] = {0x4f, 0x6d};  // the same code in libfec's bit order and output order
    set_viterbi27_polynomial(polys);
    void *fec = create_viterbi27(kFrameBits);
    std::vector<uint8_t> packed(kFrameBits / 8);
    std::vector<uint8_t> fec_bits(total_bits);
    const double t_fec = best_seconds([&] {
        for (int f = 0; f < kFrames; ++f) {
            init_viterbi27(fec, 0);
            update_viterbi27_blk(fec, const_cast<uint8_t *>(&s.bytes[(size_t)f * 2 * (kFrameBits + kTail)]),
                                 kFrameBits + kTail);
            chainback_viterbi27(fec, packed.data(), kFrameBits, 0);
            for (int i = 0; i < kFrameBits; ++i)
                fec_bits[(size_t)f * kFrameBits + i] = (packed[i / 8] >> (7 - i % 8)) & 1;
        }
    });
    delete_viterbi27(fec);

    // tessora: the whole stream, continuously, in frame-sized calls.
    auto run_tessora = [&](int kernel, std::vector<uint8_t> &out) {
        viterbi *v = viterbi_create(kPoly, 2, 7, 0, kDepth);
        viterbi_set_kernel(v, kernel);
        out.assign(s.llr.size() / 2, 0);
        size_t written = 0;
        const double t = best_seconds([&] {
            viterbi_reset(v);
            written = 0;
            const size_t step = 2 * (kFrameBits + kTail);
            for (size_t at = 0; at < s.llr.size(); at += step)
                written += viterbi_decode(v, &s.llr[at], step, &out[written], out.size() - written);
        });
        out.resize(written);
        viterbi_destroy(v);
        return t * (double)total_bits / (double)written;  // per information bit decoded
    };
    std::vector<uint8_t> ours, reference, avx2;
    const double t_ours = run_tessora(VITERBI_KERNEL_BEST, ours);
    const double t_ref = run_tessora(VITERBI_KERNEL_REFERENCE, reference);
    const double t_avx2 = run_tessora(VITERBI_KERNEL_AVX2, avx2);

    // tessora's output is the tailed stream delayed by D - 1 symbols; line it
    // up with the information bits frame by frame.
    size_t err_ours = 0, err_fec = 0, agree = 0, compared = 0;
    for (int f = 0; f < kFrames; ++f)
        for (int i = 0; i < kFrameBits; ++i) {
            const size_t stream_index = (size_t)f * (kFrameBits + kTail) + i;
            if (stream_index >= ours.size()) continue;
            const uint8_t want = s.info[(size_t)f * kFrameBits + i];
            const uint8_t fb = fec_bits[(size_t)f * kFrameBits + i];
            err_ours += ours[stream_index] != want;
            err_fec += fb != want;
            agree += ours[stream_index] == fb;
            ++compared;
        }

    const double mbps_fec = total_bits / t_fec / 1e6;
    const double mbps_ours = total_bits / t_ours / 1e6;
    const double mbps_ref = total_bits / t_ref / 1e6;
    printf("Eb/N0 %.1f dB, %zu bits\n", ebn0_db, total_bits);
    printf("  libfec viterbi27          %7.1f Mbit/s  %6.1f ns/bit  BER %.2e\n", mbps_fec, 1e3 / mbps_fec,
           (double)err_fec / compared);
    printf("  tessora Viterbi (fast)    %7.1f Mbit/s  %6.1f ns/bit  BER %.2e  ratio vs libfec %.2fx\n", mbps_ours,
           1e3 / mbps_ours, (double)err_ours / compared, mbps_ours / mbps_fec);
    printf("  tessora scalar reference  %7.1f Mbit/s  %6.1f ns/bit  (fast path %.1fx; same bits: %s)\n", mbps_ref,
           1e3 / mbps_ref, mbps_ours / mbps_ref, ours == reference ? "yes" : "NO");
    printf("  tessora AVX2 kernel       %7.1f Mbit/s  %6.1f ns/bit  (same bits: %s)\n", total_bits / t_avx2 / 1e6,
           t_avx2 / total_bits * 1e9, avx2 == reference ? "yes" : "NO");
    printf("  decoded bits equal to libfec's: %.4f%%\n", 100.0 * agree / compared);
}

}  // namespace

int main() {
    for (double ebn0 : {3.0, 4.0, 6.0}) bench(ebn0);
    return 0;
}
