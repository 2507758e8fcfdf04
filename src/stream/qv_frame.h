// The "QVSTREAM" frame: a 64-byte little-endian header, an optional 24-byte
// fragment extension, then the payload. Also the sample-type queries and the
// status texts every stream caller reports with.
#pragma once

#include "common/qv_common.h"

// Payload kinds.
enum qv_payload_kind { QV_KIND_SAMPLES = 0, QV_KIND_TLM16 = 1, QV_KIND_EOS = 2 };

#define QV_FRAME_VERSION 2
#define QV_FRAME_FLAG_FRAGMENT 1u
#define QV_FRAME_HEADER_BYTES 64
#define QV_FRAME_EXT_BYTES 24
#define QV_TLM16_RECORD_BYTES 16

typedef struct qv_frame_header {
    char magic[8];          // "QVSTREAM", no terminator
    char host_rep[4];       // "EEEI"
    uint16_t sample_type;   // two-letter code; 0 in TLM16 and EOS frames
    uint16_t kind;          // qv_payload_kind
    uint16_t version;       // 2
    uint16_t flags;         // bit 0: fragment extension follows
    uint32_t payload_bytes; // bytes of payload in this message
    uint64_t seq;           // per sending context, from 0; fragments repeat it
    uint64_t timestamp_ns;  // one-shot value or realtime clock at the send
    double fs;              // sample rate, Hz
    double fc;              // centre frequency, Hz
    uint64_t num_elements;  // elements of payload in this message
} qv_frame_header;

typedef struct qv_frame_ext {
    uint32_t index;         // fragment index, 0 .. count-1
    uint32_t count;         // fragments of the whole frame
    uint64_t total_bytes;   // payload bytes of the whole frame
    uint64_t offset;        // this fragment's byte offset within the whole payload
} qv_frame_ext;

#ifdef __cplusplus
static_assert(sizeof(qv_frame_header) == QV_FRAME_HEADER_BYTES);
static_assert(sizeof(qv_frame_ext) == QV_FRAME_EXT_BYTES);
#endif

// code: status code. Its text; "Unknown error" for codes outside the table.
QV_API const char *qv_strerror(int code) QV_NOEXCEPT;
// code: sample-type code. Bytes per sample, 0 when the code is not one of the ten.
QV_API size_t qv_sample_size(uint32_t code) QV_NOEXCEPT;
// code: sample-type code. 1 for the ten codes, else 0.
QV_API int qv_sample_type_is_valid(uint32_t code) QV_NOEXCEPT;
// kind: payload kind; code: sample-type code. Bytes per payload element, 0 when none.
QV_API size_t qv_element_size(int kind, uint32_t code) QV_NOEXCEPT;
// code: sample-type code. Its subject token, "UNKNOWN" for scalar or invalid codes.
QV_API const char *qv_sample_type_str(uint32_t code) QV_NOEXCEPT;
// The 4 bytes "EEEI" (not NUL-terminated).
QV_API const char *qv_host_rep(void) QV_NOEXCEPT;
// Realtime clock in ns since the epoch.
QV_API uint64_t qv_get_timestamp_ns(void) QV_NOEXCEPT;
// buf/len: one received message. Checks it as a frame and points at its payload.
// 0, or -4 (then only hdr_out and fragmented_out may have been written).
QV_API int qv_frame_parse(const uint8_t *buf, size_t len, qv_frame_header *hdr_out,
                          qv_frame_ext *ext_out, int *fragmented_out,
                          const uint8_t **payload_out, size_t *payload_len_out) QV_NOEXCEPT;
// code: sample-type code; data/n: n samples. Mean I^2+Q^2 at unit full scale;
// 0 for n == 0, NULL data or a scalar/invalid code.
QV_API double qv_mean_power(uint32_t code, const void *data, size_t n) QV_NOEXCEPT;

#ifdef __cplusplus
// A version-2 header without fragment extension.
inline qv_frame_header qv_frame_header_make(uint16_t kind, uint16_t code, uint32_t payload_bytes,
                                            uint64_t seq, uint64_t timestamp_ns, double fs,
                                            double fc, uint64_t num_elements) noexcept {
    qv_frame_header h;
    memcpy(h.magic, "QVSTREAM", 8);
    memcpy(h.host_rep, "EEEI", 4);
    h.sample_type = code;
    h.kind = kind;
    h.version = QV_FRAME_VERSION;
    h.flags = 0;
    h.payload_bytes = payload_bytes;
    h.seq = seq;
    h.timestamp_ns = timestamp_ns;
    h.fs = fs;
    h.fc = fc;
    h.num_elements = num_elements;
    return h;
}
#endif
