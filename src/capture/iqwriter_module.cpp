// Module iqwriter: Writer over the capture writer core, and the detached BLUE
// header writer. Every call holds the interpreter lock.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include <string.h>

#include "capture/iqwriter_core.h"

namespace {

// Traits that bind the qv_py templates used below (Init, Call, Obj, enter, ready_type, QV_RO_FN)
// to this core: core_t is the pointer type the wrapper holds, and destroy is what it calls when an
// unclosed writer is collected.
struct WriterTraits {
    using core_t = iqwriter;
    // Collection of an unclosed writer finishes the capture; nobody is left
    // to hear about a failure then.
    static constexpr auto destroy = iqwriter_destroy;
};
using T = WriterTraits;

// Only the object header is set here; PyInit_iqwriter fills in the rest through ready_type before
// the type is used.
PyTypeObject WriterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// A name's index is passed to the core as ftype, so the order must follow enum wfm_ftype: "blue"
// is found at 2, which is WFM_FTYPE_BLUE.
constexpr const char *kFileTypes[] = {"raw", "csv", "blue", "sigmf"};
// The index is the big_endian flag itself: "le" gives 0 and "be" gives 1.
constexpr const char *kEndians[] = {"le", "be"};

// Exact, case-sensitive match deduced over the whole array: find_name(kEndians, "be") returns 1,
// while "BE" or "" returns -1.
template <size_t N> int find_name(const char *const (&names)[N], const char *s) {
    for (size_t i = 0; i < N; ++i)
        if (strcmp(names[i], s) == 0) return (int)i;
    return -1;
}

// The index found is passed as stype, so the order of qv_sample_type_names decides which wire type
// a name selects.
int find_sample_type(const char *s) {
    for (int i = 0; i < QV_SAMPLE_TYPE_COUNT; ++i)
        if (strcmp(qv_sample_type_names[i], s) == 0) return i;
    return -1;
}

// Refusals of the constructor, by iqwriter_refusal_reason (NULL: the core's
// open gives no such reason); "%s" takes the refusal's detail where the
// reason has one.
const char *const kOpenFailed[] = {
    "cannot open the capture for writing: check the path, the directory, and permissions -- "
    "and note that file_type=\"sigmf\" requires a path ending in .sigmf-data, since a SigMF "
    "capture is a <base>.sigmf-data + <base>.sigmf-meta pair found by name",
    "cannot open the capture for writing: another writer has this path open (in this process "
    "or another) and has not closed it; copies of a writer in processes forked from its own "
    "do not hold it",
    "cannot open the capture for writing: its metadata file name holds the document of another "
    "recording, whose data file is '%s'; that document is neither replaced nor removed, and a "
    "SigMF capture here, or a raw or CSV one with its sidecar, would replace it -- record "
    "under another name (or as BLUE, or raw or CSV with sidecar=False), or move that "
    "recording",
    "cannot open the capture for writing: the earlier file '%s' is another user's, or of a "
    "group the caller is not in, and the file replacing it could not be given its owner and "
    "group -- record there as its owner (in its group) or as root, or under another name",
    nullptr,  // IQWRITER_REFUSED_NOT_OPENER: refuses calls on a writer, never an open
    "cannot open the capture for writing: its metadata document would be read as that of "
    "another data file, '%s' (a reader pairs <base>.sigmf-meta with <base>.sigmf-data before "
    "<base>, and also where the links at the document's name lead) -- record under another "
    "name (a raw or CSV capture also with sidecar=False), or move that file",
    "cannot open the capture for writing: the SigMF metadata document '%s' is not this "
    "capture's, yet a reader would take it for this capture's document -- record under another "
    "name, or move that document",
    "cannot open the capture for writing: a path ending in .sigmf-meta names a SigMF metadata "
    "document (there, that of '%s'), which no reader takes for samples -- record under another "
    "name",
    "cannot open the capture for writing: the name of its SigMF metadata file would be longer "
    "than 1023 bytes, the longest name written (and the longest a reader looks for) -- record "
    "under a shorter path (or, raw or CSV, with sidecar=False)",
};
// The last refusal message spells out 1023, which is WFM_SIGMF_META_PATH_MAX - 1; if the constant
// changes, this stops the build until the text is updated.
static_assert(WFM_SIGMF_META_PATH_MAX == 1024, "the refusal above states the longest name");
// Failures of close, by iqwriter_close_failure; "%s" takes the failure's
// detail where the reason has one.
const char *const kCloseFailed[] = {
    "failed to finalise the capture: the trailing header patch or extended header was not "
    "written",
    "failed to finalise the capture: its path no longer names the file written (another file "
    "was put there while the writer was open); no document was written over that file's",
    "failed to finalise the capture: its metadata document would now be read as that of "
    "another data file, '%s', put beside the capture while it was open; the document was "
    "removed, so the capture has none",
    "failed to finalise the capture: its metadata document '%s' was replaced or rewritten by "
    "another program while the capture was open, and is left as it is",
};

// The message of a refusal or failure of the core, from its table.
template <size_t N>
void raise_reason(PyObject *type, const char *const (&messages)[N], const iqwriter_refusal_t &why) {
    // A negative or out-of-range reason, or one whose entry is NULL, falls back to entry 0:
    // IQWRITER_REFUSED_NOT_OPENER (4) in kOpenFailed, or reason 9 in either table, gives the
    // generic message.
    const size_t reason =
        why.reason >= 0 && (size_t)why.reason < N && messages[why.reason] ? (size_t)why.reason : 0;
    // Each entry is used as the format string; an entry without "%s" ignores detail, and detail is
    // NUL-terminated (possibly empty), so it is always a valid argument.
    PyErr_Format(type, messages[reason], why.detail);
}

// Maps the file, sample and endian names to the core's codes, opens the capture by path, and turns
// a refusal into OSError with the message for its reason.
int Writer_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    // The order must match "O&d|sssdKddO": path and fs are required, and the rest take the
    // defaults declared below.
    static const char *kwlist[] = {"path", "fs", "file_type", "sample_type", "endian", "fc",
                                   "total", "headroom", "t0", "sidecar", nullptr};
    PyObject *path_obj = nullptr;
    double fs, fc = 0.0, headroom = 0.0, t0 = 0.0;
    const char *file_type = "raw", *sample_type = "cf32", *endian = "le";
    unsigned long long total = 0;
    // A borrowed default; PyObject_IsTrue below accepts any object, so a caller may pass 0, None
    // or a non-empty value.
    PyObject *sidecar_obj = Py_True;
    // O& with PyUnicode_FSConverter turns a str or path-like into a new bytes object in path_obj,
    // which the core receives as a byte path.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|sssdKddO", const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path_obj, &fs, &file_type,
                                     &sample_type, &endian, &fc, &total, &headroom, &t0,
                                     &sidecar_obj))
        return -1;
    // Owns the converted bytes, so they are released on every return below, and PyBytes_AS_STRING
    // stays valid until the core call.
    qv_py::Ref path(path_obj);
    const int ftype = find_name(kFileTypes, file_type);
    if (ftype < 0) {
        PyErr_Format(PyExc_ValueError,
                     "file_type must be one of \"raw\", \"csv\", \"blue\", \"sigmf\", got '%s'",
                     file_type);
        return -1;
    }
    const int stype = find_sample_type(sample_type);
    if (stype < 0) {
        PyErr_Format(PyExc_ValueError,
                     "sample_type must be one of \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", "
                     "\"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got '%s'",
                     sample_type);
        return -1;
    }
    const int big_endian = find_name(kEndians, endian);
    if (big_endian < 0) {
        PyErr_Format(PyExc_ValueError, "endian must be one of \"le\", \"be\", got '%s'", endian);
        return -1;
    }
    // -1 means that computing the truth of the object raised, and that error is passed on.
    const int sidecar = PyObject_IsTrue(sidecar_obj);
    if (sidecar < 0) return -1;
    // Filled only when the core refuses, so it is read only when c is NULL.
    iqwriter_refusal_t why;
    iqwriter *c = iqwriter_create_ex(PyBytes_AS_STRING(path.get()), ftype, stype, big_endian,
                                     (uint64_t)total, sidecar != 0, fs, fc, headroom, t0, &why);
    if (!c) {
        raise_reason(PyExc_OSError, kOpenFailed, why);
        return -1;
    }
    return init.install(c);
}

// Converts any array-like to complex64 and passes its element count, so an array of shape (2, 3)
// writes 6 samples.
PyObject *Writer_write(PyObject *self, PyObject *x_obj) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    qv_py::Ref x = qv_py::as_array(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    iqwriter *c = call.core();
    const uint64_t n = iqwriter_write(c, qv_py::data<qv_cf32>(x), qv_py::size(x));
    // A result of 0 can mean an empty input, nothing landing, or a refusal; only a refusal from a
    // forked process raises, and an empty array returns 0.
    if (n == 0 && iqwriter_last_refusal(c) == IQWRITER_REFUSED_NOT_OPENER)
        return qv_py::raise_opener_refusal();
    return PyLong_FromUnsignedLongLong(n);
}

PyObject *Writer_flush(PyObject *self, PyObject *) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    const int rc = iqwriter_flush(call.core());
    // A non-zero rc comes either from a refusal or from a stream error; the refusal is checked
    // first so that a forked child gets the opener's error, not OSError.
    if (rc != 0 && iqwriter_last_refusal(call.core()) == IQWRITER_REFUSED_NOT_OPENER)
        return qv_py::raise_opener_refusal();
    if (rc != 0) return qv_py::raise_rc(PyExc_OSError, "flush failed", rc);
    Py_RETURN_NONE;
}

PyObject *Writer_track_clipping(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"on", nullptr};
    // Defaults to 1, so track_clipping() with no arguments turns counting on; any non-zero value
    // does too.
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char **>(kwlist), &on)) return nullptr;
    iqwriter_track_clipping(call.core(), on);
    Py_RETURN_NONE;
}

// Element widths of the numeric keyword types; 0 for any other letter.
size_t numeric_width(int type) {
    // Bytes per element of each numeric type letter; 'A' is handled by the caller, and any other
    // letter gives 0, which add_keyword rejects.
    switch (type) {
        case 'B': return 1;
        case 'I': return 2;
        case 'L': case 'T': case 'F': return 4;
        case 'D': case 'X': return 8;
        default: return 0;
    }
}

// One element of a numeric keyword, stored at dst in host order.
int put_element(PyObject *v, int type, uint8_t *dst) {
    // PyFloat_AsDouble also takes ints and objects with __float__; for 'F' the double is narrowed,
    // so 0.1 is stored as the nearest float32.
    if (type == 'F' || type == 'D') {
        const double d = PyFloat_AsDouble(v);
        // -1.0 may be a real value, so only a pending error marks a failure.
        if (d == -1.0 && PyErr_Occurred()) return -1;
        if (type == 'D') {
            memcpy(dst, &d, 8);
        } else {
            const float f = (float)d;
            memcpy(dst, &f, 4);
        }
        return 0;
    }
    // Out-of-range Python ints raise OverflowError here; narrower widths keep the low bytes, so
    // 300 as 'B' stores 44 and -1 as 'I' stores 0xFFFF.
    const long long i = PyLong_AsLongLong(v);
    if (i == -1 && PyErr_Occurred()) return -1;
    // Two's complement low bytes of the value (the host is little-endian).
    memcpy(dst, &i, numeric_width(type));
    return 0;
}

// Builds the keyword's elements in host order (UTF-8 bytes for 'A') and hands them to the core,
// which records them only for BLUE captures.
PyObject *Writer_add_keyword(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    static const char *kwlist[] = {"tag", "type", "value", nullptr};
    const char *tag;
    // The "C" format yields the code point of a one-character str, so any character arrives; only
    // 'A' and the letters numeric_width knows go further.
    int type;
    PyObject *value;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "sCO", const_cast<char **>(kwlist), &tag, &type, &value))
        return nullptr;
    qv_py::Ref text;  // keeps the str whose UTF-8 bytes are handed over
    const void *data = nullptr;
    size_t count = 0;
    uint8_t *buf = nullptr;
    if (type == 'A') {
        if (!PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "value must be a str");
            return nullptr;
        }
        Py_ssize_t n;
        // The UTF-8 buffer belongs to the str, and count is its byte length: "é" gives 2.
        const char *s = PyUnicode_AsUTF8AndSize(value, &n);
        if (!s) return nullptr;
        // Ref takes over a reference, so one is added first; text then keeps s valid until the
        // core call.
        Py_INCREF(value);
        text = qv_py::Ref(value);
        data = s;
        count = (size_t)n;
    } else {
        const size_t width = numeric_width(type);
        if (width == 0) {
            PyErr_Format(PyExc_ValueError, "unsupported code '%c'", type);
            return nullptr;
        }
        // A str is not split into characters: given to a numeric type, it goes to put_element,
        // which raises TypeError; a plain number becomes one element.
        if (!PySequence_Check(value) || PyUnicode_Check(value)) {
            buf = static_cast<uint8_t *>(PyMem_Malloc(width));
            if (!buf) return PyErr_NoMemory();
            if (put_element(value, type, buf) < 0) {
                PyMem_Free(buf);
                return nullptr;
            }
            count = 1;
        } else {
            // PySequence_Fast returns a list or tuple; a list comes back as the caller's own
            // object, hence the tuple copy below.
            qv_py::Ref seq(PySequence_Fast(value, "value must be a number or a sequence"));
            if (!seq) return nullptr;
            // Converting an element can run Python code that empties or
            // shrinks the caller's list; a tuple of the elements cannot change.
            if (PyList_Check(seq.get())) {
                seq = qv_py::Ref(PyList_AsTuple(seq.get()));
                if (!seq) return nullptr;
            }
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
            // The core takes count >= 1, so an empty sequence is rejected here with a clearer
            // message.
            if (n == 0) {
                PyErr_SetString(PyExc_ValueError, "value sequence is empty");
                return nullptr;
            }
            // PyMem_Calloc checks n * width for overflow and zero-fills the buffer.
            buf = static_cast<uint8_t *>(PyMem_Calloc((size_t)n, width));
            if (!buf) return PyErr_NoMemory();
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Borrowed items: the tuple owns them.
                if (put_element(PySequence_Fast_GET_ITEM(seq.get(), i), type, buf + i * width) < 0) {
                    PyMem_Free(buf);
                    return nullptr;
                }
            }
            count = (size_t)n;
        }
        data = buf;
    }
    // The narrowing is lossless here, since type is 'A' or one of the ASCII letters numeric_width
    // accepted.
    const int rc = iqwriter_add_keyword(call.core(), tag, (char)type, data, count);
    // Freed whatever the core returned; it is NULL for 'A', which PyMem_Free accepts.
    PyMem_Free(buf);
    if (rc != 0 && iqwriter_last_refusal(call.core()) == IQWRITER_REFUSED_NOT_OPENER)
        return qv_py::raise_opener_refusal();
    if (rc != 0) {
        PyErr_SetString(PyExc_ValueError, "add_keyword failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Detaches the core from the wrapper before finishing it, so a second close, destroy or __exit__
// finds NULL and returns None.
PyObject *Writer_close(PyObject *self, PyObject *) {
    qv_py::Obj<T> *o = qv_py::as_obj<T>(self);
    if (!o->core) Py_RETURN_NONE;
    iqwriter *c = o->core;
    o->core = nullptr;
    if (o->busy) {
        // The call in flight (whose argument conversion closed the writer)
        // finishes the capture when it ends.
        o->doomed = c;
        Py_RETURN_NONE;
    }
    iqwriter_refusal_t why;
    // close_ex frees the writer even when it fails, which is why o->core was cleared first; why is
    // read only on -1.
    if (iqwriter_close_ex(c, &why) != 0) {
        raise_reason(PyExc_OSError, kCloseFailed, why);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Returns None, which is falsy, so an exception from the with-body propagates; a failing close
// raises OSError from __exit__ instead.
PyObject *Writer_exit(PyObject *self, PyObject *) { return Writer_close(self, nullptr); }

// Turns the core's 0 or 1 into a C++ bool for the clipped getter.
bool writer_clipped(const iqwriter *w) { return iqwriter_get_clipped(w) != 0; }

// Casts a keyword-taking function through void(*)(void) to PyCFunction, and pairs it with the
// flags under which Python passes the keyword dict.
#define QV_KW(fn) (PyCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// destroy is bound to the same function as close, so both share its idempotence and forked-process
// behaviour.
PyMethodDef Writer_methods[] = {
    {"write", Writer_write, METH_O,
     QV_DOC("write($self, x, /)",
            "Append the samples of x (any shape, taken flat, as complex64 at unit scale) in "
            "the wire type; returns the samples that landed (fewer on a short write). Keeps "
            "the interpreter lock, as every call of a Writer does. In a process forked from "
            "the writer's, write, flush and add_keyword raise RuntimeError: only the opener "
            "writes.")},
    {"flush", Writer_flush, METH_NOARGS,
     QV_DOC("flush($self, /)",
            "Hand everything written so far to the file; OSError when a write failed.")},
    {"track_clipping", QV_KW(Writer_track_clipping),
     QV_DOC("track_clipping($self, /, on=1)",
            "Count saturated components from now on (0 turns it off).")},
    {"add_keyword", QV_KW(Writer_add_keyword),
     QV_DOC("add_keyword($self, /, tag, type, value)",
     "Add a BLUE keyword (blue captures only). type 'A' takes a "
     "str; 'B', 'I', 'L', 'T', 'X' integers and 'F', 'D' floats, one value or a sequence.")},
    {"close", Writer_close, METH_NOARGS,
     QV_DOC("close($self, /)",
            "Finish the capture (header patches, extended header, metadata); OSError when "
            "that fails. Idempotent. In a process forked from the opener's it only closes "
            "that process's copies of the files, writing nothing, and returns None.")},
    {"destroy", Writer_close, METH_NOARGS, QV_DOC("destroy($self, /)", "The same as close().")},
    {"__enter__", (PyCFunction)qv_py::enter<T>, METH_NOARGS,
     QV_DOC("__enter__($self, /)", "Return self.")},
    {"__exit__", Writer_exit, METH_VARARGS,
     QV_DOC("__exit__($self, *args)", "Close; exceptions of the with-body propagate.")},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only getters that read the core on each access.
PyGetSetDef Writer_getset[] = {
    QV_RO_FN(T, "clip_fraction", iqwriter_get_clip_fraction,
             "Counted saturated components / (2 * samples written); components are counted "
             "only while track_clipping() is on (off at open)."),
    QV_RO_FN(T, "peak_dbfs", iqwriter_get_peak_dbfs,
             "20 log10 of the largest absolute component after gain; -inf before any write."),
    QV_RO_FN(T, "clipped", writer_clipped,
             "True once a component of an integer wire type has saturated."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Writes a standalone BLUE header by path, with no Writer involved; names are mapped to codes as
// in Writer_init.
PyObject *py_write_blue_header(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"path", "fs", "sample_type", "endian", "fc", "data_start",
                                   "total", "detached", "t0", nullptr};
    PyObject *path_obj = nullptr;
    double fs, fc = 0.0, data_start = 0.0, t0 = 0.0;
    const char *sample_type = "cf32", *endian = "le";
    unsigned long long total = 0;
    // Parsed with "L", so any non-zero integer selects the detached form; the default is 1.
    long long detached = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|ssddKLd", const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path_obj, &fs, &sample_type, &endian,
                                     &fc, &data_start, &total, &detached, &t0))
        return nullptr;
    qv_py::Ref path(path_obj);
    const int stype = find_sample_type(sample_type);
    if (stype < 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, "
                     "i32, i16, i8)",
                     sample_type);
        return nullptr;
    }
    const int big_endian = find_name(kEndians, endian);
    if (big_endian < 0) {
        PyErr_Format(PyExc_ValueError, "invalid endian '%s' (choices: le, be)", endian);
        return nullptr;
    }
    // path holds the converted bytes, so the pointer stays valid through this call.
    const int rc = write_blue_header(PyBytes_AS_STRING(path.get()), stype, big_endian,
                                     (uint64_t)total, detached != 0, fs, fc, data_start, t0);
    if (rc != 0) {
        // Any non-zero rc is reported as RuntimeError, with the code in the message.
        PyErr_Format(PyExc_RuntimeError, "write_blue_header failed (rc=%d)", rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The module's single function; Writer is added to the module in PyInit_iqwriter.
PyMethodDef module_methods[] = {
    {"write_blue_header", QV_KW(py_write_blue_header),
     QV_DOC("write_blue_header($module, /, path, fs, sample_type='cf32', endian='le', fc=0.0, "
            "data_start=0.0, total=0, detached=1, t0=0.0)",
     "Write a standalone 512-byte BLUE header (the .hdr that "
     "pairs with a .det file of raw interleaved samples).")},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals, such as WriterType, and so
// cannot be re-initialised per interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "iqwriter", "IqWriter module.", -1,
                          module_methods};

}  // namespace

// Readies the Writer type with its methods, getters and initialiser, then creates the module with
// Writer added; a NULL return leaves the error set.
PyMODINIT_FUNC PyInit_iqwriter(void) {
    if (qv_py::ready_type<T>(
            &WriterType,
            {"iqwriter.Writer",
             QV_DOC("Writer(path, fs, file_type=\"raw\", sample_type=\"cf32\", endian=\"le\", "
                    "fc=0.0, total=0, headroom=0.0, t0=0.0, sidecar=True)",
             "Capture writer: complex64 samples at unit scale become a raw, csv, blue or sigmf "
             "capture in the wire type cf32, cf64, ci32, ci16, ci8 (or the scalar f32 .. i8). The "
             "capture is complete after close().\n\nInteger wire types map -1.0 to -2^(N-1) and "
             "their largest value stands for 1 - 2^-(N-1): +1.0 itself saturates (32767 in ci16) "
             "and counts as clipped. headroom backs the samples off by that many dB (gain "
             "10^(-headroom/20)) before conversion; the file keeps the scaled values. total is "
             "the expected sample count of a blue capture: its header declares that size from the "
             "open on (a follower ends once the file holds it); 0 leaves the size open until "
             "close(). Other containers ignore it."),
             Writer_methods, Writer_getset, Writer_init}) < 0)
        return nullptr;
    return qv_py::init_module(&module_def, {{"Writer", &WriterType}});
}
