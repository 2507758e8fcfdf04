/*
 * Answers queries on sample-type codes by looking each code up through qv_sample_type_index_of,
 * checks a received message as a frame, and computes mean power over interleaved I/Q samples.
 * qv_frame_parse copies the header out of the message and then checks it against the message
 * length and qv_element_size, so a frame it accepts has exactly num_elements whole elements of
 * payload.
 */
#include "stream/qv_frame.h"

#include <time.h>

const char *qv_strerror(int code) noexcept { return qv_status_text(code); }

size_t qv_sample_size(uint32_t code) noexcept {
    int i = qv_sample_type_index_of(code);
    // A negative index means the code is not in the table, and 0 then tells qv_element_size and
    // qv_frame_parse to refuse it.
    return i < 0 ? 0 : qv_sample_type_bytes[i];
}

int qv_sample_type_is_valid(uint32_t code) noexcept { return qv_sample_type_index_of(code) >= 0; }

size_t qv_element_size(int kind, uint32_t code) noexcept {
    if (kind == QV_KIND_SAMPLES) return qv_sample_size(code);
    // The sample-type code is ignored here: every TLM16 record is the same size.
    if (kind == QV_KIND_TLM16) return QV_TLM16_RECORD_BYTES;
    return 0;
}

const char *qv_sample_type_str(uint32_t code) noexcept {
    int i = qv_sample_type_index_of(code);
    return i < 0 ? "UNKNOWN" : qv_sample_type_tokens[i];
}

const char *qv_host_rep(void) noexcept { return "EEEI"; }

uint64_t qv_get_timestamp_ns(void) noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int qv_frame_parse(const uint8_t *buf, size_t len, qv_frame_header *hdr_out,
                   qv_frame_ext *ext_out, int *fragmented_out, const uint8_t **payload_out,
                   size_t *payload_len_out) noexcept {
    // The length check comes before the memcpy, so the 64-byte copy never reads past the end of
    // buf.
    if (!buf || !hdr_out || !ext_out || !fragmented_out || !payload_out || !payload_len_out ||
        len < QV_FRAME_HEADER_BYTES)
        return QV_ERR_INVALID;
    memcpy(hdr_out, buf, QV_FRAME_HEADER_BYTES);
    const qv_frame_header &h = *hdr_out;
    // Any flag bit other than the fragment bit is refused.
    if (memcmp(h.magic, "QVSTREAM", 8) != 0 || h.version != QV_FRAME_VERSION ||
        h.flags > QV_FRAME_FLAG_FRAGMENT || memcmp(h.host_rep, qv_host_rep(), 4) != 0)
        return QV_ERR_INVALID;
    *fragmented_out = h.flags & QV_FRAME_FLAG_FRAGMENT;
    size_t hl = QV_FRAME_HEADER_BYTES;
    if (*fragmented_out) {
        // A fragmented frame needs at least 64 + 24 = 88 bytes.
        if (len < QV_FRAME_HEADER_BYTES + QV_FRAME_EXT_BYTES) return QV_ERR_INVALID;
        memcpy(ext_out, buf + QV_FRAME_HEADER_BYTES, QV_FRAME_EXT_BYTES);
        hl += QV_FRAME_EXT_BYTES;
    }
    const size_t body = len - hl;
    // The message must end exactly where the payload does, so extra trailing bytes are refused
    // too.
    if ((uint64_t)h.payload_bytes != body) return QV_ERR_INVALID;
    if (h.kind == QV_KIND_EOS) {
        if (body != 0 || h.num_elements != 0 || h.sample_type != 0) return QV_ERR_INVALID;
    } else {
        // The product is checked without wrap-around: a tiny frame must not be
        // able to claim a huge element count.
        size_t s = qv_element_size(h.kind, h.sample_type);
        uint64_t bytes;
        // For example, a TLM16 frame with num_elements 3 needs a body of exactly 3 × 16 = 48
        // bytes.
        if (s == 0 || __builtin_mul_overflow((uint64_t)s, h.num_elements, &bytes) ||
            bytes != body)
            return QV_ERR_INVALID;
    }
    *payload_out = buf + hl;
    *payload_len_out = body;
    return QV_OK;
}

namespace {

// A payload sits in a received message after the subject, the header and
// perhaps the fragment extension, so its components are at any offset: they
// are loaded byte-wise (one plain unaligned load on x86).
template <class C> double mean_power(const void *data, size_t n, double scale) noexcept {
    const auto *p = static_cast<const uint8_t *>(data);
    double acc = 0.0;
    for (size_t k = 0; k < n; ++k, p += 2 * sizeof(C)) {
        double i = (double)qv_get<C>(p, 0) / scale, q = (double)qv_get<C>(p, sizeof(C)) / scale;
        acc += i * i + q * q;
    }
    // n is never 0 here, because qv_mean_power returns before calling.
    return acc / (double)n;
}

}  // namespace

double qv_mean_power(uint32_t code, const void *data, size_t n) noexcept {
    if (n == 0 || !data) return 0.0;
    switch (qv_sample_type_index_of(code)) {
    case QV_CF32: return mean_power<float>(data, n, 1.0);
    case QV_CF64: return mean_power<double>(data, n, 1.0);
    case QV_CI32: return mean_power<int32_t>(data, n, 2147483648.0);
    case QV_CI16: return mean_power<int16_t>(data, n, 32768.0);
    case QV_CI8: return mean_power<int8_t>(data, n, 128.0);
    default: return 0.0;
    }
}
