#include "ddc/halfband_core.h"

#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "common/qv_dispatch.h"

// The vector kernels pass GCC vector types between inlined helpers only.
#pragma GCC diagnostic ignored "-Wpsabi"

// Both decimators share one body over the sample type S: qv_cf32 for the
// complex form, float for the real-to-complex form. A complex sample is two
// float lanes that follow the same arithmetic, so the filter runs on float
// lanes in both cases.
namespace {

template <class S> constexpr size_t kLanes = sizeof(S) / sizeof(float);
template <class S> constexpr bool kR2C = std::is_same_v<S, float>;

// Pairs per chunk of the block path; its linear history buffers hold
// size + kChunk samples.
constexpr size_t kChunk = 256;
// Calls with fewer pairs run straight on the rings: loading and storing the
// linear history would cost more than it saves.
constexpr size_t kSmall = 8;
// Float lanes per vector block of the block path.
constexpr size_t kBlock = 32;

template <class S> struct hb_obj {
    size_t n;
    size_t half;
    int even;
    float sign;   // real-to-complex only
    float *taps;  // 0.5 b[k]; the real-to-complex form alternates their signs
    S *ring_a;
    size_t size;
    size_t mask;
    size_t idx_a;
    S *ring_b;
    size_t idx_b;
    int pending;
    S pending_x;
    int toggle;   // real-to-complex only
    double branch_sum; // sum of b[k], k < half, in double
    S *lin_a;     // block path: time-ordered history then the chunk
    S *lin_b;
    // The block path, compiled for each instruction-set level; chosen at creation.
    size_t (*exec)(hb_obj *, const S *, size_t, qv_cf32 *, size_t) noexcept;
};

template <class S> void hb_free(hb_obj<S> *q) noexcept {
    if (!q) return;
    free(q->taps);
    free(q->ring_a);
    free(q->ring_b);
    free(q->lin_a);
    free(q->lin_b);
    free(q);
}

template <class S> void hb_reset(hb_obj<S> *q) noexcept {
    memset(q->ring_a, 0, 2 * q->size * sizeof(S));
    memset(q->ring_b, 0, 2 * q->size * sizeof(S));
    q->idx_a = q->idx_b = 0;
    q->pending = 0;
    memset(&q->pending_x, 0, sizeof(S));
    q->toggle = 0;
}

template <class S>
using exec_fn = size_t (*)(hb_obj<S> *, const S *, size_t, qv_cf32 *, size_t) noexcept;
template <class S> exec_fn<S> pick_exec() noexcept;

template <class T> T *hb_create(size_t n, const float *b) noexcept {
    using S = decltype(T::pending_x);
    if (n == 0 || !b) return nullptr;
    size_t size = 1;
    if (n > 1)
        while (size < n) {
            if (size > (SIZE_MAX >> 8)) return nullptr;
            size <<= 1;
        }
    size_t ring_bytes, lin_count, lin_bytes, tap_bytes;
    if (!qv_mul_ok(2 * size, sizeof(S), &ring_bytes) || !qv_mul_ok(n, sizeof(float), &tap_bytes))
        return nullptr;
    lin_count = size + kChunk;
    if (!qv_mul_ok(lin_count, sizeof(S), &lin_bytes)) return nullptr;

    T *q = (T *)calloc(1, sizeof(T));
    if (!q) return nullptr;
    q->taps = (float *)malloc(tap_bytes);
    q->ring_a = (S *)calloc(1, ring_bytes);
    q->ring_b = (S *)calloc(1, ring_bytes);
    q->lin_a = (S *)malloc(lin_bytes);
    q->lin_b = (S *)malloc(lin_bytes);
    if (!q->taps || !q->ring_a || !q->ring_b || !q->lin_a || !q->lin_b) {
        hb_free<S>(q);
        return nullptr;
    }
    q->n = n;
    q->half = n / 2;
    q->even = (n % 2) == 0;
    q->size = size;
    q->mask = size - 1;
    double bs = 0.0;
    for (size_t k = 0; k < n; k++) {
        float g = 0.5f * b[k];
        // The +fs/4 shift along the filter flips every other branch tap.
        if (kR2C<S> && (k & 1)) g = -g;
        q->taps[k] = g;
        if (k < q->half) bs += (double)b[k];
    }
    q->branch_sum = bs;
    q->sign = (n % 4 == 1 || n % 4 == 2) ? 1.0f : -1.0f;
    q->exec = pick_exec<S>();
    return q;
}

template <class S> inline void ring_push(S *ring, size_t &idx, size_t size, size_t mask,
                                         const S &v) noexcept {
    size_t i = (idx - 1) & mask;
    ring[i] = v;
    ring[i + size] = v;
    idx = i;
}

// Turns w float lanes of branch sums and centre samples into outputs.
template <class S> inline void assemble(hb_obj<S> *q, const float *acc, const float *ctr,
                                        size_t w, float *out) noexcept {
    if constexpr (!kR2C<S>) {
        for (size_t u = 0; u < w; u++) out[u] = acc[u] + 0.5f * ctr[u];
    } else {
        const float cs = q->sign * 0.5f;
        int tog = q->toggle;
        for (size_t u = 0; u < w; u++) {
            float c = cs * ctr[u];
            float re = q->even ? acc[u] : c;
            float im = q->even ? c : acc[u];
            float s = tog ? -2.0f : 2.0f;
            out[2 * u] = s * re;
            out[2 * u + 1] = s * im;
            tog ^= 1;
        }
        q->toggle = tog;
    }
}

// One pair straight on the rings, in the order the rings define.
template <class S> inline void one_pair(hb_obj<S> *q, const S &a, const S &b,
                                        qv_cf32 *out) noexcept {
    ring_push(q->ring_a, q->idx_a, q->size, q->mask, a);
    ring_push(q->ring_b, q->idx_b, q->size, q->mask, b);
    const float *A = (const float *)(q->ring_a + q->idx_a);
    const float *B = (const float *)(q->ring_b + q->idx_b);
    const float *sum_s = q->even ? A : B;
    const float *ctr = (q->even ? B : A) + q->half * kLanes<S>;
    // Newest-first rings: the sample d pairs back sits d samples further on.
    const size_t off1 = q->even ? 0 : 1;
    float acc[kLanes<S>];
    for (size_t l = 0; l < kLanes<S>; l++) {
        float sum = 0.0f;
        for (size_t k = 0; k < q->half; k++) {
            float v1 = sum_s[(k + off1) * kLanes<S> + l];
            float v2 = sum_s[(q->n - 1 - k) * kLanes<S> + l];
            sum += q->taps[k] * (kR2C<S> ? v1 - v2 : v1 + v2);
        }
        acc[l] = sum;
    }
    assemble(q, acc, ctr, kLanes<S>, (float *)out);
}

namespace qv_base {
#include "ddc/halfband_kernels.inc"
}
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
#include "ddc/halfband_kernels.inc"
}
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
#include "ddc/halfband_kernels.inc"
}
QV_ISA_END

template <class S> exec_fn<S> pick_exec() noexcept {
    constexpr exec_fn<S> kExec[QV_ISA_LEVELS] = {qv_base::hb_execute<S>, qv_avx2::hb_execute<S>,
                                                 qv_avx512::hb_execute<S>};
    return kExec[qv_isa()];
}

template <class S> size_t hb_execute(hb_obj<S> *q, const S *x, size_t count, qv_cf32 *out,
                                     size_t cap) noexcept {
    if (!q || !x || !out || count == 0 || cap == 0) return 0;
    return q->exec(q, x, count, out, cap);
}

template <class S> constexpr char kTag[4] = {'H', 'B', 'D', 'C'};
template <> constexpr char kTag<float>[4] = {'H', 'B', 'R', '2'};

template <class S> size_t hb_state_bytes(const hb_obj<S> *q) noexcept {
    return 44 + 2 * (2 * q->size * sizeof(S));
}

template <class S> void hb_get_state(const hb_obj<S> *q, void *blob) noexcept {
    uint8_t *b = (uint8_t *)blob;
    const size_t ring_bytes = 2 * q->size * sizeof(S);
    qv_blob_write_header(b, kTag<S>, 1, hb_state_bytes(q));
    qv_put<uint64_t>(b, 16, q->idx_a);
    qv_put<uint64_t>(b, 24, q->idx_b);
    qv_put<int32_t>(b, 32, q->pending);
    qv_put<S>(b, 36, q->pending_x);
    if constexpr (kR2C<S>) qv_put<int32_t>(b, 40, q->toggle);
    memcpy(b + 44, q->ring_a, ring_bytes);
    memcpy(b + 44 + ring_bytes, q->ring_b, ring_bytes);
}

template <class S> int hb_set_state(hb_obj<S> *q, const void *blob) noexcept {
    const uint8_t *b = (const uint8_t *)blob;
    const size_t ring_bytes = 2 * q->size * sizeof(S);
    if (qv_blob_check_header(b, kTag<S>, 1, hb_state_bytes(q)) != QV_OK) return QV_ERR_INVALID;
    uint64_t ia = qv_get<uint64_t>(b, 16), ib = qv_get<uint64_t>(b, 24);
    int32_t pending = qv_get<int32_t>(b, 32);
    int32_t toggle = kR2C<S> ? qv_get<int32_t>(b, 40) : 0;
    // Each index addresses a window of size entries in a ring of 2 size.
    if (ia > q->mask || ib > q->mask || (pending != 0 && pending != 1) ||
        (toggle != 0 && toggle != 1))
        return QV_ERR_INVALID;
    q->idx_a = (size_t)ia;
    q->idx_b = (size_t)ib;
    q->pending = pending;
    q->pending_x = qv_get<S>(b, 36);
    q->toggle = toggle;
    memcpy(q->ring_a, b + 44, ring_bytes);
    memcpy(q->ring_b, b + 44 + ring_bytes, ring_bytes);
    return QV_OK;
}

} // namespace

struct hbdecim : hb_obj<qv_cf32> {};
struct hbdecim_r2c : hb_obj<float> {};

hbdecim *hbdecim_create(size_t n, const float *b) noexcept { return hb_create<hbdecim>(n, b); }
void hbdecim_destroy(hbdecim *q) noexcept { hb_free<qv_cf32>(q); }
void hbdecim_reset(hbdecim *q) noexcept { hb_reset<qv_cf32>(q); }
size_t hbdecim_execute(hbdecim *q, const qv_cf32 *x, size_t count, qv_cf32 *out,
                       size_t cap) noexcept {
    return hb_execute<qv_cf32>(q, x, count, out, cap);
}
double hbdecim_get_rate(const hbdecim *) noexcept { return 0.5; }
size_t hbdecim_get_num_taps(const hbdecim *q) noexcept { return q->n; }
double hbdecim_dc_gain(const hbdecim *q) noexcept {
    return q->n < 2 ? 0.5 : 0.5 + q->branch_sum;
}
size_t hbdecim_state_bytes(const hbdecim *q) noexcept { return hb_state_bytes<qv_cf32>(q); }
void hbdecim_get_state(const hbdecim *q, void *blob) noexcept { hb_get_state<qv_cf32>(q, blob); }
int hbdecim_set_state(hbdecim *q, const void *blob) noexcept {
    return hb_set_state<qv_cf32>(q, blob);
}

hbdecim_r2c *hbdecim_r2c_create(size_t n, const float *b) noexcept {
    return hb_create<hbdecim_r2c>(n, b);
}
void hbdecim_r2c_destroy(hbdecim_r2c *q) noexcept { hb_free<float>(q); }
void hbdecim_r2c_reset(hbdecim_r2c *q) noexcept { hb_reset<float>(q); }
size_t hbdecim_r2c_execute(hbdecim_r2c *q, const float *x, size_t count, qv_cf32 *out,
                           size_t cap) noexcept {
    return hb_execute<float>(q, x, count, out, cap);
}
double hbdecim_r2c_get_rate(const hbdecim_r2c *) noexcept { return 0.5; }
size_t hbdecim_r2c_get_num_taps(const hbdecim_r2c *q) noexcept { return q->n; }
size_t hbdecim_r2c_state_bytes(const hbdecim_r2c *q) noexcept { return hb_state_bytes<float>(q); }
void hbdecim_r2c_get_state(const hbdecim_r2c *q, void *blob) noexcept {
    hb_get_state<float>(q, blob);
}
int hbdecim_r2c_set_state(hbdecim_r2c *q, const void *blob) noexcept {
    return hb_set_state<float>(q, blob);
}
