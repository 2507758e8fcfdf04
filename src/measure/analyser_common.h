// What the tone, NPR and IMD analysers share: the automatic Kaiser window and
// its lobe width, creation and destruction of the common fields, the one-sided
// bin powers of a real capture, the display spectrum, and float-to-bin
// rounding that never converts a NaN or an out-of-range value.
#pragma once

#include <cmath>
#include <cstdlib>
#include <new>

#include "measure/psd_core.h"
#include "measure/spectral_core.h"

namespace qv_measure {

// The analysis grid every analyser derives from its creation arguments.
struct Grid {
    psd *spectrum;  // Kaiser window, pad 2, running mean
    double beta;    // Kaiser beta for the dynamic-range target
    int64_t h;      // main-lobe half-width before the guard bin, in bins
};

// The spectrum and lobe width for a capture of frames of n samples; spectrum
// is NULL when psd_create refuses.
inline Grid make_grid(size_t n, double fs, double full_scale, uint64_t bits,
                      double dynamic_range_db) noexcept {
    Grid g{nullptr, 0.0, 0};
    if (n < 2 || !(fs > 0.0)) return g;
    const double dr = dynamic_range_db > 0.0 ? dynamic_range_db
                      : bits > 0             ? 6.02 * (double)bits + 13.76
                                             : 120.0;
    g.beta = kaiser_beta_for_sidelobe(dr);
    g.spectrum = psd_create(n, 1, 2, bits, 0, fs, (float)g.beta, full_scale, 0.0);
    if (!g.spectrum) return g;
    const double ratio = (double)g.spectrum->nfft / (double)n;
    const double lobe = std::ceil(ratio * std::sqrt(1.0 + g.beta * g.beta * 0.10132118364233779));
    // A huge dynamic-range target gives a huge beta: keep the conversion
    // defined and 2h + 1 plus any bin index within 64 bits.
    constexpr double kMaxLobe = 0x1p60;
    g.h = lobe < kMaxLobe ? (int64_t)lobe : (int64_t)kMaxLobe;
    return g;
}

// A new analyser of type A over the grid for frames of n samples at fs, its
// common fields set and its power buffer allocated; NULL when make_grid
// refused or memory ran out (whatever was taken is given back through
// destroy). The caller sets what is particular to A.
template <class A>
A *new_analyser(const Grid &g, uint64_t n, double fs, void (*destroy)(A *)) noexcept {
    if (!g.spectrum) return nullptr;
    A *t = new (std::nothrow) A{};
    if (!t) {
        psd_destroy(g.spectrum);
        return nullptr;
    }
    t->spectrum = g.spectrum;
    t->nfft = g.spectrum->nfft;
    t->power = static_cast<float *>(std::calloc(t->nfft, sizeof(float)));
    if (!t->power) {
        destroy(t);
        return nullptr;
    }
    t->enbw = g.spectrum->enbw;
    t->beta = g.beta;
    t->S = 2 * g.h + 1;
    t->n = n;
    t->fs = fs;
    return t;
}

// Frees what new_analyser allocated, and the analyser itself.
template <class A> void free_analyser(A *t) noexcept {
    psd_destroy(t->spectrum);
    std::free(t->power);
    delete t;
}

// The averaged one-sided bin powers of a real capture into t->power; returns
// their count (0 for a capture shorter than one frame).
template <class A> size_t onesided_power(A *t, const float *x, size_t count) noexcept {
    psd_reset(t->spectrum);
    psd_accumulate_real(t->spectrum, x, count);
    return psd_power_onesided(t->spectrum, t->nfft / 2 + 1, t->power, t->nfft / 2 + 1);
}

// The integer nearest to v, halves away from zero, clamped to lo..hi; false
// for NaN.
inline bool nearest_clamped(double v, int64_t lo, int64_t hi, int64_t *out) noexcept {
    const double r = std::round(v);
    if (std::isnan(r)) return false;
    *out = r <= (double)lo ? lo : r >= (double)hi ? hi : (int64_t)r;
    return true;
}

// Display spectrum: the capture's averaged two-sided bin powers relative to
// full scale in dB, DC at index nfft/2; returns the count written.
inline size_t spectrum_dbfs(psd *p, float *scratch, const float *x, size_t count, float *out,
                            size_t cap) noexcept {
    psd_reset(p);
    psd_accumulate_real(p, x, count);
    const size_t m = psd_power_twosided(p, p->nfft, scratch, p->nfft);
    if (m == 0) return 0;
    const size_t k_end = cap < m ? cap : m;
    const double r2 = p->ref * p->ref;
    for (size_t k = 0; k < k_end; ++k)
        out[k] = (float)(10.0 * std::log10((double)scratch[k] / r2 + 1e-30));
    return k_end;
}

}  // namespace qv_measure
