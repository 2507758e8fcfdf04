/*
 * Runs a streaming FIR filter over complex samples with either complex or real taps, carrying the
 * last n-1 inputs from one call to the next. fir_execute copies that history and the new block
 * into one growing scratch buffer and passes it to a kernel picked once for the CPU's
 * instruction-set level. It then keeps the newest n-1 inputs as the next history. Which tap
 * pointer is non-null selects the real or complex kernel. The history can be saved to and restored
 * from a tagged blob.
 */
#include "ddc/fir_core.h"

#include <stdlib.h>
#include <string.h>

#include "common/qv_dispatch.h"

// The vector kernels pass GCC vector types between inlined helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

struct fir {
    // After creation exactly one of taps_c and taps_r is non-null; that choice drives
    // fir_get_is_real, fir_dc_gain and the kernel used.
    qv_cf32 *taps_c;
    float *taps_r;
    // The n-1 most recent inputs, oldest first; null when n is 1, since a single tap needs no
    // history.
    qv_cf32 *hist;
    qv_cf32 *scratch;
    // Capacity of scratch in samples; it only grows, so steady block sizes reallocate once.
    size_t scratch_cap;
    size_t n;
};

namespace {

constexpr char kTag[4] = {'F', 'I', 'R', '_'};
// Outputs per vector block of the real-tap path (float lanes: twice that).
constexpr size_t kBlock = 16;

// Refuses n of 0 and leaves the tap buffer uninitialised for the caller to fill. On failure
// fir_destroy can clean up because calloc left every other pointer null.
fir *fir_alloc(size_t n, size_t tap_bytes) noexcept {
    size_t hist_bytes;
    if (n == 0 || !qv_mul_ok(n - 1, sizeof(qv_cf32), &hist_bytes)) return nullptr;
    fir *q = (fir *)calloc(1, sizeof(fir));
    if (!q) return nullptr;
    q->n = n;
    void *taps = malloc(tap_bytes);
    if (n > 1) q->hist = (qv_cf32 *)calloc(1, hist_bytes);
    if (!taps || (n > 1 && !q->hist)) {
        free(taps);
        fir_destroy(q);
        return nullptr;
    }
    q->taps_c = (qv_cf32 *)taps; // the caller moves it to taps_r for real taps
    return q;
}

// The filter loops, compiled for each instruction-set level.
namespace qv_base {
#include "ddc/fir_kernels.inc"
}
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
#include "ddc/fir_kernels.inc"
}
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
#include "ddc/fir_kernels.inc"
}
QV_ISA_END

using real_fn = void (*)(const float *, size_t, const qv_cf32 *, size_t, qv_cf32 *) noexcept;
using complex_fn = void (*)(const qv_cf32 *, size_t, const qv_cf32 *, size_t, qv_cf32 *) noexcept;

// The forms for this CPU, chosen on first use.
void run_real(const float *taps, size_t n, const qv_cf32 *s, size_t count, qv_cf32 *out) noexcept {
    // Each function-local static is initialised once, so qv_isa() is consulted only on the first
    // call.
    static const real_fn kReal[QV_ISA_LEVELS] = {qv_base::run_real, qv_avx2::run_real,
                                                 qv_avx512::run_real};
    static const real_fn f = kReal[qv_isa()];
    f(taps, n, s, count, out);
}

void run_complex(const qv_cf32 *taps, size_t n, const qv_cf32 *s, size_t count,
                 qv_cf32 *out) noexcept {
    static const complex_fn kComplex[QV_ISA_LEVELS] = {qv_base::run_complex, qv_avx2::run_complex,
                                                       qv_avx512::run_complex};
    static const complex_fn f = kComplex[qv_isa()];
    f(taps, n, s, count, out);
}

} // namespace

fir *fir_create(const qv_cf32 *taps, size_t n) noexcept {
    size_t bytes;
    if (!taps || !qv_mul_ok(n, sizeof(qv_cf32), &bytes)) return nullptr;
    fir *q = fir_alloc(n, bytes);
    if (!q) return nullptr;
    memcpy(q->taps_c, taps, bytes);
    return q;
}

fir *fir_create_real(const float *taps, size_t n) noexcept {
    size_t bytes;
    if (!taps || !qv_mul_ok(n, sizeof(float), &bytes)) return nullptr;
    fir *q = fir_alloc(n, bytes);
    if (!q) return nullptr;
    // The buffer is moved rather than copied, so fir_destroy frees it exactly once.
    q->taps_r = (float *)q->taps_c;
    q->taps_c = nullptr;
    memcpy(q->taps_r, taps, bytes);
    return q;
}

void fir_destroy(fir *q) noexcept {
    if (!q) return;
    free(q->taps_c);
    free(q->taps_r);
    free(q->hist);
    free(q->scratch);
    free(q);
}

void fir_reset(fir *q) noexcept {
    if (q->n > 1) memset(q->hist, 0, (q->n - 1) * sizeof(qv_cf32));
}

// Example with n = 4 and count = 5: scratch holds 3 history samples plus 5 inputs (8 in all), the
// kernel writes 5 outputs, and scratch[5..7] becomes the new history. Because x is copied into
// scratch before any output is written, out may alias x.
size_t fir_execute(fir *q, const qv_cf32 *x, size_t count, qv_cf32 *out) noexcept {
    if (!q || !x || !out || count == 0) return 0;
    const size_t h = q->n - 1;
    size_t need, bytes;
    if (__builtin_add_overflow(h, count, &need) || !qv_mul_ok(need, sizeof(qv_cf32), &bytes))
        return 0;
    if (q->scratch_cap < need) {
        qv_cf32 *s = (qv_cf32 *)realloc(q->scratch, bytes);
        // A failed realloc leaves the old scratch and all state untouched.
        if (!s) return 0;
        q->scratch = s;
        q->scratch_cap = need;
    }
    if (h) memcpy(q->scratch, q->hist, h * sizeof(qv_cf32));
    memcpy(q->scratch + h, x, count * sizeof(qv_cf32));
    if (q->taps_r)
        run_real(q->taps_r, q->n, q->scratch, count, out);
    else
        run_complex(q->taps_c, q->n, q->scratch, count, out);
    // The last h of the h + count samples in scratch are the newest inputs.
    if (h) memcpy(q->hist, q->scratch + count, h * sizeof(qv_cf32));
    return count;
}

size_t fir_execute_max_out(void) noexcept { return 0; }
size_t fir_get_num_taps(const fir *q) noexcept { return q->n; }
int fir_get_is_real(const fir *q) noexcept { return q->taps_r != nullptr; }

double fir_dc_gain(const fir *q) noexcept {
    double s = 0.0;
    // For complex taps only the real parts are summed; the sum is accumulated in double.
    for (size_t j = 0; j < q->n; j++) s += q->taps_r ? (double)q->taps_r[j] : (double)q->taps_c[j].re;
    return s;
}

// A 16-byte header followed by the raw history.
size_t fir_state_bytes(const fir *q) noexcept { return 16 + 8 * (q->n - 1); }

void fir_get_state(const fir *q, void *blob) noexcept {
    uint8_t *b = (uint8_t *)blob;
    qv_blob_write_header(b, kTag, 1, fir_state_bytes(q));
    if (q->n > 1) memcpy(b + 16, q->hist, (q->n - 1) * sizeof(qv_cf32));
}

int fir_set_state(fir *q, const void *blob) noexcept {
    const uint8_t *b = (const uint8_t *)blob;
    // A rejected header returns before hist is touched.
    if (qv_blob_check_header(b, kTag, 1, fir_state_bytes(q)) != QV_OK) return QV_ERR_INVALID;
    if (q->n > 1) memcpy(q->hist, b + 16, (q->n - 1) * sizeof(qv_cf32));
    return QV_OK;
}
