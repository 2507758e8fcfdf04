#include "ddc/cic_core.h"

#include <math.h>
#include <stdlib.h>

#include <string.h>

#include "common/qv_dispatch.h"

// The vector kernels pass GCC vector types between inlined helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr char kTag[4] = {'C', 'I', 'C', '_'};

// Power-of-two test: R & (R - 1) clears the lowest set bit, so 8 & 7 = 0 passes while 6 & 5 = 4
// fails.
bool valid_r(unsigned R) noexcept { return R >= 2 && R <= 2048 && (R & (R - 1)) == 0; }

// |B2|, |B4|, ..., |B18|.
constexpr double ciccomp_berno[9] = {1.0 / 6,   1.0 / 30,     1.0 / 42,
                                     1.0 / 30,  5.0 / 66,     691.0 / 2730,
                                     7.0 / 6,   3617.0 / 510, 43867.0 / 798};

} // namespace

cic *cic_create(unsigned R) noexcept {
    if (!valid_r(R)) return nullptr;
    cic *q = (cic *)calloc(1, sizeof(cic));
    if (!q) return nullptr;
    q->R = R;
    // The shift is log2(R^4): for R = 16, ctz gives 4 and the shift is 16, so R^4 = 65536 =
    // 2^shift.
    q->shift = 4u * (unsigned)__builtin_ctz(R);
    return q;
}

void cic_destroy(cic *q) noexcept { free(q); }

void cic_reset(cic *q) noexcept {
    for (int s = 0; s < CIC_STAGES; s++)
        q->integ_i[s] = q->integ_q[s] = q->comb_i[s] = q->comb_q[s] = 0;
    q->phase = 0;
    q->clipped = 0;
}

void cic_reconfigure(cic *q, unsigned R) noexcept {
    if (!valid_r(R)) return;
    q->R = R;
    q->shift = 4u * (unsigned)__builtin_ctz(R);
    // The reset is needed because the kept phase may be at or past a smaller new R.
    cic_reset(q);
}

double cic_dc_gain(const cic *q) noexcept {
    double r = (double)q->R;
    // With shift = 4·log2(R), this ratio is exactly 1.0 for every valid R, e.g. 8^4 / 2^12 = 4096
    // / 4096.
    return r * r * r * r / ldexp(1.0, (int)q->shift);
}

size_t cic_decimate_max_out(void) noexcept { return 0; }

// The block decimator, compiled for each instruction-set level.
namespace {
namespace qv_base {
#include "ddc/cic_kernels.inc"
}
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
#include "ddc/cic_kernels.inc"
}
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
#include "ddc/cic_kernels.inc"
}
QV_ISA_END
using decimate_fn = size_t (*)(cic *, const qv_cf32 *, size_t, qv_cf32 *, size_t) noexcept;
} // namespace

// The form for this CPU, chosen on first use.
size_t cic_decimate(cic *q, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    static const decimate_fn kDecimate[QV_ISA_LEVELS] = {qv_base::decimate, qv_avx2::decimate,
                                                         qv_avx512::decimate};
    // This static is set once per process on the first call, so the ISA level, and with it
    // TESSORA_ISA, is read only then.
    static const decimate_fn f = kDecimate[qv_isa()];
    return f(q, x, n, out, cap);
}

size_t cic_state_bytes(const cic *) noexcept { return CIC_STATE_BYTES; }

void cic_get_state(const cic *q, void *blob) noexcept {
    uint8_t *b = (uint8_t *)blob;
    qv_blob_write_header(b, kTag, 2, CIC_STATE_BYTES);
    // The accumulator order here must match cic_set_state. Writing starts at offset 16, so the
    // fixed phase offset 144 and flag offset 148 come right after the last accumulator only when
    // CIC_STAGES is 4.
    const int64_t *acc[4] = {q->integ_i, q->integ_q, q->comb_i, q->comb_q};
    size_t off = 16;
    for (const int64_t *a : acc)
        for (int s = 0; s < CIC_STAGES; s++, off += 8) qv_put<int64_t>(b, off, a[s]);
    qv_put<uint32_t>(b, 144, q->phase);
    b[148] = q->clipped;
}

int cic_set_state(cic *q, const void *blob) noexcept {
    const uint8_t *b = (const uint8_t *)blob;
    if (qv_blob_check_header(b, kTag, 2, CIC_STATE_BYTES) != QV_OK) return QV_ERR_INVALID;
    uint32_t phase = qv_get<uint32_t>(b, 144);
    // A phase at or past R would never meet the decimation test again.
    if (phase >= q->R || b[148] > 1) return QV_ERR_INVALID;
    // Everything is validated before the first write, so a rejected blob leaves the object
    // unchanged.
    int64_t *acc[4] = {q->integ_i, q->integ_q, q->comb_i, q->comb_q};
    size_t off = 16;
    for (int64_t *a : acc)
        for (int s = 0; s < CIC_STAGES; s++, off += 8) a[s] = qv_get<int64_t>(b, off);
    q->phase = phase;
    q->clipped = b[148];
    return QV_OK;
}

// Solves A x = b for an n-by-n row-major A by Gaussian elimination with partial pivoting; A is
// overwritten and b returns the solution.
void ciccomp_solve(double *A, double *b, int n) noexcept {
    for (int c = 0; c < n; c++) {
        int piv = c;
        double best = fabs(A[c * n + c]);
        for (int r = c + 1; r < n; r++) {
            double v = fabs(A[r * n + c]);
            if (v > best) { best = v; piv = r; }
        }
        if (piv != c) {
            for (int j = 0; j < n; j++) {
                double t = A[c * n + j]; A[c * n + j] = A[piv * n + j]; A[piv * n + j] = t;
            }
            double t = b[c]; b[c] = b[piv]; b[piv] = t;
        }
        for (int r = c + 1; r < n; r++) {
            double f = A[r * n + c] / A[c * n + c];
            for (int j = c; j < n; j++) A[r * n + j] -= f * A[c * n + j];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; r--) {
        double s = b[r];
        for (int j = r + 1; j < n; j++) s -= A[r * n + j] * b[j];
        b[r] = s / A[r * n + r];
    }
}

void ciccompmf(double *h, unsigned N, unsigned R, unsigned ntaps) noexcept {
    if (!h) return;
    for (unsigned i = 0; i < ntaps; i++) h[i] = 0.0;
    bool odd = ntaps & 1u;
    // These limits keep n = ntaps / 2 at most 9, which is the size of g and of the 9-by-9 A.
    if (ntaps == 0 || (odd && ntaps > 19) || (!odd && ntaps > 18)) return;
    if (ntaps == 1) { h[0] = 1.0; return; }

    // Taylor coefficients of the log of the inverse CIC response, then the
    // targets for the response's even-order coefficients.
    double a[10], t[10];
    for (int i = 1; i <= 9; i++)
        a[i] = (N / 2.0) * ciccomp_berno[i - 1] * (1.0 - pow((double)R, -2.0 * i)) / i;
    for (int i = 1; i <= 9; i++) {
        double s = 0.0;
        for (int m = 1; m <= i; m++) s += (2 * m - 1) * pow(a[i - m + 1], (double)m);
        t[i] = s;
    }

    int n = (int)(ntaps / 2);
    double A[81], g[9];
    if (odd) {
        for (int i = 1; i <= n; i++) {
            double sgn = (i & 1) ? -1.0 : 1.0;
            for (int k = 1; k <= n; k++)
                A[(i - 1) * n + (k - 1)] = 2.0 * sgn * pow((double)k, 2.0 * i);
            g[i - 1] = t[i];
        }
        ciccomp_solve(A, g, n);
        double sum = 0.0;
        for (int k = 0; k < n; k++) sum += g[k];
        // The centre tap makes the taps sum to 1, for unit DC gain: for ntaps = 5, n = 2 and h[2]
        // = 1 - 2(g[0] + g[1]), with h[1] = h[3] = g[0] and h[0] = h[4] = g[1].
        h[n] = 1.0 - 2.0 * sum;
        for (int k = 1; k <= n; k++) h[n - k] = h[n + k] = g[k - 1];
    } else {
        // For even ntaps the first row asks for 2·sum(g) = 1, for unit DC gain, and the other n -
        // 1 rows match targets at the half-integer offsets k + 0.5.
        for (int k = 0; k < n; k++) A[k] = 2.0;
        g[0] = 1.0;
        for (int i = 1; i < n; i++) {
            double sgn = (i & 1) ? -1.0 : 1.0;
            for (int k = 0; k < n; k++) A[i * n + k] = 2.0 * sgn * pow(k + 0.5, 2.0 * i);
            g[i] = t[i];
        }
        ciccomp_solve(A, g, n);
        // For ntaps = 4, h[1] = h[2] = g[0] and h[0] = h[3] = g[1].
        for (int k = 0; k < n; k++) h[n - 1 - k] = h[n + k] = g[k];
    }
}
