// Throughput of the halfband decimator and the oscillator mix against
// liquid-dsp, measured in the same run. Built and run by bench_ddc_stages.py.
#include <liquid/liquid.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "ddc/halfband_core.h"
#include "ddc/lo_core.h"

namespace {

using cf = std::complex<float>;
// Both complex types are two adjacent floats, so the same buffers go to liquid-dsp unchanged.
liquid_float_complex *lq(cf *p) { return reinterpret_cast<liquid_float_complex *>(p); }

constexpr size_t N = 1 << 20;  // inputs per pass
constexpr size_t BLOCK = 4096; // samples per call, as a streaming caller would
constexpr int PASSES = 20;

// Five rounds of PASSES / 5 = 4 passes each; the fastest round's time is divided by the passes and
// by N, e.g. 8 ms for 4 passes of 2^20 inputs is about 1.9 ns per input.
template <class F> double best_ns_per_sample(F run) {
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int p = 0; p < PASSES / 5; p++) run();
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / (PASSES / 5) / N;
        if (ns < best) best = ns;
    }
    return best;
}

void report(const char *what, double ours, const char *peer, double theirs) {
    // The ratio is liquid's time over ours, so a value above 1 means tessora is faster.
    std::printf("%-34s tessora %7.3f ns/sample   %-30s %7.3f ns/sample   ratio %5.2fx\n", what,
                ours, peer, theirs, theirs / ours);
}

} // namespace

int main() {
    std::mt19937 g(1);
    std::normal_distribution<float> d;
    std::vector<cf> x(N), y(N);
    for (auto &v : x) v = cf(d(g), d(g));
    // Every timed run adds an output sample to this volatile, and main returns a test on it, so
    // the computed samples are observed and the work cannot be dropped.
    volatile float sink = 0;

    // Complex halfband decimator, m = 9 in liquid (37-tap prototype) against
    // the 19-tap branch (35-tap filter).
    {
        hbdecim *q = hbdecim_create(QV_HB_FIR_LEN, QV_HB_FIR);
        double ours = best_ns_per_sample([&] {
            // Each BLOCK of inputs yields BLOCK / 2 outputs, written at half the input index.
            for (size_t i = 0; i < N; i += BLOCK)
                hbdecim_execute(q, (const qv_cf32 *)&x[i], BLOCK, (qv_cf32 *)&y[i / 2], BLOCK);
            sink = sink + y[7].real();
        });
        resamp2_crcf r = resamp2_crcf_create(9, 0.0f, 60.0f);
        double theirs = best_ns_per_sample([&] {
            // liquid's decimator takes two inputs and gives one output per call, so its per-call
            // cost is part of the comparison.
            for (size_t i = 0; i < N; i += 2) resamp2_crcf_decim_execute(r, lq(&x[i]), lq(&y[i / 2]));
            sink = sink + y[7].real();
        });
        report("halfband decimator (per input)", ours, "resamp2_crcf_decim_execute", theirs);
        resamp2_crcf_destroy(r);
        hbdecim_destroy(q);
    }

    // Oscillator mix: a block of oscillator samples, then the product.
    {
        lo *o = lo_create(0.1234);
        std::vector<cf> osc(BLOCK);
        double ours = best_ns_per_sample([&] {
            for (size_t i = 0; i < N; i += BLOCK) {
                // The oscillator block comes first, then the product x * osc written out on
                // interleaved floats.
                lo_steps(o, BLOCK, (qv_cf32 *)osc.data(), BLOCK);
                const float *a = (const float *)&x[i], *b = (const float *)osc.data();
                float *c = (float *)&y[i];
                for (size_t k = 0; k < BLOCK; k++) {
                    float xr = a[2 * k], xi = a[2 * k + 1], lr = b[2 * k], li = b[2 * k + 1];
                    c[2 * k] = xr * lr - xi * li;
                    c[2 * k + 1] = xr * li + xi * lr;
                }
            }
            sink = sink + y[7].real();
        });
        // Times the oscillator alone on the same object, so its phase carries on from the mix
        // runs.
        double steps = best_ns_per_sample([&] {
            for (size_t i = 0; i < N; i += BLOCK) lo_steps(o, BLOCK, (qv_cf32 *)&y[i], BLOCK);
            sink = sink + y[7].real();
        });
        nco_crcf n = nco_crcf_create(LIQUID_NCO);
        // liquid takes the frequency in radians per sample, hence the factor 2 * pi.
        nco_crcf_set_frequency(n, (float)(2 * M_PI * 0.1234));
        double theirs = best_ns_per_sample([&] {
            for (size_t i = 0; i < N; i += BLOCK) nco_crcf_mix_block_down(n, lq(&x[i]), lq(&y[i]), BLOCK);
            sink = sink + y[7].real();
        });
        report("oscillator mix (lo_steps + product)", ours, "nco_crcf_mix_block_down", theirs);
        std::printf("%-34s tessora %7.3f ns/sample\n", "lo_steps alone", steps);
        nco_crcf_destroy(n);
        lo_destroy(o);
    }
    return sink == 12345.0f;
}
