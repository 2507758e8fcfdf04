// Module iqreader: Reader over the capture reader core. read_follow waits
// without the interpreter lock; the module adopts the package's process-wide
// interrupt state at import, so raising that flag, or Ctrl-C during the call,
// ends a follow read after its grace.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include <string.h>

#include "capture/reader_core.h"
#include "capture/sigmf_core.h"
#include "interrupt/adopt_py.h"

namespace {

// Binds the generic qv_py helpers (Init, Call, Unlocked, destroy, bound_method, get_fn, set_fn) to
// this core: core_t is the handle type they hold, and destroy is the function they are given to
// release it.
struct ReaderTraits {
    using core_t = iqreader;
    static constexpr auto destroy = iqreader_destroy;
};
using T = ReaderTraits;

// The Python type of Reader; ready_type in PyInit_iqreader fills in its name, doc, method and
// property tables and Reader_init before the module exposes it.
PyTypeObject ReaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Name tables for get_name, each indexed by the integer its iqreader getter returns, so their
// order must follow the core's numbering; kFcSources lists "none" first and then the four BLUE
// tags in the order centre_frequency numbers them 1..4. A value past a table's end raises
// ValueError instead of reading outside it.
constexpr const char *kFileTypes[] = {"raw", "csv", "blue", "sigmf"};
constexpr const char *kModes[] = {"complex", "scalar"};
constexpr const char *kEndians[] = {"le", "be"};
constexpr const char *kFsSources[] = {"none", "xdelta", "core:sample_rate"};
constexpr const char *kFcSources[] = {"none", "FREQ", "RF_FREQ", "CENTER_FREQ", "F_C",
                                      "core:frequency"};
constexpr const char *kT0Sources[] = {"none", "timecode", "sigmf"};
// Why the last read_follow returned nothing, as the ending property reports it.
constexpr const char *kEndings[] = {"none", "eof", "timeout", "interrupted"};

// Refusals of the constructor, by iqreader_refusal_reason; "%s" takes the
// refusal's detail.
const char *const kRefusals[] = {
    "cannot open capture: no such file, unrecognised file type, or an unsupported BLUE format "
    "mode (only S and C are supported)",
    "cannot open capture: it is a tar archive (a SigMF archive, .sigmf, is one), and archives "
    "are not read -- extract the recording and open its .sigmf-data or .sigmf-meta file",
    "cannot open capture: the file is %s, not a regular file (directories, FIFOs, devices and "
    "sockets are not read)",
    "cannot open capture: SigMF datatype '%s' is not supported (only cf32, cf64, ci32, ci16, "
    "ci8 and their real r forms are read; unsigned types are not)",
    "cannot open capture: a .sigmf-meta path must hold a SigMF metadata document (a JSON "
    "object whose \"global\" has a text \"core:datatype\")",
    "cannot open capture: the data file this .sigmf-meta describes does not exist (the file "
    "its \"core:dataset\" names, else its <base>.sigmf-data, else <base> for the sidecar of a "
    "raw or CSV capture)",
    "cannot open capture: this .sigmf-meta describes a non-conforming dataset that is not read: "
    "%s (only a file beside the metadata, named by \"core:dataset\", with header bytes before "
    "the first capture alone)",
    "cannot open capture: its path was recorded again while it was being opened, twice, so its "
    "samples could not be paired with their metadata document; open it again",
    "cannot open capture: the name of its SigMF metadata file would be longer than 1023 bytes, "
    "the longest name the reader looks for",
    "cannot open capture: its SigMF metadata document describes another data file, '%s' (by "
    "its \"core:dataset\", or where the links at the document's name lead), and is not read "
    "for this one",
};
// The long-name refusal states 1023 bytes; this ties that text to the constant, so changing the
// limit fails the build instead of leaving the message wrong.
static_assert(WFM_SIGMF_META_PATH_MAX == 1024, "the refusal above states the longest name");
// Messages that raise_rc attaches, with the core's return code, when iqreader_seek or
// iqreader_seek_time refuses.
const char *const kSeekFailed =
    "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)";
const char *const kSeekTimeFailed =
    "seek_time: the capture declares no sample rate (fs_source is 'none' -- raw and CSV always), "
    "or the time is negative, not finite, or past the end";

// Reader.__init__: PyUnicode_FSConverter turns a str, bytes or path-like path into a new bytes
// object, the two option strings are mapped to the core's numeric hints, and only then is the core
// created and installed, so a bad option never opens a file.
int Reader_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"path", "sample_type", "endian", nullptr};
    PyObject *path_obj = nullptr;
    const char *sample_type = "auto", *endian = "le";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&|ss", const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path_obj, &sample_type, &endian))
        return -1;
    // Ref owns the bytes object the converter made, so it is released on every return below, the
    // error returns included, and keeps the buffer PyBytes_AS_STRING hands to the core alive
    // during the call.
    qv_py::Ref path(path_obj);
    // -2 means no match yet: "auto" gives IQREADER_STYPE_AUTO and skips the loop, which otherwise
    // stops at the first name in qv_sample_type_names that matches and uses its index as the hint.
    int hint = -2;
    if (strcmp(sample_type, "auto") == 0) hint = IQREADER_STYPE_AUTO;
    for (int i = 0; i < QV_SAMPLE_TYPE_COUNT && hint == -2; ++i)
        if (strcmp(sample_type, qv_sample_type_names[i]) == 0) hint = i;
    if (hint == -2) {
        PyErr_Format(PyExc_ValueError,
                     "sample_type must be one of \"auto\", \"cf32\", \"cf64\", \"ci32\", \"ci16\", "
                     "\"ci8\", \"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got '%s'",
                     sample_type);
        return -1;
    }
    // Ends as the index in kEndians, 0 for "le" and 1 for "be", which is the core's big_endian
    // flag; -1 means neither matched.
    int big_endian = -1;
    for (int i = 0; i < 2; ++i)
        if (strcmp(endian, kEndians[i]) == 0) big_endian = i;
    if (big_endian < 0) {
        PyErr_Format(PyExc_ValueError, "endian must be one of \"le\", \"be\", got '%s'", endian);
        return -1;
    }
    iqreader_refusal_t why;
    iqreader *c = iqreader_create_ex(PyBytes_AS_STRING(path.get()), hint, big_endian, &why);
    if (!c) {
        const size_t n = sizeof kRefusals / sizeof kRefusals[0];
        // A negative reason, or one past the table, falls back to the generic refusal at index 0
        // instead of indexing outside kRefusals; why.detail fills the "%s" of the messages that
        // have one.
        const size_t reason = why.reason >= 0 && (size_t)why.reason < n ? (size_t)why.reason : 0;
        PyErr_Format(PyExc_ValueError, kRefusals[reason], why.detail);
        return -1;
    }
    // The core calls qv_interrupted to learn of a stop, which is how Ctrl-C or interrupt() reaches
    // a follow read running without the lock.
    iqreader_set_stop_fn(c, qv_interrupted);
    return init.install(c);
}

// (count=1, out=None)
bool parse_count_out(PyObject *args, PyObject *kw, unsigned long long *count, PyObject **out) {
    static const char *kwlist[] = {"count", "out", nullptr};
    PyObject *n = nullptr;
    *count = 1;
    *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO", const_cast<char **>(kwlist), &n, out))
        return false;
    if (!n) return true;
    // Any integer, a negative one wrapping modulo 2^64 like every unsigned count.
    qv_py::Ref i(PyNumber_Index(n));
    if (!i) return false;
    *count = PyLong_AsUnsignedLongLongMask(i.get());
    // A result of all ones is also a legal masked count, so only a pending exception marks
    // failure.
    return !(*count == (unsigned long long)-1 && PyErr_Occurred());
}

// Reader.read: out.open sizes a new complex64 array for count samples or takes the caller's array,
// the core writes at most out.capacity() samples into it, and finish turns the got samples into
// the return value.
PyObject *Reader_read(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    unsigned long long count;
    PyObject *out_obj;
    if (!parse_count_out(args, kw, &count, &out_obj)) return nullptr;
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_COMPLEX64, (size_t)count)) return nullptr;
    // A caller's out is memory already in use; a new array is fresh pages.
    const uint64_t got = iqreader_read_into(call.core(), count, out.data<qv_cf32>(), out.capacity(),
                                            out_obj != Py_None);
    return out.finish(got);
}

// Reader.read_follow: the core pointer, destination and capacity are all taken while the lock is
// still held, since Unlocked releases it and no Python object may be touched inside that scope.
PyObject *Reader_read_follow(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    unsigned long long count;
    PyObject *out_obj;
    if (!parse_count_out(args, kw, &count, &out_obj)) return nullptr;
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NPY_COMPLEX64, (size_t)count)) return nullptr;
    iqreader *c = call.core();
    qv_cf32 *dst = out.data<qv_cf32>();
    const uint64_t cap = out.capacity();
    // SignalStop is set up before the wait and ended after it; it is what lets Ctrl-C during the
    // call count as a stop.
    qv_py::SignalStop stop;
    if (!stop) return nullptr;
    uint64_t got;
    {
        // Only the core call runs without the interpreter lock; the braces end that region before
        // the lock is needed again.
        qv_py::Unlocked<T> unlocked(self);
        got = iqreader_read_follow(c, count, dst, cap);
    }
    // When end() fails an exception is pending (a Ctrl-C is raised on return), and the samples
    // read in this call are not returned.
    if (!stop.end()) return nullptr;
    return out.finish(got);
}

PyObject *Reader_seek(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    // PyLong_AsLongLong raises for a non-integer or an out-of-range value; -1 is also a legal
    // index, so only a pending exception means failure.
    const long long index = PyLong_AsLongLong(arg);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    const int rc = iqreader_seek(call.core(), (int64_t)index);
    if (rc != 0) return qv_py::raise_rc(PyExc_ValueError, kSeekFailed, rc);
    Py_RETURN_NONE;
}

PyObject *Reader_seek_time(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    // Range checks on the seconds (negative, not finite, past the end) are left to
    // iqreader_seek_time, as kSeekTimeFailed states.
    const double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    const int rc = iqreader_seek_time(call.core(), seconds);
    if (rc != 0) return qv_py::raise_rc(PyExc_ValueError, kSeekTimeFailed, rc);
    Py_RETURN_NONE;
}

// A name property: the table entry of the core's value.
template <auto Fn, const auto &Table> PyObject *get_name(PyObject *self, void *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    const long long v = (long long)Fn(call.core());
    constexpr size_t n = sizeof(Table) / sizeof(Table[0]);
    if (v < 0 || (unsigned long long)v >= n) {
        PyErr_Format(PyExc_ValueError, "value %lld is outside its name table", v);
        return nullptr;
    }
    return PyUnicode_FromString(Table[v]);
}

// Bounded by QV_SAMPLE_TYPE_COUNT instead of an array length, as qv_sample_type_names is not one
// of the tables passed to get_name.
PyObject *get_sample_type(PyObject *self, void *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    const int v = iqreader_get_sample_type(call.core());
    if (v < 0 || v >= QV_SAMPLE_TYPE_COUNT) {
        PyErr_Format(PyExc_ValueError, "value %d is outside its name table", v);
        return nullptr;
    }
    return PyUnicode_FromString(qv_sample_type_names[v]);
}

// One element of a numeric record as a Python number.
PyObject *element(const wfm_kw_record *k, size_t i) {
    const uint8_t *p = static_cast<const uint8_t *>(k->value) + i * k->elem_size;
    switch (k->type) {
    case 'B': return PyLong_FromLong(*reinterpret_cast<const int8_t *>(p));
    case 'I': { int16_t v; memcpy(&v, p, 2); return PyLong_FromLong(v); }
    case 'L': case 'T': { int32_t v; memcpy(&v, p, 4); return PyLong_FromLong(v); }
    case 'X': { int64_t v; memcpy(&v, p, 8); return PyLong_FromLongLong(v); }
    case 'F': { float v; memcpy(&v, p, 4); return PyFloat_FromDouble(v); }
    case 'D': { double v; memcpy(&v, p, 8); return PyFloat_FromDouble(v); }
    default: return nullptr;
    }
}

// Text (A) decodes count bytes as strict UTF-8, so invalid bytes raise UnicodeDecodeError. strchr
// also matches the string's terminating NUL, hence the separate '\0' test. One element gives a
// plain number, any other count a list (an empty list for 0).
PyObject *record_value(const wfm_kw_record *k) {
    if (k->type == 'A')
        return PyUnicode_DecodeUTF8(static_cast<const char *>(k->value), (Py_ssize_t)k->count, nullptr);
    if (!strchr("BILTXFD", k->type) || k->type == '\0') {
        PyErr_Format(PyExc_ValueError, "unknown code '%c'", k->type);
        return nullptr;
    }
    if (k->count == 1) return element(k, 0);
    qv_py::Ref list(PyList_New((Py_ssize_t)k->count));
    if (!list) return nullptr;
    for (size_t i = 0; i < k->count; ++i) {
        PyObject *v = element(k, i);
        // Returning here lets the Ref free the list together with the items already stored in it.
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), (Py_ssize_t)i, v);
    }
    return list.release();
}

// A dict of records in list order; a repeated tag keeps its first position
// and its last value.
template <auto Count, auto At> PyObject *get_records(PyObject *self, void *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    iqreader *c = call.core();
    qv_py::Ref d(PyDict_New());
    if (!d) return nullptr;
    const uint64_t n = Count(c);
    for (uint64_t i = 0; i < n; ++i) {
        const wfm_kw_record *k = At(c, i);
        qv_py::Ref v(record_value(k));
        if (!v) return nullptr;
        if (PyDict_SetItemString(d.get(), k->tag, v.get()) < 0) return nullptr;
    }
    return d.release();
}

// Casts a three-argument function to PyCFunction through void (*)(void), the usual way to avoid a
// function-cast warning, and flags it as taking positional and keyword arguments.
#define QV_KW(fn) (PyCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// The methods of Reader; QV_DOC pairs a text signature with its docstring, and the table ends at
// the all-null sentinel.
PyMethodDef Reader_methods[] = {
    {"read", QV_KW(Reader_read),
     QV_DOC("read($self, /, count=1, out=None)",
     "Up to count samples at unit scale from the "
     "position; fewer at the end of the capture (a BLUE capture ends at its declared size). "
     "Keeps the interpreter lock (read_follow alone releases it).")},
    {"read_follow", QV_KW(Reader_read_follow),
     QV_DOC("read_follow($self, /, count=1, out=None)",
     "Like read, but waits (without the "
     "interpreter lock) for a capture that is still being written. An empty result means it "
     "ended: see `ending` (eof, timeout or interrupted). eof comes where the writer's close "
     "puts the end: the BLUE data_size (also one declared at open), or the length a SigMF "
     "document or sidecar declares; a raw or CSV capture without a sidecar ends only by "
     "follow_timeout_ms. Once the path names another file (recorded again) or none, the "
     "capture ends where its file ends.\n\n"
     "A stop -- Ctrl-C during the call on the main thread, or interrupt() from any thread -- "
     "ends the read when follow_grace_ms > 0: within about 100 ms plus the grace, with "
     "ending \"interrupted\" (unless data or the end marker comes first, or "
     "follow_timeout_ms, which then ends it as \"timeout\"). With "
     "follow_grace_ms 0 (the default) a stop does not end the read: it waits without limit "
     "for data, the end marker or follow_timeout_ms. A Ctrl-C is raised as KeyboardInterrupt "
     "when the call returns. To let Ctrl-C end a follow read: r.follow_grace_ms = 200")},
    {"read_max_out", (PyCFunction)qv_py::bound_method<T, iqreader_read_max_out>, METH_O,
     QV_DOC("read_max_out($self, n, /)", "The out= capacity read(n) needs.")},
    {"read_follow_max_out", (PyCFunction)qv_py::bound_method<T, iqreader_read_follow_max_out>,
     METH_O,
     QV_DOC("read_follow_max_out($self, n, /)", "The out= capacity read_follow(n) needs.")},
    {"seek", Reader_seek, METH_O,
     QV_DOC("seek($self, index, /)",
            "Move to sample index (0 <= index <= num_samples); ValueError otherwise.")},
    {"seek_time", Reader_seek_time, METH_O,
     QV_DOC("seek_time($self, seconds, /)",
            "Move to the frame nearest `seconds` after the first (sample index round(fs * "
            "seconds) * num_channels); needs a stated sample rate.")},
    {"reset", qv_py::no_args<T, iqreader_reset>, METH_NOARGS,
         QV_DOC("reset($self, /)",
                "Back to the first sample.")},
    {"close", (PyCFunction)qv_py::destroy<T>, METH_NOARGS,
         QV_DOC("close($self, /)",
                "Release the files; idempotent.")},
    QV_LIFECYCLE_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// The properties of Reader; name properties go through get_name and its table, the numeric ones
// through QV_RO_FN, and the two follow settings are writable through set_fn.
PyGetSetDef Reader_getset[] = {
    {"file_type", get_name<iqreader_get_file_type, kFileTypes>, nullptr,
     "\"raw\", \"csv\", \"blue\" or \"sigmf\": decided by the path's name (.sigmf-data, "
     ".sigmf-meta, .det, .csv) or a sidecar's sigforge:file_type csv, else by the first 512 "
     "bytes.",
     nullptr},
    {"sample_type", get_sample_type, nullptr, "Wire sample type, \"cf32\" .. \"i8\".", nullptr},
    {"mode", get_name<iqreader_get_mode, kModes>, nullptr, "\"complex\" or \"scalar\".", nullptr},
    {"endian", get_name<iqreader_get_endian, kEndians>, nullptr, "\"le\" or \"be\".", nullptr},
    {"fs_source", get_name<iqreader_get_fs_source, kFsSources>, nullptr,
     "Where fs came from: \"none\", \"xdelta\" or \"core:sample_rate\".", nullptr},
    {"fc_source", get_name<iqreader_get_fc_source, kFcSources>, nullptr,
     "Where fc came from: \"none\", a BLUE keyword tag, or \"core:frequency\".", nullptr},
    {"t0_source", get_name<iqreader_get_t0_source, kT0Sources>, nullptr,
     "Where t0 came from: \"none\", \"timecode\" or \"sigmf\".", nullptr},
    {"ending", get_name<iqreader_get_ending, kEndings>, nullptr,
     "Why the last read_follow returned nothing: \"none\", \"eof\", \"timeout\", \"interrupted\".",
     nullptr},
    QV_RO_FN(T, "fs", iqreader_get_fs, "Sample rate in Hz (0 when not stated)."),
    QV_RO_FN(T, "fc", iqreader_get_fc, "Centre frequency in Hz (0 when not stated)."),
    QV_RO_FN(T, "t0", iqreader_get_t0, "Start time, seconds since the UNIX epoch (0 when not stated)."),
    QV_RO_FN(T, "num_samples", iqreader_get_num_samples,
             "Declared (BLUE) or whole samples on disk; a CSV capture's rows, counted on first use."),
    QV_RO_FN(T, "num_channels", iqreader_get_num_channels,
             "Channels interleaved in the samples (SigMF core:num_channels; 1 when not "
             "declared). Samples come as stored, and num_samples, position and seek count "
             "samples of every channel; seek_time lands on the first channel of a frame."),
    QV_RO_FN(T, "position", iqreader_get_position, "Samples consumed from the first sample."),
    QV_RO_FN(T, "trailing_bytes", iqreader_get_trailing_bytes,
             "Bytes of a partial sample at the end of the data, never read."),
    {"follow_timeout_ms",
     qv_py::get_fn<T, iqreader_get_follow_timeout_ms>,
     qv_py::set_fn<T, [](iqreader *c, uint32_t v) { iqreader_set_follow_timeout_ms(c, v); return 0; },
                   uint32_t>,
     "How long read_follow waits for data, ms (0: without limit).", nullptr},
    {"follow_grace_ms",
     qv_py::get_fn<T, iqreader_get_follow_grace_ms>,
     qv_py::set_fn<T, [](iqreader *c, uint32_t v) { iqreader_set_follow_grace_ms(c, v); return 0; },
                   uint32_t>,
     "How long read_follow goes on after a stop (Ctrl-C or interrupt()), ms. 0 (the "
     "default): the stop does not end a follow read, which waits on for data, the end "
     "marker or follow_timeout_ms; set it > 0 (say 200) so that Ctrl-C ends it.", nullptr},
    {"keywords", get_records<iqreader_num_keywords, iqreader_keyword>, nullptr,
     "BLUE keywords as a dict (keyword area, then extended header; a repeated tag keeps its "
     "last value).", nullptr},
    {"header", get_records<iqreader_num_header_fields, iqreader_header_field>, nullptr,
     "BLUE header control block fields as a dict (empty for other file types).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Size -1: the module keeps no per-module state, and its state is process-wide.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "iqreader", "IqReader module.", -1, nullptr};

}  // namespace

// The type is readied first, then the module is made holding it, then the interrupt state is
// adopted; any failure returns NULL and the Ref releases the module already made.
PyMODINIT_FUNC PyInit_iqreader(void) {
    if (qv_py::ready_type<T>(
            &ReaderType,
            {"iqreader.Reader",
             QV_DOC("Reader(path, sample_type=\"auto\", endian=\"le\")",
             "Capture reader: recognises a raw, csv, blue (attached or detached header) or sigmf "
             "capture and reads it as complex64 at unit scale, follows it while it is written, "
             "and seeks by index or time. The name decides first: a .sigmf-data or .sigmf-meta "
             "path is SigMF, a .det path the data of a detached BLUE capture, and a .csv name (or "
             "a sidecar whose sigforge:file_type is csv) makes it CSV whatever it holds; any "
             "other file is typed by its first 512 bytes. "
             "sample_type and endian describe headerless (raw, csv) files only.\n\npath may name a capture's .sigmf-meta file: it opens the "
             "data file the document describes (the file its core:dataset names beside it, else "
             "<base>.sigmf-data, else <base> for the sidecar of a raw or csv capture). ValueError "
             "\"cannot open capture: ...\" refuses a missing or unrecognised file, a tar archive "
             "(SigMF .sigmf archives are not read), anything but a regular file (directory, FIFO, "
             "device, socket), SigMF datatypes it does not decode (unsigned ones), a SigMF "
             "document that describes another data file, and SigMF metadata names longer than "
             "1023 bytes."),
             Reader_methods, Reader_getset, Reader_init}) < 0)
        return nullptr;
    qv_py::Ref m(qv_py::init_module(&module_def, {{"Reader", &ReaderType}}));
    // The short circuit adopts the interrupt state only once the module exists.
    if (!m || qv_py::adopt_interrupt_state() < 0) return nullptr;
    return m.release();
}
