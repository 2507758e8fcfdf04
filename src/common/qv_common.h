// Definitions every core shares: export macro, status codes, sample types and
// the 16-byte state-blob header.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define QV_EXTERN_C extern "C"
#define QV_NOEXCEPT noexcept
#else
#define QV_EXTERN_C
#define QV_NOEXCEPT
#endif

// Every exported core function carries QV_API: C linkage, default visibility.
// Modules are linked with -Bsymbolic, so each module binds to its own copy.
#define QV_API QV_EXTERN_C __attribute__((visibility("default")))

enum qv_status {
    QV_OK = 0,
    QV_ERR_INIT = -1,
    QV_ERR_SEND = -2,
    QV_ERR_RECV = -3,
    QV_ERR_INVALID = -4,
    QV_ERR_TIMEOUT = -5,
    QV_ERR_NOMEM = -6,
    QV_ERR_TOO_BIG = -7,
    QV_ERR_INTERRUPTED = -8,
    QV_ERR_CLOSED = -9,
    QV_ERR_EOF = -10,
};

// Sample types: index 0..9 is the Python-facing name, the code is the two
// ASCII letters read little-endian.
#define QV_SAMPLE_CODE(a, b) ((uint16_t)((uint8_t)(a) | ((uint16_t)(uint8_t)(b) << 8)))
enum qv_sample_type_index {
    QV_CF32 = 0, QV_CF64, QV_CI32, QV_CI16, QV_CI8,
    QV_F32, QV_F64, QV_I32, QV_I16, QV_I8,
    QV_SAMPLE_TYPE_COUNT
};

typedef struct { float re, im; } qv_cf32;
typedef struct { double re, im; } qv_cf64;

#ifdef __cplusplus
inline constexpr const char *qv_sample_type_names[QV_SAMPLE_TYPE_COUNT] = {
    "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"};
inline constexpr uint16_t qv_sample_type_codes[QV_SAMPLE_TYPE_COUNT] = {
    QV_SAMPLE_CODE('C', 'F'), QV_SAMPLE_CODE('C', 'D'), QV_SAMPLE_CODE('C', 'L'),
    QV_SAMPLE_CODE('C', 'I'), QV_SAMPLE_CODE('C', 'B'), QV_SAMPLE_CODE('S', 'F'),
    QV_SAMPLE_CODE('S', 'D'), QV_SAMPLE_CODE('S', 'L'), QV_SAMPLE_CODE('S', 'I'),
    QV_SAMPLE_CODE('S', 'B')};
inline constexpr uint8_t qv_sample_type_bytes[QV_SAMPLE_TYPE_COUNT] = {
    8, 16, 8, 4, 2, 4, 8, 4, 2, 1};
// Subject token of each type in stream subjects; scalar types have none of their own.
inline constexpr const char *qv_sample_type_tokens[QV_SAMPLE_TYPE_COUNT] = {
    "CF32", "CF64", "CI32", "CI16", "CI8", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"};

// Index 0..9 of a two-letter code, or -1 for any other value.
inline constexpr int qv_sample_type_index_of(uint32_t code) noexcept {
    for (int i = 0; i < QV_SAMPLE_TYPE_COUNT; ++i)
        if (qv_sample_type_codes[i] == code) return i;
    return -1;
}

// Text of a status code (the exported form is qv_strerror).
inline constexpr const char *qv_status_text(int code) noexcept {
    switch (code) {
    case QV_OK: return "Success";
    case QV_ERR_INIT: return "Initialization error";
    case QV_ERR_SEND: return "Send error";
    case QV_ERR_RECV: return "Receive error";
    case QV_ERR_INVALID: return "Invalid argument";
    case QV_ERR_TIMEOUT: return "Timeout";
    case QV_ERR_NOMEM: return "Memory allocation error";
    case QV_ERR_TOO_BIG: return "Frame exceeds transport max_payload";
    case QV_ERR_INTERRUPTED: return "Interrupted by qv_stream_interrupt";
    case QV_ERR_CLOSED: return "Context is draining or closed";
    case QV_ERR_EOF: return "End of stream: the sender has finished";
    default: return "Unknown error";
    }
}

// State-blob header: tag[4], u16 version, byte 1, byte 0, u64 total length.
inline constexpr size_t QV_BLOB_HEADER_BYTES = 16;

inline void qv_blob_write_header(uint8_t *dst, const char tag[4], uint16_t version,
                                 uint64_t total) noexcept {
    memcpy(dst, tag, 4);
    memcpy(dst + 4, &version, 2);
    dst[6] = 1;
    dst[7] = 0;
    memcpy(dst + 8, &total, 8);
}

// Checks tag, version, the marker byte and the low 32 bits of the length.
// Returns QV_OK or QV_ERR_INVALID.
inline int qv_blob_check_header(const uint8_t *src, const char tag[4], uint16_t version,
                                uint64_t total) noexcept {
    if (!src) return QV_ERR_INVALID;
    uint16_t v;
    uint32_t len;
    memcpy(&v, src + 4, 2);
    memcpy(&len, src + 8, 4);
    if (memcmp(src, tag, 4) != 0 || v != version || src[6] != 1 || len != (uint32_t)total)
        return QV_ERR_INVALID;
    return QV_OK;
}

// Little-endian field access for blob payloads (the platform is little-endian).
template <class T> inline void qv_put(uint8_t *dst, size_t off, const T &v) noexcept {
    memcpy(dst + off, &v, sizeof(T));
}
template <class T> inline T qv_get(const uint8_t *src, size_t off) noexcept {
    T v;
    memcpy(&v, src + off, sizeof(T));
    return v;
}

// a*b without wrap-around; false when it would overflow.
inline bool qv_mul_ok(size_t a, size_t b, size_t *out) noexcept {
    return !__builtin_mul_overflow(a, b, out);
}
#endif
