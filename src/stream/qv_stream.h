// The exported stream interface: one family per context kind (publish,
// subscribe, work-queue push and pull, request, reply), operations common to
// every context, the stream-layer names of the interrupt runtime, and the
// telemetry sink that publishes a telemetry ring as TLM16 frames.
//
// Signals: the client library's own threads run none (they start with signals
// blocked), but a send writes on the calling thread too. A signal handler that
// runs there must restart system calls (SA_RESTART, as the forwarders of
// qv_stream_interrupt_on_signal do): a write it cut short, the client takes for
// a broken connection and drops the rest of what it had buffered, mid-frame.
#pragma once

#include "qv_tlm/qv_tlm_core.h"
#include "stream/qv_nats.h"

// Typed senders: (ctx, data: n elements of T, n: element count >= 1, fs: sample
// rate Hz, fc: centre frequency Hz) -> 0 or a negative status.
#define QV_STREAM_TYPED_SENDERS(family)                                                     \
    QV_API int qv_##family##_send_cf32(qv_ctx *c, const void *data, size_t n, double fs,    \
                                       double fc) QV_NOEXCEPT;                              \
    QV_API int qv_##family##_send_cf64(qv_ctx *c, const void *data, size_t n, double fs,    \
                                       double fc) QV_NOEXCEPT;                              \
    QV_API int qv_##family##_send_ci32(qv_ctx *c, const void *data, size_t n, double fs,    \
                                       double fc) QV_NOEXCEPT;                              \
    QV_API int qv_##family##_send_ci16(qv_ctx *c, const void *data, size_t n, double fs,    \
                                       double fc) QV_NOEXCEPT;                              \
    QV_API int qv_##family##_send_ci8(qv_ctx *c, const void *data, size_t n, double fs,     \
                                      double fc) QV_NOEXCEPT;

// Publish. endpoint: "nats://HOST:PORT/NAME"; sample_type: one of the ten codes.
QV_API qv_ctx *qv_pub_create(const char *endpoint, int sample_type) QV_NOEXCEPT;
QV_API qv_ctx *qv_pub_create_tlm(const char *endpoint) QV_NOEXCEPT;
QV_STREAM_TYPED_SENDERS(pub)
// records/n: n telemetry records (TLM16 contexts only).
QV_API int qv_pub_send_tlm16(qv_ctx *c, const qv_tlm_record *records, size_t n, double fs,
                             double fc) QV_NOEXCEPT;
QV_API int qv_pub_send_eos(qv_ctx *c) QV_NOEXCEPT;
// timeout_ms: flush limit (<= 0: 2000).
QV_API int qv_pub_flush(qv_ctx *c, int timeout_ms) QV_NOEXCEPT;
QV_API void qv_pub_destroy(qv_ctx *c) QV_NOEXCEPT;

// Subscribe.
QV_API qv_ctx *qv_sub_create(const char *endpoint) QV_NOEXCEPT;
// out: received frame; hdr_out: its header or NULL.
QV_API int qv_sub_recv(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) QV_NOEXCEPT;
// ms: receive timeout; negative waits for ever, 0 means 1 ms.
QV_API void qv_sub_set_timeout(qv_ctx *c, int ms) QV_NOEXCEPT;
QV_API void qv_sub_destroy(qv_ctx *c) QV_NOEXCEPT;

// Work-queue push.
QV_API qv_ctx *qv_push_create(const char *endpoint, int sample_type) QV_NOEXCEPT;
QV_STREAM_TYPED_SENDERS(push)
QV_API void qv_push_destroy(qv_ctx *c) QV_NOEXCEPT;

// Work-queue pull.
QV_API qv_ctx *qv_pull_create(const char *endpoint) QV_NOEXCEPT;
// ack_wait_ms: how long the server waits for qv_msg_ack before it delivers a message
// again (> 0; <= 0 keeps 5000). The queue's consumer is shared by all its pullers, so
// the wait given here is also theirs from now on.
QV_API qv_ctx *qv_pull_create_ack_wait(const char *endpoint, int ack_wait_ms) QV_NOEXCEPT;
QV_API int qv_pull_recv(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) QV_NOEXCEPT;
QV_API void qv_pull_set_timeout(qv_ctx *c, int ms) QV_NOEXCEPT;
QV_API void qv_pull_destroy(qv_ctx *c) QV_NOEXCEPT;

// Request.
QV_API qv_ctx *qv_req_create(const char *endpoint) QV_NOEXCEPT;
// data/len: raw request bytes, len >= 1.
QV_API int qv_req_send(qv_ctx *c, const void *data, size_t len) QV_NOEXCEPT;
QV_STREAM_TYPED_SENDERS(req)
// out/len_out: the raw reply and its length.
QV_API int qv_req_recv(qv_ctx *c, qv_msg **out, size_t *len_out) QV_NOEXCEPT;
QV_API int qv_req_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) QV_NOEXCEPT;
QV_API void qv_req_set_timeout(qv_ctx *c, int ms) QV_NOEXCEPT;
QV_API void qv_req_destroy(qv_ctx *c) QV_NOEXCEPT;

// Reply.
QV_API qv_ctx *qv_rep_create(const char *endpoint) QV_NOEXCEPT;
QV_API int qv_rep_send(qv_ctx *c, const void *data, size_t len) QV_NOEXCEPT;
QV_STREAM_TYPED_SENDERS(rep)
QV_API int qv_rep_recv(qv_ctx *c, qv_msg **out, size_t *len_out) QV_NOEXCEPT;
QV_API int qv_rep_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) QV_NOEXCEPT;
QV_API void qv_rep_set_timeout(qv_ctx *c, int ms) QV_NOEXCEPT;
QV_API void qv_rep_destroy(qv_ctx *c) QV_NOEXCEPT;

// Any context.
QV_API int qv_stream_drain(qv_ctx *c, int timeout_ms) QV_NOEXCEPT;
// ns: timestamp of the next frame this context sends (once).
QV_API void qv_ctx_set_timestamp_ns(qv_ctx *c, uint64_t ns) QV_NOEXCEPT;

// The interrupt runtime under its stream-layer names.
QV_API void qv_stream_interrupt(void) QV_NOEXCEPT;
QV_API void qv_stream_resume(void) QV_NOEXCEPT;
QV_API int qv_stream_interrupted(void) QV_NOEXCEPT;
QV_API void qv_stream_set_interrupt_latency_ms(int ms) QV_NOEXCEPT;
QV_API int qv_stream_interrupt_latency_ms(void) QV_NOEXCEPT;
QV_API int qv_stream_interrupt_on_signal(int sig) QV_NOEXCEPT;
QV_API int qv_stream_restore_signal(int sig) QV_NOEXCEPT;

// Telemetry sink.
typedef struct qv_tlm_sink qv_tlm_sink;
QV_API qv_tlm_sink *qv_tlm_sink_open(const char *endpoint) QV_NOEXCEPT;
// tlm: ring to drain (NULL sends nothing). Records sent, or a negative status; -9 with
// nothing read from the ring in a process other than the sink's opener (qv_nats.h).
QV_API int qv_tlm_sink_pump(qv_tlm_sink *s, qv_tlm *tlm) QV_NOEXCEPT;
QV_API uint64_t qv_tlm_sink_sent(const qv_tlm_sink *s) QV_NOEXCEPT;
QV_API void qv_tlm_sink_close(qv_tlm_sink *s) QV_NOEXCEPT;

#ifdef __cplusplus
struct qv_tlm_sink {
    qv_ctx *ctx;
    uint64_t sent;
};
#endif
