// NATS transport of the stream layer: one context per endpoint and kind
// (publish, subscribe, work-queue push/pull, request, reply), frame send with
// fragmentation, interruptible receive with reassembly, drain, flush, stream
// deletion.
//
// A PUSH send waits for the stream's acknowledgement (up to 5 s) in slices of the
// polling interval, like a receive: the interrupt flag ends it with -8 (the frame
// may or may not have been stored), and a flag already raised sends nothing.
//
// A context belongs to the process that created it. In any other (a forked
// child, which shares the socket) every operation that would touch the
// connection (send, publish, receive, drain, flush, stream deletion, the
// acknowledgement of a message received through the context) returns -9 at
// once, with the refusal (qv_opener_refusal) as the context's last error; the
// copy can only be destroyed, which frees its own memory alone.
#pragma once

#include "stream/qv_frame.h"

enum qv_ctx_kind {
    QV_CTX_PUB = 0, QV_CTX_SUB = 1, QV_CTX_PUSH = 2,
    QV_CTX_PULL = 3, QV_CTX_REQ = 4, QV_CTX_REP = 5
};

typedef struct qv_ctx qv_ctx;
typedef struct qv_msg qv_msg;

// kind: qv_ctx_kind; endpoint: "nats://HOST:PORT[/NAME]"; payload_kind: kind of the
// frames sent; sample_type: declared type (not used afterwards). NULL on any failure,
// among them a NAME that qv_endpoint_name_fault_for refuses for kind.
QV_API qv_ctx *nats_ctx_create(int kind, const char *endpoint, int payload_kind,
                               int sample_type) QV_NOEXCEPT;
// endpoint: "nats://HOST:PORT[/NAME]". Why every kind refuses NAME: it makes no subject
// of literal tokens (it holds white space or a control character, an empty token, or a
// token that is "*" or ">"), or it is longer than its subjects take (the text gives the
// limit in bytes); NULL when every kind takes it or endpoint is no nats:// endpoint.
QV_API const char *qv_endpoint_name_fault(const char *endpoint) QV_NOEXCEPT;
// kind: qv_ctx_kind. Why a context of that kind refuses NAME: as qv_endpoint_name_fault,
// and for PUSH and PULL also a NAME that the JetStream names of its work queue cannot
// spell within their limit (the text gives it). NULL when that kind takes NAME.
QV_API const char *qv_endpoint_name_fault_for(int kind, const char *endpoint) QV_NOEXCEPT;
// Releases the transport of c (subscription first); the context memory stays the caller's.
// In a process other than the one that created c (a forked child) the client's objects
// are left alone and only the context's own memory is freed.
QV_API void nats_ctx_destroy(qv_ctx *c) QV_NOEXCEPT;
// hdr: the frame header; payload/len: its payload bytes. 0 or a negative status.
QV_API int nats_send_signal(qv_ctx *c, const qv_frame_header *hdr, const void *payload,
                            size_t len) QV_NOEXCEPT;
// data/len: bytes published as they are (len >= 0). 0 or a negative status.
QV_API int nats_send_raw(qv_ctx *c, const void *data, int len) QV_NOEXCEPT;
// token: last subject token; data/len: message bytes (len >= 0). 0 or a negative status.
QV_API int nats_publish(qv_ctx *c, const char *token, const void *data, int len) QV_NOEXCEPT;
// out: the received frame; hdr_out: its header, may be NULL. 0, -10 at end of stream, or < 0.
QV_API int nats_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) QV_NOEXCEPT;
// out: the next message as it came; len_out: its length. 0 or a negative status.
QV_API int nats_recv_raw(qv_ctx *c, qv_msg **out, size_t *len_out) QV_NOEXCEPT;
// ms: receive timeout; negative waits for ever, 0 means 1 ms.
QV_API void nats_set_recv_timeout(qv_ctx *c, int ms) QV_NOEXCEPT;
// timeout_ms: how long to wait for the connection to close (<= 0: 5000). 0, -5 when
// it did not close in time, -8 when the interrupt flag is (or gets) raised. A
// drain already under way is waited for; a closed connection gives 0.
QV_API int nats_drain(qv_ctx *c, int timeout_ms) QV_NOEXCEPT;
// timeout_ms: flush round trip limit (<= 0: 2000).
QV_API int nats_flush(qv_ctx *c, int timeout_ms) QV_NOEXCEPT;
// Deletes the work-queue stream of a PUSH or PULL context.
QV_API int nats_delete_stream(qv_ctx *c) QV_NOEXCEPT;
// Accessors of a message that wraps a transport message.
QV_API const void *nats_msg_data(const qv_msg *m) QV_NOEXCEPT;
QV_API size_t nats_msg_size(const qv_msg *m) QV_NOEXCEPT;
QV_API void nats_msg_free(qv_msg *m) QV_NOEXCEPT;
QV_API int nats_msg_ack(qv_msg *m) QV_NOEXCEPT;

// Context queries the public layer needs.
QV_API const char *qv_ctx_last_error(const qv_ctx *c) QV_NOEXCEPT;
QV_API int qv_ctx_delete_stream(qv_ctx *c) QV_NOEXCEPT;

// Received messages.
QV_API const void *qv_msg_data(const qv_msg *m) QV_NOEXCEPT;
QV_API size_t qv_msg_size(const qv_msg *m) QV_NOEXCEPT;
QV_API uint64_t qv_msg_num_samples(const qv_msg *m) QV_NOEXCEPT;
QV_API int qv_msg_sample_type(const qv_msg *m) QV_NOEXCEPT;
QV_API int qv_msg_kind(const qv_msg *m) QV_NOEXCEPT;
QV_API int qv_msg_ack(qv_msg *m) QV_NOEXCEPT;
QV_API void qv_msg_free(qv_msg *m) QV_NOEXCEPT;
QV_API double qv_msg_mean_power(const qv_msg *m) QV_NOEXCEPT;

#ifdef __cplusplus
// Internal layout, shared by the files of the stream family.
#include <nats/nats.h>

#include "common/qv_opener.h"

// The connection as the messages of a context see it: acknowledging a message
// after its context is gone must fail, not touch a freed connection.
struct qv_conn_share {
    natsConnection *conn;  // NULL once the context released it
    int refs;
    qv_opener opener;      // the process that made the connection
};

struct qv_ctx {
    int32_t payload_kind;
    uint64_t seq;
    uint64_t ts_oneshot;
    int32_t ts_oneshot_set;
    char last_error[192];
    natsConnection *conn;
    natsSubscription *sub;
    jsCtx *js;
    int32_t kind;
    char *name;
    natsInbox *inbox;
    char *reply;
    int32_t recv_timeout_ms;
    int64_t max_payload;
    qv_conn_share *share;   // handed to received messages for acknowledgement
    char *queue;            // PUSH, PULL: NAME as the JetStream names of its queue spell it
    char *pull_subject;     // PULL: where this context sends its own pull requests
    uint8_t *scratch;       // one outgoing message, reused
    size_t scratch_cap;
    qv_opener opener;       // the process whose client objects these are
    int32_t ack_wait_ms;    // PULL: the consumer's acknowledgement wait asked for (0: default)
    int32_t cancelled;      // set by nats_ctx_cancel from another thread; read between slices
    uint64_t pushes;        // PUSH: frames sent, naming the reply subject of each one's ack
};

// Why nats_ctx_open made no context.
enum qv_open_failure {
    QV_OPEN_OK = 0,
    QV_OPEN_ENDPOINT,  // not of the form nats://HOST:PORT[/NAME]
    QV_OPEN_NAME,      // NAME refused for the kind (qv_endpoint_name_fault_for says why)
    QV_OPEN_CONNECT,   // no server answered at HOST:PORT
    QV_OPEN_SETUP,     // connected, but the subscription or the work queue could not be made
    QV_OPEN_NOMEM,
};

// nats_ctx_create, telling why it failed. ack_wait_ms: for PULL, how long the
// server waits for an acknowledgement before it delivers a message again (> 0;
// <= 0 keeps the default of 5 s); the consumer is shared by every PULL context of
// NAME, so a value given here also changes it for those. why: the failure (may be
// NULL); detail/detail_size: the client's text for it, may be NULL/0.
qv_ctx *nats_ctx_open(int kind, const char *endpoint, int payload_kind, int sample_type,
                      int ack_wait_ms, qv_open_failure *why, char *detail,
                      size_t detail_size) noexcept;
// From any thread while another waits in a receive on c: that wait ends with
// QV_ERR_CLOSED within one polling slice, and so does every later one. c must stay
// allocated until the wait has returned.
void nats_ctx_cancel(qv_ctx *c) noexcept;
// Tells the server not to deliver a work-queue message again (it is not
// processed: a message that is not data). 0, -9 outside the opener, -2 otherwise.
int nats_msg_term(qv_msg *m) noexcept;

// QV_OK in the process that created c; in any other QV_ERR_CLOSED, with the refusal
// as c's last error.
int nats_ctx_opener_check(qv_ctx *c) noexcept;

// The part of qv_endpoint_name_fault's verdict that concerns NAME's subject
// tokens, for messages that explain that rule.
const char *qv_endpoint_token_fault(const char *endpoint) noexcept;
// Whether publishing a frame of payload_bytes may make the client write to its
// socket on the calling thread (its outgoing buffer cannot take the frame),
// where a signal handler could cut the write short.
bool nats_writes_here(qv_ctx *c, size_t payload_bytes) noexcept;

enum { QV_MSG_TRANSPORT = 1, QV_MSG_BUFFER = 2 };

struct qv_msg {
    int32_t backend;
    int32_t kind;
    int32_t sample_type;
    uint64_t num_elements;
    uint64_t payload_offset;
    void *ptr;              // natsMsg (backend 1) or the owned buffer (backend 2)
    uint64_t buf_size;
    qv_conn_share *share;   // backend 1 from a PULL context: acknowledgements go here
};
#endif
