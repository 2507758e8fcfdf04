// SyncFinder's search forms side by side on the same stream: the scalar
// packed-word search (what a CPU without the vector forms runs), AVX2 and
// AVX-512 with the nibble-table population count (a CPU without VPOPCNTDQ)
// and AVX-512 with VPOPCNTQ, each as a ratio to the scalar form measured in
// the same run. The marker sits near the end of 10^7 random bits.
//
// Build and run by hand:
//   g++ -std=c++20 -O3 -ffp-contract=off -Isrc bench/bench_sync_forms.cpp
//       src/detection/syncword_core.cpp src/detection/detection_core.cpp -o build/bench_sync_forms
//   build/bench_sync_forms
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "detection/syncword_core.h"

int main() {
    const size_t n = 10'000'000;
    std::mt19937_64 rng(2);
    std::vector<uint8_t> bits(n);
    for (auto &b : bits) b = rng() & 1;
    const char *names[SYNCWORD_KERNELS] = {"scalar", "avx2 nibble", "avx512 nibble", "avx512 vpopcntq"};
    std::printf("10^7 bits, marker 5 lengths from the end; ns per bit, best of 7\n");
    for (auto [nb, t] : {std::pair<size_t, uint32_t>{32, 2}, {64, 4}, {128, 8}}) {
        std::vector<uint8_t> marker(nb);
        for (auto &b : marker) b = rng() & 1;
        std::vector<uint8_t> s = bits;
        const size_t at = n - 5 * nb;
        for (size_t j = 0; j < nb; ++j) s[at + j] = marker[j] ^ 1;
        s[at + 3] ^= 1;
        syncword *sw = syncword_create(marker.data(), nb);
        double scalar = 0;
        std::printf("%3zu-bit marker, max_errors %u:", nb, t);
        for (int k = 0; k < SYNCWORD_KERNELS; ++k) {
            if (!syncword_set_kernel(sw, k)) continue;
            double best = 1e30;
            syncword_hit h{};
            for (int r = 0; r < 7; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                h = syncword_find(sw, s.data(), n, t);
                const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (dt < best) best = dt;
            }
            if (k == 0) scalar = best;
            std::printf("  %s %.3f (%.1fx, hit %llu)", names[k], best / n * 1e9, scalar / best,
                        (unsigned long long)h.offset);
        }
        std::printf("\n");
        syncword_destroy(sw);
    }
}
