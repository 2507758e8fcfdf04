#include "stream/qv_nats.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "interrupt/qv_interrupt.h"

namespace {

constexpr size_t kPublishSubjectBytes = 640;
constexpr size_t kSetupSubjectBytes = 600;
constexpr size_t kNameBytes = 256;
constexpr size_t kUrlBytes = 512;
constexpr int kIoBufBytes = 32768;  // the client's outgoing buffer (its default size)
constexpr int64_t kDefaultMaxPayload = 1048576;
constexpr int kDefaultSliceMs = 100;

const char *token_of(const qv_frame_header &h) {
    if (h.kind == QV_KIND_TLM16) return "TLM16";
    if (h.kind == QV_KIND_EOS) return "EOS";
    return qv_sample_type_str(h.sample_type);
}

bool is_closed_status(natsStatus s) { return s == NATS_DRAINING || s == NATS_CONNECTION_CLOSED; }

void record_error(qv_ctx *c, natsStatus s) {
    const char *text = natsStatus_GetText(s);
    const char *last = nats_GetLastError(nullptr);
    bool more = last && *last;
    snprintf(c->last_error, sizeof c->last_error, "%s%s%s", text ? text : "", more ? " -- " : "",
             more ? last : "");
}

// NAME as the JetStream names of its work queue (stream QV_WORK_..., consumer
// QV_PULL_...) spell it. They may hold no '.', '*', '>' or '/', all of which
// NAME may, and no '%', which a server formats them with (it then acks to a
// subject of its own making). Each of these is written as '~' and its two hex
// digits, and so is a '~' before two characters that read as one of the
// codes, so that no two NAMEs spell one name. A NAME that holds none of them
// is spelt as it is.
constexpr const char kSpelt[] = ".*>/%~";
constexpr const char *kCodes[] = {"2E", "2A", "3E", "2F", "25", "7E"};

const char *code_of(char ch) {
    const char *at = strchr(kSpelt, ch);
    return ch && at ? kCodes[at - kSpelt] : nullptr;
}

bool reads_as_code(const char *p) {
    for (const char *code : kCodes)
        if (p[0] == code[0] && p[1] == code[1]) return true;
    return false;
}

std::string queue_spelling(const char *name) {
    std::string s;
    for (const char *p = name; *p; ++p) {
        const char *code = code_of(*p);
        if (code && (*p != '~' || reads_as_code(p + 1))) {
            s += '~';
            s += code;
        } else {
            s += *p;
        }
    }
    return s;
}

// The spelling of earlier versions, with '_' for each character that
// JetStream refuses, which gave names such as "a.b", "a/b" and "a_b" one queue.
std::string folded_spelling(const char *name) {
    std::string s = name;
    for (char &ch : s)
        if (ch && strchr(".*>/\\", ch)) ch = '_';
    return s;
}

// The client writes to its socket from the caller's thread and from threads
// of its own (flusher, read loop, timers, reconnection, drain). A write that a
// signal handler interrupts before it has taken a byte fails with EINTR, which
// the client takes for a broken connection: it drops the rest of its outgoing
// buffer, mid-message, and carries on with the same connection. The server then
// finds a frame cut short, drops the client (a parser error), and the frames
// around the cut are lost although every send returned 0. So the client's
// threads never run a signal handler: while this lives, the calling thread
// blocks every signal but those of faults, and the threads the client starts
// meanwhile inherit that mask (and pass it on to the threads they start).
// Signals then go to the program's threads, where a handler must restart
// system calls (SA_RESTART, as qv_interrupt_on_signal's forwarders do).
class ClientThreadsWithoutSignals {
  public:
    ClientThreadsWithoutSignals() noexcept {
        sigset_t all;
        sigfillset(&all);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&all, sig);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ClientThreadsWithoutSignals(const ClientThreadsWithoutSignals &) = delete;
    ClientThreadsWithoutSignals &operator=(const ClientThreadsWithoutSignals &) = delete;
    ~ClientThreadsWithoutSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  private:
    sigset_t saved_;
};

uint64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

char *dup_str(const char *s) {
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

// An endpoint split: the server part after "nats://" and the stream name.
struct Endpoint {
    const char *host;
    size_t host_len;
    const char *name;
};

// False when endpoint is not a nats:// endpoint. NAME is everything after the
// first "/" (further "/" included), "default" when nothing follows one.
bool split_endpoint(const char *endpoint, Endpoint *e) {
    if (!endpoint || strncmp(endpoint, "nats://", 7) != 0) return false;
    const char *rest = endpoint + 7;
    const char *slash = strchr(rest, '/');
    e->host = rest;
    e->host_len = slash ? (size_t)(slash - rest) : strlen(rest);
    e->name = slash && slash[1] ? slash + 1 : "default";
    return true;
}

// NAME is spliced into subjects ("iq.NAME.TOKEN", "work.NAME.>", and as the
// whole request subject) and into protocol lines: white space would split a
// line into other arguments (a blank makes the rest a reply subject, CR LF
// starts a line of the name's own), an empty token makes a subject the server
// drops, and a token "*" or ">" a wildcard. A "*" or ">" inside a longer
// token is literal to the server and stays allowed, as do "/" and non-ASCII.
const char *token_fault(const char *name) {
    const char *token = name;
    for (const char *p = name;; ++p) {
        const unsigned char ch = (unsigned char)*p;
        if (ch != '.' && ch != 0) {
            if (ch <= ' ' || ch == 0x7f)
                return "the stream name holds white space or a control character";
            continue;
        }
        if (p == token)
            return "the stream name has an empty token (a leading, trailing or doubled '.')";
        if (p == token + 1 && (*token == '*' || *token == '>'))
            return "the stream name has a token that is a wildcard ('*' or '>')";
        if (ch == 0) return nullptr;
        token = p + 1;
    }
}

// The longest NAME each kind takes, from the buffers its texts are built in
// (a NUL included): a NAME that does not fit is refused rather than cut. Every
// kind builds "iq.NAME.>" and "iq.NAME.TOKEN" or "work.NAME.TOKEN", the longest
// token being "UNKNOWN"; a work queue also builds "QV_WORK_" and "QV_PULL_" with
// NAME as queue_spelling spells it (the file store of a JetStream server takes
// no longer names, 255 bytes) and "work.NAME.>", which that spelling, never
// shorter than NAME, always outgrows first.
constexpr size_t text_bytes(const char *text) { return std::char_traits<char>::length(text); }
constexpr size_t kSubjectNameMax =
    std::min(kSetupSubjectBytes - 1 - text_bytes("iq.") - text_bytes(".>"),
             kPublishSubjectBytes - 1 - text_bytes("work.") - 1 - text_bytes("UNKNOWN"));
constexpr size_t kQueueNameMax = kNameBytes - 1 - text_bytes("QV_WORK_");
static_assert(kNameBytes - 1 - text_bytes("work.") - text_bytes(".>") >= kQueueNameMax);

// A refusal that names its limit, formatted once.
struct LimitText {
    char text[192];
    LimitText(const char *format, size_t limit) { snprintf(text, sizeof text, format, limit); }
};

const char *name_fault(int kind, const char *name) {
    if (const char *fault = token_fault(name)) return fault;
    if (strlen(name) > kSubjectNameMax) {
        static const LimitText subjects(
            "the stream name is longer than %zu bytes, the most that its subjects take",
            kSubjectNameMax);
        return subjects.text;
    }
    if (kind != QV_CTX_PUSH && kind != QV_CTX_PULL) return nullptr;
    // The client writes the queue's settings as JSON without escaping either.
    if (strpbrk(name, "\\\""))
        return "the stream name holds '\\' or '\"', which the settings of a work queue "
               "cannot carry";
    if (queue_spelling(name).size() > kQueueNameMax) {
        static const LimitText queue(
            "the stream name is longer than %zu bytes as its work queue spells it (each '.', "
            "'*', '>', '/' or '%%' taking 3), the most that JetStream names take",
            kQueueNameMax);
        return queue.text;
    }
    return nullptr;
}

// A receive that wraps a message (without the interpreter lock, in the Python
// face) may overlap the release of another message of the same context.
void share_release(qv_conn_share *s) {
    if (s && __atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) == 0) free(s);
}

// Whether the server holds a stream of that name for this NAME's queue: one
// whose one subject is NAME's.
bool holds_queue(qv_ctx *c, const std::string &stream, const std::string &subject) {
    jsStreamInfo *si = nullptr;
    jsErrCode jerr = (jsErrCode)0;
    if (js_GetStreamInfo(&si, c->js, stream.c_str(), nullptr, &jerr) != NATS_OK || !si)
        return false;
    const jsStreamConfig *cfg = si->Config;
    const bool ours = cfg && cfg->SubjectsLen == 1 && cfg->Subjects[0] &&
                      subject == cfg->Subjects[0];
    jsStreamInfo_Destroy(si);
    return ours;
}

// The work-queue stream, made or found. A stream that an earlier version made
// for this very NAME under its folded spelling holds the subject, so none of
// the new spelling can be made beside it: that one is used on, with the work
// it holds. A stream of either spelling that holds another NAME's subject
// leaves this NAME without a queue.
int ensure_stream(qv_ctx *c) {
    const std::string spelt = queue_spelling(c->name), folded = folded_spelling(c->name);
    const std::string stream = "QV_WORK_" + spelt;
    const std::string subject = std::string("work.") + c->name + ".>";
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.MaxAge = (int64_t)3600 * 1000000000ll;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = 1;
    jsErrCode jerr = (jsErrCode)0;
    if (js_AddStream(nullptr, c->js, &cfg, nullptr, &jerr) == NATS_OK ||
        holds_queue(c, stream, subject))
        c->queue = dup_str(spelt.c_str());
    else if (folded != spelt && holds_queue(c, "QV_WORK_" + folded, subject))
        c->queue = dup_str(folded.c_str());
    return c->queue ? 0 : -1;
}

// The durable pull consumer. Messages are fetched by this context's own pull
// requests into its own inbox (see pull_next), so the consumer is made
// directly rather than through a library pull subscription.
int ensure_consumer(qv_ctx *c) {
    const std::string stream = std::string("QV_WORK_") + c->queue;
    const std::string durable = std::string("QV_PULL_") + c->queue;
    std::string filter = std::string("work.") + c->name + ".>";
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    const int64_t wait_ms = c->ack_wait_ms > 0 ? c->ack_wait_ms : 5000;
    cc.AckWait = wait_ms * 1000000ll;
    cc.MaxAckPending = 1000;
    cc.FilterSubject = filter.c_str();
    jsErrCode jerr = (jsErrCode)0;
    // A wait asked for applies to the consumer that is there too (all the
    // queue's pullers share it); the server takes a change of AckWait alone.
    const bool made =
        js_AddConsumer(nullptr, c->js, stream.c_str(), &cc, nullptr, &jerr) == NATS_OK;
    if (!made && c->ack_wait_ms > 0 &&
        js_UpdateConsumer(nullptr, c->js, stream.c_str(), &cc, nullptr, &jerr) != NATS_OK)
        return -1;
    if (!made) {
        jsConsumerInfo *ci = nullptr;
        if (js_GetConsumerInfo(&ci, c->js, stream.c_str(), durable.c_str(), nullptr, &jerr) !=
                NATS_OK ||
            !ci)
            return -1;
        jsConsumerInfo_Destroy(ci);
    }
    std::string next = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + durable;
    c->pull_subject = dup_str(next.c_str());
    if (!c->pull_subject || natsInbox_Create(&c->inbox) != NATS_OK) return -1;
    if (natsConnection_SubscribeSync(&c->sub, c->conn, c->inbox) != NATS_OK) return -1;
    natsSubscription_SetPendingLimits(c->sub, -1, -1);
    return 0;
}

int setup_kind(qv_ctx *c) {
    switch (c->kind) {
    case QV_CTX_SUB: {
        std::string subject = std::string("iq.") + c->name + ".>";
        if (natsConnection_SubscribeSync(&c->sub, c->conn, subject.c_str()) != NATS_OK) return -1;
        natsSubscription_SetPendingLimits(c->sub, -1, -1);
        break;
    }
    case QV_CTX_PUSH: {
        if (natsConnection_JetStream(&c->js, c->conn, nullptr) != NATS_OK) return -1;
        if (ensure_stream(c) != 0 || natsInbox_Create(&c->inbox) != NATS_OK) return -1;
        // The stream's acknowledgements of this context's frames (push_stored).
        const std::string answers = std::string((const char *)c->inbox) + ".*";
        if (natsConnection_SubscribeSync(&c->sub, c->conn, answers.c_str()) != NATS_OK)
            return -1;
        natsSubscription_SetPendingLimits(c->sub, -1, -1);
        break;
    }
    case QV_CTX_PULL:
        if (natsConnection_JetStream(&c->js, c->conn, nullptr) != NATS_OK) return -1;
        if (ensure_stream(c) != 0) return -1;
        if (ensure_consumer(c) != 0) return -1;
        break;
    case QV_CTX_REQ:
        if (natsInbox_Create(&c->inbox) != NATS_OK) return -1;
        if (natsConnection_SubscribeSync(&c->sub, c->conn, c->inbox) != NATS_OK) return -1;
        natsSubscription_SetPendingLimits(c->sub, -1, -1);
        break;
    case QV_CTX_REP:
        if (natsConnection_SubscribeSync(&c->sub, c->conn, c->name) != NATS_OK) return -1;
        natsSubscription_SetPendingLimits(c->sub, -1, -1);
        break;
    default:
        break;
    }
    // The server knows of the subscription once this returns, so a frame
    // published right after creation is not missed.
    if (c->sub) natsConnection_FlushTimeout(c->conn, 2000);
    return 0;
}

// A forked child holds copies of the client's objects but none of its
// threads, and shares the parent's socket: destroying them there would write
// on the parent's connection (pending bytes, an UNSUB), shut its socket down
// under it, or wait for threads that do not exist. Such a child leaves them
// alone and frees only the context's own memory; the child's copy of the
// socket, which the client does not hand out, goes when the child ends.
void release_transport(qv_ctx *c) {
    const bool ours = qv_opener_here(&c->opener);
    // The connection closes first: closing joins its reader thread, which may
    // be handing the subscription a message (a pull's expiry notice comes at
    // any time), so the subscription is released only once nothing can.
    if (ours && c->conn) natsConnection_Close(c->conn);
    if (ours && c->sub) natsSubscription_Destroy(c->sub);
    if (ours && c->js) jsCtx_Destroy(c->js);
    if (c->share) {
        c->share->conn = nullptr;
        share_release(c->share);
    }
    if (ours && c->conn) natsConnection_Destroy(c->conn);
    if (ours && c->inbox) natsInbox_Destroy(c->inbox);
    free(c->name);
    free(c->reply);
    free(c->queue);
    free(c->pull_subject);
    free(c->scratch);
    c->sub = nullptr;
    c->js = nullptr;
    c->share = nullptr;
    c->conn = nullptr;
    c->inbox = nullptr;
    c->name = c->reply = c->queue = c->pull_subject = nullptr;
    c->scratch = nullptr;
    c->scratch_cap = 0;
}

// The verdict of the stream's answer to a PUSH: stored (its acknowledgement
// names a sequence), or refused with the server's words as the last error.
int stored_verdict(qv_ctx *c, natsMsg *m) {
    if (natsMsg_IsNoResponders(m)) {
        snprintf(c->last_error, sizeof c->last_error,
                 "no JetStream stream took the frame (no responders)");
        return QV_ERR_SEND;
    }
    const char *d = natsMsg_GetData(m);
    const int n = natsMsg_GetDataLength(m);
    const std::string answer = d && n > 0 ? std::string(d, (size_t)n) : std::string();
    if (answer.find("\"error\"") == std::string::npos &&
        answer.find("\"seq\"") != std::string::npos)
        return QV_OK;
    snprintf(c->last_error, sizeof c->last_error, "the server did not store it: %s",
             answer.empty() ? "an empty answer" : answer.c_str());
    return QV_ERR_SEND;
}

// Publishes one frame into the work queue and waits for the stream's
// acknowledgement (as js_Publish does, 5 s at most) by slices of the polling
// interval, so that the interrupt flag, or a cancel, ends the wait. Each frame
// asks for its answer on a subject of its own: an answer that comes after its
// push gave up is told apart and dropped.
int push_stored(qv_ctx *c, const char *subject, const void *data, size_t len) {
    if (qv_interrupted()) return QV_ERR_INTERRUPTED;
    char reply[192];
    snprintf(reply, sizeof reply, "%s.%llu", (const char *)c->inbox,
             (unsigned long long)++c->pushes);
    natsStatus s = natsConnection_PublishRequest(c->conn, subject, reply, data, (int)len);
    if (s != NATS_OK) {
        if (is_closed_status(s)) return QV_ERR_CLOSED;
        record_error(c, s);
        return QV_ERR_SEND;
    }
    const uint64_t deadline = mono_ns() + 5000ull * 1000000ull;
    for (;;) {
        int64_t slice = qv_interrupt_latency_ms();
        if (slice <= 0) slice = 100;
        const uint64_t now = mono_ns();
        if (now >= deadline) {
            snprintf(c->last_error, sizeof c->last_error,
                     "Timeout -- the server did not acknowledge the frame within 5 s");
            return QV_ERR_SEND;
        }
        const int64_t left = (int64_t)((deadline - now + 999999) / 1000000);
        natsMsg *m = nullptr;
        s = natsSubscription_NextMsg(&m, c->sub, left < slice ? left : slice);
        if (s == NATS_OK && m) {
            const char *on = natsMsg_GetSubject(m);
            const int rc = on && strcmp(on, reply) == 0 ? stored_verdict(c, m) : 1;
            natsMsg_Destroy(m);
            if (rc <= 0) return rc;
            continue;
        }
        if (s != NATS_TIMEOUT) {
            if (is_closed_status(s)) return QV_ERR_CLOSED;
            record_error(c, s);
            return QV_ERR_SEND;
        }
        if (qv_interrupted()) return QV_ERR_INTERRUPTED;
        if (__atomic_load_n(&c->cancelled, __ATOMIC_ACQUIRE)) return QV_ERR_CLOSED;
    }
}

// Publish len bytes with the route of the context's kind.
int publish(qv_ctx *c, const char *token, const void *data, size_t len) {
    if (int rc = nats_ctx_opener_check(c)) return rc;
    c->last_error[0] = 0;
    if (len > (size_t)INT_MAX) return QV_ERR_TOO_BIG;
    char subject[kPublishSubjectBytes];
    natsStatus s;
    switch (c->kind) {
    case QV_CTX_PUB:
        snprintf(subject, sizeof subject, "iq.%s.%s", c->name, token);
        s = natsConnection_Publish(c->conn, subject, data, (int)len);
        break;
    case QV_CTX_PUSH:
        snprintf(subject, sizeof subject, "work.%s.%s", c->name, token);
        return push_stored(c, subject, data, len);
    case QV_CTX_REQ:
        s = natsConnection_PublishRequest(c->conn, c->name, c->inbox, data, (int)len);
        if (s == NATS_OK) s = natsConnection_Flush(c->conn);
        break;
    case QV_CTX_REP:
        if (!c->reply) return QV_ERR_SEND;
        s = natsConnection_Publish(c->conn, c->reply, data, (int)len);
        if (s == NATS_OK) s = natsConnection_Flush(c->conn);
        break;
    default:
        return QV_ERR_INVALID;
    }
    if (s == NATS_OK) return QV_OK;
    if (is_closed_status(s)) return QV_ERR_CLOSED;
    record_error(c, s);
    return QV_ERR_SEND;
}

uint8_t *scratch(qv_ctx *c, size_t n) {
    if (c->scratch_cap < n) {
        void *p = realloc(c->scratch, n);
        if (!p) return nullptr;
        c->scratch = (uint8_t *)p;
        c->scratch_cap = n;
    }
    return c->scratch;
}

// Messages of the work queue carry the server's acknowledgement subject; the
// status notes the server sends to the inbox (request expired, and the like)
// do not, and are dropped.
bool is_queue_message(natsMsg *m) {
    const char *r = natsMsg_GetReply(m);
    return r && strncmp(r, "$JS.ACK.", 8) == 0;
}

// One slice of waiting on a PULL context. The context sends its own pull
// request for one message, expiring with the slice, and reads its inbox:
// messages a previous request delivered after its wait ended are taken first.
natsStatus pull_next(qv_ctx *c, natsMsg **out, int64_t slice_ms) {
    natsMsg *m = nullptr;
    natsStatus s;
    while ((s = natsSubscription_NextMsg(&m, c->sub, 0)) == NATS_OK) {
        if (is_queue_message(m)) {
            *out = m;
            return NATS_OK;
        }
        natsMsg_Destroy(m);
    }
    if (s != NATS_TIMEOUT) return s;
    char req[64];
    int n = snprintf(req, sizeof req, "{\"batch\":1,\"expires\":%lld}",
                     (long long)slice_ms * 1000000ll);
    s = natsConnection_PublishRequest(c->conn, c->pull_subject, c->inbox, req, n);
    if (s != NATS_OK) return s;
    const uint64_t end = mono_ns() + (uint64_t)slice_ms * 1000000ull;
    for (;;) {
        uint64_t now = mono_ns();
        if (now >= end) return NATS_TIMEOUT;
        int64_t left = (int64_t)((end - now + 999999) / 1000000);
        s = natsSubscription_NextMsg(&m, c->sub, left);
        if (s != NATS_OK) return s;
        if (is_queue_message(m)) {
            *out = m;
            return NATS_OK;
        }
        natsMsg_Destroy(m);
    }
}

// The next message, waiting by slices of the polling interval so an interrupt
// ends the wait; the budget is counted on the monotonic clock, so a wait the
// library ends early is simply resumed.
int wait_next(qv_ctx *c, natsMsg **out) {
    // A PUSH context's subscription takes the acknowledgements of its own sends.
    if (!c->sub || c->kind == QV_CTX_PUSH) return QV_ERR_INVALID;
    if (int rc = nats_ctx_opener_check(c)) return rc;
    if (qv_interrupted()) return QV_ERR_INTERRUPTED;
    if (__atomic_load_n(&c->cancelled, __ATOMIC_ACQUIRE)) return QV_ERR_CLOSED;
    const int64_t budget_ms =
        c->recv_timeout_ms < 0 ? -1 : c->recv_timeout_ms == 0 ? 1 : c->recv_timeout_ms;
    const uint64_t deadline = budget_ms < 0 ? 0 : mono_ns() + (uint64_t)budget_ms * 1000000ull;
    for (;;) {
        int64_t slice = qv_interrupt_latency_ms();
        if (slice <= 0) slice = kDefaultSliceMs;
        if (budget_ms >= 0) {
            uint64_t now = mono_ns();
            if (now >= deadline) return QV_ERR_TIMEOUT;
            int64_t left = (int64_t)((deadline - now + 999999) / 1000000);
            if (left < slice) slice = left;
        }
        natsMsg *m = nullptr;
        natsStatus s = c->kind == QV_CTX_PULL ? pull_next(c, &m, slice)
                                              : natsSubscription_NextMsg(&m, c->sub, slice);
        if (s == NATS_OK && m) {
            *out = m;
            return QV_OK;
        }
        if (s != NATS_TIMEOUT) {
            if (m) natsMsg_Destroy(m);
            return QV_ERR_RECV;
        }
        if (qv_interrupted()) return QV_ERR_INTERRUPTED;
        if (__atomic_load_n(&c->cancelled, __ATOMIC_ACQUIRE)) return QV_ERR_CLOSED;
        if (budget_ms >= 0 && mono_ns() >= deadline) return QV_ERR_TIMEOUT;
    }
}

// Acknowledgement protocol of the work queue: the verb goes to the message's
// reply subject on the connection it came from, and only from the process that
// made that connection.
int reply_verb(qv_conn_share *share, natsMsg *m, const char *verb) {
    const char *r = natsMsg_GetReply(m);
    if (!share || !share->conn || !r) return QV_ERR_SEND;
    if (!qv_opener_here(&share->opener)) return QV_ERR_CLOSED;
    return natsConnection_Publish(share->conn, r, verb, (int)strlen(verb)) == NATS_OK
               ? QV_OK
               : QV_ERR_SEND;
}

void refresh_reply(qv_ctx *c, natsMsg *m) {
    if (c->kind != QV_CTX_REP) return;
    free(c->reply);
    const char *r = natsMsg_GetReply(m);
    c->reply = r ? dup_str(r) : nullptr;
}

qv_msg *wrap(qv_ctx *c, natsMsg *m, int kind, int type, uint64_t n, uint64_t offset) {
    auto *q = (qv_msg *)calloc(1, sizeof(qv_msg));
    if (!q) return nullptr;
    q->backend = QV_MSG_TRANSPORT;
    q->kind = kind;
    q->sample_type = type;
    q->num_elements = n;
    q->payload_offset = offset;
    q->ptr = m;
    if (c->kind == QV_CTX_PULL && c->share) {
        q->share = c->share;
        __atomic_add_fetch(&c->share->refs, 1, __ATOMIC_ACQ_REL);
    }
    return q;
}

struct Parsed {
    qv_frame_header hdr;
    qv_frame_ext ext;
    int fragmented = 0;
    const uint8_t *payload = nullptr;
    size_t len = 0;
    int parse(natsMsg *m) {
        const uint8_t *d = (const uint8_t *)natsMsg_GetData(m);
        int n = natsMsg_GetDataLength(m);
        if (!d || n <= 0) return QV_ERR_INVALID;
        return qv_frame_parse(d, (size_t)n, &hdr, &ext, &fragmented, &payload, &len);
    }
};

struct Span {
    uint64_t offset, length;
};

int by_offset(const void *a, const void *b) {
    uint64_t x = ((const Span *)a)->offset, y = ((const Span *)b)->offset;
    return x < y ? -1 : x > y;
}

// Reassembles the fragments of one frame, the first one already parsed.
int reassemble(qv_ctx *c, natsMsg *first, Parsed &p0, qv_msg **out, qv_frame_header *hdr_out) {
    const size_t s = qv_element_size(p0.hdr.kind, p0.hdr.sample_type);
    const uint32_t count = p0.ext.count;
    const uint64_t total = p0.ext.total_bytes;
    // A frame's payload size fits 32 bits and every fragment carries at least
    // one element: anything else is not a frame this layer could have sent.
    if (s == 0 || count == 0 || total == 0 || total % s != 0 || total > UINT32_MAX ||
        count > total / s) {
        natsMsg_Destroy(first);
        return QV_ERR_INVALID;
    }
    uint8_t *buf = (uint8_t *)malloc(total);
    uint8_t *seen = (uint8_t *)calloc(count, 1);
    Span *spans = (Span *)malloc((size_t)count * sizeof(Span));
    auto fail = [&](int rc) {
        free(buf);
        free(seen);
        free(spans);
        return rc;
    };
    if (!buf || !seen || !spans) {
        natsMsg_Destroy(first);
        return fail(QV_ERR_NOMEM);
    }
    uint32_t received = 0;
    natsMsg *m = first;
    Parsed p = p0;
    for (;;) {
        const uint64_t off = p.ext.offset, len = p.len;
        uint64_t end;
        bool ok = p.fragmented && p.hdr.seq == p0.hdr.seq && p.ext.count == count &&
                  p.ext.total_bytes == total && p.hdr.kind == p0.hdr.kind &&
                  p.hdr.sample_type == p0.hdr.sample_type && p.ext.index < count &&
                  !__builtin_add_overflow(off, len, &end) && end <= total;
        if (ok && !seen[p.ext.index]) {
            if (len) memcpy(buf + off, p.payload, len);
            spans[received] = {off, len};
            seen[p.ext.index] = 1;
            received += 1;
        }
        natsMsg_Destroy(m);
        if (!ok) return fail(QV_ERR_INVALID);
        if (received == count) break;
        m = nullptr;
        int rc = wait_next(c, &m);
        if (rc != QV_OK) return fail(rc);
        rc = p.parse(m);
        if (rc != QV_OK) {
            natsMsg_Destroy(m);
            return fail(rc);
        }
    }
    // Every index arrived. Only fragments that tile the frame exactly, with
    // no overlap and no gap, make a frame: no byte is returned unwritten.
    qsort(spans, count, sizeof(Span), by_offset);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (spans[i].offset != at) return fail(QV_ERR_INVALID);
        at += spans[i].length;
    }
    if (at != total) return fail(QV_ERR_INVALID);
    auto *q = (qv_msg *)calloc(1, sizeof(qv_msg));
    if (!q) return fail(QV_ERR_NOMEM);
    free(seen);
    free(spans);
    q->backend = QV_MSG_BUFFER;
    q->kind = p0.hdr.kind;
    q->sample_type = p0.hdr.sample_type;
    q->num_elements = total / s;
    q->payload_offset = 0;
    q->ptr = buf;
    q->buf_size = total;
    if (hdr_out) {
        *hdr_out = p0.hdr;
        hdr_out->flags &= (uint16_t)~QV_FRAME_FLAG_FRAGMENT;
        hdr_out->payload_bytes = (uint32_t)total;
        hdr_out->num_elements = total / s;
    }
    *out = q;
    return QV_OK;
}


// The TCP endpoints host:port stands for (host a name or an address), as the
// client resolves them when it connects; NULL when there are none.
addrinfo *tcp_endpoints(const char *host, const char *port, int flags) noexcept {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo *list = nullptr;
    return getaddrinfo(host, port, &hints, &list) == 0 ? list : nullptr;
}

// Whether a socket address is one of the endpoints in list: same family,
// address (and IPv6 scope) and port.
bool among(const sockaddr_storage &ss, const addrinfo *list) noexcept {
    for (const addrinfo *a = list; a; a = a->ai_next) {
        if (a->ai_family != ss.ss_family) continue;
        if (ss.ss_family == AF_INET) {
            const auto &x = reinterpret_cast<const sockaddr_in &>(ss);
            const auto &y = *reinterpret_cast<const sockaddr_in *>(a->ai_addr);
            if (x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr) return true;
        } else if (ss.ss_family == AF_INET6) {
            const auto &x = reinterpret_cast<const sockaddr_in6 &>(ss);
            const auto &y = *reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            if (x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
                memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0)
                return true;
        }
    }
    return false;
}

// HOST and PORT of the client's URL form "nats://[USER[:PASSWORD]@]HOST:PORT"
// (an IPv6 HOST in brackets), into host and port; false when it has no port
// or a part does not fit.
bool url_host_port(const char *url, char *host, size_t host_size, char *port,
                   size_t port_size) noexcept {
    const char *p = strstr(url, "://");
    p = p ? p + 3 : url;
    const char *end = p + strcspn(p, "/");
    if (const char *at = (const char *)memrchr(p, '@', (size_t)(end - p))) p = at + 1;
    const char *host_end;
    const char *colon;
    if (*p == '[') {
        host_end = (const char *)memchr(p, ']', (size_t)(end - p));
        colon = host_end ? host_end + 1 : nullptr;
        if (!colon || colon >= end || *colon != ':') return false;
        p += 1;
    } else {
        colon = (const char *)memrchr(p, ':', (size_t)(end - p));
        host_end = colon;
        if (!colon) return false;
    }
    const size_t host_len = (size_t)(host_end - p), port_len = (size_t)(end - colon - 1);
    if (host_len >= host_size || port_len == 0 || port_len >= port_size) return false;
    memcpy(host, p, host_len);
    host[host_len] = 0;
    memcpy(port, colon + 1, port_len);
    port[port_len] = 0;
    return true;
}

// Whether fd is the connection's socket: a TCP stream socket whose local
// endpoint is the connection's and whose peer is one of the server's
// endpoints. A TCP connection is unique by that pair, so no socket of the
// program's own (to another server at the same port, from the same local
// port, or of another type) passes.
bool is_connection_socket(int fd, const addrinfo *local, const addrinfo *server) noexcept {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &len) != 0 || !among(ss, local)) return false;
    int type = 0, protocol = 0;
    socklen_t n = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return false;
    n = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &n) != 0 || protocol != IPPROTO_TCP)
        return false;
    len = sizeof ss;
    return getpeername(fd, (sockaddr *)&ss, &len) == 0 && among(ss, server);
}

// The client library opens its socket without close-on-exec, so a program
// that this process starts would inherit the connection (and keep it open on
// the server for as long as it lives). The library has no hook where it makes
// the socket (its reconnected callback and its event-loop attach run once the
// connection is up), so the socket is marked as soon as the connection is
// handed back: after creation and after every reconnect. A program started
// in between still inherits it. When the server's endpoint cannot be told
// (its name no longer resolves) nothing is marked: a socket of the program's
// own is never touched.
void keep_socket_from_exec(natsConnection *nc) noexcept {
    char *local_ip = nullptr;
    int local_port = 0;
    if (natsConnection_GetLocalIPAndPort(nc, &local_ip, &local_port) != NATS_OK || !local_ip) return;
    char service[16];
    snprintf(service, sizeof service, "%d", local_port);
    addrinfo *local = tcp_endpoints(local_ip, service, AI_NUMERICHOST);
    free(local_ip);
    char url[kUrlBytes], host[kUrlBytes];
    addrinfo *server = natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK &&
                               url_host_port(url, host, sizeof host, service, sizeof service)
                           ? tcp_endpoints(host, service, 0)
                           : nullptr;
    DIR *dir = local && server ? opendir("/proc/self/fd") : nullptr;
    if (dir) {
        while (const dirent *e = readdir(dir)) {
            char *end;
            const long fd = strtol(e->d_name, &end, 10);
            if (*end || end == e->d_name || fd == dirfd(dir)) continue;
            if (!is_connection_socket((int)fd, local, server)) continue;
            const int flags = fcntl((int)fd, F_GETFD);
            if (flags >= 0) fcntl((int)fd, F_SETFD, flags | FD_CLOEXEC);
        }
        closedir(dir);
    }
    if (local) freeaddrinfo(local);
    if (server) freeaddrinfo(server);
}

void on_reconnected(natsConnection *nc, void *) { keep_socket_from_exec(nc); }
}  // namespace

qv_ctx *nats_ctx_create(int kind, const char *endpoint, int payload_kind,
                        int sample_type) noexcept {
    return nats_ctx_open(kind, endpoint, payload_kind, sample_type, 0, nullptr, nullptr, 0);
}

qv_ctx *nats_ctx_open(int kind, const char *endpoint, int payload_kind, int sample_type,
                      int ack_wait_ms, qv_open_failure *why, char *detail,
                      size_t detail_size) noexcept {
    (void)sample_type;
    qv_open_failure ignored;
    if (!why) why = &ignored;
    *why = QV_OPEN_OK;
    if (detail && detail_size) detail[0] = 0;
    auto fail = [&](qv_open_failure f) -> qv_ctx * {
        *why = f;
        return nullptr;
    };
    Endpoint ep;
    if (!split_endpoint(endpoint, &ep)) return fail(QV_OPEN_ENDPOINT);
    if (name_fault(kind, ep.name)) return fail(QV_OPEN_NAME);
    char url[kUrlBytes];
    int ulen = snprintf(url, sizeof url, "nats://%.*s",
                        (int)(ep.host_len > INT_MAX ? INT_MAX : ep.host_len), ep.host);
    if (ulen < 0 || (size_t)ulen >= sizeof url) return fail(QV_OPEN_ENDPOINT);
    auto *c = (qv_ctx *)calloc(1, sizeof(qv_ctx));
    if (!c) return fail(QV_OPEN_NOMEM);
    c->payload_kind = payload_kind;
    c->kind = kind;
    c->recv_timeout_ms = -1;
    c->ack_wait_ms = ack_wait_ms > 0 ? ack_wait_ms : 0;
    qv_opener_take(&c->opener);
    c->name = dup_str(ep.name);
    c->share = (qv_conn_share *)calloc(1, sizeof(qv_conn_share));
    if (!c->name || !c->share) {
        free(c->share);
        c->share = nullptr;
        release_transport(c);
        free(c);
        return fail(QV_OPEN_NOMEM);
    }
    c->share->refs = 1;
    c->share->opener = c->opener;
    natsOptions *opts = nullptr;
    bool ok;
    natsStatus connected = NATS_ERR;
    {
        // The library's first use starts its timer threads, the connection its
        // reader and flusher.
        ClientThreadsWithoutSignals quiet;
        ok = natsOptions_Create(&opts) == NATS_OK && natsOptions_SetURL(opts, url) == NATS_OK &&
             natsOptions_SetAllowReconnect(opts, true) == NATS_OK &&
             natsOptions_SetMaxReconnect(opts, -1) == NATS_OK &&
             natsOptions_SetReconnectWait(opts, 100) == NATS_OK &&
             natsOptions_SetReconnectBufSize(opts, 0x800000) == NATS_OK &&
             natsOptions_SetIOBufSize(opts, kIoBufBytes) == NATS_OK &&
             natsOptions_SetReconnectedCB(opts, on_reconnected, nullptr) == NATS_OK &&
             (connected = natsConnection_Connect(&c->conn, opts)) == NATS_OK && c->conn;
    }
    natsOptions_Destroy(opts);
    qv_open_failure failure = QV_OPEN_OK;
    if (!ok) {
        failure = connected == NATS_NO_MEMORY ? QV_OPEN_NOMEM : QV_OPEN_CONNECT;
        if (detail && detail_size && connected != NATS_ERR)
            snprintf(detail, detail_size, "%s", natsStatus_GetText(connected));
    } else {
        keep_socket_from_exec(c->conn);
        c->share->conn = c->conn;
        if (setup_kind(c) != 0) {
            ok = false;
            failure = QV_OPEN_SETUP;
            const char *last = nats_GetLastError(nullptr);
            if (detail && detail_size && last) snprintf(detail, detail_size, "%s", last);
        }
    }
    if (!ok) {
        release_transport(c);
        free(c);
        return fail(failure);
    }
    c->max_payload = natsConnection_GetMaxPayload(c->conn);
    return c;
}

const char *qv_endpoint_name_fault_for(int kind, const char *endpoint) noexcept {
    Endpoint ep;
    return split_endpoint(endpoint, &ep) ? name_fault(kind, ep.name) : nullptr;
}

const char *qv_endpoint_name_fault(const char *endpoint) noexcept {
    return qv_endpoint_name_fault_for(QV_CTX_PUB, endpoint);
}

const char *qv_endpoint_token_fault(const char *endpoint) noexcept {
    Endpoint ep;
    return split_endpoint(endpoint, &ep) ? token_fault(ep.name) : nullptr;
}

void nats_ctx_destroy(qv_ctx *c) noexcept {
    if (c) release_transport(c);
}

int nats_publish(qv_ctx *c, const char *token, const void *data, int len) noexcept {
    if (!c || !token || len < 0 || (len > 0 && !data)) return QV_ERR_INVALID;
    return publish(c, token, data, (size_t)len);
}

// The client appends a message to its outgoing buffer, which its flusher
// thread writes out, and writes on the caller's thread only what does not fit.
// The margin covers the protocol line around a frame: "PUB", the subject
// (name and token), the length, two line ends. A copy outside the opener
// writes nothing: its sends are refused.
bool nats_writes_here(qv_ctx *c, size_t payload_bytes) noexcept {
    if (!c || !c->conn || !qv_opener_here(&c->opener)) return false;
    const int buffered = natsConnection_Buffered(c->conn);
    if (buffered < 0) return false;
    const size_t margin = QV_FRAME_HEADER_BYTES + strlen(c->name) + 64;
    return payload_bytes > (size_t)kIoBufBytes ||
           (size_t)buffered + payload_bytes + margin > (size_t)kIoBufBytes;
}

int nats_send_raw(qv_ctx *c, const void *data, int len) noexcept {
    if (!c || len < 0 || (len > 0 && !data)) return QV_ERR_INVALID;
    // Only requests and replies have a subject without a frame token.
    if (c->kind != QV_CTX_REQ && c->kind != QV_CTX_REP) return QV_ERR_INVALID;
    return publish(c, "", data, (size_t)len);
}

int nats_send_signal(qv_ctx *c, const qv_frame_header *hdr, const void *payload,
                     size_t len) noexcept {
    if (!c || !hdr || (len > 0 && !payload)) return QV_ERR_INVALID;
    const uint64_t M = c->max_payload <= 0 ? (uint64_t)kDefaultMaxPayload : (uint64_t)c->max_payload;
    const char *token = token_of(*hdr);
    const bool fits = len <= M && len + QV_FRAME_HEADER_BYTES <= M;
    if (c->kind != QV_CTX_PUB || fits) {
        if (!fits) return QV_ERR_TOO_BIG;
        uint8_t *msg = scratch(c, QV_FRAME_HEADER_BYTES + len);
        if (!msg) return QV_ERR_NOMEM;
        memcpy(msg, hdr, QV_FRAME_HEADER_BYTES);
        if (len) memcpy(msg + QV_FRAME_HEADER_BYTES, payload, len);
        return publish(c, token, msg, QV_FRAME_HEADER_BYTES + len);
    }
    const size_t s = qv_element_size(hdr->kind, hdr->sample_type);
    const size_t hl = QV_FRAME_HEADER_BYTES + QV_FRAME_EXT_BYTES;
    if (M <= hl || s == 0) return QV_ERR_INVALID;
    const uint64_t K = (M - hl) / s * s;
    if (K == 0) return QV_ERR_INVALID;
    const uint64_t N = len / K + (len % K != 0);
    if (N > UINT32_MAX) return QV_ERR_INVALID;
    uint8_t *msg = scratch(c, hl + K);
    if (!msg) return QV_ERR_NOMEM;
    for (uint64_t i = 0; i < N; ++i) {
        const uint64_t off = i * K;
        const uint64_t n = len - off < K ? len - off : K;
        qv_frame_header h = *hdr;
        h.flags |= QV_FRAME_FLAG_FRAGMENT;
        h.payload_bytes = (uint32_t)n;
        h.num_elements = n / s;
        qv_frame_ext e{(uint32_t)i, (uint32_t)N, (uint64_t)len, off};
        memcpy(msg, &h, QV_FRAME_HEADER_BYTES);
        memcpy(msg + QV_FRAME_HEADER_BYTES, &e, QV_FRAME_EXT_BYTES);
        memcpy(msg + hl, (const uint8_t *)payload + off, n);
        int rc = publish(c, token, msg, hl + n);
        if (rc != QV_OK) return rc;
    }
    return QV_OK;
}

int nats_recv_signal(qv_ctx *c, qv_msg **out, qv_frame_header *hdr_out) noexcept {
    if (!c || !out) return QV_ERR_INVALID;
    natsMsg *m = nullptr;
    int rc = wait_next(c, &m);
    if (rc != QV_OK) return rc;
    Parsed p;
    if (p.parse(m) != QV_OK) {
        if (c->kind == QV_CTX_PULL) reply_verb(c->share, m, "+TERM");
        natsMsg_Destroy(m);
        return QV_ERR_INVALID;
    }
    refresh_reply(c, m);
    if (p.hdr.kind == QV_KIND_EOS) {
        if (hdr_out) *hdr_out = p.hdr;
        if (c->kind == QV_CTX_PULL) reply_verb(c->share, m, "+ACK");
        natsMsg_Destroy(m);
        *out = nullptr;
        return QV_ERR_EOF;
    }
    if (!p.fragmented || c->kind == QV_CTX_PULL) {
        qv_msg *q = wrap(c, m, p.hdr.kind, p.hdr.sample_type, p.hdr.num_elements,
                         p.fragmented ? QV_FRAME_HEADER_BYTES + QV_FRAME_EXT_BYTES
                                      : QV_FRAME_HEADER_BYTES);
        if (!q) {
            natsMsg_Destroy(m);
            return QV_ERR_NOMEM;
        }
        if (hdr_out) *hdr_out = p.hdr;
        *out = q;
        return QV_OK;
    }
    return reassemble(c, m, p, out, hdr_out);
}

int nats_recv_raw(qv_ctx *c, qv_msg **out, size_t *len_out) noexcept {
    if (!c || !out || !len_out) return QV_ERR_INVALID;
    natsMsg *m = nullptr;
    int rc = wait_next(c, &m);
    if (rc != QV_OK) return rc;
    refresh_reply(c, m);
    qv_msg *q = wrap(c, m, QV_KIND_SAMPLES, QV_SAMPLE_CODE('C', 'D'), 0, 0);
    if (!q) {
        natsMsg_Destroy(m);
        return QV_ERR_NOMEM;
    }
    *out = q;
    *len_out = (size_t)natsMsg_GetDataLength(m);
    return QV_OK;
}

void nats_set_recv_timeout(qv_ctx *c, int ms) noexcept {
    if (c) c->recv_timeout_ms = ms;
}

// A server that stopped reading keeps a drain waiting for its whole timeout,
// so the wait ends on the interrupt flag like every other blocking wait; a
// flag already raised leaves the connection undrained, to drain after resume.
// A drain that ended early goes on in the client: a later call waits for that
// one instead of asking again, and once it has closed the connection nothing
// is left to deliver.
int nats_drain(qv_ctx *c, int timeout_ms) noexcept {
    if (!c || !c->conn) return QV_ERR_INVALID;
    if (int rc = nats_ctx_opener_check(c)) return rc;
    if (qv_interrupted()) return QV_ERR_INTERRUPTED;
    natsStatus s;
    {
        ClientThreadsWithoutSignals quiet;  // the drain runs on a thread of its own
        s = natsConnection_Drain(c->conn);
    }
    if (s != NATS_OK && !is_closed_status(s)) return QV_ERR_SEND;
    const int limit = timeout_ms <= 0 ? 5000 : timeout_ms;
    for (int waited = 0; waited < limit; waited += 20) {
        if (natsConnection_IsClosed(c->conn)) return QV_OK;
        if (qv_interrupted()) return QV_ERR_INTERRUPTED;
        nats_Sleep(20);
    }
    return natsConnection_IsClosed(c->conn) ? QV_OK : QV_ERR_TIMEOUT;
}

int nats_flush(qv_ctx *c, int timeout_ms) noexcept {
    if (!c || !c->conn) return QV_ERR_INVALID;
    if (int rc = nats_ctx_opener_check(c)) return rc;
    natsStatus s = natsConnection_FlushTimeout(c->conn, timeout_ms <= 0 ? 2000 : timeout_ms);
    if (s == NATS_OK) return QV_OK;
    return s == NATS_TIMEOUT ? QV_ERR_TIMEOUT : QV_ERR_SEND;
}

int nats_delete_stream(qv_ctx *c) noexcept {
    if (!c || !c->js || !c->queue) return QV_ERR_INVALID;
    if (int rc = nats_ctx_opener_check(c)) return rc;
    const std::string stream = std::string("QV_WORK_") + c->queue;
    jsErrCode jerr = (jsErrCode)0;
    natsStatus s = js_DeleteStream(c->js, stream.c_str(), nullptr, &jerr);
    if (s == NATS_OK) return QV_OK;
    record_error(c, s);
    return QV_ERR_INVALID;
}

int nats_ctx_opener_check(qv_ctx *c) noexcept {
    if (qv_opener_here(&c->opener)) return QV_OK;
    static_assert(sizeof qv_opener_refusal <= sizeof c->last_error);
    memcpy(c->last_error, qv_opener_refusal, sizeof qv_opener_refusal);
    return QV_ERR_CLOSED;
}

const void *nats_msg_data(const qv_msg *m) noexcept {
    if (!m || m->backend != QV_MSG_TRANSPORT) return nullptr;
    return natsMsg_GetData((natsMsg *)m->ptr) + m->payload_offset;
}

size_t nats_msg_size(const qv_msg *m) noexcept {
    if (!m || m->backend != QV_MSG_TRANSPORT) return 0;
    int n = natsMsg_GetDataLength((natsMsg *)m->ptr);
    return (uint64_t)n > m->payload_offset ? (size_t)n - m->payload_offset : 0;
}

void nats_msg_free(qv_msg *m) noexcept {
    if (!m || m->backend != QV_MSG_TRANSPORT) return;
    natsMsg_Destroy((natsMsg *)m->ptr);
    m->ptr = nullptr;
    share_release(m->share);
    m->share = nullptr;
}

int nats_msg_ack(qv_msg *m) noexcept {
    if (!m || m->backend != QV_MSG_TRANSPORT || !m->ptr) return QV_ERR_INVALID;
    return reply_verb(m->share, (natsMsg *)m->ptr, "+ACK");
}

int nats_msg_term(qv_msg *m) noexcept {
    if (!m || m->backend != QV_MSG_TRANSPORT || !m->ptr) return QV_ERR_INVALID;
    return reply_verb(m->share, (natsMsg *)m->ptr, "+TERM");
}

void nats_ctx_cancel(qv_ctx *c) noexcept {
    if (c) __atomic_store_n(&c->cancelled, 1, __ATOMIC_RELEASE);
}

const char *qv_ctx_last_error(const qv_ctx *c) noexcept { return c ? c->last_error : ""; }

int qv_ctx_delete_stream(qv_ctx *c) noexcept {
    if (!c) return QV_ERR_INVALID;
    return nats_delete_stream(c);
}

const void *qv_msg_data(const qv_msg *m) noexcept {
    if (!m) return nullptr;
    if (m->backend == QV_MSG_TRANSPORT) return nats_msg_data(m);
    if (m->backend == QV_MSG_BUFFER) return (const uint8_t *)m->ptr + m->payload_offset;
    return nullptr;
}

size_t qv_msg_size(const qv_msg *m) noexcept {
    if (!m) return 0;
    if (m->backend == QV_MSG_TRANSPORT) return nats_msg_size(m);
    if (m->backend == QV_MSG_BUFFER)
        return m->buf_size > m->payload_offset ? m->buf_size - m->payload_offset : 0;
    return 0;
}

uint64_t qv_msg_num_samples(const qv_msg *m) noexcept { return m ? m->num_elements : 0; }
int qv_msg_sample_type(const qv_msg *m) noexcept {
    return m ? m->sample_type : QV_SAMPLE_CODE('C', 'D');
}
int qv_msg_kind(const qv_msg *m) noexcept { return m ? m->kind : 0; }

int qv_msg_ack(qv_msg *m) noexcept {
    if (!m) return QV_ERR_INVALID;
    if (m->backend != QV_MSG_TRANSPORT) return QV_OK;
    const int rc = nats_msg_ack(m);
    return rc == QV_OK || rc == QV_ERR_CLOSED ? rc : QV_ERR_SEND;
}

void qv_msg_free(qv_msg *m) noexcept {
    if (!m) return;
    if (m->backend == QV_MSG_TRANSPORT) nats_msg_free(m);
    else if (m->backend == QV_MSG_BUFFER) free(m->ptr);
    free(m);
}

double qv_msg_mean_power(const qv_msg *m) noexcept {
    if (!m || m->kind != QV_KIND_SAMPLES) return 0.0;
    return qv_mean_power((uint32_t)m->sample_type, qv_msg_data(m), m->num_elements);
}
