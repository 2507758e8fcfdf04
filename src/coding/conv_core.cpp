/*
 * Implements the rate-1/n convolutional encoder declared in conv_core.h. conv_outputs forms each
 * output bit as the parity of a generator's taps over the k-bit register. conv_encode streams bits
 * through a (k-1)-bit register carried in the caller's state, and switches to a precomputed table
 * for long blocks. conv_enc pairs a private copy of a validated code with its register. Its state
 * blob records both, and restoring a blob demands the same code, so state moves only between
 * encoders built alike.
 */
#include "coding/conv_core.h"

#include <new>

struct conv_enc {
    conv_code code;
    uint32_t state;
};

namespace {

// Blob layout after the header: state at 16, k at 20, n at 24, invert at 28, and six polynomials
// at 32..55, so 32 + 6 * 4 = 56 bytes.
constexpr char kEncTag[4] = {'C', 'V', 'E', 'N'};
constexpr size_t kEncBlobBytes = 56;

inline uint32_t low_mask(int32_t bits) { return (uint32_t)((1ull << bits) - 1); }

}  // namespace

// Requires every used generator to be non-zero and to tap only the k register bits: for k = 7,
// 0171 (121) passes and anything from 128 up is refused.
int conv_code_valid(const conv_code *code) noexcept {
    if (!code) return 0;
    if (code->k < 2 || code->k > CONV_K_MAX || code->n < 1 || code->n > CONV_N_MAX) return 0;
    for (int j = 0; j < code->n; ++j)
        if (code->poly[j] == 0 || code->poly[j] >= (1u << code->k)) return 0;
    return 1;
}

uint32_t conv_outputs(const conv_code *code, uint32_t state, uint32_t bit) noexcept {
    if (!code) return 0;
    // k is not validated here; keep the shift defined for any value a caller passes.
    const uint32_t shift = (uint32_t)(code->k - 1) & 31u;
    const uint32_t reg = state | ((bit & 1u) << shift);
    const int n = code->n < 0 ? 0 : (code->n > CONV_N_MAX ? CONV_N_MAX : code->n);
    uint32_t w = 0;
    // Output j is the parity of the register bits poly[j] taps; with k = 3, poly {7, 5}, state
    // 0b10 and input 1, reg = 0b110 gives parities 0 and 1, so w = 0b10.
    for (int j = 0; j < n; ++j) w |= (uint32_t)__builtin_parity(code->poly[j] & reg) << j;
    return w ^ (code->invert & low_mask(n));
}

void conv_enc_init(uint32_t *state) noexcept {
    if (state) *state = 0;
}

size_t conv_encode(uint32_t *state, const conv_code *code, const uint8_t *bits, size_t count,
                   uint8_t *out, size_t cap) noexcept {
    if (!state || !bits || !out || count == 0 || !conv_code_valid(code)) return 0;
    const size_t n = (size_t)code->n;
    size_t total;
    if (!qv_mul_ok(count, n, &total) || cap < total) return 0;

    // Long blocks pay for a table of the output word of every k-bit register
    // value; short ones compute the parities directly.
    const int k = code->k;
    // Building the table costs 2**k conv_outputs calls, so it is done only when at least that many
    // bits are encoded; each entry fits a uint8 since n <= 6.
    const bool use_table = count >= (size_t{1} << k);
    uint8_t table[1u << CONV_K_MAX];
    if (use_table)
        for (uint32_t reg = 0; reg < (1u << k); ++reg)
            table[reg] = (uint8_t)conv_outputs(code, reg & low_mask(k - 1), reg >> (k - 1));

    const uint32_t mask = low_mask(k - 1);
    // State bits above bit k-2 are dropped. After each bit, the shift moves the oldest bit out and
    // leaves the new one in bit k-2.
    uint32_t st = *state & mask;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t reg = st | ((uint32_t)(bits[i] & 1u) << (k - 1));
        const uint32_t w = use_table ? table[reg] : conv_outputs(code, st, bits[i]);
        for (size_t j = 0; j < n; ++j) out[i * n + j] = (uint8_t)((w >> j) & 1u);
        st = reg >> 1;
    }
    *state = st;
    return total;
}

conv_enc *conv_enc_create(const uint32_t *poly, size_t n, int k, uint32_t invert) noexcept {
    if (!poly || n < 1 || n > CONV_N_MAX) return nullptr;
    conv_code code{};
    code.k = k;
    code.n = (int32_t)n;
    for (size_t j = 0; j < n; ++j) code.poly[j] = poly[j];
    code.invert = invert;
    return conv_enc_create_code(&code);
}

conv_enc *conv_enc_create_code(const conv_code *code) noexcept {
    if (!conv_code_valid(code)) return nullptr;
    conv_enc *e = new (std::nothrow) conv_enc;
    if (!e) return nullptr;
    e->code = *code;
    // Entries beyond n are documented as 0; a caller's stray values must not
    // reach the blob.
    for (int j = code->n; j < CONV_N_MAX; ++j) e->code.poly[j] = 0;
    e->state = 0;
    return e;
}

void conv_enc_destroy(conv_enc *e) noexcept { delete e; }

void conv_enc_reset(conv_enc *e) noexcept {
    if (e) e->state = 0;
}

const conv_code *conv_enc_code(conv_enc *e) noexcept { return e ? &e->code : nullptr; }

size_t conv_enc_encode_max_out(conv_enc *e, size_t count) noexcept {
    if (!e) return 0;
    size_t total;
    // A bound that cannot be met is reported as the largest size, never wrapped.
    return qv_mul_ok(count, (size_t)e->code.n, &total) ? total : SIZE_MAX;
}

size_t conv_enc_encode(conv_enc *e, const uint8_t *bits, size_t count, uint8_t *out,
                       size_t cap) noexcept {
    if (!e) return 0;
    return conv_encode(&e->state, &e->code, bits, count, out, cap);
}

size_t conv_enc_state_bytes(conv_enc *e) noexcept { return kEncBlobBytes; }

void conv_enc_get_state(conv_enc *e, uint8_t *blob) noexcept {
    if (!e || !blob) return;
    qv_blob_write_header(blob, kEncTag, 1, kEncBlobBytes);
    qv_put<uint32_t>(blob, 16, e->state);
    qv_put<uint32_t>(blob, 20, (uint32_t)e->code.k);
    qv_put<uint32_t>(blob, 24, (uint32_t)e->code.n);
    qv_put<uint32_t>(blob, 28, e->code.invert & low_mask(e->code.n));
    for (int j = 0; j < CONV_N_MAX; ++j) qv_put<uint32_t>(blob, 32 + 4 * j, e->code.poly[j]);
}

// Every check runs before state is written, so a refused blob leaves the encoder unchanged; only
// poly[0..n-1] are compared, and a register value wider than k-1 bits is refused.
int conv_enc_set_state(conv_enc *e, const uint8_t *blob) noexcept {
    if (!e || qv_blob_check_header(blob, kEncTag, 1, kEncBlobBytes) != QV_OK) return QV_ERR_INVALID;
    const conv_code &c = e->code;
    if (qv_get<uint32_t>(blob, 20) != (uint32_t)c.k || qv_get<uint32_t>(blob, 24) != (uint32_t)c.n ||
        qv_get<uint32_t>(blob, 28) != (c.invert & low_mask(c.n)))
        return QV_ERR_INVALID;
    for (int j = 0; j < c.n; ++j)
        if (qv_get<uint32_t>(blob, 32 + 4 * j) != c.poly[j]) return QV_ERR_INVALID;
    const uint32_t state = qv_get<uint32_t>(blob, 16);
    if (state > low_mask(c.k - 1)) return QV_ERR_INVALID;
    e->state = state;
    return QV_OK;
}
