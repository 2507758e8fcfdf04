// The receiving side and the work queue of module iqsink, named tessora.stream:
// Frame (one received frame, decoded), Subscriber (iq.NAME.>), Pusher and
// Puller (the JetStream work queue of NAME). Every wait runs without the
// interpreter lock, marked busy, and ends on Ctrl-C, interrupt() or destroy().
#include "stream/stream_types.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "common/py/binding.h"
#include "interrupt/adopt_py.h"
#include "interrupt/qv_interrupt.h"
#include "stream/wfm_stream_sink.h"

namespace {

using qv_py::Ref;

// ---------------------------------------------------------------------------
// Messages.
constexpr const char *kNotFromQueue =
    "this frame was not taken from a work queue (only frames of Puller.pull are acknowledged)";
constexpr const char *kAcked = "this frame is already acknowledged";
// Raised when the message's share has no connection left, which is how Frame_ack sees that the
// Puller went away.
constexpr const char *kPullerGone =
    "cannot acknowledge: the Puller that took this frame is closed; the server delivers the "
    "frame again once its ack wait has passed";
// Raised for QV_ERR_INTERRUPTED from a receive.
constexpr const char *kInterrupted =
    "the wait was interrupted by tessora.interrupt.interrupt(); call resume() before waiting "
    "again";
constexpr const char *kClosedConnection = "the connection to the server is closed";

// Maps a wire code to its name through the index table; an unknown code gives null instead of a
// name.
const char *type_name_of(int code) {
    const int i = qv_sample_type_index_of((uint32_t)code);
    return i < 0 ? nullptr : qv_sample_type_names[i];
}

// "invalid endpoint ..." and the other refusals of opening, as StreamSink words them.
void raise_open_failure(int kind, const char *endpoint, qv_open_failure why, const char *detail) {
    // The endpoint is first turned into a str so that %R quotes it; if that conversion fails, its
    // own exception stays set and the refusal is not reported.
    Ref text(PyUnicode_FromString(endpoint));
    if (!text) return;
    // A missing or empty client detail is replaced, so the connect and setup messages always have
    // text for %s.
    const char *more = detail && *detail ? detail : "no detail from the client";
    switch (why) {
    case QV_OPEN_ENDPOINT:
        PyErr_Format(PyExc_ValueError, "invalid endpoint %R: it must be nats://HOST:PORT/NAME",
                     text.get());
        return;
    // A name refusal asks for the specific fault for this context kind and goes through
    // raise_endpoint_fault, which can add the literal-token hint.
    case QV_OPEN_NAME: {
        const char *fault = qv_endpoint_name_fault_for(kind, endpoint);
        qv_stream_py::raise_endpoint_fault(endpoint, fault ? fault : "the stream name is refused");
        return;
    }
    case QV_OPEN_CONNECT:
        PyErr_Format(PyExc_ConnectionError,
                     "cannot reach a NATS server for endpoint %R (%s): is nats-server running "
                     "there, and listening on an address this machine can reach?",
                     text.get(), more);
        return;
    case QV_OPEN_SETUP:
        // Push and pull contexts need a JetStream work queue, so a setup failure there points to
        // the server's -js flag; the other kinds failed at subscribing.
        if (kind == QV_CTX_PUSH || kind == QV_CTX_PULL)
            PyErr_Format(PyExc_OSError,
                         "connected for endpoint %R, but its work queue could not be set up "
                         "(%s): the server must run JetStream (nats-server -js)",
                         text.get(), more);
        else
            PyErr_Format(PyExc_OSError, "connected for endpoint %R, but could not subscribe (%s)",
                         text.get(), more);
        return;
    // Any reason not listed, including QV_OPEN_OK left unchanged, becomes MemoryError.
    default:
        PyErr_NoMemory();
        return;
    }
}

// A context of kind for endpoint, made without the interpreter lock (the first
// connection may take the client's whole connect timeout); NULL with the error set.
qv_ctx *open_context(int kind, const char *endpoint, int ack_wait_ms) {
    qv_open_failure why = QV_OPEN_OK;
    char detail[256];
    // The lock is released across nats_ctx_open so other Python threads run during the connect; no
    // Python API may be touched until take_gil_back.
    PyThreadState *ts = PyEval_SaveThread();
    // Receiving and push contexts are all opened as samples kind with the cf64 code; a pusher's
    // real wire type is kept by the sink that Pusher_init builds over the context.
    qv_ctx *c = nats_ctx_open(kind, endpoint, QV_KIND_SAMPLES, QV_SAMPLE_CODE('C', 'D'),
                              ack_wait_ms, &why, detail, sizeof detail);
    qv_py::take_gil_back(ts);
    // The error is raised only after the lock is back, since raise_open_failure builds Python
    // objects.
    if (!c) raise_open_failure(kind, endpoint, why, detail);
    return c;
}

// ---------------------------------------------------------------------------
// Payload decoding: integer wire types back to unit full scale (value / 2^(N-1),
// the inverse of the sink's scaling); complex64 for every complex type but cf64,
// float32 for the scalar ones but f64.
template <class I> void scale_ints(const uint8_t *src, size_t count, float *dst, double full) {
    // Each element is read through memcpy so unaligned payload bytes work, then divided by full
    // scale. Example for int16: 16384 / 32768 gives 0.5, and -32768 gives -1.0.
    for (size_t k = 0; k < count; ++k) {
        I v;
        memcpy(&v, src + k * sizeof(I), sizeof(I));
        dst[k] = (float)((double)v / full);
    }
}

PyObject *decode(int code, const void *data, size_t bytes, uint64_t n) {
    const int index = qv_sample_type_index_of((uint32_t)code);
    // Refuses unknown codes and any payload whose length is not the count times the element size;
    // for example, with 4 bytes per element, 100 elements must be exactly 400 bytes.
    if (index < 0 || bytes != n * qv_sample_type_bytes[index]) {
        PyErr_SetString(PyExc_ValueError, "frame payload does not match its sample type");
        return nullptr;
    }
    // Relies on the index order placing every complex type before QV_F32.
    const bool complex = index < QV_F32;
    const int npy = index == QV_CF64   ? NPY_COMPLEX128
                    : index == QV_F64  ? NPY_FLOAT64
                    : complex          ? NPY_COMPLEX64
                                       : NPY_FLOAT32;
    Ref out = qv_py::new_array((size_t)n, npy);
    if (!out) return nullptr;
    const auto *src = static_cast<const uint8_t *>(data);
    // dst is typed float for the integer paths only; the float and double types are copied as
    // bytes through the untyped data pointer instead.
    float *dst = static_cast<float *>(PyArray_DATA(out.arr()));
    // Integer scaling works per component, so a complex element adds its real and imaginary parts:
    // 10 ci8 elements are 20 int8 values written as 20 floats, which numpy sees as 10 complex64.
    const size_t components = (size_t)n * (complex ? 2 : 1);
    switch (index) {
    case QV_CF32: case QV_CF64: case QV_F32: case QV_F64:
        // Float payloads already match the array's element layout and are copied byte for byte;
        // the bytes check lets a zero-length payload skip memcpy.
        if (bytes) memcpy(PyArray_DATA(out.arr()), src, bytes);
        break;
    case QV_CI32: case QV_I32: scale_ints<int32_t>(src, components, dst, 2147483648.0); break;
    case QV_CI16: case QV_I16: scale_ints<int16_t>(src, components, dst, 32768.0); break;
    // The default branch covers the 8-bit types, ci8 and i8.
    default: scale_ints<int8_t>(src, components, dst, 128.0); break;
    }
    return out.release();
}

// ---------------------------------------------------------------------------
// Frame.
struct FrameCore {
    // The core owns msg: frame_core_free releases it, and Frame_ack frees and nulls it after a
    // successful ack.
    qv_msg *msg;     // the queue message until acknowledged; NULL for a subscriber's frame
    // Set for Puller frames only; Frame_ack refuses all others.
    int from_queue;
    // Once set, Frame_ack refuses a second call.
    int acked;
};

void frame_core_free(FrameCore *f) noexcept {
    if (!f) return;
    qv_msg_free(f->msg);
    delete f;
}

struct FrameTraits {
    using core_t = FrameCore;
    // Tells the qv_py object helpers how to free the core when the Python object is destroyed.
    static constexpr auto destroy = frame_core_free;
};

// Python object layout: base holds the core, and the other fields are copies taken from the header
// when the frame is made, so they stay readable after ack frees the message.
struct FrameObj {
    qv_py::Obj<FrameTraits> base;
    PyObject *samples;
    const char *sample_type;
    double fs, fc;
    unsigned long long seq, timestamp_ns;
};

// The remaining slots are filled in add_types, because this type sets fields beyond what the
// generic spec covers.
PyTypeObject FrameType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FrameObj *frame_of(PyObject *self) { return reinterpret_cast<FrameObj *>(self); }

void Frame_dealloc(PyObject *self) {
    // The samples array belongs to the Python object, not the core, so it is released here before
    // the generic dealloc frees the core.
    Py_CLEAR(frame_of(self)->samples);
    qv_py::dealloc<FrameTraits>(self);
}

// A Frame over a received message: the payload decoded, the message kept only
// when it must still be acknowledged. Frees m on failure.
PyObject *make_frame(qv_msg *m, const qv_frame_header &h, bool from_queue) {
    // Decoding uses the message's own sample type and count; the header h only supplies the
    // metadata copied below.
    Ref samples(decode(qv_msg_sample_type(m), qv_msg_data(m), qv_msg_size(m),
                       qv_msg_num_samples(m)));
    // No core is made when decoding failed, which then falls into the single failure path below.
    auto *core = samples ? new (std::nothrow) FrameCore{from_queue ? m : nullptr, from_queue, 0}
                         : nullptr;
    Ref obj(core ? PyType_GenericNew(&FrameType, nullptr, nullptr) : nullptr);
    if (!obj) {
        // Whatever failed, m is released exactly once by the qv_msg_free below; the core is
        // detached from it and deleted on its own.
        if (core) core->msg = nullptr;
        delete core;
        qv_msg_free(m);
        // MemoryError is set only when decoding worked but the core or object could not be made
        // and nothing set an error; an exception already raised is kept as it is.
        if (samples && !PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    // A subscriber frame keeps no message: its data is already copied into samples, so the message
    // is freed at once.
    if (!from_queue) qv_msg_free(m);
    FrameObj *f = frame_of(obj.get());
    // The core is installed only after the object exists, so a failure never leaves an object
    // pointing at a half-made core.
    f->base.core = core;
    f->samples = samples.release();
    f->sample_type = type_name_of(h.sample_type);
    f->fs = h.fs;
    f->fc = h.fc;
    f->seq = h.seq;
    f->timestamp_ns = h.timestamp_ns;
    return obj.release();
}

PyObject *Frame_ack(PyObject *self, PyObject *) {
    qv_py::Call<FrameTraits> call(self);
    if (!call) return nullptr;
    FrameCore *f = call.core();
    if (!f->from_queue) {
        PyErr_SetString(PyExc_ValueError, kNotFromQueue);
        return nullptr;
    }
    if (f->acked) {
        PyErr_SetString(PyExc_RuntimeError, kAcked);
        return nullptr;
    }
    // A queue frame can be acknowledged only from the process that opened its connection; a forked
    // child gets the opener refusal. This check comes first, so in a child the refusal takes
    // precedence over the closed-Puller error.
    if (f->msg->share && !qv_opener_here(&f->msg->share->opener))
        return qv_py::raise_opener_refusal();
    // A missing share or connection means the Puller's context is gone; the message stays
    // unacknowledged and the server redelivers it after the ack wait.
    if (!f->msg->share || !f->msg->share->conn) {
        PyErr_SetString(PyExc_OSError, kPullerGone);
        return nullptr;
    }
    const int rc = qv_msg_ack(f->msg);
    // A closed connection gets its own message. On any failure, acked stays 0 and msg is kept, so
    // ack can be tried again.
    if (rc == QV_ERR_CLOSED) {
        PyErr_SetString(PyExc_OSError, kClosedConnection);
        return nullptr;
    }
    if (rc != QV_OK) return qv_py::raise_rc(PyExc_OSError, "acknowledgement failed", rc);
    // acked is set only once qv_msg_ack has returned QV_OK.
    f->acked = 1;
    // The message's bytes are no longer needed; its ack went out.
    qv_msg_free(f->msg);
    f->msg = nullptr;
    Py_RETURN_NONE;
}

// One getter template for the plain numeric fields, selected by pointer to member and read with
// Shared access like every getter here.
template <class V, V FrameObj::*Field> PyObject *frame_field(PyObject *self, void *) {
    qv_py::Call<FrameTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    return qv_py::to_py(frame_of(self)->*Field);
}

PyObject *Frame_samples(PyObject *self, void *) {
    qv_py::Call<FrameTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    // Returns a new reference to the same array each time, so every caller shares one decoded
    // buffer and sees any change made to it.
    Py_INCREF(frame_of(self)->samples);
    return frame_of(self)->samples;
}

PyObject *Frame_sample_type(PyObject *self, void *) {
    qv_py::Call<FrameTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    return PyUnicode_FromString(frame_of(self)->sample_type);
}

PyObject *Frame_acked(PyObject *self, void *) {
    qv_py::Call<FrameTraits> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    return PyBool_FromLong(call.core()->acked);
}

PyObject *Frame_repr(PyObject *self) {
    FrameObj *f = frame_of(self);
    // repr also works on a destroyed frame, whose core is gone, so it reads the object directly
    // instead of going through Call.
    if (!f->base.core) return PyUnicode_FromString("<tessora.stream.Frame (destroyed)>");
    char text[160];
    // snprintf bounds the text to the 160-byte buffer and truncates anything longer; "unacked" is
    // shown only for queue frames not yet acknowledged.
    snprintf(text, sizeof text, "<tessora.stream.Frame seq=%llu %s x %lld fs=%g fc=%g%s>", f->seq,
             f->sample_type, (long long)PyArray_SIZE(reinterpret_cast<PyArrayObject *>(f->samples)),
             f->fs, f->fc, f->base.core->from_queue && !f->base.core->acked ? " unacked" : "");
    return PyUnicode_FromString(text);
}

PyMethodDef Frame_methods[] = {
    {"ack", (PyCFunction)Frame_ack, METH_NOARGS,
     QV_DOC("ack($self, /)",
            "Acknowledge a frame taken from a work queue (Puller.pull): the server removes it "
            "for good. Unacknowledged, it is delivered again (to any puller) once the queue's "
            "ack wait has passed. ValueError for a frame that did not come from a queue, "
            "RuntimeError for a second ack, OSError once its Puller is closed; in a forked "
            "child RuntimeError (only the process that pulled it may).")},
    {"close", (PyCFunction)qv_py::destroy<FrameTraits>, METH_NOARGS,
     QV_DOC("close($self, /)", "Same as destroy().")},
    QV_LIFECYCLE_METHODS(FrameTraits),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Frame_getset[] = {
    {"samples", Frame_samples, nullptr,
     "The payload as a numpy array: complex64 for cf32 and the integer types ci32, ci16, ci8 "
     "(scaled back to unit full scale, value / 2^(N-1), the inverse of StreamSink's scaling), "
     "complex128 for cf64; float32 (float64 for f64) for the scalar types.",
     nullptr},
    {"sample_type", Frame_sample_type, nullptr,
     "The wire type's name: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16 or i8.", nullptr},
    {"fs", frame_field<double, &FrameObj::fs>, nullptr, "Sample rate in Hz, as sent.", nullptr},
    {"fc", frame_field<double, &FrameObj::fc>, nullptr, "Centre frequency in Hz, as sent.",
     nullptr},
    {"seq", frame_field<unsigned long long, &FrameObj::seq>, nullptr,
     "Sequence number: per sender, 0 for its first frame, +1 per frame (end marks count).",
     nullptr},
    {"timestamp_ns", frame_field<unsigned long long, &FrameObj::timestamp_ns>, nullptr,
     "Sender's realtime clock at the send, ns since the epoch.", nullptr},
    {"acked", Frame_acked, nullptr, "Whether ack() has been called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Subscriber and Puller: a context that receives, and whether its last wait
// ended on the end-of-stream mark.
struct Receiver {
    // For Subscriber, the receive context; for Puller, the pull context.
    qv_ctx *ctx;
    // Set to 1 by an end mark and reset to 0 by a timeout or a delivered message; an error return
    // leaves it as it was.
    int ended;
};

void receiver_free(Receiver *r) noexcept {
    if (!r) return;
    // Subscriber and Puller both free through qv_sub_destroy, which goes to the same destroy
    // helper as every other family's destroy.
    qv_sub_destroy(r->ctx);
    delete r;
}

// Kind only tells the two Python types apart and chooses the open kind; both share the Receiver
// core.
template <int Kind> struct RxTraits {
    using core_t = Receiver;
    static constexpr auto destroy = receiver_free;
};
using SubT = RxTraits<QV_CTX_SUB>;
using PullT = RxTraits<QV_CTX_PULL>;

PyTypeObject SubscriberType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PullerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

template <int Kind> int Rx_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<RxTraits<Kind>> init(self);
    if (!init) return -1;
    const char *endpoint;
    // Stays 0 when ack_wait_ms is None, leaving the wait to the queue's own setting.
    int ack_wait_ms = 0;
    if constexpr (Kind == QV_CTX_PULL) {
        static const char *kwlist[] = {"endpoint", "ack_wait_ms", nullptr};
        PyObject *wait = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "s|O", const_cast<char **>(kwlist), &endpoint,
                                         &wait))
            return -1;
        if (wait != Py_None) {
            // PyLong_AsLong also returns -1 on failure, so PyErr_Occurred tells a failed
            // conversion from a real -1, which the next check then refuses.
            ack_wait_ms = PyLong_AsLong(wait);
            if (ack_wait_ms == -1 && PyErr_Occurred()) return -1;
            // Zero and negative values are refused, so only None reaches the open with 0.
            if (ack_wait_ms <= 0) {
                PyErr_SetString(PyExc_ValueError, "ack_wait_ms must be a positive count of ms");
                return -1;
            }
        }
    } else {
        static const char *kwlist[] = {"endpoint", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char **>(kwlist), &endpoint))
            return -1;
    }
    qv_ctx *c = open_context(Kind, endpoint, ack_wait_ms);
    if (!c) return -1;
    // If the core cannot be allocated, the opened context is destroyed at once so no connection
    // outlives the failed init.
    auto *r = new (std::nothrow) Receiver{c, 0};
    if (!r) {
        qv_sub_destroy(c);
        PyErr_NoMemory();
        return -1;
    }
    return init.install(r);
}

// destroy() while a receive or a push waits on another thread ends that wait
// (within one polling slice); the core goes when the wait has returned.
template <class T> PyObject *Rx_destroy(PyObject *self, PyObject *) {
    qv_py::Obj<T> *o = qv_py::as_obj<T>(self);
    // busy marks a wait running on another thread; cancelling the context makes that wait return,
    // and only then is the core released. With no wait running, the plain destroy is enough.
    if (o->busy && o->core) nats_ctx_cancel(o->core->ctx);
    return qv_py::destroy<T>(self, nullptr);
}

template <class T> PyObject *Rx_exit(PyObject *self, PyObject *) {
    // The exception arguments are ignored; the result is that of destroy.
    return Rx_destroy<T>(self, nullptr);
}

// The interpreter's end of a wait: Ctrl-C (the exception already set), a
// destroy() meanwhile. False with the error set.
template <class T> bool wait_ended_well(PyObject *self, qv_py::SignalStop &stop) {
    // SignalStop::end reports a pending Ctrl-C as failure with its exception already set; only
    // then is the core checked for a destroy that happened during the wait.
    if (!stop.end()) return false;
    if (qv_py::as_obj<T>(self)->core) return true;
    PyErr_SetString(PyExc_RuntimeError, qv_py::msg::destroyed);
    return false;
}

// Waits for the next frame: a Frame, or None on a timeout or at the end mark.
template <int Kind>
PyObject *receive(PyObject *self, const qv_py::Call<RxTraits<Kind>> &call, int timeout_ms) {
    using T = RxTraits<Kind>;
    Receiver *r = call.core();
    // Refused in a forked child before anything else, since the connection belongs to the process
    // that opened it.
    if (!qv_opener_here(&r->ctx->opener)) return qv_py::raise_opener_refusal();
    // Every negative timeout becomes -1 (wait for ever); 0 and positive values are passed as
    // given.
    nats_set_recv_timeout(r->ctx, timeout_ms < 0 ? -1 : timeout_ms);
    qv_msg *m = nullptr;
    qv_frame_header h;
    qv_py::SignalStop stop;
    if (!stop) return nullptr;
    int rc;
    {
        // The receive runs without the interpreter lock and with the object marked busy; both are
        // restored when this block closes.
        qv_py::Unlocked<T> unlocked(self);
        rc = nats_recv_signal(r->ctx, &m, &h);
    }
    // A frame that came with the signal is not returned (nor acknowledged).
    if (!wait_ended_well<T>(self, stop)) {
        qv_msg_free(m);
        return nullptr;
    }
    // Each status maps to a Python outcome: a timeout or an end mark gives None with ended set to
    // match, and the rest raise.
    switch (rc) {
    case QV_OK:
        break;
    case QV_ERR_EOF:
        // The end mark sets ended to 1, so the ended getter and iteration can tell it apart from a
        // timeout.
        r->ended = 1;
        Py_RETURN_NONE;
    case QV_ERR_TIMEOUT:
        r->ended = 0;
        Py_RETURN_NONE;
    case QV_ERR_INTERRUPTED:
        PyErr_SetString(PyExc_InterruptedError, kInterrupted);
        return nullptr;
    case QV_ERR_CLOSED:
        PyErr_SetString(PyExc_OSError, kClosedConnection);
        return nullptr;
    case QV_ERR_INVALID:
        // The message differs by kind because a queue drops the bad message for good, while a
        // subscriber only skips it.
        PyErr_SetString(PyExc_ValueError,
                        Kind == QV_CTX_PULL
                            ? "the queue held a message that is not a well-formed frame "
                              "(docs/stream-frames.md gives the layout); it was discarded and "
                              "will not be delivered again"
                            : "a message on the stream is not a well-formed frame, or the "
                              "fragments of one frame did not fit together "
                              "(docs/stream-frames.md gives the layout); it was discarded");
        return nullptr;
    case QV_ERR_NOMEM:
        return PyErr_NoMemory();
    default:
        return qv_py::raise_rc(PyExc_OSError, "receive failed: the client lost the server", rc);
    }
    // Any delivered message, including a telemetry one refused below, clears ended.
    r->ended = 0;
    if (qv_msg_kind(m) != QV_KIND_SAMPLES) {
        // Telemetry records are not samples: never returned as data. From a
        // queue the message is ended for good rather than left to come back.
        if (Kind == QV_CTX_PULL) nats_msg_term(m);
        qv_msg_free(m);
        PyErr_SetString(PyExc_ValueError,
                        "received a telemetry frame (TLM16), not samples: it was discarded "
                        "(read telemetry with tessora.telemetry, not as IQ)");
        return nullptr;
    }
    // Only Puller frames keep the message for ack; make_frame frees a subscriber frame's message.
    return make_frame(m, h, Kind == QV_CTX_PULL);
}

template <int Kind> PyObject *Rx_recv(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<RxTraits<Kind>> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"timeout_ms", nullptr};
    // The default of -1 waits without limit.
    int timeout_ms = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char **>(kwlist), &timeout_ms))
        return nullptr;
    return receive<Kind>(self, call, timeout_ms);
}

// Iteration: frames until the end mark (StopIteration), each waited for without limit.
template <int Kind> PyObject *Rx_next(PyObject *self) {
    qv_py::Call<RxTraits<Kind>> call(self);
    if (!call) return nullptr;
    PyObject *f = receive<Kind>(self, call, -1);
    // None becomes the end of iteration: returning null with no error set is StopIteration to
    // Python. Errors from receive pass through unchanged.
    if (f == Py_None) {
        Py_DECREF(f);
        return nullptr;
    }
    return f;
}

template <class T> PyObject *Rx_ended(PyObject *self, void *) {
    qv_py::Call<T> call(self, qv_py::Access::Shared);
    if (!call) return nullptr;
    return PyBool_FromLong(call.core()->ended);
}

#define QV_RX_LIFECYCLE(T)                                                                  \
    {"destroy", (PyCFunction)Rx_destroy<T>, METH_NOARGS,                                    \
     QV_DOC("destroy($self, /)",                                                            \
            "Close the connection; idempotent. A wait on another thread ends (RuntimeError " \
            "'destroyed') within one polling slice.")},                                     \
        {"close", (PyCFunction)Rx_destroy<T>, METH_NOARGS,                                  \
         QV_DOC("close($self, /)", "Same as destroy().")},                                  \
        {"__enter__", (PyCFunction)qv_py::enter<T>, METH_NOARGS,                            \
         QV_DOC("__enter__($self, /)", "Return self.")},                                    \
        {"__exit__", (PyCFunction)Rx_exit<T>, METH_VARARGS,                                 \
         QV_DOC("__exit__($self, *args)", "Destroy; exceptions propagate.")}

// Shared wording of the wait rules, spliced into the recv, pull and push docs.
#define QV_WAIT_RULES                                                                       \
    "The wait runs without the interpreter lock; Ctrl-C ends it with KeyboardInterrupt, "   \
    "tessora.interrupt.interrupt() with InterruptedError, destroy() from another thread "   \
    "with RuntimeError 'destroyed'. "

PyMethodDef Subscriber_methods[] = {
    {"recv", (PyCFunction)(void (*)(void))Rx_recv<QV_CTX_SUB>, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("recv($self, /, timeout_ms=-1)",
            "The next frame as a Frame, or None when none came within timeout_ms (negative: "
            "wait for ever) or the stream ended (then ended is True). Fragmented frames "
            "arrive whole. " QV_WAIT_RULES
            "A telemetry frame or a malformed message raises ValueError and is discarded; the "
            "next recv() goes on with the stream. In a forked child RuntimeError: the "
            "connection is the parent's.")},
    QV_RX_LIFECYCLE(SubT),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef Puller_methods[] = {
    {"pull", (PyCFunction)(void (*)(void))Rx_recv<QV_CTX_PULL>, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("pull($self, /, timeout_ms=-1)",
            "Take the next frame from the queue as a Frame that stays unacknowledged until its "
            "ack(); None when none came within timeout_ms (negative: wait for ever) or this "
            "puller took an end mark (then ended is True; the mark is acknowledged, so each "
            "Pusher.end() ends one puller). " QV_WAIT_RULES
            "A frame lost to Ctrl-C or destroy() is not acknowledged: the server delivers it "
            "again. A telemetry frame or a malformed message raises ValueError and is "
            "removed from the queue for good, unprocessed. In a forked child RuntimeError.")},
    QV_RX_LIFECYCLE(PullT),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Subscriber_getset[] = {
    {"ended", Rx_ended<SubT>, nullptr,
     "Whether the last recv() returned None because the stream ended (False: a timeout).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef Puller_getset[] = {
    {"ended", Rx_ended<PullT>, nullptr,
     "Whether the last pull() returned None because it took an end mark (False: a timeout).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Pusher: the stream sink's conversion over a work-queue context.
struct PushTraits {
    using core_t = wfm_stream_sink;
    // A Pusher's core is the stream sink itself, freed with wfm_stream_sink_close.
    static constexpr auto destroy = wfm_stream_sink_close;
};

PyTypeObject PusherType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int Pusher_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<PushTraits> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"endpoint", "sample_type", nullptr};
    const char *endpoint;
    // Defaults to cf32; the loop below matches only table entries up to QV_CI8, the complex types.
    const char *stype = "cf32";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|s", const_cast<char **>(kwlist), &endpoint,
                                     &stype))
        return -1;
    int wire = -1;
    // A linear search by name over those entries; the index found is the wire type the sink
    // converts to.
    for (int i = 0; i <= QV_CI8; ++i)
        if (strcmp(stype, qv_sample_type_names[i]) == 0) wire = i;
    if (wire < 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8)", stype);
        return -1;
    }
    // The queue is opened before the sink so that open failures get their specific messages from
    // open_context.
    qv_ctx *c = open_context(QV_CTX_PUSH, endpoint, 0);
    if (!c) return -1;
    wfm_stream_sink *s = wfm_stream_sink_over(c, (uint32_t)wire);
    if (!s) return (PyErr_NoMemory(), -1);
    return init.install(s);
}

PyObject *push_failed(wfm_stream_sink *s, int rc, size_t n) {
    switch (rc) {
    // The size quoted is the sample count times the wire element size plus the frame header, set
    // against the server's max_payload. Example: at 8 bytes per sample, 200000 samples give
    // 1600000 bytes plus the header.
    case QV_ERR_TOO_BIG:
        PyErr_Format(PyExc_ValueError,
                     "a frame of %zu samples (%zu bytes with its header) exceeds what the server "
                     "takes in one message (max_payload %lld bytes): push smaller blocks",
                     n, n * qv_sample_type_bytes[s->wire] + QV_FRAME_HEADER_BYTES,
                     (long long)s->ctx->max_payload);
        return nullptr;
    case QV_ERR_CLOSED:
        PyErr_SetString(PyExc_OSError, kClosedConnection);
        return nullptr;
    case QV_ERR_INTERRUPTED:
        PyErr_SetString(PyExc_InterruptedError,
                        "the wait for the server's acknowledgement was interrupted by "
                        "tessora.interrupt.interrupt() (the frame may or may not be stored); "
                        "call resume() before pushing again");
        return nullptr;
    case QV_ERR_SEND: {
        // The context's last error text is used when it has one; an empty text falls back to "send
        // error".
        const char *why = qv_ctx_last_error(s->ctx);
        PyErr_Format(PyExc_OSError, "the server did not store the frame: %s",
                     *why ? why : "send error");
        return nullptr;
    }
    default:
        return qv_py::raise_rc(PyExc_OSError, "push failed", rc);
    }
}

// Runs send (a push of n samples, or the end mark for 0) without the
// interpreter lock and waits for the server to store it: None, or the error set.
template <class Send>
PyObject *wait_for_store(PyObject *self, wfm_stream_sink *s, size_t n, Send send) {
    // A forked child is refused before the lock is released, for push and end alike.
    if (!qv_opener_here(&s->ctx->opener)) return qv_py::raise_opener_refusal();
    // Checked while the lock is still held: whether this thread runs Python signal handlers
    // decides whether restart is needed during the send.
    const bool signals_here = qv_py::runs_signal_handlers();
    qv_py::SignalStop stop;
    if (!stop) return nullptr;
    int rc;
    {
        qv_py::Unlocked<PushTraits> unlocked(self);
        // When this thread handles signals and the send writes on it, system calls cut short by
        // those signals restart during the send, as the header's note on cut-short writes
        // requires.
        qv_py::RestartAfterStopSignals restart(signals_here && wfm_stream_sink_writes_here(s, n));
        rc = send();
    }
    // A Ctrl-C or destroy during the wait takes precedence over the send's own status, leaving it
    // unknown whether the frame was stored.
    if (!wait_ended_well<PushTraits>(self, stop)) return nullptr;
    if (rc != QV_OK) return push_failed(s, rc, n);
    Py_RETURN_NONE;
}

PyObject *Pusher_push(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<PushTraits> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"x", "fs", "fc", nullptr};
    PyObject *x;
    double fs, fc;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", const_cast<char **>(kwlist), &x, &fs, &fc))
        return nullptr;
    wfm_stream_sink *s = call.core();
    // Any input is converted to complex64 first; the sink then converts it to the chosen wire
    // type.
    Ref arr = qv_py::as_array(x, NPY_COMPLEX64);
    if (!arr) return nullptr;
    const size_t n = qv_py::size(arr);
    // An empty array is refused here, which also keeps n of 0 reserved for the end-mark send in
    // wait_for_store.
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "push needs at least one sample");
        return nullptr;
    }
    const qv_cf32 *samples = qv_py::data<const qv_cf32>(arr);
    // The lambda captures by reference and runs inside wait_for_store before this function
    // returns, so arr keeps the samples alive for the whole send.
    return wait_for_store(self, s, n, [&] { return wfm_stream_sink_send(s, samples, n, fs, fc); });
}

PyObject *Pusher_end(PyObject *self, PyObject *) {
    qv_py::Call<PushTraits> call(self);
    if (!call) return nullptr;
    wfm_stream_sink *s = call.core();
    // n of 0 tells wait_for_store this is the end-mark send.
    return wait_for_store(self, s, 0, [&] { return wfm_stream_sink_send_eos(s); });
}

PyMethodDef Pusher_methods[] = {
    {"push", (PyCFunction)(void (*)(void))Pusher_push, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("push($self, /, x, fs, fc)",
            "Put x (complex64, any shape, taken flat; at least one sample) into the work queue "
            "as one frame, with sample rate fs and centre frequency fc in Hz, converted to the "
            "wire type as StreamSink converts. Returns once the server has stored the frame: "
            "it waits up to 5 s for the server's acknowledgement (OSError after that, or when "
            "the server refuses the frame). " QV_WAIT_RULES
            "(An ended wait leaves it unknown whether the frame was stored.) A frame must fit "
            "the server's max_payload (ValueError otherwise: work-queue frames are not "
            "fragmented). In a forked child RuntimeError.")},
    {"end", (PyCFunction)Pusher_end, METH_NOARGS,
     QV_DOC("end($self, /)",
            "Put one end mark into the queue: the puller that takes it sees the end (pull() "
            "returns None, ended True). Call it once per puller that should stop.")},
    QV_RX_LIFECYCLE(PushTraits),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
qv_py::TypeSpec kFrameSpec = {
    "tessora.stream.Frame",
    "One received frame: its samples (decoded to unit full scale), sample_type, fs, fc, seq "
    "and timestamp_ns. A frame taken from a work queue (Puller.pull) stays unacknowledged "
    "until ack(). Frames are made by Subscriber.recv and Puller.pull, not by hand; destroy() "
    "frees one (an unacknowledged queue frame is then delivered again).",
    Frame_methods, Frame_getset, nullptr};

qv_py::TypeSpec kSubscriberSpec = {
    "tessora.stream.Subscriber",
    QV_DOC("Subscriber(endpoint)",
           "Receive the frames that StreamSink (or any publisher of the frame format) sends "
           "to an endpoint's stream.\n\n"
           "  endpoint: nats://HOST:PORT/NAME; receives subject iq.NAME.>. NAME follows "
           "StreamSink's rules (ValueError says why one is refused); an unreachable server "
           "raises ConnectionError.\n"
           "Delivery is at most once: frames published before the Subscriber exists, or "
           "while it is disconnected, are not seen. Iterating yields frames until the end "
           "mark. A context manager; destroy() closes the connection."),
    Subscriber_methods, Subscriber_getset, Rx_init<QV_CTX_SUB>};

qv_py::TypeSpec kPusherSpec = {
    "tessora.stream.Pusher",
    QV_DOC("Pusher(endpoint, sample_type='cf32')",
           "Put frames into the JetStream work queue of an endpoint's stream, each stored by "
           "the server before push() returns.\n\n"
           "  endpoint: nats://HOST:PORT/NAME; the queue (stream QV_WORK_<NAME>, subjects "
           "work.NAME.>, kept for an hour) is made when missing. The server must run "
           "JetStream (nats-server -js).\n"
           "  sample_type: wire type cf32, cf64, ci32, ci16 or ci8, converted as StreamSink "
           "converts (integer types at full scale +/-1.0, saturating, rounded half away from "
           "zero)."),
    Pusher_methods, nullptr, Pusher_init};

qv_py::TypeSpec kPullerSpec = {
    "tessora.stream.Puller",
    QV_DOC("Puller(endpoint, ack_wait_ms=None)",
           "Take frames from the JetStream work queue of an endpoint's stream: each frame goes "
           "to one puller of all those (in any process, on any machine) that pull from it.\n\n"
           "  endpoint: nats://HOST:PORT/NAME, as the Pusher's.\n"
           "  ack_wait_ms: how long the server waits for a pulled frame's ack() before it "
           "delivers the frame again; None keeps the queue's (5000 for a new queue). All "
           "pullers of a queue share one consumer, so a value given here is theirs too.\n"
           "Iterating yields frames until an end mark."),
    Puller_methods, Puller_getset, Rx_init<QV_CTX_PULL>};

}  // namespace

namespace qv_stream_py {

void raise_endpoint_fault(const char *endpoint, const char *fault) {
    // If the endpoint cannot become a str, that conversion's error is the one left set.
    Ref text(PyUnicode_FromString(endpoint));
    if (!text) return;
    // The literal-token hint is added only when qv_endpoint_token_fault reports one for this
    // endpoint.
    PyErr_Format(PyExc_ValueError, "invalid endpoint %R: %s%s", text.get(), fault,
                 qv_endpoint_token_fault(endpoint)
                     ? "; it must make a NATS subject of literal tokens"
                     : "");
}

int add_types(PyObject *m) {
    // Made by the receivers alone: no constructor, and fields beyond the core.
    FrameType.tp_name = kFrameSpec.name;
    FrameType.tp_doc = kFrameSpec.doc;
    FrameType.tp_basicsize = sizeof(FrameObj);
    // DISALLOW_INSTANTIATION stops Python code from calling Frame(); only make_frame builds one,
    // through PyType_GenericNew.
    FrameType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    FrameType.tp_dealloc = Frame_dealloc;
    FrameType.tp_repr = Frame_repr;
    FrameType.tp_methods = kFrameSpec.methods;
    FrameType.tp_getset = kFrameSpec.getset;
    if (PyType_Ready(&FrameType) < 0) return -1;
    // The iteration slots are set before ready_type runs, so they are in place when each type is
    // readied: tp_iter returns the receiver itself, and tp_iternext waits for the next frame.
    SubscriberType.tp_iter = PyObject_SelfIter;
    SubscriberType.tp_iternext = Rx_next<QV_CTX_SUB>;
    PullerType.tp_iter = PyObject_SelfIter;
    PullerType.tp_iternext = Rx_next<QV_CTX_PULL>;
    if (qv_py::ready_type<SubT>(&SubscriberType, kSubscriberSpec) < 0 ||
        qv_py::ready_type<PullT>(&PullerType, kPullerSpec) < 0 ||
        qv_py::ready_type<PushTraits>(&PusherType, kPusherSpec) < 0)
        return -1;
    // All four types are added only after every one of them was readied; any readiness failure
    // returns -1 before the module is touched.
    return qv_py::add_types(m, {{"Frame", &FrameType},
                                {"Subscriber", &SubscriberType},
                                {"Pusher", &PusherType},
                                {"Puller", &PullerType}});
}

}  // namespace qv_stream_py
