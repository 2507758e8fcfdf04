#include "capture/sigmf_document.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "capture/capture_paths.h"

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

// ---------------------------------------------------------------------------
// Reading a metadata document.
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// The JSON of a metadata document, or NULL when text is none. A NUL byte
// belongs nowhere in a JSON text (a string holds it only escaped), and cJSON,
// which ends strings at it, would read "d.bin<NUL>x" as d.bin: such a text
// is no document, as JSON parsers that follow the standard say.
cJSON *parse_document(const std::string &text) {
    if (memchr(text.data(), '\0', text.size())) return nullptr;
    return cJSON_ParseWithLength(text.data(), text.size());
}

// Spells each NUL escape of a JSON text as an escaped '/', which keeps the
// length; false when the text has none.
bool nul_as_slash(std::string *text) {
    bool found = false;
    for (size_t i = 0; i + 5 < text->size(); ++i) {
        if ((*text)[i] != '\\') continue;
        if (text->compare(i + 1, 5, "u0000") == 0) {
            text->replace(i + 2, 4, "002f");
            found = true;
        }
        ++i;  // the escaped character, which may be a backslash
    }
    return found;
}

// The "core:dataset" of a metadata document (text, parsed as global): *has
// when it holds one, as *name. cJSON ends a text at its first NUL, which
// would make "s.bin\u0000.other" name s.bin; a name holding NUL names no
// file, so it is read with '/' in place of the NUL and taken for a path.
// False when memory runs out.
bool read_dataset(const std::string &text, const cJSON *global, bool *has,
                         std::string *name) {
    cJSON *respelled = nullptr;
    if (text.find("\\u0000") != std::string::npos) {
        std::string copy(text);
        if (nul_as_slash(&copy)) {
            respelled = parse_document(copy);
            if (!respelled) return false;
            global = cJSON_GetObjectItem(respelled, "global");
        }
    }
    const cJSON *dataset = cJSON_GetObjectItem(global, "core:dataset");
    *has = cJSON_IsString(dataset) && dataset->valuestring;
    if (*has) *name = dataset->valuestring;
    cJSON_Delete(respelled);
    return true;
}

bool parse_digits(const char *s, size_t at, int count, int *v) {
    int x = 0;
    for (int i = 0; i < count; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    *v = x;
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ISO 8601 date and time with a zone, extended or basic form.
bool parse_datetime(const char *s, double *t0) {
    const size_t n = strlen(s);
    if (n < 16) return false;
    int Y, M, D, h, mi, sec;
    size_t p = 0;
    if (!parse_digits(s, p, 4, &Y)) return false;
    p = 4;
    const bool ext = s[p] == '-';
    if (ext) ++p;
    if (!parse_digits(s, p, 2, &M)) return false;
    p += 2;
    if (ext && s[p++] != '-') return false;
    if (!parse_digits(s, p, 2, &D)) return false;
    p += 2;
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return false;
    ++p;
    if (!parse_digits(s, p, 2, &h)) return false;
    p += 2;
    if (ext && s[p++] != ':') return false;
    if (!parse_digits(s, p, 2, &mi)) return false;
    p += 2;
    if (ext && s[p++] != ':') return false;
    if (!parse_digits(s, p, 2, &sec)) return false;
    p += 2;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60) return false;
    int64_t ns = 0;
    if (s[p] == ',' || s[p] == '.') {
        ++p;
        if (s[p] < '0' || s[p] > '9') return false;
        int kept = 0;
        for (; s[p] >= '0' && s[p] <= '9'; ++p) {
            if (kept < 9) {
                ns = ns * 10 + (s[p] - '0');
                ++kept;
            }
        }
        for (; kept < 9; ++kept) ns *= 10;
    }
    int64_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int zh, zm = 0;
        if (!parse_digits(s, p, 2, &zh) || zh > 23) return false;
        p += 2;
        const bool colon = s[p] == ':';
        if (colon) ++p;
        if (parse_digits(s, p, 2, &zm)) {
            if (zm >= 60) return false;
            p += 2;
        } else if (colon) {
            return false;
        }
        offset = sign * (zh * 3600 + zm * 60);
    } else {
        return false;
    }
    if (p != n) return false;
    const int64_t secs = days_from_civil(Y, M, D) * 86400 + h * 3600 + mi * 60 + sec - offset;
    *t0 = (double)secs + (double)ns * 1e-9;
    return true;
}

// The text of a regular file, which a metadata document must be; false when
// it is empty or cannot be read.
bool read_document_text(const char *path, std::string *out) {
    try {
        return capture_paths::read_text(path, out) && !out->empty();
    } catch (...) {
        return false;
    }
}

// A byte count of the metadata (0 when absent); false for anything but a
// whole number from 0 that a file offset can hold.
bool read_byte_count(const cJSON *v, double *count) {
    if (!v) return true;
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= 0.0 && v->valuedouble < kTwo63) ||
        v->valuedouble != floor(v->valuedouble))
        return false;
    *count = v->valuedouble;
    return true;
}

}  // namespace

namespace sigmf {

MetaStatus read_metadata(const char *meta_path, Metadata *m) {
    std::string text;
    if (!read_document_text(meta_path, &text)) return MetaStatus::kInvalid;
    cJSON *root = parse_document(text);
    if (!root) return MetaStatus::kInvalid;
    MetaStatus status = MetaStatus::kInvalid;
    do {
        // cJSON_GetObjectItem looks members up without regard to case.
        const cJSON *global = cJSON_GetObjectItem(root, "global");
        const cJSON *dt = global ? cJSON_GetObjectItem(global, "core:datatype") : nullptr;
        if (!cJSON_IsString(dt) || !dt->valuestring) break;
        // Before the datatype is judged: a document of a type this reader
        // does not decode still names its data file.
        if (!read_dataset(text, global, &m->has_dataset, &m->dataset)) break;
        const char *s = dt->valuestring;
        m->datatype = s;
        status = MetaStatus::kUnsupported;
        if (s[0] != 'c' && s[0] != 'r') break;
        static const char *const kNames[5] = {"f32", "f64", "i32", "i16", "i8"};
        int kind = -1;
        for (int k = 0; k < 5 && kind < 0; ++k)
            if (strncmp(s + 1, kNames[k], strlen(kNames[k])) == 0) kind = k;
        if (kind < 0) break;
        m->kind = kind;
        m->scalar = s[0] == 'r';
        m->big_endian = strstr(s + 1 + strlen(kNames[kind]), "be") != nullptr;
        const cJSON *rate = cJSON_GetObjectItem(global, "core:sample_rate");
        m->fs = cJSON_IsNumber(rate) ? rate->valuedouble : 0.0;
        // A count that is not a whole number from 1 up describes nothing.
        const cJSON *channels = cJSON_GetObjectItem(global, "core:num_channels");
        if (cJSON_IsNumber(channels) && channels->valuedouble >= 1.0 &&
            channels->valuedouble <= (double)INT32_MAX &&
            channels->valuedouble == floor(channels->valuedouble))
            m->channels = (uint32_t)channels->valuedouble;
        const cJSON *file_type = cJSON_GetObjectItem(global, WFM_SIGMF_FILE_TYPE_KEY);
        m->csv = cJSON_IsString(file_type) && file_type->valuestring &&
                 strcmp(file_type->valuestring, "csv") == 0;
        const cJSON *end = cJSON_GetObjectItem(global, WFM_SIGMF_END_KEY);
        if (cJSON_IsNumber(end)) m->data_bytes = end->valuedouble;
        status = MetaStatus::kOk;
        const cJSON *caps = cJSON_GetObjectItem(root, "captures");
        const cJSON *first = cJSON_IsArray(caps) ? cJSON_GetArrayItem(caps, 0) : nullptr;
        // Header bytes before a later capture would cut the samples in pieces.
        bool counts = read_byte_count(cJSON_GetObjectItem(global, "core:trailing_bytes"),
                                      &m->trailing_bytes) &&
                      read_byte_count(cJSON_GetObjectItem(first, "core:header_bytes"),
                                      &m->header_bytes);
        for (const cJSON *c = first ? first->next : nullptr; c && counts; c = c->next) {
            double later = 0.0;
            counts = read_byte_count(cJSON_GetObjectItem(c, "core:header_bytes"), &later) && later == 0.0;
        }
        m->bad_byte_counts = !counts;
        if (!cJSON_IsObject(first)) break;
        const cJSON *freq = cJSON_GetObjectItem(first, "core:frequency");
        if (cJSON_IsNumber(freq)) {
            m->fc = freq->valuedouble;
            m->has_fc = true;
        }
        const cJSON *when = cJSON_GetObjectItem(first, "core:datetime");
        if (cJSON_IsString(when) && when->valuestring)
            m->has_t0 = parse_datetime(when->valuestring, &m->t0);
    } while (false);
    cJSON_Delete(root);
    return status;
}

Document read_document(const std::string &name) {
    Document d;
    std::string text;
    if (!(d.present = capture_paths::read_text(name, &text, &d.st))) return d;
    const std::unique_ptr<cJSON, void (*)(cJSON *)> root(parse_document(text),
                                                         cJSON_Delete);
    const cJSON *global = cJSON_GetObjectItem(root.get(), "global");
    if (!cJSON_IsObject(global)) return d;
    if (!read_dataset(text, global, &d.has_dataset, &d.dataset))
        throw std::bad_alloc();
    d.parsed = true;
    return d;
}

char *document_text(bool csv, int stype, bool big_endian, double fs, double fc, double t0,
                    int64_t final_bytes) {
    char end[48] = "", extra[256];
    if (final_bytes >= 0)
        snprintf(end, sizeof end, ",\"" WFM_SIGMF_END_KEY "\":%lld", (long long)final_bytes);
    snprintf(extra, sizeof extra,
             "{\"core:extensions\":[{\"name\":\"sigforge\",\"version\":\"1.0.0\","
             "\"optional\":true}]%s%s}",
             csv ? ",\"" WFM_SIGMF_FILE_TYPE_KEY "\":\"csv\"" : "", end);
    return wfm_sigmf_meta_json_ex(stype, big_endian ? 1 : 0, nullptr, 0,
                                  csv || final_bytes >= 0 ? extra : nullptr, nullptr, fs, fc, t0,
                                  0);
}

}  // namespace sigmf
