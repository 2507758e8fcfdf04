#include "ddc/fir_core.h"

#include <stdlib.h>
#include <string.h>

struct fir {
    qv_cf32 *taps_c;
    float *taps_r;
    qv_cf32 *hist;
    qv_cf32 *scratch;
    size_t scratch_cap;
    size_t n;
};

namespace {

constexpr char kTag[4] = {'F', 'I', 'R', '_'};
// Outputs per vector block of the real-tap path (float lanes: twice that).
constexpr size_t kBlock = 16;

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

// out[i] = sum over j ascending of tap[j] s[i + n - 1 - j]; real taps scale
// both lanes of a sample alike, so the sum runs over float lanes, vectorised
// across outputs with each output's order kept.
void run_real(const float *taps, size_t n, const qv_cf32 *s, size_t count, qv_cf32 *out) noexcept {
    const float *sf = (const float *)s;
    float *of = (float *)out;
    const size_t F = 2 * count;
    size_t f0 = 0;
    for (; f0 + 2 * kBlock <= F; f0 += 2 * kBlock) {
        float acc[2 * kBlock] = {};
        for (size_t j = 0; j < n; j++) {
            const float t = taps[j];
            const float *p = sf + 2 * (n - 1 - j) + f0;
            for (size_t u = 0; u < 2 * kBlock; u++) acc[u] += t * p[u];
        }
        memcpy(of + f0, acc, sizeof acc);
    }
    for (; f0 < F; f0++) {
        float acc = 0.0f;
        for (size_t j = 0; j < n; j++) acc += taps[j] * sf[2 * (n - 1 - j) + f0];
        of[f0] = acc;
    }
}

typedef float v8f __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));

inline v8f load8(const float *p) noexcept {
    v8f v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Complex taps: re += tr xr - ti xi, im += tr xi + ti xr per output. Four
// outputs share a vector: the swapped copy of the samples pairs ti with the
// other lane, and a - b is computed as a + (-b), which rounds the same.
void run_complex(const qv_cf32 *taps, size_t n, const qv_cf32 *s, size_t count,
                 qv_cf32 *out) noexcept {
    const v8i swap = {1, 0, 3, 2, 5, 4, 7, 6};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        v8f a0 = {}, a1 = {};
        for (size_t j = 0; j < n; j++) {
            const float tr = taps[j].re, ti = taps[j].im;
            const v8f tis = {-ti, ti, -ti, ti, -ti, ti, -ti, ti};
            const float *p = (const float *)(s + i + n - 1 - j);
            const v8f x0 = load8(p), x1 = load8(p + 8);
            a0 += tr * x0 + tis * __builtin_shuffle(x0, swap);
            a1 += tr * x1 + tis * __builtin_shuffle(x1, swap);
        }
        memcpy(out + i, &a0, sizeof a0);
        memcpy(out + i + 4, &a1, sizeof a1);
    }
    for (; i < count; i++) {
        float re = 0.0f, im = 0.0f;
        for (size_t j = 0; j < n; j++) {
            const qv_cf32 t = taps[j], v = s[i + n - 1 - j];
            re += t.re * v.re - t.im * v.im;
            im += t.re * v.im + t.im * v.re;
        }
        out[i] = qv_cf32{re, im};
    }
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

size_t fir_execute(fir *q, const qv_cf32 *x, size_t count, qv_cf32 *out) noexcept {
    if (!q || !x || !out || count == 0) return 0;
    const size_t h = q->n - 1;
    size_t need, bytes;
    if (__builtin_add_overflow(h, count, &need) || !qv_mul_ok(need, sizeof(qv_cf32), &bytes))
        return 0;
    if (q->scratch_cap < need) {
        qv_cf32 *s = (qv_cf32 *)realloc(q->scratch, bytes);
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
    if (h) memcpy(q->hist, q->scratch + count, h * sizeof(qv_cf32));
    return count;
}

size_t fir_execute_max_out(void) noexcept { return 0; }
size_t fir_get_num_taps(const fir *q) noexcept { return q->n; }
int fir_get_is_real(const fir *q) noexcept { return q->taps_r != nullptr; }

double fir_dc_gain(const fir *q) noexcept {
    double s = 0.0;
    for (size_t j = 0; j < q->n; j++) s += q->taps_r ? (double)q->taps_r[j] : (double)q->taps_c[j].re;
    return s;
}

size_t fir_state_bytes(const fir *q) noexcept { return 16 + 8 * (q->n - 1); }

void fir_get_state(const fir *q, void *blob) noexcept {
    uint8_t *b = (uint8_t *)blob;
    qv_blob_write_header(b, kTag, 1, fir_state_bytes(q));
    if (q->n > 1) memcpy(b + 16, q->hist, (q->n - 1) * sizeof(qv_cf32));
}

int fir_set_state(fir *q, const void *blob) noexcept {
    const uint8_t *b = (const uint8_t *)blob;
    if (qv_blob_check_header(b, kTag, 1, fir_state_bytes(q)) != QV_OK) return QV_ERR_INVALID;
    if (q->n > 1) memcpy(q->hist, b + 16, (q->n - 1) * sizeof(qv_cf32));
    return QV_OK;
}
