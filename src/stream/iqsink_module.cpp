// Module iqsink: StreamSink publishes numpy blocks of complex samples to a
// NATS subject in a chosen wire type. It has a closed flag instead of the
// destroyed state of the other types, and no state methods.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"
#include "interrupt/adopt_py.h"
#include "stream/stream_types.h"
#include "stream/wfm_stream_sink.h"

namespace {

// Supplies the core type and its close function to the binding layer's Obj<T>, free_core and
// Unlocked templates.
struct SinkTraits {
    using core_t = wfm_stream_sink;
    static constexpr auto destroy = wfm_stream_sink_close;
};
using T = SinkTraits;

// The shared object layout first, so the busy guard of the binding layer applies.
struct SinkObj {
    qv_py::Obj<T> base;
    // Set by close() and by a failed re-construction, and cleared only by a successful __init__.
    // The getters refuse while it is set, even though core may already be null.
    int32_t closed;
    // Index into kTypeNames of the wire type the sink was opened with. The clipped getter consults
    // the core only when this index is above 1.
    int32_t wire;
};

// The cast is sound because tp_basicsize is sizeof(SinkObj), so every StreamSink instance has this
// layout.
SinkObj *sink_of(PyObject *self) { return reinterpret_cast<SinkObj *>(self); }

constexpr const char *kClosed = "StreamSink is closed";
constexpr const char *kOpenFailed = "wfm_stream_sink_open failed";
// The position of a name is the index passed to wfm_stream_sink_open and stored in wire, so the
// order of this table must not change.
constexpr const char *kTypeNames[QV_SAMPLE_TYPE_COUNT] = {
    "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"};

// Holds the object busy while send converts its array, so a conversion hook
// that closes the sink defers the free to the end of the call. (Call<T> does
// not fit: a sink that never opened is still usable here, and closed is a flag.)
class Busy {
  public:
    explicit Busy(PyObject *self) : o_(&sink_of(self)->base) { o_->busy += 1; }
    // Copying is refused because each copy's destructor would call leave once more than busy was
    // raised.
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    ~Busy() { qv_py::leave(o_); }

  private:
    qv_py::Obj<T> *o_;
};

// False with RuntimeError set when the object is closed or in use elsewhere.
bool usable(PyObject *self) {
    SinkObj *o = sink_of(self);
    // Closed is tested before busy, so a closed sink reports "closed" even while another call
    // still holds it.
    if (o->closed) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return false;
    }
    if (o->base.busy) {
        PyErr_SetString(PyExc_RuntimeError, qv_py::msg::busy);
        return false;
    }
    return true;
}

// False with RuntimeError in a process other than the sink's opener: a forked
// copy shares the opener's connection and must not write on it.
bool opened_here(PyObject *self) {
    // A sink with no core has no opener to compare against, so it passes this check.
    const wfm_stream_sink *s = sink_of(self)->base.core;
    if (!s || qv_opener_here(&s->ctx->opener)) return true;
    qv_py::raise_opener_refusal();
    return false;
}

// While a call holds the sink busy, the core is moved to doomed rather than freed. The running
// call keeps its own pointer, and send's later check sees the null core with doomed set and
// reports the sink closed.
void close_sink(PyObject *self) {
    SinkObj *o = sink_of(self);
    if (o->base.busy) {
        if (o->base.core) {
            o->base.doomed = o->base.core;
            o->base.core = nullptr;
        }
    } else {
        qv_py::free_core(&o->base);
    }
}

// Calling __init__ again on a live object replaces its sink; the sample type defaults to cf32.
int StreamSink_init(PyObject *self, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"endpoint", "sample_type", nullptr};
    const char *endpoint = nullptr;
    const char *stype = "cf32";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|s", const_cast<char **>(kwlist), &endpoint,
                                     &stype))
        return -1;
    int index = -1;
    // The names are distinct, so the loop finds at most one match even though it does not stop
    // early.
    for (int i = 0; i < QV_SAMPLE_TYPE_COUNT; ++i)
        if (strcmp(stype, kTypeNames[i]) == 0) index = i;
    if (index < 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, "
                     "i32, i16, i8)",
                     stype);
        return -1;
    }
    // Refused before the old sink is touched, like an unknown sample type. A
    // fault of length names its limit; one of the tokens gets the rule.
    if (const char *fault = qv_endpoint_name_fault(endpoint)) {
        qv_stream_py::raise_endpoint_fault(endpoint, fault);
        return -1;
    }
    SinkObj *o = sink_of(self);
    // A busy sink is refused here because freeing its core below would pull it from under the call
    // in progress.
    if (o->base.busy) {
        PyErr_SetString(PyExc_RuntimeError, qv_py::msg::busy);
        return -1;
    }
    // Only a sink that was open before becomes closed on failure. A first construction that fails
    // leaves closed at 0 with a null core.
    const bool had_sink = o->base.core != nullptr;
    // The old sink is freed before the new one opens, so a failed reopen leaves no sink at all.
    qv_py::free_core(&o->base);
    o->base.core = wfm_stream_sink_open(endpoint, (uint32_t)index);
    if (!o->base.core) {
        // A re-construction that fails leaves the object closed.
        if (had_sink) o->closed = 1;
        PyErr_SetString(PyExc_RuntimeError, kOpenFailed);
        return -1;
    }
    // Success clears closed, so a closed sink can be opened again by calling __init__.
    o->closed = 0;
    o->wire = index;
    return 0;
}

PyObject *StreamSink_send(PyObject *self, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"iq", "fs", "fc", nullptr};
    PyObject *x;
    double fs, fc;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", const_cast<char **>(kwlist), &x, &fs, &fc))
        return nullptr;
    // The checks run before Busy is taken. Otherwise usable would see this very call's busy count
    // and refuse it.
    if (!usable(self) || !opened_here(self)) return nullptr;
    // Busy is held until return, covering both the array conversion and the unlocked send.
    Busy busy(self);
    qv_py::Ref arr = qv_py::as_array(x, NPY_COMPLEX64);
    if (!arr) return nullptr;
    SinkObj *o = sink_of(self);
    // Converting x can run Python code that closes the sink. That close either sets closed or,
    // since busy is held, moves the core to doomed, so both states are re-checked here.
    if (o->closed || (!o->base.core && o->base.doomed)) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return nullptr;
    }
    // The pointer is read while the interpreter lock is still held; the busy count keeps close
    // from freeing it during the unlocked send.
    wfm_stream_sink *sink = o->base.core;
    const auto *iq = qv_py::data<const qv_cf32>(arr);
    const size_t n = qv_py::size(arr);
    // This is queried before the lock is released, because the restart guard is set up inside the
    // unlocked block.
    const bool signals_here = qv_py::runs_signal_handlers();
    int rc;
    {
        qv_py::Unlocked<T> unlocked(self);
        // The restart guard is armed only when this thread runs signal handlers and the core
        // reports that these n samples are written here.
        qv_py::RestartAfterStopSignals restart(signals_here &&
                                               wfm_stream_sink_writes_here(sink, n));
        rc = wfm_stream_sink_send(sink, iq, n, fs, fc);
    }
    // A failing status is returned as a plain int rather than raised, unlike send_eos and drain.
    return PyLong_FromLong(rc);
}

PyObject *raise_status(const char *what, int rc) {
    return qv_py::raise_rc(PyExc_OSError, what, rc);
}

// Unlike send, this call takes no Busy and keeps the interpreter lock. A nonzero status becomes
// OSError.
PyObject *StreamSink_send_eos(PyObject *self, PyObject *, PyObject *) {
    if (!usable(self) || !opened_here(self)) return nullptr;
    wfm_stream_sink *sink = sink_of(self)->base.core;
    int rc;
    {
        // A sample count of 0 asks whether the end-of-stream frame alone is written here.
        qv_py::RestartAfterStopSignals restart(qv_py::runs_signal_handlers() &&
                                               wfm_stream_sink_writes_here(sink, 0));
        rc = wfm_stream_sink_send_eos(sink);
    }
    if (rc != 0) return raise_status("wfm_stream_sink_send_eos failed", rc);
    Py_RETURN_NONE;
}

// timeout_ms defaults to 0; the value is passed to the core unchanged.
PyObject *StreamSink_drain(PyObject *self, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"timeout_ms", nullptr};
    int timeout_ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char **>(kwlist), &timeout_ms))
        return nullptr;
    // The wait for the server may last the whole timeout: other threads run
    // meanwhile, and Ctrl-C or interrupt() ends it. (A signal handler run here
    // may close the sink: it is checked after.)
    qv_py::SignalStop stop;
    // stop is set up first, so the closed, busy and opener checks see any close made by a signal
    // handler run at that point.
    if (!stop || !usable(self) || !opened_here(self)) return nullptr;
    wfm_stream_sink *sink = sink_of(self)->base.core;
    int rc;
    {
        // Only the core call runs without the lock; the sink pointer was read while the lock was
        // held.
        qv_py::Unlocked<T> unlocked(self);
        rc = wfm_stream_sink_drain(sink, timeout_ms);
    }
    // A stop is reported before the drain status, so KeyboardInterrupt takes precedence over an
    // OSError for the same call.
    if (!stop.end()) return nullptr;
    if (rc != 0) return raise_status("wfm_stream_sink_drain failed", rc);
    Py_RETURN_NONE;
}

// Any nonzero int turns tracking on. There is no opener check because this writes nothing to the
// connection.
PyObject *StreamSink_track_clipping(PyObject *self, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"on", nullptr};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char **>(kwlist), &on))
        return nullptr;
    if (!usable(self)) return nullptr;
    wfm_stream_sink_track_clipping(sink_of(self)->base.core, on);
    Py_RETURN_NONE;
}

// The call is idempotent. A sink that never opened has no core, so close leaves its closed flag at
// 0.
PyObject *StreamSink_close(PyObject *self, PyObject *) {
    SinkObj *o = sink_of(self);
    if (!o->closed && o->base.core) {
        close_sink(self);
        o->closed = 1;
    }
    Py_RETURN_NONE;
}

PyObject *StreamSink_enter(PyObject *self, PyObject *) {
    // The returned value must be a new reference, hence the increment.
    Py_INCREF(self);
    return self;
}

// Returning None, which is falsy, lets an exception raised inside the with block propagate.
PyObject *StreamSink_exit(PyObject *self, PyObject *) { return StreamSink_close(self, nullptr); }

void StreamSink_dealloc(PyObject *self) {
    // The core is freed whatever the closed flag says; after close() it is already null or moved
    // to doomed.
    qv_py::free_core(&sink_of(self)->base);
    Py_TYPE(self)->tp_free(self);
}

// Readers check only closed, not busy or the opener, so the getters also work from a forked child.
bool open_for_read(PyObject *self) {
    if (sink_of(self)->closed) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return false;
    }
    return true;
}

PyObject *StreamSink_peak_dbfs(PyObject *self, void *) {
    if (!open_for_read(self)) return nullptr;
    double peak = wfm_stream_sink_peak(sink_of(self)->base.core);
    // A peak of 0 gives -inf. For example, a peak of 0.5 gives 20*log10(0.5), about -6.02 dBFS.
    return PyFloat_FromDouble(peak > 0.0 ? 20.0 * log10(peak) : -Py_HUGE_VAL);
}

PyObject *StreamSink_clip_fraction(PyObject *self, void *) {
    if (!open_for_read(self)) return nullptr;
    return PyFloat_FromDouble(wfm_stream_sink_clip_fraction(sink_of(self)->base.core));
}

PyObject *StreamSink_clipped(PyObject *self, void *) {
    if (!open_for_read(self)) return nullptr;
    SinkObj *o = sink_of(self);
    // Converts the C condition to a Python bool; the core is asked only when wire is above 1.
    return PyBool_FromLong(o->wire > 1 && wfm_stream_sink_clipped(o->base.core));
}

PyMethodDef StreamSink_methods[] = {
    {"send", (PyCFunction)(void (*)(void))StreamSink_send, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("send($self, /, iq, fs, fc)",
            "Publish iq (complex64, any shape, taken flat) as one frame with sample rate fs "
            "and centre frequency fc in Hz. Returns the status: 0 on success, negative on "
            "failure (not raised). A frame larger than the server's max_payload goes out in "
            "fragments (docs/stream-frames.md gives the layout). Delivery is at most once: "
            "while the server is away, 0 means buffered by the client (up to 8 MiB), and "
            "frames still buffered or published before a subscriber has reconnected are "
            "lost; -2 once that buffer is full means this frame was dropped. Ctrl-C does not "
            "cut a frame short: KeyboardInterrupt comes once the connection has taken the "
            "whole frame. Runs without the interpreter lock. In a process other than the one "
            "that opened the sink (a forked child) send, send_eos and drain raise "
            "RuntimeError and nothing reaches the connection: it is the opener's.")},
    {"send_eos", (PyCFunction)(void (*)(void))StreamSink_send_eos, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("send_eos($self, /, *args, **kwargs)",
            "Publish the end-of-stream frame; send it before draining.")},
    {"drain", (PyCFunction)(void (*)(void))StreamSink_drain, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("drain($self, /, timeout_ms=0)",
            "Let everything already sent reach the server, then close the connection (0 or "
            "less waits up to 5 s). Without it, closing relies on the client's own bounded "
            "best-effort flush. The wait releases the interpreter lock; Ctrl-C ends it with "
            "KeyboardInterrupt, interrupt() with OSError (rc=-8). The client goes on with a "
            "drain that ended early (by a stop or its timeout): call drain() again to wait "
            "for it; once the connection is closed drain() returns at once.")},
    {"track_clipping", (PyCFunction)(void (*)(void))StreamSink_track_clipping,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("track_clipping($self, /, on=1)",
            "Count clipping components of later integer conversions.")},
    {"close", (PyCFunction)StreamSink_close, METH_NOARGS,
     QV_DOC("close($self, /)", "Close the sink; idempotent.")},
    {"__enter__", (PyCFunction)StreamSink_enter, METH_NOARGS,
     QV_DOC("__enter__($self, /)", "Return self.")},
    {"__exit__", (PyCFunction)StreamSink_exit, METH_VARARGS,
     QV_DOC("__exit__($self, *args)", "Close; exceptions propagate.")},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so all three attributes are read-only.
PyGetSetDef StreamSink_getset[] = {
    {"peak_dbfs", StreamSink_peak_dbfs, nullptr,
     "20*log10 of the largest component magnitude converted to an integer wire type; -inf "
     "before any.",
     nullptr},
    {"clip_fraction", StreamSink_clip_fraction, nullptr,
     "Components counted as clipping (while tracking) over components converted to an integer "
     "wire type.",
     nullptr},
    {"clipped", StreamSink_clipped, nullptr,
     "True once any component converted to an integer wire type has saturated.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the header is set statically; the remaining slots are filled in PyInit_iqsink before
// PyType_Ready.
PyTypeObject StreamSinkType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "iqsink",
    "IQ streams over NATS: StreamSink publishes complex64 blocks as framed IQ (subject "
    "iq.NAME.TYPE) in a chosen wire type, then the end of the stream. The same type is "
    "tessora.wfm.StreamSink. The receiving side and the JetStream work queue (Frame, "
    "Subscriber, Pusher, Puller) are offered by tessora.stream; docs/stream-frames.md gives "
    "the frame layout.",
    -1, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_iqsink(void) {
    // numpy's C API must be imported before any array conversion in this module.
    if (qv_py::import_numpy() < 0) return nullptr;
    PyTypeObject *tp = &StreamSinkType;
    tp->tp_name = "tessora.wfm.StreamSink";
    tp->tp_doc =
        QV_DOC("StreamSink(endpoint, sample_type='cf32')",
        "Open a stream sink (PUB) bound to a NATS subject.\n\n"
        "  endpoint: nats://HOST:PORT/NAME; frames go to subject iq.NAME.<TYPE>. NAME must make "
        "literal subject tokens (no white space or control characters, no empty token, no token "
        "'*' or '>') and fit its subjects (docs/stream-frames.md gives the limit); another "
        "raises ValueError.\n"
        "  sample_type: wire type, 0 cf32, 1 cf64, 2 ci32, 3 ci16, 4 ci8; integer types use full "
        "scale +/-1.0 (saturating, rounded half away from zero).\n"
        "The largest integer stands for 1 - 2^-(N-1), so +1.0 itself saturates and counts as "
        "clipped: scale a signal that reaches full scale down by the headroom it needs before "
        "sending.");
    tp->tp_basicsize = sizeof(SinkObj);
    tp->tp_flags = Py_TPFLAGS_DEFAULT;
    // PyType_GenericNew zero-fills the object, so closed is 0 and core is null until __init__
    // succeeds.
    tp->tp_new = PyType_GenericNew;
    tp->tp_init = StreamSink_init;
    tp->tp_dealloc = StreamSink_dealloc;
    tp->tp_methods = StreamSink_methods;
    tp->tp_getset = StreamSink_getset;
    if (PyType_Ready(tp) < 0) return nullptr;
    qv_py::Ref m(PyModule_Create(&module_def));
    // If any step fails, NULL is returned with the error set, and the Ref drops the partly built
    // module.
    if (!m || qv_py::add_types(m.get(), {{"StreamSink", tp}}) < 0 ||
        qv_stream_py::add_types(m.get()) < 0)
        return nullptr;
    // The types' Python names place them in tessora.wfm and tessora.stream;
    // __all__ lists them here too, for help() and star imports.
    qv_py::Ref all(Py_BuildValue("[sssss]", "StreamSink", "Frame", "Subscriber", "Pusher",
                                 "Puller"));
    // PyModule_AddObject steals the reference only on success, so the Ref is released only after
    // the call succeeds; on failure the Ref still frees the list.
    if (!all || PyModule_AddObject(m.get(), "__all__", all.get()) < 0) return nullptr;
    all.release();
    // Runs last, once the module and its types are fully in place.
    if (qv_py::adopt_interrupt_state() < 0) return nullptr;
    return m.release();
}
