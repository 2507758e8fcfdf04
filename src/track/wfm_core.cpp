// Root-raised-cosine design, polyphase banks and direct-sequence spreading.
#include "track/wfm_core.h"

#include <math.h>
#include <stdlib.h>

namespace {

// 2*span*sps + 1 taps; the caller has checked sps >= 1 and span >= 0.
void rrc_taps(int64_t sps, int64_t span, double beta, float *out) {
    // b is the tap count on each side of the centre. With sps = 4 and span = 2, b = 8, i runs from
    // 0 to 16 (17 taps), and t runs from -2 to 2 in steps of 1/4 symbol.
    const int64_t b = span * sps;
    const double inv_sps = 1.0 / (double)sps;
    double energy = 0.0;
    for (int64_t i = 0; i <= 2 * b; ++i) {
        const double t = (double)(i - b) * inv_sps;
        double h;
        // The general formula divides by (1 - 16(beta·t)^2)·pi·t, which is zero at t = 0 and at
        // |t| = 1/(4·beta). Each of those points gets its own closed value, and 1e-9 is the
        // tolerance for landing on one.
        if (fabs(t) < 1e-9) {
            h = 1.0 + beta * 0.27323954473516276;
        } else if (beta > 0.0 && fabs(fabs(t) - 0.25 / beta) < 1e-9) {
            const double a = (M_PI / 4.0) / beta;
            h = 0.7071067811865475 * beta *
                (0.3633802276324186 * cos(a) + 1.6366197723675815 * sin(a));
        } else {
            const double g = M_PI * t;
            const double bt = beta * t;
            h = (4.0 * beta * t * cos((1.0 + beta) * g) + sin((1.0 - beta) * g)) /
                ((1.0 - 16.0 * (bt * bt)) * g);
        }
        out[i] = (float)h;
        // The energy is summed in double from the unrounded h.
        energy += h * h;
    }
    // Scaling by 1/sqrt(energy) makes the float taps sum to about 1 in squares. An all-zero set of
    // taps is left as it is rather than divided by zero.
    const double norm = energy > 0.0 ? 1.0 / sqrt(energy) : 1.0;
    for (int64_t i = 0; i <= 2 * b; ++i) out[i] = (float)((double)out[i] * norm);
}

}  // namespace

QV_API void wfm_rrc_taps(int sps, int span, double beta, float *out) noexcept {
    if (sps < 1 || span < 0 || !out) return;
    rrc_taps(sps, span, beta, out);
}

QV_API void wfm_polyphase_bank(const float *taps, size_t ntaps, size_t P, size_t K,
                               float *out) noexcept {
    if (P == 0 || K == 0) return;
    for (size_t p = 0; p < P; ++p) {
        for (size_t k = 0; k < K; ++k) {
            size_t kp, src;
            // A tap index whose product or sum would overflow, or that reaches ntaps, is padded
            // with 0. With P = 4, K = 3 and ntaps = 9, p = 1, k = 2 asks for taps[9] and gets 0.
            const bool in_range = qv_mul_ok(k, P, &kp) && !__builtin_add_overflow(p, kp, &src) &&
                                  src < ntaps;
            out[p * K + k] = in_range ? taps[src] : 0.0f;
        }
    }
}

QV_API void wfm_rrc_polyphase_bank(int P, uint32_t span, double beta, float *out) noexcept {
    if (P < 1 || !out) return;
    // With P = 4 and span = 2: k = 5, ntaps = 4·4 + 1 = 17, the same count rrc_taps(4, 2) writes,
    // and bank = 20.
    const size_t k = 2 * (size_t)span + 1;
    size_t ntaps, bank;
    if (!qv_mul_ok((size_t)P, k - 1, &ntaps) || !qv_mul_ok((size_t)P, k, &bank)) return;
    ntaps += 1;
    float *taps = ntaps <= SIZE_MAX / sizeof(float)
                      ? static_cast<float *>(malloc(ntaps * sizeof(float)))
                      : nullptr;
    if (!taps) {
        // No failure result to give: a bank of zeros rather than stale memory.
        if (bank <= SIZE_MAX / sizeof(float)) memset(out, 0, bank * sizeof(float));
        return;
    }
    // Each arm then takes every P-th tap: arm 0 gets taps 0, 4, 8, 12 and 16, and arm 1 gets 1, 5,
    // 9 and 13, then 0.
    rrc_taps(P, span, beta, taps);
    // Scaling by sqrt(P), here 2 for P = 4, keeps each arm's gain near that of the unit-energy
    // prototype.
    const float gain = (float)sqrt((double)P);
    for (size_t i = 0; i < ntaps; ++i) taps[i] = taps[i] * gain;
    wfm_polyphase_bank(taps, ntaps, (size_t)P, k, out);
    free(taps);
}

QV_API void wfm_dsss_spread(const qv_cf32 *sym, size_t nsym, const uint8_t *chips, size_t nchips,
                            qv_cf32 *out) noexcept {
    if (nsym == 0 || nchips == 0) return;
    for (size_t s = 0; s < nsym; ++s) {
        const qv_cf32 pos = sym[s];
        const qv_cf32 neg = {-pos.re, -pos.im};
        qv_cf32 *o = out + s * nchips;
        // Only bit 0 of a chip is read, so 1 and 3 both negate the symbol while 2 keeps it.
        for (size_t c = 0; c < nchips; ++c) o[c] = (chips[c] & 1) ? neg : pos;
    }
}

QV_API size_t wfm_cont_dsss_chips(const uint8_t *code, size_t code_len, const uint8_t *data,
                                  size_t data_len, size_t n, uint8_t *out,
                                  double chips_per_symbol) noexcept {
    if (!code || !data || !out || code_len == 0 || data_len == 0 || n == 0 ||
        !(chips_per_symbol > 0.0))
        return 0;
    const double inv = 1.0 / chips_per_symbol;
    // A denormal chips_per_symbol has no finite reciprocal: no data index is
    // defined for it.
    if (!isfinite(inv)) return 0;
    size_t ci = 0;
    for (size_t i = 0; i < n; ++i) {
        // With chips_per_symbol = 2.5, inv = 0.4, so chips 0 to 4 give p = 0, 0.4, 0.8, 1.2 and
        // 1.6, and data indices 0, 0, 0, 1 and 1.
        const double p = (double)i * inv;
        // Past 2^64 the truncation has no integer type; the index is only
        // needed modulo data_len, which fmod gives exactly.
        const size_t dj = p < 18446744073709551616.0 ? (size_t)((uint64_t)p % data_len)
                                                     : (size_t)fmod(p, (double)data_len);
        out[i] = (code[ci] ^ data[dj]) & 1;
        // The code index wraps on its own, independent of the data index, so code and data periods
        // need not match.
        if (++ci == code_len) ci = 0;
    }
    return n;
}
