/*
 * Generates a complex oscillator from a shared sine table indexed by the top 16 bits of a 32-bit
 * phase accumulator, reading the cosine a quarter turn further on. The table is filled once, on
 * the first lo_init, and published through lut_ready. lo_create and lo_init zero the phase and
 * derive the per-sample increment from the normalised frequency. lo_steps advances at a fixed
 * rate, lo_steps_ctrl adds a per-sample frequency offset, and only the phase goes into the state
 * blob.
 */
#include "ddc/lo_core.h"

#include <math.h>
#include <stdlib.h>

alignas(64) float lo_sin_lut[LO_LUT_SIZE];
// Set with release ordering only after every table entry is written; lo_init reads it with acquire
// ordering.
int lut_ready;

namespace {

constexpr char kTag[4] = {'L', 'O', '_', '_'};

void fill_table() noexcept {
    // Entry i holds sin(2 pi i / 65536), so 16384 entries span a quarter period.
    const float k = (float)(2.0 * M_PI / 65536.0);
    lo_sin_lut[0] = 0.0f;
    for (uint32_t i = 1; i < LO_LUT_SIZE; i++) lo_sin_lut[i] = sinf((float)i * k);
    __atomic_store_n(&lut_ready, 1, __ATOMIC_RELEASE);
}

// Example: phase 0x40000000 gives i = 16384, so re = table[32768] = sin(pi) = 0 and im =
// table[16384] = sin(pi/2) = 1.
inline qv_cf32 sample_at(uint32_t p) noexcept {
    const uint32_t i = p >> 16;
    return qv_cf32{lo_sin_lut[(i + 16384u) & 0xFFFFu], lo_sin_lut[i]};
}

} // namespace

void lo_init(lo *o, double norm_freq) noexcept {
    // The guarded static fills the table exactly once and orders the fill
    // before the lookups of a thread whose first oscillator raced another's.
    if (!__atomic_load_n(&lut_ready, __ATOMIC_ACQUIRE)) {
        static const bool filled = (fill_table(), true);
        (void)filled;
    }
    o->phase = 0;
    o->phase_inc = lo_freq_to_inc(norm_freq);
    o->norm_freq = norm_freq;
}

lo *lo_create(double norm_freq) noexcept {
    lo *o = (lo *)malloc(sizeof(lo));
    if (!o) return nullptr;
    lo_init(o, norm_freq);
    return o;
}

void lo_destroy(lo *o) noexcept { free(o); }
void lo_reset(lo *o) noexcept { o->phase = 0; }
double lo_get_norm_freq(const lo *o) noexcept { return o->norm_freq; }

void lo_set_norm_freq(lo *o, double norm_freq) noexcept {
    o->phase_inc = lo_freq_to_inc(norm_freq);
    o->norm_freq = norm_freq;
}

uint32_t lo_get_phase(const lo *o) noexcept { return o->phase; }
void lo_set_phase(lo *o, uint32_t phase) noexcept { o->phase = phase; }
uint32_t lo_get_phase_inc(const lo *o) noexcept { return o->phase_inc; }

// Writes min(n, cap) samples and advances the phase by that many increments, wrapping mod 2^32.
size_t lo_steps(lo *o, size_t n, qv_cf32 *out, size_t cap) noexcept {
    const size_t m = n < cap ? n : cap;
    const uint32_t p0 = o->phase, inc = o->phase_inc;
    // Phase k is p0 + k inc (mod 2^32), the running sum written without the
    // loop-carried dependency, so the lookups vectorise as gathers.
    float *of = (float *)out;
    for (size_t k = 0; k < m; k++) {
        const uint32_t i = (p0 + (uint32_t)k * inc) >> 16;
        of[2 * k] = lo_sin_lut[(i + 16384u) & 0xFFFFu];
        of[2 * k + 1] = lo_sin_lut[i];
    }
    o->phase = p0 + (uint32_t)m * inc;
    return m;
}

size_t lo_steps_ctrl(lo *o, const double *freq_ctrl, size_t n, qv_cf32 *out,
                     size_t cap) noexcept {
    size_t m = n < cap ? n : cap;
    // A missing control array with work to do returns 0 and leaves the phase unchanged.
    if (m && !freq_ctrl) return 0;
    uint32_t p = o->phase;
    for (size_t k = 0; k < m; k++) {
        out[k] = sample_at(p);
        // Each step adds the base increment plus the converted control value, so the offset
        // applies from the next sample on.
        p += o->phase_inc + lo_freq_to_inc(freq_ctrl[k]);
    }
    o->phase = p;
    return m;
}

size_t lo_steps_max_out(void) noexcept { return 65536; }
size_t lo_steps_ctrl_max_out(void) noexcept { return 65536; }
size_t lo_state_bytes(const lo *) noexcept { return LO_STATE_BYTES; }

void lo_get_state(const lo *o, void *blob) noexcept {
    uint8_t *b = (uint8_t *)blob;
    qv_blob_write_header(b, kTag, 1, LO_STATE_BYTES);
    qv_put<uint32_t>(b, 16, o->phase);
}

int lo_set_state(lo *o, const void *blob) noexcept {
    const uint8_t *b = (const uint8_t *)blob;
    if (qv_blob_check_header(b, kTag, 1, LO_STATE_BYTES) != QV_OK) return QV_ERR_INVALID;
    // Only the phase is restored; the increment and frequency stay as they were.
    o->phase = qv_get<uint32_t>(b, 16);
    return QV_OK;
}
