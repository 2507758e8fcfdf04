#include "snr/snr_core.h"

#include <cmath>
#include <limits>

#include <immintrin.h>

#include "common/qv_dispatch.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sums run in interleaved partial sums (16 lanes for the data-aided pairs,
// 4 for the M2M4 moments) so that the compiler can keep them in vector
// registers; the lanes are folded in lane order and the tail is added last.
// The order depends only on the position within the block, so a series entry
// equals the block estimate of its window bit for bit.
constexpr size_t kPairLanes = 16;
constexpr size_t kMomentLanes = 4;

// The vector helpers are internal and inlined into their callers, so the
// note about the vector-argument ABI of builds without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));

template <size_t L> inline double fold(const double (&acc)[L]) noexcept {
    double s = acc[0];
    for (size_t j = 1; j < L; ++j) s += acc[j];
    return s;
}

inline double fold(const v4d &acc) noexcept { return ((acc[0] + acc[1]) + acc[2]) + acc[3]; }

// The sign strip is a float32 multiply by +-1, which is exact; the sign is
// formed arithmetically so that the loops stay branch-free.
inline float sign_of(uint8_t bit) noexcept {
    return 1.0f - 2.0f * static_cast<float>(bit & 1u);
}

inline double stripped_re(const qv_cf32 &z, uint8_t bit) noexcept {
    return static_cast<double>(sign_of(bit) * z.re);
}

inline double residual(const qv_cf32 &z, uint8_t bit, double a) noexcept {
    const double d = stripped_re(z, bit) - a;
    // (s * Im)^2 equals Im^2 exactly, so the sign is left out of the quadrature term.
    const double q = static_cast<double>(z.im);
    return d * d + q * q;
}

double data_aided(const qv_cf32 *z, const uint8_t *b, size_t n) noexcept {
    if (n == 0) return kNaN;
    const size_t nb = n - n % kPairLanes;

    double acc[kPairLanes] = {};
    for (size_t i = 0; i < nb; i += kPairLanes)
        for (size_t j = 0; j < kPairLanes; ++j) acc[j] += stripped_re(z[i + j], b[i + j]);
    double sum = fold(acc);
    for (size_t i = nb; i < n; ++i) sum += stripped_re(z[i], b[i]);
    const double a = sum / static_cast<double>(n);

    double acc2[kPairLanes] = {};
    for (size_t i = 0; i < nb; i += kPairLanes)
        for (size_t j = 0; j < kPairLanes; ++j) acc2[j] += residual(z[i + j], b[i + j], a);
    double sum2 = fold(acc2);
    for (size_t i = nb; i < n; ++i) sum2 += residual(z[i], b[i], a);
    const double r = sum2 / static_cast<double>(n);

    // Finite float32 symbols keep r finite, so an infinite r only comes from
    // an infinite quadrature sample: no estimate rather than -inf ("pure noise").
    if (!(r > 0.0) || !std::isfinite(r)) return kNaN;
    return 10.0 * std::log10(a * a / r);
}

// The moment sums, compiled for each instruction-set level: each level
// supplies its exact four-lane float-to-double widening first.
namespace qv_base {
inline v4d widen(v4f x) noexcept { return __builtin_convertvector(x, v4d); }
#include "snr/snr_kernels.inc"
}  // namespace qv_base
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
inline v4d widen(v4f x) noexcept { return (v4d)_mm256_cvtps_pd((__m128)x); }
#include "snr/snr_kernels.inc"
}  // namespace qv_avx2
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
inline v4d widen(v4f x) noexcept { return (v4d)_mm256_cvtps_pd((__m128)x); }
#include "snr/snr_kernels.inc"
}  // namespace qv_avx512
QV_ISA_END

// The form for this CPU, chosen on first use.
double m2m4(const qv_cf32 *x, size_t n) noexcept {
    using m2m4_fn = double (*)(const qv_cf32 *, size_t) noexcept;
    static const m2m4_fn kM2m4[QV_ISA_LEVELS] = {qv_base::m2m4, qv_avx2::m2m4, qv_avx512::m2m4};
    static const m2m4_fn f = kM2m4[qv_isa()];
    return f(x, n);
}

// Entry i covers [i - h, i + h] clipped to [0, count). Neighbouring entries
// whose clipped windows coincide (near the ends, or everywhere for a window
// longer than the block) share one evaluation: it is the same computation.
template <class Est>
void series(size_t count, size_t window, double *out, const Est &est) noexcept {
    const size_t h = window / 2;
    size_t prev_lo = 0, prev_hi = 0;
    double prev = kNaN;
    for (size_t i = 0; i < count; ++i) {
        const size_t lo = i > h ? i - h : 0;
        const size_t hi = count - i > h + 1 ? i + h + 1 : count;
        if (i == 0 || lo != prev_lo || hi != prev_hi) {
            prev = est(lo, hi - lo);
            prev_lo = lo;
            prev_hi = hi;
        }
        out[i] = prev;
    }
}

}  // namespace

QV_API double snr_data_aided_db(const qv_cf32 *soft, size_t n_soft, const uint8_t *sign_bits,
                                size_t n_bits) noexcept {
    if (!soft || !sign_bits) return kNaN;
    return data_aided(soft, sign_bits, n_soft < n_bits ? n_soft : n_bits);
}

QV_API double snr_m2m4_db(const qv_cf32 *x, size_t n) noexcept {
    if (!x) return kNaN;
    return m2m4(x, n);
}

QV_API void snr_data_aided_db_series(const qv_cf32 *soft, size_t n_soft,
                                     const uint8_t *sign_bits, size_t n_bits, size_t window,
                                     double *out) noexcept {
    if (n_soft == 0 || !soft || !out) return;
    if (!sign_bits) n_bits = 0;
    const size_t count = n_soft < n_bits ? n_soft : n_bits;
    series(count, window, out, [&](size_t lo, size_t len) {
        return data_aided(soft + lo, sign_bits + lo, len);
    });
    for (size_t i = count; i < n_soft; ++i) out[i] = kNaN;
}

QV_API void snr_m2m4_db_series(const qv_cf32 *x, size_t n, size_t window, double *out) noexcept {
    if (n == 0 || !x || !out) return;
    series(n, window, out, [&](size_t lo, size_t len) { return m2m4(x + lo, len); });
}
