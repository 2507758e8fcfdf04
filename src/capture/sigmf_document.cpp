#include "capture/sigmf_document.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

const char *const kSourceNames[9] = {"tone", "noise", "pn", "bpsk", "qpsk",
                                     "chirp", "bits", "symbols", "dsss"};
const char *const kSnrModes[4] = {"auto", "fs", "ebno", "esno"};
const char *const kElementNames[5] = {"f32", "f64", "i32", "i16", "i8"};

// cJSON prints NaN and infinity as null, which is not a SigMF value (and a
// reader takes it for 0): such members are left out.
void add_number(cJSON *obj, const char *key, double v) {
    if (isfinite(v)) cJSON_AddNumberToObject(obj, key, v);
}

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
    if (us >= 1000000) {
        us -= 1000000;
        whole += 1.0;
    }
    // time_t holds the whole seconds only within its range.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return false;
    const time_t secs = (time_t)whole;
    struct tm tm;
    if (!gmtime_r(&secs, &tm) || tm.tm_year < 1 - 1900 || tm.tm_year > 9999 - 1900) return false;
    // strftime's %Y writes no leading zeros: the year is formatted here.
    const int n = snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%06luZ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           (unsigned long)us);
    return n > 0 && (size_t)n < cap;
}

void add_draw_annotation(cJSON *annotations, const wfm_draw &d, const wfm_span &span,
                         const wfm_source &src, double fc) {
    cJSON *a = cJSON_CreateObject();
    if (!a) return;
    add_u64(a, "core:sample_start", d.start + d.lead);
    add_u64(a, "core:sample_count", d.length);
    double lower, upper;
    if (src.type == 5) {
        lower = (d.freq < d.freq_end ? d.freq : d.freq_end) + fc;
        upper = (d.freq > d.freq_end ? d.freq : d.freq_end) + fc;
    } else {
        const double half = src.type >= 2 && src.sps >= 1 ? span.fs / src.sps * 0.5 : 0.0;
        lower = d.freq + fc - half;
        upper = d.freq + fc + half;
    }
    add_number(a, "core:freq_lower_edge", lower);
    add_number(a, "core:freq_upper_edge", upper);
    if (src.type >= 0 && src.type <= 8) cJSON_AddStringToObject(a, "core:label", kSourceNames[src.type]);
    add_number(a, "sigforge:snr", d.snr);
    add_number(a, "sigforge:level_db", d.level_db);
    if (src.snr_mode >= 0 && src.snr_mode <= 3)
        cJSON_AddStringToObject(a, "sigforge:snr_mode", kSnrModes[src.snr_mode]);
    add_number(a, "sigforge:sps", src.sps);
    add_number(a, "sigforge:seed", src.seed);
    add_number(a, "sigforge:pn_length", src.pn_length);
    add_u64(a, "sigforge:pn_poly", src.pn_poly);
    if (src.type == 8 && src.symbol_rate > 0) {
        add_number(a, "sigforge:symbol_rate", src.symbol_rate);
        if (src.data) cJSON_AddStringToObject(a, "sigforge:data", "none");
    }
    if (d.ppm != 0.0 || d.ppm_rate != 0.0) {
        add_number(a, "sigforge:tessora_ppm", d.ppm);
        add_number(a, "sigforge:tessora_rate_ppm_s", d.ppm_rate);
        if (src.carrier_hz != 0.0) add_number(a, "sigforge:carrier_hz", src.carrier_hz);
        cJSON_AddStringToObject(a, "sigforge:tessora_lifetime",
                                src.lifetime == 1 ? "persist" : "per_instance");
    }
    cJSON_AddItemToArray(annotations, a);
}

void add_draw_annotations(cJSON *annotations, const wfm_span *spans, size_t span_count,
                          double fc) {
    const uint64_t n = wfm_compose_draws(spans, span_count, nullptr, 0);
    // A count whose records cannot be sized is refused, like one that cannot
    // be allocated: no draw annotations.
    size_t bytes;
    if (n == 0 || n > SIZE_MAX || !qv_mul_ok((size_t)n, sizeof(wfm_draw), &bytes)) return;
    wfm_draw *draws = static_cast<wfm_draw *>(malloc(bytes));
    if (!draws) return;
    const uint64_t got = wfm_compose_draws(spans, span_count, draws, n);
    for (uint64_t i = 0; i < n && i < got; ++i) {
        const wfm_span &span = spans[draws[i].span];
        add_draw_annotation(annotations, draws[i], span, span.sources[draws[i].source], fc);
    }
    free(draws);
}

void merge_global(cJSON *global, const char *extra) {
    if (!extra || !*extra) return;
    cJSON *doc = cJSON_Parse(extra);
    if (!doc) return;
    if (cJSON_IsObject(doc)) {
        for (cJSON *m = doc->child; m; m = m->next) {
            if (!m->string) continue;
            cJSON *copy = cJSON_Duplicate(m, 1);
            if (!copy) continue;
            if (cJSON_GetObjectItemCaseSensitive(global, m->string)) {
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
    const int n = cJSON_GetArraySize(annotations);
    bool sorted = true;
    double last = -INFINITY;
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
    if (fs != 0.0 || !spans || span_count == 0) return fs;
    for (size_t i = 1; i < span_count; ++i)
        if (!(spans[i].fs == spans[0].fs)) return 0.0;
    return spans[0].fs;
}

}  // namespace

QV_API int wfm_sigmf_meta_path(const char *path, char *out, size_t cap) noexcept {
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (!path) return -1;
    if (cap > WFM_SIGMF_META_PATH_MAX) cap = WFM_SIGMF_META_PATH_MAX;
    static const char kData[] = ".sigmf-data";
    static const char kMeta[] = ".sigmf-meta";
    const size_t len = strlen(path);
    size_t keep = len;
    if (len > 10 && strcmp(path + len - 10, kData + 1) == 0 && path[len - 11] == '.') {
        // The last extension starts at the last '.', which here is the one
        // of ".sigmf-data" itself.
        keep = len - 11;
    }
    if (keep + sizeof kMeta > cap) return -1;
    memcpy(out, path, keep);
    memcpy(out + keep, kMeta, sizeof kMeta);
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
        const unsigned kind = (unsigned)stype % 5;
        const char cx = (unsigned)stype < 5 ? 'c' : 'r';
        char datatype[16];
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
            cJSON_AddNumberToObject(cap, "core:sample_start", 0);
            char when[32];
            if (t0 != 0.0 && format_datetime(t0, when, sizeof when))
                cJSON_AddStringToObject(cap, "core:datetime", when);
            if (fc != 0.0) add_number(cap, "core:frequency", fc);
            cJSON_AddItemToArray(captures, cap);
        }
    }
    if (annotations) {
        if (spans && span_count) add_draw_annotations(annotations, spans, span_count, fc);
        for (size_t i = 0; extra_annotations && i < extra_annotation_count; ++i) {
            if (!extra_annotations[i]) continue;
            cJSON *a = cJSON_Parse(extra_annotations[i]);
            if (a && cJSON_IsObject(a)) cJSON_AddItemToArray(annotations, a);
            else cJSON_Delete(a);
        }
        sort_by_sample_start(annotations);
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

QV_API char *wfm_sigmf_meta_json(int stype, int big_endian, const wfm_span *spans,
                                 size_t span_count, double fs, double fc, double t0) noexcept {
    return wfm_sigmf_meta_json_ex(stype, big_endian, spans, span_count, nullptr, nullptr, fs, fc,
                                  t0, 0);
}
