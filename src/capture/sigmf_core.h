// SigMF metadata documents (for .sigmf-meta files and the sidecars of raw and
// CSV captures), the rule that names the metadata file of a capture, and the
// deterministic timeline draws of a composed test waveform.
#pragma once

#include "common/qv_common.h"

// Longest metadata file name, terminating NUL included.
#define WFM_SIGMF_META_PATH_MAX 1024

// Member of "global" in the metadata document the capture writer puts beside
// a capture when it closes it: the bytes of the finished capture file (the
// SigMF data file, or the raw or CSV capture of a sidecar). The document
// written while the capture grows lacks it, so a follower of the capture
// stops where it says, and only then.
#define WFM_SIGMF_END_KEY "sigforge:data_bytes"

// Member of "global" in the sidecar the capture writer puts beside a CSV
// capture, with the value "csv": a reader opening the capture while its
// first line is still being written cannot tell CSV from its content.
#define WFM_SIGMF_FILE_TYPE_KEY "sigforge:file_type"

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

// Builds and prints (compactly) the SigMF metadata document. A new heap
// string the caller frees, or NULL when the root object cannot be created or
// printing fails. Non-finite numbers are left out, never printed as null.
//   stype: wire sample type 0..9 (datatype cf32_le .. ri8)
//   big_endian: byte order of the samples
//   spans: span records of a composed timeline, or NULL
//   span_count: number of spans
//   extra_global: JSON text of an object merged into "global", or NULL/empty
//   extra_annotations: extra_annotation_count JSON texts (entries may be NULL)
//   fs: sample rate in Hz, 0 when not stated
//   fc: centre frequency in Hz, 0 when not stated
//   t0: start time in seconds since the UNIX epoch, 0 when not stated
//   extra_annotation_count: number of extra annotation texts
QV_API char *wfm_sigmf_meta_json_ex(int stype, int big_endian, const wfm_span *spans,
                                    size_t span_count, const char *extra_global,
                                    const char *const *extra_annotations, double fs, double fc,
                                    double t0, size_t extra_annotation_count) QV_NOEXCEPT;

// The document without extra global text and extra annotations.
QV_API char *wfm_sigmf_meta_json(int stype, int big_endian, const wfm_span *spans,
                                 size_t span_count, double fs, double fc, double t0) QV_NOEXCEPT;

// Name of the metadata file of a capture: <base>.sigmf-meta for a path ending
// in .sigmf-data (longer than 10 characters), else <path>.sigmf-meta.
// Returns the name's length, or -1 (and an empty out) when path is NULL or the
// name does not fit in cap bytes with its NUL: a cut name would name another
// file.
//   path: capture file name
//   out: receives the NUL-terminated name
//   cap: bytes at out, at most WFM_SIGMF_META_PATH_MAX are used
QV_API int wfm_sigmf_meta_path(const char *path, char *out, size_t cap) QV_NOEXCEPT;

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
