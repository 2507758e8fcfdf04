// Rate converter throughput against liquid-dsp's multi-stage resampler
// (msresamp_crcf, 60 dB stop band) over the same rates and blocks.
// Built and run by hand from the repository root:
//   g++ -std=c++20 -O3 -march=native -ffp-contract=off -Isrc bench/bench_rate_converter.cpp \
//       src/ddc/{rate_converter_core,resamp_core,halfband_core,cic_core,fir_core}.cpp \
//       src/agc/agc_core.cpp src/qv_tlm/qv_tlm_core.cpp -lliquid -o /tmp/bench_rc && /tmp/bench_rc
#include <liquid/liquid.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "ddc/rate_converter_core.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr int kReps = 40;

// Unlike the other benches this is a mean, not a best: one warm-up call, then the total time of
// kReps calls divided by kReps * kBlock inputs.
template <class F> double ns_per_input(F &&run) {
    run();  // warm-up: scratch buffers, caches
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; i++) run();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)(kReps * kBlock);
}

}  // namespace

int main() {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<qv_cf32> x(kBlock);
    for (auto &c : x) c = {d(g), d(g)};
    // Room for the 1.7 case, about 1.7 * 65536 outputs, with margin.
    std::vector<qv_cf32> y(kBlock * 4 + 16);

    // rate is output samples per input; matched selects the root-raised-cosine matched-filter
    // constructor.
    struct Case {
        const char *name;
        double rate;
        bool matched;
    } cases[] = {{"plain 1/4", 0.25, false},  {"plain 1/10", 0.1, false}, {"plain 1/12", 1.0 / 12, false},
                 {"plain 1/3", 1.0 / 3, false}, {"plain 1/1000", 1e-3, false}, {"plain 1.7", 1.7, false},
                 {"matched 1/4 rrc", 0.25, true}, {"matched 1/10 rrc", 0.1, true}};
    std::printf("%-18s %12s %12s %8s\n", "case", "tessora ns", "liquid ns", "ratio");
    for (const Case &c : cases) {
        // Each case gets a fresh converter, so no state carries over from one case to the next.
        RateConverter *rc = c.matched ? RateConverter_create_matched(1, RC_PULSE_RRC, 8, 1024, c.rate, 0.35, 2.0)
                                      : RateConverter_create(0, c.rate);
        // Both sides read the same kBlock inputs and write into the same y.
        const double ours = ns_per_input([&] { RateConverter_execute(rc, x.data(), kBlock, y.data(), y.size()); });
        RateConverter_destroy(rc);

        msresamp_crcf q = msresamp_crcf_create((float)c.rate, 60.0f);
        auto *lx = reinterpret_cast<liquid_float_complex *>(x.data());
        auto *ly = reinterpret_cast<liquid_float_complex *>(y.data());
        // Receives liquid's output count, which nothing reads; only the time is used.
        unsigned int ny = 0;
        const double peer = ns_per_input([&] { msresamp_crcf_execute(q, lx, kBlock, ly, &ny); });
        msresamp_crcf_destroy(q);
        // The ratio is ours over liquid's time per input, so here a value below 1 means tessora is
        // faster.
        std::printf("%-18s %12.2f %12.2f %8.2f\n", c.name, ours, peer, ours / peer);
    }
    return 0;
}
