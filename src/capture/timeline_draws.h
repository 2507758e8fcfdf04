// The timeline of a composed test waveform: the records exchanged with the
// outside waveform composer and the deterministic draws of its spans and
// sources.
#pragma once

#include "common/qv_common.h"

// Records exchanged with the outside waveform composer. Layouts are fixed
// (little-endian, natural alignment); the composer's bytes are not read here.

// One source mixed into a span: 600 bytes.
typedef struct wfm_source {
    int32_t type;          // 0 tone 1 noise 2 pn 3 bpsk 4 qpsk 5 chirp 6 bits 7 symbols 8 dsss
    uint8_t composer0[4];
    double freq_lo;        // frequency offset from fc, Hz
    double snr_lo;
    int32_t snr_mode;      // 0 auto 1 fs 2 ebno 3 esno
    uint32_t seed;         // seed of this source's draws (and its span's segment draws
                           // when it is the span's first source)
    int32_t sps;           // samples per symbol or chip
    int32_t pn_length;
    uint64_t pn_poly;
    uint8_t composer1[8];
    double level_db_lo;    // dB
    uint8_t composer2[8];
    double freq_end_lo;    // chirp end frequency offset, Hz
    uint8_t composer3[132];
    uint32_t draw_flags;   // 0x1 freq 0x2 snr 0x4 level_db 0x8 freq_end 0x80 ppm 0x100 ppm_rate
    double freq_hi;
    double snr_hi;
    double level_db_hi;
    double freq_end_hi;
    double ppm_lo;         // frequency offset, ppm
    double ppm_rate_lo;    // ppm per second
    double carrier_hz;     // carrier the ppm offset refers to
    double ppm_hi;
    double ppm_rate_hi;
    int32_t lifetime;      // 1 persist, otherwise per instance
    uint8_t composer4[268];
    double symbol_rate;    // dsss symbol rate
    int32_t data;          // non-zero when a dsss source carries no data
    uint8_t composer5[28];
} wfm_source;

// One timeline span: 96 bytes.
typedef struct wfm_span {
    const wfm_source *sources;
    uint64_t source_count;
    double fs;             // the span's sample rate, Hz
    uint64_t length_lo;    // samples of each repetition
    uint64_t trail_lo;     // samples after each repetition
    uint32_t draw_flags;   // 0x10 length 0x20 trail 0x40 lead
    uint32_t pad;
    uint64_t length_hi;
    uint64_t trail_hi;
    uint64_t repeat;       // repetitions; 0 means 1
    uint64_t lead_lo;      // samples before each repetition
    uint64_t lead_hi;
    uint8_t composer[8];
} wfm_span;

// One repetition of a span on the timeline: 48 bytes.
typedef struct wfm_span_entry {
    uint64_t span, repetition, start, lead, length, trail;
} wfm_span_entry;

// One source in one repetition: 104 bytes. The signal occupies
// [start + lead, start + lead + length).
typedef struct wfm_draw {
    uint64_t span, repetition, source, start, lead, length, trail;
    double freq, freq_end, snr, level_db, ppm, ppm_rate;
} wfm_draw;

#ifdef __cplusplus
static_assert(sizeof(wfm_source) == 600 && offsetof(wfm_source, draw_flags) == 212 &&
              offsetof(wfm_source, lifetime) == 288 && offsetof(wfm_source, symbol_rate) == 560 &&
              offsetof(wfm_source, data) == 568 && offsetof(wfm_source, freq_end_lo) == 72);
static_assert(sizeof(wfm_span) == 96 && offsetof(wfm_span, draw_flags) == 40 &&
              offsetof(wfm_span, lead_hi) == 80);
static_assert(sizeof(wfm_span_entry) == 48 && sizeof(wfm_draw) == 104);
#endif

// One deterministic draw in the range lo..hi (hi below lo allowed).
//   seed, word: 32-bit draw keys
//   repetition, span, source: indices on the timeline
//   bit: draw flag of the drawn field
QV_API double wfm_draw_range(uint32_t seed, uint32_t word, uint64_t repetition, uint64_t span,
                             uint64_t source, uint32_t bit, double lo, double hi) QV_NOEXCEPT;

// A drawn sample count between lo and hi.
QV_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t word, uint64_t repetition,
                                 uint64_t span, uint32_t bit, uint64_t lo,
                                 uint64_t hi) QV_NOEXCEPT;

// Length, trail and lead (in that order) of one repetition of a span.
//   out: 3 values
QV_API void wfm_draw_segment(const wfm_span *span, uint32_t word, uint64_t repetition,
                             uint64_t span_index, uint64_t *out) QV_NOEXCEPT;

// freq, freq_end, snr, level_db, ppm, ppm_rate (in that order) of one source
// in one repetition.
//   out: 6 values
QV_API void wfm_draw_source(const wfm_source *source, uint32_t word, uint64_t repetition,
                            uint64_t span_index, uint64_t source_index,
                            double *out) QV_NOEXCEPT;

// Walk the timeline: the number of span entries (sum of max(repeat, 1),
// saturating at 2^64 - 1); the first `capacity` are written to out when out
// is not NULL.
QV_API uint64_t wfm_compose_spans(const wfm_span *spans, size_t span_count, wfm_span_entry *out,
                                  uint64_t capacity) QV_NOEXCEPT;

// Walk the timeline: the number of draw records (sum of max(repeat, 1) *
// source_count, saturating at 2^64 - 1); the first `capacity` are written to
// out when out is not NULL.
QV_API uint64_t wfm_compose_draws(const wfm_span *spans, size_t span_count, wfm_draw *out,
                                  uint64_t capacity) QV_NOEXCEPT;
