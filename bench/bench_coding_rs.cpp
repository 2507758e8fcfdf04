// Reed-Solomon throughput against libfec, measured in the same run.
//
// Build and run by hand (Debian libfec-dev):
//   g++ -std=c++20 -O3 -march=native -ffp-contract=off -Isrc
//       bench/bench_coding_rs.cpp src/coding/rs_core.cpp -l:libfec.a -o build/bench_coding_rs
//   build/bench_coding_rs
//
// Two codes: the CCSDS (255,223) roots over the conventional basis (libfec's
// encode_rs_8/decode_rs_8: field 0x187, first root 112, stride 11) and the
// classic RS(255,223) over 0x11d with first root 1 (libfec's init_rs_char).
// Rates are codeword bytes (255 per word) per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <fec.h>
}

#include "coding/rs_core.h"

namespace {

// Codewords per pass; every rate counts kWords * 255 = 261120 codeword bytes per pass.
constexpr int kWords = 1024;

// Warms up once, then in each of five rounds repeats run_all until at least 0.1 s has passed and
// keeps the time per call; the fastest round sets the rate, e.g. 1 ms per pass gives 261120 /
// 0.001 / 1e6 = 261.1 MB/s.
template <class F> double mb_per_s(F &&run_all) {
    using clk = std::chrono::steady_clock;
    run_all();  // warm caches and tables
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = clk::now();
        int iters = 0;
        double el;
        do {
            run_all();
            ++iters;
            el = std::chrono::duration<double>(clk::now() - t0).count();
        } while (el < 0.1);
        best = std::min(best, el / iters);
    }
    return kWords * 255.0 / best / 1e6;
}

// Gives both libfec interfaces one shape; h is passed through to enc and dec, and the rs_8
// wrappers ignore it.
struct Peer {
    const char *name;
    void (*enc)(void *, uint8_t *, uint8_t *);
    int (*dec)(void *, uint8_t *);
    void *h;
};

void row(const char *what, double ours, double peer) {
    // With one byte per symbol, ns/symbol is 1e3 divided by MB/s (500 MB/s gives 2 ns); a ratio
    // above 1 means ours is faster.
    printf("  %-22s ours %8.1f MB/s (%6.1f ns/symbol)   libfec %8.1f MB/s   ratio %5.2fx\n",
           what, ours, 1e3 / ours, peer, ours / peer);
}

void bench(const char *title, rs_codec *c, const Peer &p, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> info((size_t)kWords * 223), words((size_t)kWords * 255),
        noisy((size_t)kWords * 255), work((size_t)kWords * 255), peer_par(32);
    for (auto &v : info) v = (uint8_t)rng();
    int mismatch = 0;
    for (int w = 0; w < kWords; ++w) {
        uint8_t *word = &words[(size_t)w * 255];
        rs_codec_encode(c, &info[(size_t)w * 223], 223, word, 255);
        uint8_t tmp[255];
        // The peer encoder gets its own copy of the 223 message bytes, so nothing it does through
        // its data pointer can change words.
        memcpy(tmp, word, 223);
        p.enc(p.h, tmp, peer_par.data());
        // This compare expects ours to lay out each word as the message followed by its 32 parity
        // bytes.
        mismatch += memcmp(peer_par.data(), word + 223, 32) != 0;
        uint8_t *bad = &noisy[(size_t)w * 255];
        memcpy(bad, word, 255);
        std::vector<int> idx(255);
        for (int i = 0; i < 255; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        // Shuffled positions make the 16 errors land on distinct bytes, and XOR values of 1..255
        // never leave a byte unchanged, so each noisy word holds exactly 16 symbol errors, the
        // most 32 parity symbols can correct.
        for (int e = 0; e < 16; ++e) bad[idx[e]] ^= (uint8_t)(1 + rng() % 255);
    }
    printf("%s\n  parity equal to libfec's: %s (%d of %d words differ)\n", title,
           mismatch ? "NO" : "yes", mismatch, kWords);

    uint8_t par[32];
    double e_ours = mb_per_s([&] {
        for (int w = 0; w < kWords; ++w)
            rs_codec_encode(c, &info[(size_t)w * 223], 223, &work[(size_t)w * 255], 255);
    });
    double e_peer = mb_per_s([&] {
        for (int w = 0; w < kWords; ++w) p.enc(p.h, &info[(size_t)w * 223], par);
    });
    row("encode", e_ours, e_peer);

    int bad_ours = 0, bad_peer = 0;
    auto run_dec = [&](const std::vector<uint8_t> &src, bool ours, int want, int *bad) {
        // Decoding corrects in place, so each pass first restores the source words; the copy is
        // timed on both sides alike, and the bad counters add up over the warm-up and every timed
        // pass.
        memcpy(work.data(), src.data(), work.size());
        for (int w = 0; w < kWords; ++w) {
            uint8_t *word = &work[(size_t)w * 255];
            int rc = ours ? rs_codec_decode(c, word, 255) : p.dec(p.h, word);
            *bad += rc != want;
        }
    };
    double d0_ours = mb_per_s([&] { run_dec(words, true, 0, &bad_ours); });
    double d0_peer = mb_per_s([&] { run_dec(words, false, 0, &bad_peer); });
    row("decode, no errors", d0_ours, d0_peer);
    double d16_ours = mb_per_s([&] { run_dec(noisy, true, 16, &bad_ours); });
    double d16_peer = mb_per_s([&] { run_dec(noisy, false, 16, &bad_peer); });
    row("decode, 16 errors/word", d16_ours, d16_peer);
    // One untimed pass leaves our corrected words in work for the comparison with the clean
    // encodings.
    run_dec(noisy, true, 16, &bad_ours);
    bool restored = memcmp(work.data(), words.data(), work.size()) == 0;
    printf("  unexpected decode results: ours %d, libfec %d; ours restored every word: %s\n\n",
           bad_ours, bad_peer, restored ? "yes" : "NO");
}

void *g_generic;
void enc_8(void *, uint8_t *d, uint8_t *p) { encode_rs_8(d, p, 0); }
int dec_8(void *, uint8_t *d) { return decode_rs_8(d, nullptr, 0, 0); }
void enc_char(void *h, uint8_t *d, uint8_t *p) { encode_rs_char(h, d, p); }
int dec_char(void *h, uint8_t *d) { return decode_rs_char(h, d, nullptr, 0); }

}  // namespace

int main() {
    rs_codec *ccsds = rs_codec_create(32, 8, 0x87, 112, 11);
    bench("RS(255,223), field 0x187, first root 112, stride 11 vs encode_rs_8/decode_rs_8",
          ccsds, Peer{"rs_8", enc_8, dec_8, nullptr}, 1);
    rs_codec *classic = rs_codec_create(32, 8, 0x1d, 1, 1);
    // Arguments: 8-bit symbols, generator 0x11d, first root 1, primitive element 1, 32 roots, no
    // padding.
    g_generic = init_rs_char(8, 0x11d, 1, 1, 32, 0);
    bench("RS(255,223), field 0x11d, first root 1, stride 1 vs init_rs_char/decode_rs_char",
          classic, Peer{"rs_char", enc_char, dec_char, g_generic}, 2);
    free_rs_char(g_generic);
    rs_codec_destroy(ccsds);
    rs_codec_destroy(classic);
    return 0;
}
