// Phase-only NCO.
#include "track/nco_core.h"

#include <stdlib.h>

#include "ddc/lo_core.h"

namespace {

constexpr char kTag[4] = {'N', 'C', 'O', '_'};

// Clamps the request to the caller's capacity, so at most cap outputs are written even when n is
// larger.
inline size_t count(size_t n, size_t cap) { return n < cap ? n : cap; }

inline uint32_t scaled(uint32_t phase, uint32_t scale) {
    // Maps a phase onto 0..scale-1 by taking the top 32 bits of the 64-bit product: scale 1024 and
    // phase 2^31 give 512. A scale of 0 returns the raw phase.
    return scale ? (uint32_t)(((uint64_t)phase * scale) >> 32) : phase;
}

}  // namespace

QV_API nco *nco_create(double norm_freq, uint32_t scale) noexcept {
    // calloc zeroes the struct, so the phase starts at 0.
    auto *o = static_cast<nco *>(calloc(1, sizeof(nco)));
    if (!o) return nullptr;
    // norm_freq is stored as given, so nco_get_norm_freq returns the caller's value rather than
    // one recovered from the increment.
    o->phase_inc = lo_freq_to_inc(norm_freq);
    o->norm_freq = norm_freq;
    o->scale = scale;
    return o;
}

QV_API void nco_destroy(nco *o) noexcept { free(o); }
// Only the phase is cleared.
QV_API void nco_reset(nco *o) noexcept { o->phase = 0; }
QV_API double nco_get_norm_freq(const nco *o) noexcept { return o->norm_freq; }

QV_API void nco_set_norm_freq(nco *o, double norm_freq) noexcept {
    o->norm_freq = norm_freq;
    // The phase is kept, so a frequency change does not jump the phase.
    o->phase_inc = lo_freq_to_inc(norm_freq);
}

QV_API uint32_t nco_get_phase(const nco *o) noexcept { return o->phase; }
QV_API void nco_set_phase(nco *o, uint32_t phase) noexcept { o->phase = phase; }
QV_API uint32_t nco_get_phase_inc(const nco *o) noexcept { return o->phase_inc; }

QV_API size_t nco_steps_u32(nco *o, size_t n, uint32_t *out, size_t cap) noexcept {
    const size_t m = count(n, cap);
    // Unsigned arithmetic wraps mod 2^32, so i x inc gives the same phase as i repeated additions.
    const uint32_t p0 = o->phase, inc = o->phase_inc;
    // Closed form per output, so the loop vectorises.
    for (size_t i = 0; i < m; ++i) out[i] = p0 + (uint32_t)i * inc;
    // The stored phase advances by exactly the outputs written, so the next call continues where
    // this one stopped; with m = 0 it stays the same.
    o->phase = p0 + (uint32_t)m * inc;
    return m;
}

QV_API size_t nco_steps_u32_scaled(nco *o, size_t n, uint32_t *out, size_t cap) noexcept {
    const size_t m = count(n, cap);
    const uint32_t p0 = o->phase, inc = o->phase_inc, scale = o->scale;
    for (size_t i = 0; i < m; ++i) out[i] = scaled(p0 + (uint32_t)i * inc, scale);
    o->phase = p0 + (uint32_t)m * inc;
    return m;
}

QV_API size_t nco_steps_u32_ovf(nco *o, size_t n, uint32_t *out, uint8_t *wrap,
                                size_t cap) noexcept {
    const size_t m = count(n, cap);
    uint32_t p = o->phase;
    const uint32_t inc = o->phase_inc;
    for (size_t i = 0; i < m; ++i) {
        const uint32_t next = p + inc;
        out[i] = p;
        // An unsigned sum smaller than its start has carried past 2^32: 0xF0000000 + 0x20000000
        // wraps to 0x10000000, so the flag is 1.
        wrap[i] = next < p;
        p = next;
    }
    o->phase = p;
    return m;
}

QV_API size_t nco_steps_u32_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                 size_t cap) noexcept {
    const size_t m = count(n, cap);
    uint32_t p = o->phase;
    const uint32_t inc = o->phase_inc;
    for (size_t i = 0; i < m; ++i) {
        out[i] = p;
        // Each output is the phase before its step, so ctrl[i] first shows up in out[i + 1].
        p += inc + lo_freq_to_inc(ctrl[i]);
    }
    o->phase = p;
    return m;
}

QV_API size_t nco_steps_u32_scaled_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                        size_t cap) noexcept {
    const size_t m = count(n, cap);
    uint32_t p = o->phase;
    const uint32_t inc = o->phase_inc, scale = o->scale;
    for (size_t i = 0; i < m; ++i) {
        out[i] = scaled(p, scale);
        p += inc + lo_freq_to_inc(ctrl[i]);
    }
    o->phase = p;
    return m;
}

QV_API size_t nco_steps_u32_ovf_ctrl(nco *o, const double *ctrl, size_t n, uint32_t *out,
                                     uint8_t *wrap, size_t cap) noexcept {
    const size_t m = count(n, cap);
    uint32_t p = o->phase;
    const uint32_t inc = o->phase_inc;
    // The wrap direction follows the total frequency f rather than the unsigned sum, because a
    // negative increment is stored as a large unsigned value.
    const double f0 = o->norm_freq;
    for (size_t i = 0; i < m; ++i) {
        const uint32_t next = p + inc + lo_freq_to_inc(ctrl[i]);
        const double f = ctrl[i] + f0;
        out[i] = p;
        // A forward wrap is a carry or at least a whole cycle per step; a backward wrap is a
        // borrow or at most minus one cycle. Both tests fail when f is exactly 0 or NaN, giving 0.
        if (f > 0.0) wrap[i] = next < p || f >= 1.0;
        else if (f < 0.0) wrap[i] = next > p || f <= -1.0;
        else wrap[i] = 0;
        p = next;
    }
    o->phase = p;
    return m;
}

// The bound is fixed and ignores both arguments.
QV_API size_t nco_steps_u32_max_out(const nco *, size_t) noexcept { return NCO_MAX_OUT; }
QV_API size_t nco_steps_u32_scaled_max_out(const nco *, size_t) noexcept { return NCO_MAX_OUT; }
QV_API size_t nco_steps_u32_ovf_max_out(const nco *, size_t) noexcept { return NCO_MAX_OUT; }
QV_API size_t nco_steps_u32_ctrl_max_out(const nco *, size_t) noexcept { return NCO_MAX_OUT; }
QV_API size_t nco_steps_u32_scaled_ctrl_max_out(const nco *, size_t) noexcept {
    return NCO_MAX_OUT;
}
QV_API size_t nco_steps_u32_ovf_ctrl_max_out(const nco *, size_t) noexcept { return NCO_MAX_OUT; }

QV_API size_t nco_state_bytes(const nco *) noexcept { return NCO_STATE_BYTES; }

QV_API int nco_get_state(const nco *o, uint8_t *blob) noexcept {
    // The header takes bytes 0..15 and the phase bytes 16..19; the frequency and scale are not
    // stored.
    qv_blob_write_header(blob, kTag, 1, NCO_STATE_BYTES);
    qv_put<uint32_t>(blob, 16, o->phase);
    return QV_OK;
}

QV_API int nco_set_state(nco *o, const uint8_t *blob) noexcept {
    // A header mismatch returns before the phase is touched.
    if (qv_blob_check_header(blob, kTag, 1, NCO_STATE_BYTES) != QV_OK) return QV_ERR_INVALID;
    // Every 32-bit phase is valid, so the value needs no range check.
    o->phase = qv_get<uint32_t>(blob, 16);
    return QV_OK;
}
