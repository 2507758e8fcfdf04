/*
 * Derives each span repetition's segment lengths and each source's parameters from seeded hashes,
 * so the same seed, span, repetition and source give the same values with no stored random state.
 * A span plays repeat times, and each repetition lays out lead, length and trail samples, the next
 * starting right after its trail. wfm_compose_spans and wfm_compose_draws add up their counts
 * arithmetically, then walk the timeline to fill at most capacity records. A caller can therefore
 * call once without a buffer to size one and again to fill it, as the SigMF writer does.
 */
#include "capture/timeline_draws.h"

namespace {

// SplitMix64 finaliser.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// A span without sources seeds its segment draws with 1; otherwise its first source's seed drives
// them.
uint32_t segment_seed(const wfm_span &s) {
    return s.source_count != 0 && s.sources ? s.sources[0].seed : 1u;
}

uint64_t add_sat(uint64_t a, uint64_t b) {
    uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// A repeat of 0 still plays the span once.
uint64_t repetitions(const wfm_span &s) { return s.repeat ? s.repeat : 1; }

// Walks the timeline in order, calling emit(span index, repetition, position,
// segment) until it returns false.
template <class Emit>
void walk(const wfm_span *spans, size_t span_count, Emit emit) {
    // Start of the current repetition; it advances by that repetition's lead + length + trail.
    uint64_t position = 0;
    for (size_t i = 0; i < span_count; ++i) {
        for (uint64_t j = 0; j < repetitions(spans[i]); ++j) {
            uint64_t seg[3];
            wfm_draw_segment(&spans[i], 0, j, i, seg);
            if (!emit(i, j, position, seg)) return;
            position += seg[2] + seg[0] + seg[1];
        }
    }
}

}  // namespace

QV_API double wfm_draw_range(uint32_t seed, uint32_t word, uint64_t repetition, uint64_t span,
                             uint64_t source, uint32_t bit, double lo, double hi) noexcept {
    // Each identifying argument is shifted by a different amount and the seed is multiplied by an
    // odd constant, so neighbouring repetitions, spans and fields mix to unrelated values.
    const uint64_t key = ((uint64_t)seed * 0xD1B54A32D192ED03ull) ^ ((uint64_t)word << 32) ^
                         (repetition << 48) ^ (span << 40) ^ (source << 16) ^ ((uint64_t)bit << 8);
    // The top 53 bits give u in [0, 2^53), which a double holds exactly; scaled by (hi - lo) /
    // 2^53 it spreads from lo toward hi.
    const uint64_t u = mix64(key + 0x9E3779B97F4A7C15ull) >> 11;
    const double scale = (hi - lo) * 0x1p-53;
    return lo + (double)u * scale;
}

QV_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t word, uint64_t repetition,
                                 uint64_t span, uint32_t bit, uint64_t lo, uint64_t hi) noexcept {
    // Adding 0.5 before truncating rounds to nearest: with lo 10 and hi 20, a draw of 14.6 gives
    // 15, and draws from 19.5 up give 20.
    const double v = wfm_draw_range(seed, word, repetition, span, 0, bit, (double)lo, (double)hi) + 0.5;
    // NaN or negative gives 0 and 2^64 or more gives UINT64_MAX, where the cast would be
    // undefined.
    if (!(v >= 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return (uint64_t)v;
}

QV_API void wfm_draw_segment(const wfm_span *span, uint32_t word, uint64_t repetition,
                             uint64_t span_index, uint64_t *out) noexcept {
    if (!span || !out) return;
    const uint32_t seed = segment_seed(*span);
    const uint32_t f = span->draw_flags;
    // Each flag bit is also the bit salted into the key, so length, trail and lead draw
    // independently; an unflagged field takes its _lo bound.
    out[0] = f & 0x10 ? wfm_draw_samples(seed, word, repetition, span_index, 0x10, span->length_lo,
                                         span->length_hi)
                      : span->length_lo;
    out[1] = f & 0x20 ? wfm_draw_samples(seed, word, repetition, span_index, 0x20, span->trail_lo,
                                         span->trail_hi)
                      : span->trail_lo;
    out[2] = f & 0x40 ? wfm_draw_samples(seed, word, repetition, span_index, 0x40, span->lead_lo,
                                         span->lead_hi)
                      : span->lead_lo;
}

QV_API void wfm_draw_source(const wfm_source *s, uint32_t word, uint64_t repetition,
                            uint64_t span_index, uint64_t source_index, double *out) noexcept {
    if (!s || !out) return;
    auto field = [&](uint32_t bit, double lo, double hi) {
        return s->draw_flags & bit
                   ? wfm_draw_range(s->seed, word, repetition, span_index, source_index, bit, lo, hi)
                   : lo;
    };
    // Written in the order wfm_compose_draws copies v[0]..v[5] into a wfm_draw.
    out[0] = field(0x1, s->freq_lo, s->freq_hi);
    out[1] = field(0x8, s->freq_end_lo, s->freq_end_hi);
    out[2] = field(0x2, s->snr_lo, s->snr_hi);
    out[3] = field(0x4, s->level_db_lo, s->level_db_hi);
    out[4] = field(0x80, s->ppm_lo, s->ppm_hi);
    out[5] = field(0x100, s->ppm_rate_lo, s->ppm_rate_hi);
}

// The counts are found by arithmetic (saturating at 2^64 - 1); the timeline
// is walked only as far as entries are written.
QV_API uint64_t wfm_compose_spans(const wfm_span *spans, size_t span_count, wfm_span_entry *out,
                                  uint64_t capacity) noexcept {
    if (!spans) return 0;
    uint64_t count = 0;
    // Saturating, so an oversized timeline reports UINT64_MAX instead of wrapping.
    for (size_t i = 0; i < span_count; ++i) count = add_sat(count, repetitions(spans[i]));
    if (!out || capacity == 0) return count;
    uint64_t n = 0;
    walk(spans, span_count, [&](size_t i, uint64_t j, uint64_t pos, const uint64_t *seg) {
        out[n++] = wfm_span_entry{i, j, pos, seg[2], seg[0], seg[1]};
        // The walk stops once capacity entries are written, yet the full count is still returned.
        return n < capacity;
    });
    return count;
}

QV_API uint64_t wfm_compose_draws(const wfm_span *spans, size_t span_count, wfm_draw *out,
                                  uint64_t capacity) noexcept {
    if (!spans) return 0;
    uint64_t count = 0;
    // A span with null sources adds no draws, whatever its source_count.
    for (size_t i = 0; i < span_count; ++i)
        if (spans[i].sources) count = add_sat(count, mul_sat(repetitions(spans[i]), spans[i].source_count));
    if (!out || capacity == 0 || count == 0) return count;
    uint64_t n = 0;
    walk(spans, span_count, [&](size_t i, uint64_t j, uint64_t pos, const uint64_t *seg) {
        const wfm_span &s = spans[i];
        // One draw per source, all sharing the repetition's position and segment.
        for (uint64_t k = 0; s.sources && k < s.source_count && n < capacity; ++k) {
            double v[6];
            wfm_draw_source(&s.sources[k], 0, j, i, k, v);
            out[n++] = wfm_draw{i, j, k, pos, seg[2], seg[0], seg[1], v[0], v[1], v[2], v[3], v[4], v[5]};
        }
        // Ends the walk when the buffer is full or every counted draw is written.
        return n < capacity && n < count;
    });
    return count;
}
