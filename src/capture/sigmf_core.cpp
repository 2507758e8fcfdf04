/*
 * Builds SigMF metadata JSON for a capture and derives the deterministic timeline of a composed
 * test waveform. The timeline code turns span and source records into per-repetition segments and
 * per-source draws, using a keyed hash in place of a stateful generator, so the same record always
 * yields the same values. wfm_compose_draws feeds those draws into the metadata builder as
 * annotations. The builder then adds the global, captures and annotations members, merges caller
 * JSON, sorts annotations by start and prints the document. wfm_sigmf_meta_path derives the
 * metadata file name beside a data file.
 */
#include "capture/sigmf_core.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Indexed by wfm_source::type; callers check the index against 0..8 before reading.
const char *const kSourceNames[9] = {"tone", "noise", "pn", "bpsk", "qpsk",
                                     "chirp", "bits", "symbols", "dsss"};
// Indexed by wfm_source::snr_mode, checked against 0..3 before use.
const char *const kSnrModes[4] = {"auto", "fs", "ebno", "esno"};
// Indexed by stype % 5; the 'c' or 'r' prefix and any endianness suffix are added around it.
const char *const kElementNames[5] = {"f32", "f64", "i32", "i16", "i8"};

// cJSON prints NaN and infinity as null, which is not a SigMF value (and a
// reader takes it for 0): such members are left out.
void add_number(cJSON *obj, const char *key, double v) {
    if (isfinite(v)) cJSON_AddNumberToObject(obj, key, v);
}

// Values above 2^53 lose their low bits when converted to double.
void add_u64(cJSON *obj, const char *key, uint64_t v) { add_number(obj, key, (double)v); }

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" of t0 rounded to the nearest microsecond
// (truncating would put half of all microsecond times 1 us early); false when
// t0 has no such text: RFC 3339 years have four digits, so only the years
// 0001 to 9999 can be written.
bool format_datetime(double t0, char *out, size_t cap) {
    if (!isfinite(t0)) return false;
    double whole = floor(t0);
    // t0 - whole is exact, in [0, 1); its microseconds may round up to the
    // next second.
    int64_t us = (int64_t)round(1e6 * (t0 - whole));
    // Example: t0 = 1.9999996 gives whole 1 and us = round(999999.6) = 1000000, which becomes 0 us
    // of second 2.
    if (us >= 1000000) {
        us -= 1000000;
        whole += 1.0;
    }
    // time_t holds the whole seconds only within its range.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return false;
    const time_t secs = (time_t)whole;
    struct tm tm;
    // tm_year counts from 1900, so the bounds are years 1 and 9999 shifted by 1900.
    if (!gmtime_r(&secs, &tm) || tm.tm_year < 1 - 1900 || tm.tm_year > 9999 - 1900) return false;
    // strftime's %Y writes no leading zeros: the year is formatted here.
    const int n = snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%06luZ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           (unsigned long)us);
    // snprintf returns the length it needed, so a text that did not fit (n >= cap) is reported as
    // failure, not as a cut string.
    return n > 0 && (size_t)n < cap;
}

// Appends one annotation per draw; on allocation failure the draw is silently left out.
void add_draw_annotation(cJSON *annotations, const wfm_draw &d, const wfm_span &span,
                         const wfm_source &src, double fc) {
    cJSON *a = cJSON_CreateObject();
    if (!a) return;
    // The annotation covers the signal itself, which starts after the lead samples of its
    // repetition.
    add_u64(a, "core:sample_start", d.start + d.lead);
    add_u64(a, "core:sample_count", d.length);
    double lower, upper;
    // A chirp's edges are the lower and upper of its start and end offsets, so a falling chirp
    // still gives lower <= upper.
    if (src.type == 5) {
        lower = (d.freq < d.freq_end ? d.freq : d.freq_end) + fc;
        upper = (d.freq > d.freq_end ? d.freq : d.freq_end) + fc;
    } else {
        // Types 2 and above with sps >= 1 occupy half the symbol rate on each side, e.g. fs 1e6
        // and sps 4 give 125000 Hz; tone and noise get zero width.
        const double half = src.type >= 2 && src.sps >= 1 ? span.fs / src.sps * 0.5 : 0.0;
        lower = d.freq + fc - half;
        upper = d.freq + fc + half;
    }
    add_number(a, "core:freq_lower_edge", lower);
    add_number(a, "core:freq_upper_edge", upper);
    // Unknown types get no label rather than reading outside the name table.
    if (src.type >= 0 && src.type <= 8) cJSON_AddStringToObject(a, "core:label", kSourceNames[src.type]);
    add_number(a, "sigforge:snr", d.snr);
    add_number(a, "sigforge:level_db", d.level_db);
    if (src.snr_mode >= 0 && src.snr_mode <= 3)
        cJSON_AddStringToObject(a, "sigforge:snr_mode", kSnrModes[src.snr_mode]);
    add_number(a, "sigforge:sps", src.sps);
    add_number(a, "sigforge:seed", src.seed);
    add_number(a, "sigforge:pn_length", src.pn_length);
    add_u64(a, "sigforge:pn_poly", src.pn_poly);
    // The dsss members are written only for type 8 with a positive symbol rate.
    if (src.type == 8 && src.symbol_rate > 0) {
        add_number(a, "sigforge:symbol_rate", src.symbol_rate);
        if (src.data) cJSON_AddStringToObject(a, "sigforge:data", "none");
    }
    // Offset members appear only when the draw has a ppm offset or drift; carrier_hz is added only
    // when set.
    if (d.ppm != 0.0 || d.ppm_rate != 0.0) {
        add_number(a, "sigforge:tessora_ppm", d.ppm);
        add_number(a, "sigforge:tessora_rate_ppm_s", d.ppm_rate);
        if (src.carrier_hz != 0.0) add_number(a, "sigforge:carrier_hz", src.carrier_hz);
        cJSON_AddStringToObject(a, "sigforge:tessora_lifetime",
                                src.lifetime == 1 ? "persist" : "per_instance");
    }
    cJSON_AddItemToArray(annotations, a);
}

// Uses the count-then-fill protocol of wfm_compose_draws: a first call with no buffer returns the
// count, a second fills a buffer of that size.
void add_draw_annotations(cJSON *annotations, const wfm_span *spans, size_t span_count,
                          double fc) {
    const uint64_t n = wfm_compose_draws(spans, span_count, nullptr, 0);
    // A count whose records cannot be sized is refused, like one that cannot
    // be allocated: no draw annotations.
    size_t bytes;
    // n > SIZE_MAX matters where size_t is narrower than 64 bits; qv_mul_ok guards the byte count.
    if (n == 0 || n > SIZE_MAX || !qv_mul_ok((size_t)n, sizeof(wfm_draw), &bytes)) return;
    wfm_draw *draws = static_cast<wfm_draw *>(malloc(bytes));
    if (!draws) return;
    const uint64_t got = wfm_compose_draws(spans, span_count, draws, n);
    // Bounded by both n and got, so a buffer is never read past what was filled.
    for (uint64_t i = 0; i < n && i < got; ++i) {
        const wfm_span &span = spans[draws[i].span];
        add_draw_annotation(annotations, draws[i], span, span.sources[draws[i].source], fc);
    }
    free(draws);
}

// Members of the parsed object replace same-named members of global or are appended; text that
// does not parse or is not an object changes nothing.
void merge_global(cJSON *global, const char *extra) {
    if (!extra || !*extra) return;
    cJSON *doc = cJSON_Parse(extra);
    if (!doc) return;
    if (cJSON_IsObject(doc)) {
        for (cJSON *m = doc->child; m; m = m->next) {
            if (!m->string) continue;
            // A deep copy is taken because doc, which owns the originals, is deleted at the end.
            cJSON *copy = cJSON_Duplicate(m, 1);
            if (!copy) continue;
            if (cJSON_GetObjectItemCaseSensitive(global, m->string)) {
                // When the replace or add fails the copy is not owned by global, so it is freed
                // here.
                if (!cJSON_ReplaceItemInObjectCaseSensitive(global, m->string, copy))
                    cJSON_Delete(copy);
            } else if (!cJSON_AddItemToObject(global, m->string, copy)) {
                cJSON_Delete(copy);
            }
        }
    }
    cJSON_Delete(doc);
}

// Where an annotation starts; one without a start sorts after all others.
double sample_start_of(const cJSON *a) {
    const cJSON *start = cJSON_GetObjectItemCaseSensitive(a, "core:sample_start");
    return cJSON_IsNumber(start) ? start->valuedouble : INFINITY;
}

// SigMF keeps annotations in order of their start. The draws come in that
// order already; the caller's extra annotations come in any order, so the
// array is sorted stably: annotations starting together keep their order.
// Left as it is when memory runs out.
void sort_by_sample_start(cJSON *annotations) {
    // Counted before detaching, so reserve covers every item and push_back below cannot reallocate
    // and throw with items already detached.
    const int n = cJSON_GetArraySize(annotations);
    bool sorted = true;
    double last = -INFINITY;
    // First pass: an array already in non-decreasing start order is left untouched.
    for (const cJSON *a = annotations->child; a; a = a->next) {
        const double start = sample_start_of(a);
        sorted = sorted && !(start < last);
        last = start;
    }
    if (sorted) return;
    std::vector<cJSON *> items;
    try {
        items.reserve((size_t)n);
    } catch (...) {
        return;
    }
    while (cJSON *a = cJSON_DetachItemFromArray(annotations, 0)) items.push_back(a);
    std::stable_sort(items.begin(), items.end(), [](const cJSON *a, const cJSON *b) {
        return sample_start_of(a) < sample_start_of(b);
    });
    for (cJSON *a : items) cJSON_AddItemToArray(annotations, a);
}

// The sample rate the document states: fs, or with fs 0 the rate every span
// shares.
double effective_fs(double fs, const wfm_span *spans, size_t span_count) {
    // A stated fs wins; with no spans there is nothing to share.
    if (fs != 0.0 || !spans || span_count == 0) return fs;
    for (size_t i = 1; i < span_count; ++i)
        if (!(spans[i].fs == spans[0].fs)) return 0.0;
    return spans[0].fs;
}

// SplitMix64 finaliser.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// The first source's seed drives the span's segment draws; a span without sources uses 1.
uint32_t segment_seed(const wfm_span &s) {
    return s.source_count != 0 && s.sources ? s.sources[0].seed : 1u;
}

// Saturating, so a count that overflows stays at UINT64_MAX instead of wrapping to a small number.
uint64_t add_sat(uint64_t a, uint64_t b) {
    uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// A repeat of 0 counts as one repetition.
uint64_t repetitions(const wfm_span &s) { return s.repeat ? s.repeat : 1; }

// Walks the timeline in order, calling emit(span index, repetition, position,
// segment) until it returns false.
template <class Emit>
void walk(const wfm_span *spans, size_t span_count, Emit emit) {
    // position is where each repetition starts, before its lead; it grows by lead + length +
    // trail.
    uint64_t position = 0;
    for (size_t i = 0; i < span_count; ++i) {
        for (uint64_t j = 0; j < repetitions(spans[i]); ++j) {
            uint64_t seg[3];
            // Segment draws on the timeline always use word 0.
            wfm_draw_segment(&spans[i], 0, j, i, seg);
            if (!emit(i, j, position, seg)) return;
            position += seg[2] + seg[0] + seg[1];
        }
    }
}

}  // namespace

QV_API double wfm_draw_range(uint32_t seed, uint32_t word, uint64_t repetition, uint64_t span,
                             uint64_t source, uint32_t bit, double lo, double hi) noexcept {
    // Seed, word, indices and the flag bit are shifted into one 64-bit key, so changing any of
    // them changes the hashed input.
    const uint64_t key = ((uint64_t)seed * 0xD1B54A32D192ED03ull) ^ ((uint64_t)word << 32) ^
                         (repetition << 48) ^ (span << 40) ^ (source << 16) ^ ((uint64_t)bit << 8);
    // Keeps the top 53 bits, which a double holds exactly; u * 2^-53 is in [0, 1).
    const uint64_t u = mix64(key + 0x9E3779B97F4A7C15ull) >> 11;
    const double scale = (hi - lo) * 0x1p-53;
    // Example: lo 10, hi 20, u = 2^52 gives 10 + 0.5 * 10 = 15; with hi below lo the result lies
    // in (hi, lo].
    return lo + (double)u * scale;
}

QV_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t word, uint64_t repetition,
                                 uint64_t span, uint32_t bit, uint64_t lo, uint64_t hi) noexcept {
    // Adding 0.5 before truncation rounds to the nearest count, e.g. a draw of 149.6 gives 150; a
    // draw just below hi rounds to hi.
    const double v = wfm_draw_range(seed, word, repetition, span, 0, bit, (double)lo, (double)hi) + 0.5;
    // Negative or NaN values give 0; values at or beyond 2^64 saturate.
    if (!(v >= 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return (uint64_t)v;
}

QV_API void wfm_draw_segment(const wfm_span *span, uint32_t word, uint64_t repetition,
                             uint64_t span_index, uint64_t *out) noexcept {
    if (!span || !out) return;
    const uint32_t seed = segment_seed(*span);
    const uint32_t f = span->draw_flags;
    // Each field is drawn only when its flag is set, otherwise its _lo value is used as is.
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
    // Each source field uses its own flag bit both as the enable test and as part of the draw key.
    auto field = [&](uint32_t bit, double lo, double hi) {
        return s->draw_flags & bit
                   ? wfm_draw_range(s->seed, word, repetition, span_index, source_index, bit, lo, hi)
                   : lo;
    };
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
    // Counting needs no walk, so a huge repeat costs nothing when only the count is asked for.
    for (size_t i = 0; i < span_count; ++i) count = add_sat(count, repetitions(spans[i]));
    if (!out || capacity == 0) return count;
    uint64_t n = 0;
    walk(spans, span_count, [&](size_t i, uint64_t j, uint64_t pos, const uint64_t *seg) {
        // seg holds length, trail, lead; the entry stores them as lead, length, trail.
        out[n++] = wfm_span_entry{i, j, pos, seg[2], seg[0], seg[1]};
        // Stops the walk once capacity entries are written.
        return n < capacity;
    });
    return count;
}

QV_API uint64_t wfm_compose_draws(const wfm_span *spans, size_t span_count, wfm_draw *out,
                                  uint64_t capacity) noexcept {
    if (!spans) return 0;
    uint64_t count = 0;
    for (size_t i = 0; i < span_count; ++i)
        if (spans[i].sources) count = add_sat(count, mul_sat(repetitions(spans[i]), spans[i].source_count));
    if (!out || capacity == 0 || count == 0) return count;
    uint64_t n = 0;
    walk(spans, span_count, [&](size_t i, uint64_t j, uint64_t pos, const uint64_t *seg) {
        const wfm_span &s = spans[i];
        // Fills the sources of one repetition, stopping mid-repetition when capacity is reached.
        for (uint64_t k = 0; s.sources && k < s.source_count && n < capacity; ++k) {
            double v[6];
            wfm_draw_source(&s.sources[k], 0, j, i, k, v);
            out[n++] = wfm_draw{i, j, k, pos, seg[2], seg[0], seg[1], v[0], v[1], v[2], v[3], v[4], v[5]};
        }
        // Ending at count as well stops the walk after the last source instead of visiting the
        // remaining source-less repetitions.
        return n < capacity && n < count;
    });
    return count;
}

QV_API int wfm_sigmf_meta_path(const char *path, char *out, size_t cap) noexcept {
    // out is emptied first so every failure after this leaves an empty string.
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (!path) return -1;
    if (cap > WFM_SIGMF_META_PATH_MAX) cap = WFM_SIGMF_META_PATH_MAX;
    static const char kData[] = ".sigmf-data";
    static const char kMeta[] = ".sigmf-meta";
    const size_t len = strlen(path);
    size_t keep = len;
    // len > 10 makes path[len - 11] valid; e.g. "x.sigmf-data" (12 chars) keeps 1 character and
    // yields "x.sigmf-meta".
    if (len > 10 && strcmp(path + len - 10, kData + 1) == 0 && path[len - 11] == '.') {
        // The last extension starts at the last '.', which here is the one
        // of ".sigmf-data" itself.
        keep = len - 11;
    }
    // sizeof kMeta counts its NUL, so this checks room for the whole name plus terminator; a name
    // that would be cut is refused.
    if (keep + sizeof kMeta > cap) return -1;
    memcpy(out, path, keep);
    memcpy(out + keep, kMeta, sizeof kMeta);
    // The length excludes the NUL, e.g. 1 + 11 = 12 for "x.sigmf-meta".
    return (int)(keep + sizeof kMeta - 1);
}

QV_API char *wfm_sigmf_meta_json_ex(int stype, int big_endian, const wfm_span *spans,
                                    size_t span_count, const char *extra_global,
                                    const char *const *extra_annotations, double fs, double fc,
                                    double t0, size_t extra_annotation_count) noexcept {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON *global = cJSON_AddObjectToObject(root, "global");
    cJSON *captures = cJSON_AddArrayToObject(root, "captures");
    cJSON *annotations = cJSON_AddArrayToObject(root, "annotations");
    if (global) {
        // stype 0..4 are complex and 5..9 real over the same element types, e.g. stype 7 gives
        // "ri32_le".
        const unsigned kind = (unsigned)stype % 5;
        const char cx = (unsigned)stype < 5 ? 'c' : 'r';
        char datatype[16];
        // Single-byte elements get no endianness suffix, e.g. stype 4 gives "ci8".
        if (kind == 4) snprintf(datatype, sizeof datatype, "%c%s", cx, kElementNames[kind]);
        else snprintf(datatype, sizeof datatype, "%c%s_%s", cx, kElementNames[kind], big_endian ? "be" : "le");
        cJSON_AddStringToObject(global, "core:datatype", datatype);
        // A rate of 0 or below states nothing (SigMF rates are positive).
        const double rate = effective_fs(fs, spans, span_count);
        if (rate > 0.0) add_number(global, "core:sample_rate", rate);
        cJSON_AddStringToObject(global, "core:version", "1.0.0");
        cJSON_AddStringToObject(global, "core:description", "tessora sigforge");
        cJSON_AddStringToObject(global, "core:author", "tessora sigforge");
        merge_global(global, extra_global);
    }
    if (captures) {
        cJSON *cap = cJSON_CreateObject();
        if (cap) {
            // One capture segment covers the whole file from sample 0.
            cJSON_AddNumberToObject(cap, "core:sample_start", 0);
            char when[32];
            // Datetime and frequency are written only when stated (nonzero), and the time only
            // when it can be formatted.
            if (t0 != 0.0 && format_datetime(t0, when, sizeof when))
                cJSON_AddStringToObject(cap, "core:datetime", when);
            if (fc != 0.0) add_number(cap, "core:frequency", fc);
            cJSON_AddItemToArray(captures, cap);
        }
    }
    if (annotations) {
        // Draw annotations come first, then caller annotations; texts that fail to parse or are
        // not objects are dropped.
        if (spans && span_count) add_draw_annotations(annotations, spans, span_count, fc);
        for (size_t i = 0; extra_annotations && i < extra_annotation_count; ++i) {
            if (!extra_annotations[i]) continue;
            cJSON *a = cJSON_Parse(extra_annotations[i]);
            if (a && cJSON_IsObject(a)) cJSON_AddItemToArray(annotations, a);
            else cJSON_Delete(a);
        }
        sort_by_sample_start(annotations);
    }
    // The tree is freed whether or not printing succeeded; a NULL text is passed on to the caller.
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// Forwards to the extended builder with no extra global text and no extra annotations.
QV_API char *wfm_sigmf_meta_json(int stype, int big_endian, const wfm_span *spans,
                                 size_t span_count, double fs, double fc, double t0) noexcept {
    return wfm_sigmf_meta_json_ex(stype, big_endian, spans, span_count, nullptr, nullptr, fs, fc,
                                  t0, 0);
}
