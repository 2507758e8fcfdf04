// fft_execute_cf32 against the raw FFTW call it wraps (an FFTW_ESTIMATE plan
// of the same length, fftwf_execute_dft on the same arrays), at 1024 and
// 65536 points, plus memcpy of the same bytes for scale. Built and run by
// bench/bench_measure_fft.py, or by hand from the repository root:
//   g++ -std=c++20 -O3 -march=native -ffp-contract=off -Isrc bench/bench_measure_fft.cpp \
//       src/measure/fft_core.cpp -lfftw3f -lfftw3 -o /tmp/bench_fft && /tmp/bench_fft
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "measure/fft_core.h"

namespace {

// Best of several timed batches, in ns per call.
template <class F> double ns_per_call(F &&run, size_t n) {
    const int reps = n <= 4096 ? 20000 : 400;
    run();
    double best = 1e300;
    for (int batch = 0; batch < 7; ++batch) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    return best;
}

}  // namespace

int main() {
    std::printf("fft_execute_cf32 vs raw fftwf_execute_dft (FFTW %s, FFTW_ESTIMATE), best of 7\n",
                fftwf_version);
    for (size_t n : {size_t{1024}, size_t{65536}}) {
        auto *in = static_cast<qv_cf32 *>(fftwf_malloc(n * sizeof(qv_cf32)));
        auto *out = static_cast<qv_cf32 *>(fftwf_malloc(n * sizeof(qv_cf32)));
        std::mt19937 g(1);
        std::normal_distribution<float> d;
        for (size_t i = 0; i < n; ++i) in[i] = {d(g), d(g)};

        fft *f = fft_create(n, -1, 1);
        auto *fin = reinterpret_cast<fftwf_complex *>(in);
        auto *fout = reinterpret_cast<fftwf_complex *>(out);
        fftwf_plan raw = fftwf_plan_dft_1d((int)n, fin, fout, FFTW_FORWARD,
                                           FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
        const double t_ours = ns_per_call([&] { fft_execute_cf32(f, in, n, out, n); }, n);
        const double t_raw = ns_per_call([&] { fftwf_execute_dft(raw, fin, fout); }, n);
        const double t_copy = ns_per_call([&] { std::memcpy(out, in, n * sizeof(qv_cf32)); }, n);
        std::printf("n=%6zu  tessora %9.1f ns  raw FFTW %9.1f ns  overhead %+5.1f %%  "
                    "(memcpy of the frame %7.1f ns)\n",
                    n, t_ours, t_raw, 100.0 * (t_ours / t_raw - 1.0), t_copy);
        fftwf_destroy_plan(raw);
        fft_destroy(f);
        fftwf_free(in);
        fftwf_free(out);
    }
    return 0;
}
