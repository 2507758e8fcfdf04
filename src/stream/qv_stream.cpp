/*
 * Exposes the stream contexts as C entry points over the NATS transport layer. Each family's
 * create call goes through one helper that refuses a null endpoint. Every typed sender of every
 * family expands from one macro into send_typed, which checks the element type against the
 * context, builds a frame header and hands header and payload to the transport. Each context keeps
 * its own sequence counter, advanced once per frame sent (end marks included), and a one-shot
 * timestamp that the next frame uses in place of the clock. Raw request and reply bytes skip
 * framing. The telemetry sink wraps a TLM16 publish context, drains a telemetry ring into it in
 * batches and keeps a running count of records sent.
 */
#include "stream/qv_stream.h"

#include <stdlib.h>

#include "interrupt/qv_interrupt.h"

namespace {

// Sample code that the cf64 sender also uses; it is the fixed sample type given to every context
// created without a caller-chosen one (sub, pull, req, rep and the TLM16 publisher).
constexpr int kCD = QV_SAMPLE_CODE('C', 'D');

// A null endpoint is refused here so the transport never receives one; any other endpoint problem
// is left to nats_ctx_create, whose null return is passed straight through.
qv_ctx *create(int kind, const char *endpoint, int payload_kind, int sample_type) {
    if (!endpoint) return nullptr;
    return nats_ctx_create(kind, endpoint, payload_kind, sample_type);
}

// Releases the transport's hold on the context first, then the context memory itself with free;
// null is a no-op, so every *_destroy wrapper below accepts null.
void destroy(qv_ctx *c) {
    if (!c) return;
    nats_ctx_destroy(c);
    free(c);
}

// A timestamp set by qv_ctx_set_timestamp_ns applies to exactly one frame: the flag is cleared as
// it is read, so the following frame falls back to the clock. Example: set 1000, send two frames;
// the first carries 1000, the second the current time.
uint64_t next_timestamp(qv_ctx *c) {
    if (c->ts_oneshot_set) {
        c->ts_oneshot_set = 0;
        return c->ts_oneshot;
    }
    return qv_get_timestamp_ns();
}

// One behaviour for every typed sender of every family.
int send_typed(qv_ctx *c, const void *data, size_t n, double fs, double fc, uint16_t code) {
    if (!data || n == 0 || !c) return QV_ERR_INVALID;
    // Sample senders serve samples contexts; on a TLM16 context the data would
    // be framed as records, so it is refused.
    if (code != 0 && c->payload_kind != QV_KIND_SAMPLES) return QV_ERR_INVALID;
    // The element size depends on both the context's payload kind and the code; zero means the
    // pair is not one the framing knows, so the call is refused before the sequence number moves
    // or anything is sent.
    size_t s = qv_element_size(c->payload_kind, code);
    if (s == 0) return QV_ERR_INVALID;
    size_t bytes;
    // n times s is checked for size_t overflow, and the product must also fit the header's 32-bit
    // byte count. Example: with an 8-byte element, 1,000,000,000 elements give 8e9 bytes, above
    // UINT32_MAX, so QV_ERR_TOO_BIG.
    if (!qv_mul_ok(n, s, &bytes) || bytes > UINT32_MAX) return QV_ERR_TOO_BIG;
    // Only a samples frame carries the sample code in its header; a TLM16 frame's type field is 0.
    const uint16_t type = c->payload_kind == QV_KIND_SAMPLES ? code : 0;
    // The sequence number is taken before the increment, so a context's first frame carries seq 0.
    // It advances even when the transport then fails the send.
    qv_frame_header h = qv_frame_header_make((uint16_t)c->payload_kind, type, (uint32_t)bytes,
                                             c->seq++, next_timestamp(c), fs, fc, n);
    return nats_send_signal(c, &h, data, bytes);
}

int send_raw(qv_ctx *c, const void *data, size_t len) {
    if (!data || len == 0 || !c) return QV_ERR_INVALID;
    // The transport takes an int length: a larger message cannot be sent.
    if (len > (size_t)INT32_MAX) return QV_ERR_TOO_BIG;
    return nats_send_raw(c, data, (int)len);
}

int recv_raw(qv_ctx *c, qv_msg **out, size_t *len_out) {
    if (!c || !out || !len_out) return QV_ERR_INVALID;
    return nats_recv_raw(c, out, len_out);
}

int recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) {
    if (!c || !out) return QV_ERR_INVALID;
    return nats_recv_signal(c, out, hdr_out);
}

}  // namespace

// Defines qv_<family>_send_<T> for one element type; the two characters form the sample code that
// send_typed writes into the header.
#define QV_STREAM_DEFINE_SENDER(family, T, a, b)                                            \
    int qv_##family##_send_##T(qv_ctx *c, const void *data, size_t n, double fs,            \
                               double fc) noexcept {                                        \
        return send_typed(c, data, n, fs, fc, QV_SAMPLE_CODE(a, b));                        \
    }
// The five complex types; pub, push, req and rep each get this same set, all routed to send_typed.
#define QV_STREAM_DEFINE_SENDERS(family)                                                    \
    QV_STREAM_DEFINE_SENDER(family, cf32, 'C', 'F')                                         \
    QV_STREAM_DEFINE_SENDER(family, cf64, 'C', 'D')                                         \
    QV_STREAM_DEFINE_SENDER(family, ci32, 'C', 'L')                                         \
    QV_STREAM_DEFINE_SENDER(family, ci16, 'C', 'I')                                         \
    QV_STREAM_DEFINE_SENDER(family, ci8, 'C', 'B')

QV_STREAM_DEFINE_SENDERS(pub)
QV_STREAM_DEFINE_SENDERS(push)
QV_STREAM_DEFINE_SENDERS(req)
QV_STREAM_DEFINE_SENDERS(rep)

qv_ctx *qv_pub_create(const char *endpoint, int sample_type) noexcept {
    // The sample type is checked before any connection is made, so a bad code returns null without
    // touching the network.
    if (!qv_sample_type_is_valid((uint32_t)sample_type)) return nullptr;
    return create(QV_CTX_PUB, endpoint, QV_KIND_SAMPLES, sample_type);
}
qv_ctx *qv_pub_create_tlm(const char *endpoint) noexcept {
    // A publisher of telemetry records: payload kind TLM16, with kCD only filling the sample-type
    // slot, which send_typed never writes into a TLM16 header.
    return create(QV_CTX_PUB, endpoint, QV_KIND_TLM16, kCD);
}
int qv_pub_send_tlm16(qv_ctx *c, const qv_tlm_record *records, size_t n, double fs,
                      double fc) noexcept {
    // Code 0 selects record framing: send_typed refuses nonzero codes on non-samples contexts and
    // writes type 0 for TLM16.
    return send_typed(c, records, n, fs, fc, 0);
}
int qv_pub_send_eos(qv_ctx *c) noexcept {
    if (!c) return QV_ERR_INVALID;
    // An end-of-stream frame has no payload and zero fs, fc and count, but still consumes a
    // sequence number and any pending one-shot timestamp.
    qv_frame_header h = qv_frame_header_make(QV_KIND_EOS, 0, 0, c->seq++, next_timestamp(c), 0.0,
                                             0.0, 0);
    return nats_send_signal(c, &h, nullptr, 0);
}
int qv_pub_flush(qv_ctx *c, int timeout_ms) noexcept {
    return c ? nats_flush(c, timeout_ms) : QV_ERR_INVALID;
}
void qv_pub_destroy(qv_ctx *c) noexcept { destroy(c); }

qv_ctx *qv_sub_create(const char *endpoint) noexcept {
    return create(QV_CTX_SUB, endpoint, QV_KIND_SAMPLES, kCD);
}
int qv_sub_recv(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) noexcept {
    return recv_signal(c, out, hdr_out);
}
void qv_sub_set_timeout(qv_ctx *c, int ms) noexcept { nats_set_recv_timeout(c, ms); }
void qv_sub_destroy(qv_ctx *c) noexcept { destroy(c); }

qv_ctx *qv_push_create(const char *endpoint, int sample_type) noexcept {
    if (!qv_sample_type_is_valid((uint32_t)sample_type)) return nullptr;
    return create(QV_CTX_PUSH, endpoint, QV_KIND_SAMPLES, sample_type);
}
void qv_push_destroy(qv_ctx *c) noexcept { destroy(c); }

qv_ctx *qv_pull_create(const char *endpoint) noexcept {
    return create(QV_CTX_PULL, endpoint, QV_KIND_SAMPLES, kCD);
}
// Calls nats_ctx_open directly instead of create so the ack wait can be passed; the failure reason
// and detail outputs are not requested, so a failed open shows only as null.
qv_ctx *qv_pull_create_ack_wait(const char *endpoint, int ack_wait_ms) noexcept {
    if (!endpoint) return nullptr;
    return nats_ctx_open(QV_CTX_PULL, endpoint, QV_KIND_SAMPLES, kCD, ack_wait_ms, nullptr,
                         nullptr, 0);
}
int qv_pull_recv(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) noexcept {
    return recv_signal(c, out, hdr_out);
}
void qv_pull_set_timeout(qv_ctx *c, int ms) noexcept { nats_set_recv_timeout(c, ms); }
void qv_pull_destroy(qv_ctx *c) noexcept { destroy(c); }

qv_ctx *qv_req_create(const char *endpoint) noexcept {
    return create(QV_CTX_REQ, endpoint, QV_KIND_SAMPLES, kCD);
}
// Raw bytes go out with no frame header, so no sequence number or timestamp is consumed.
int qv_req_send(qv_ctx *c, const void *data, size_t len) noexcept { return send_raw(c, data, len); }
int qv_req_recv(qv_ctx *c, qv_msg **out, size_t *len_out) noexcept {
    return recv_raw(c, out, len_out);
}
int qv_req_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) noexcept {
    return recv_signal(c, out, hdr_out);
}
void qv_req_set_timeout(qv_ctx *c, int ms) noexcept { nats_set_recv_timeout(c, ms); }
void qv_req_destroy(qv_ctx *c) noexcept { destroy(c); }

qv_ctx *qv_rep_create(const char *endpoint) noexcept {
    return create(QV_CTX_REP, endpoint, QV_KIND_SAMPLES, kCD);
}
int qv_rep_send(qv_ctx *c, const void *data, size_t len) noexcept { return send_raw(c, data, len); }
int qv_rep_recv(qv_ctx *c, qv_msg **out, size_t *len_out) noexcept {
    return recv_raw(c, out, len_out);
}
int qv_rep_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) noexcept {
    return recv_signal(c, out, hdr_out);
}
void qv_rep_set_timeout(qv_ctx *c, int ms) noexcept { nats_set_recv_timeout(c, ms); }
void qv_rep_destroy(qv_ctx *c) noexcept { destroy(c); }

int qv_stream_drain(qv_ctx *c, int timeout_ms) noexcept {
    return c ? nats_drain(c, timeout_ms) : QV_ERR_INVALID;
}
// Stores the stamp for next_timestamp; calling this twice before a send keeps only the later
// value.
void qv_ctx_set_timestamp_ns(qv_ctx *c, uint64_t ns) noexcept {
    if (!c) return;
    c->ts_oneshot = ns;
    c->ts_oneshot_set = 1;
}

// Stream-layer names for the process-wide interrupt runtime; they hold no state of their own.
void qv_stream_interrupt(void) noexcept { qv_interrupt(); }
void qv_stream_resume(void) noexcept { qv_resume(); }
int qv_stream_interrupted(void) noexcept { return qv_interrupted(); }
void qv_stream_set_interrupt_latency_ms(int ms) noexcept { qv_set_interrupt_latency_ms(ms); }
int qv_stream_interrupt_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }
int qv_stream_interrupt_on_signal(int sig) noexcept { return qv_interrupt_on_signal(sig); }
int qv_stream_restore_signal(int sig) noexcept { return qv_restore_signal(sig); }

qv_tlm_sink *qv_tlm_sink_open(const char *endpoint) noexcept {
    // calloc leaves sent at 0 and ctx null, so a new sink starts with an empty count.
    auto *s = (qv_tlm_sink *)calloc(1, sizeof(qv_tlm_sink));
    if (!s) return nullptr;
    s->ctx = qv_pub_create_tlm(endpoint);
    // If the TLM16 publisher cannot be created, the half-built sink is freed, so a non-null return
    // always holds a context.
    if (!s->ctx) {
        free(s);
        return nullptr;
    }
    return s;
}

int qv_tlm_sink_pump(qv_tlm_sink *s, qv_tlm *tlm) noexcept {
    if (!s) return QV_ERR_INVALID;
    // A null ring is not an error: nothing is read and 0 is returned.
    if (!tlm) return 0;
    // Refused before the ring is read: records taken here could not be sent.
    if (int rc = nats_ctx_opener_check(s->ctx)) return rc;
    // Records are read and published in chunks of at most 512, each chunk becoming one TLM16
    // frame, so the stack buffer bounds memory whatever the ring's size.
    constexpr size_t kBatch = 512;
    qv_tlm_record batch[kBatch];
    // Only what the ring held when the pump began: a producer that keeps
    // emitting cannot keep the pump from returning.
    size_t left = qv_tlm_avail(tlm);
    uint64_t sent = 0;
    while (left > 0) {
        // Asks for no more than what remains of the starting count. Example: 1300 available gives
        // reads of 512, 512 and 276, so three frames.
        size_t got = qv_tlm_read(tlm, left < kBatch ? left : kBatch, batch, kBatch);
        // An empty read ends the loop instead of spinning on it.
        if (got == 0) break;
        // The subtraction is clamped at left, so a read that returns more than was asked for
        // cannot wrap the unsigned count.
        left -= got < left ? got : left;
        int rc = qv_pub_send_tlm16(s->ctx, batch, got, 0.0, 0.0);
        // A send failure returns its status at once; chunks sent earlier in this call stay counted
        // in s->sent, and the chunk just read is not counted.
        if (rc != QV_OK) return rc;
        // s->sent accumulates over the sink's whole life, while sent counts only this call.
        s->sent += got;
        sent += got;
    }
    // The int return is clamped; the full count remains available through qv_tlm_sink_sent.
    return sent > INT32_MAX ? INT32_MAX : (int)sent;
}

uint64_t qv_tlm_sink_sent(const qv_tlm_sink *s) noexcept { return s ? s->sent : 0; }

void qv_tlm_sink_close(qv_tlm_sink *s) noexcept {
    if (!s) return;
    // The publish context is destroyed before the sink memory that points to it is freed.
    qv_pub_destroy(s->ctx);
    free(s);
}
