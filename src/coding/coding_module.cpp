// Module coding: channel codes a standard configures, with their parameters
// supplied by the caller. ConvEncoder and Viterbi live in conv_types.cpp;
// ReedSolomon, Interleaver and Deinterleaver here. Every call holds the GIL.
#define QV_PY_MODULE_MAIN
#include "common/py/binding.h"

#include "coding/interleaver_core.h"
#include "coding/rs_core.h"

// Readies ConvEncoder and Viterbi and adds them to the module; -1 on failure.
int coding_add_conv_types(PyObject *module);

namespace {

// ---------------------------------------------------------------------------
// ReedSolomon

struct RSTraits {
    using core_t = rs_codec;
    // The qv_py templates below (Init, Call, block_method, bound_method, ready_type) all take this
    // traits struct as their argument; it pairs the rs_codec core type with rs_codec_destroy.
    static constexpr auto destroy = rs_codec_destroy;
};
using RS = RSTraits;

// Only the object header is set here; qv_py::ready_type fills in the rest of the type in
// PyInit_coding, which must run before any ReedSolomon is made.
PyTypeObject RSType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Raised as ValueError whenever rs_codec_create returns NULL; RS_init may append rs_refused_wrap
// to it.
constexpr const char *rs_refused =
    "ReedSolomon: not a usable code \xe2\x80\x94 need an even nroots in 2..64 leaving at least "
    "one information symbol, 2 <= symbol_bits <= 8, a PRIMITIVE field_poly, and a root_stride "
    "coprime with 2**symbol_bits - 1";
// Said after rs_refused when the first root is what fails.
constexpr const char *rs_refused_wrap =
    "; first_root (taken modulo 2**32) + nroots - 1 must stay below 2**32, or the roots wrap "
    "and stop being consecutive";
// Raised by RS_decode when its argument is not an array it can correct in place.
constexpr const char *codeword_type =
    "codeword must be a writable, C-contiguous ndarray of the output dtype";

// tp_init for ReedSolomon: only nroots is required, and the defaults give the common code, so
// ReedSolomon(32) has n = 2**8 - 1 = 255 and k = 255 - 32 = 223.
int RS_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<RS> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"nroots",     "symbol_bits", "field_poly",
                                   "first_root", "root_stride", nullptr};
    unsigned long long nroots, bits = 8, poly = 29, first = 1, stride = 1;
    // The K format converts without overflow checking, so a negative Python int arrives as its
    // value modulo 2**64.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K|KKKK", const_cast<char **>(kwlist), &nroots,
                                     &bits, &poly, &first, &stride))
        return -1;
    // Each argument is cut to its low 32 bits before the int cast, so first_root = -40 travels as
    // 2**64 - 40, becomes 2**32 - 40 and reaches the codec as the int -40, as the type docstring
    // promises.
    rs_codec *c = rs_codec_create((int)(uint32_t)nroots, (int)(uint32_t)bits, (unsigned)poly,
                                  (int)(uint32_t)first, (int)(uint32_t)stride);
    if (!c) {
        // The wrap note is added only when nroots itself lies in 2..RS_MAX_ROOTS and rs_roots_wrap
        // reports a wrap for this first_root; a bad nroots gets the base message alone, so the
        // caller is not pointed at the wrong parameter.
        const int32_t nr = (int32_t)(uint32_t)nroots;
        const bool wrap = nr >= 2 && nr <= RS_MAX_ROOTS && rs_roots_wrap(nr, (int32_t)(uint32_t)first);
        PyErr_Format(PyExc_ValueError, "%s%s", rs_refused, wrap ? rs_refused_wrap : "");
        return -1;
    }
    return init.install(c);
}

// Corrects in the caller's buffer and returns rs_codec_decode's result unchanged as a Python int:
// corrected symbols, 0, -1 or -2, as the docstring lists.
PyObject *RS_decode(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<RS> call(self);
    if (!call) return nullptr;
    rs_codec *c = call.core();
    PyObject *arg;
    if (!qv_py::parse_one(args, kw, "codeword", &arg)) return nullptr;
    // No conversion: the corrections must land in the caller's array.
    if (!qv_py::is_output_array(arg, NPY_UINT8)) {
        PyErr_SetString(PyExc_TypeError, codeword_type);
        return nullptr;
    }
    auto *a = reinterpret_cast<PyArrayObject *>(arg);
    // The full element count is passed, so a wrongly sized array still reaches the codec, which
    // answers -2 rather than raising.
    return PyLong_FromLong(rs_codec_decode(c, static_cast<uint8_t *>(PyArray_DATA(a)),
                                           (size_t)PyArray_SIZE(a)));
}

// Only reads the word, so unlike decode it takes any input qv_py::as_array accepts for uint8
// instead of requiring a writable array.
PyObject *RS_codeword_ok(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<RS> call(self);
    if (!call) return nullptr;
    rs_codec *c = call.core();
    PyObject *arg;
    if (!qv_py::parse_one(args, kw, "codeword", &arg)) return nullptr;
    qv_py::Ref x = qv_py::as_array(arg, NPY_UINT8);
    if (!x) return nullptr;
    return PyLong_FromLong(rs_codec_codeword_ok(c, qv_py::data<uint8_t>(x), qv_py::size(x)));
}

// Returns rs_codec_generator's size_t count: nroots + 1, or 0 when out is too short, in which case
// nothing is written.
PyObject *RS_generator(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Call<RS> call(self);
    if (!call) return nullptr;
    rs_codec *c = call.core();
    PyObject *arg;
    if (!qv_py::parse_one(args, kw, "out", &arg)) return nullptr;
    if (!qv_py::is_output_array(arg, NPY_UINT8)) {
        PyErr_SetString(PyExc_TypeError, qv_py::msg::out_type);
        return nullptr;
    }
    auto *a = reinterpret_cast<PyArrayObject *>(arg);
    return PyLong_FromSize_t(rs_codec_generator(c, static_cast<uint8_t *>(PyArray_DATA(a)),
                                                (size_t)PyArray_SIZE(a)));
}

// block_method is given both the core's max_out function and the worker; the *_max_out entries
// expose the same bound functions to Python through bound_method.
constexpr auto RS_encode = qv_py::block_method<RS, NPY_UINT8, uint8_t, NPY_UINT8, uint8_t,
                                               rs_codec_encode_max_out, rs_codec_encode>;
constexpr auto RS_encode_max_out = qv_py::bound_method<RS, rs_codec_encode_max_out>;
constexpr auto RS_syndromes = qv_py::block_method<RS, NPY_UINT8, uint8_t, NPY_UINT8, uint8_t,
                                                  rs_codec_syndromes_max_out, rs_codec_syndromes>;
constexpr auto RS_syndromes_max_out = qv_py::bound_method<RS, rs_codec_syndromes_max_out>;

// The double cast through void (*)(void) lets the three-argument METH_VARARGS | METH_KEYWORDS
// functions sit in the PyCFunction slot without a function-type cast warning.
PyMethodDef RS_methods[] = {
    {"encode",
     (PyCFunction)(void (*)(void))RS_encode,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("encode($self, /, x, out=None)",
            "Encode k uint8 information symbols as the n-symbol codeword (information then parity). "
            "Any other length gives an empty array.")},
    {"encode_max_out", RS_encode_max_out, METH_O,
     QV_DOC("encode_max_out($self, n_in, /)",
            "The symbols one encode writes: n.")},
    {"decode", (PyCFunction)(void (*)(void))RS_decode, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("decode($self, /, codeword)",
            "Correct a writable, C-contiguous uint8 array in place. Returns the symbols "
            "corrected, 0 for a codeword, -1 when no codeword lies within e symbols (array "
            "untouched), -2 when its length is not n.")},
    {"syndromes",
     (PyCFunction)(void (*)(void))RS_syndromes,
     METH_VARARGS | METH_KEYWORDS,
     QV_DOC("syndromes($self, /, x, out=None)",
            "The nroots uint8 syndromes of an n-symbol word (empty for any other length).")},
    {"syndromes_max_out", RS_syndromes_max_out, METH_O,
     QV_DOC("syndromes_max_out($self, n_in, /)",
            "The syndromes one call writes: nroots.")},
    {"codeword_ok", (PyCFunction)(void (*)(void))RS_codeword_ok, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("codeword_ok($self, /, codeword)",
            "1 when it has n symbols and every syndrome is zero, else 0.")},
    {"generator", (PyCFunction)(void (*)(void))RS_generator, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("generator($self, /, out)",
            "Write the nroots + 1 generator coefficients (out[i] for x^i) into a uint8 "
            "array; returns nroots + 1, or 0 when out is too short (nothing written).")},
    QV_LIFECYCLE_METHODS(RS),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes, each read through QV_RO_FN from the codec's getter; none can be set after
// construction.
PyGetSetDef RS_getset[] = {
    QV_RO_FN(RS, "n", rs_codec_get_n, "Symbols per codeword, 2**symbol_bits - 1."),
    QV_RO_FN(RS, "k", rs_codec_get_k, "Information symbols, n - nroots."),
    QV_RO_FN(RS, "e", rs_codec_get_e, "Correctable symbols, nroots / 2."),
    QV_RO_FN(RS, "nroots", rs_codec_get_nroots, "Parity symbols per codeword."),
    QV_RO_FN(RS, "symbol_bits", rs_codec_get_symbol_bits, "Bits per symbol, J."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Interleaver and Deinterleaver: two faces of one core.

struct InterleaverTraits {
    using core_t = interleaver;
    static constexpr auto destroy = interleaver_destroy;
};
// Same core and destroy as InterleaverTraits, but a distinct type, so every qv_py template
// instantiated for the Deinterleaver is separate from the Interleaver's.
struct DeinterleaverTraits : InterleaverTraits {};

// Both type objects are completed by ready_type in PyInit_coding; they share the interleaver core
// but are distinct Python types.
PyTypeObject InterleaverType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DeinterleaverType = {PyVarObject_HEAD_INIT(nullptr, 0)};

constexpr const char *interleaver_refused =
    "Interleaver: rows, cols and unit_bits must all be non-zero, and their product must fit a "
    "size_t";

// tp_init shared by both types; Create is interleaver_create for Interleaver and
// interleaver_create_rx for Deinterleaver. rows and cols default to 0 and are passed on as given,
// so omitting either reaches Create unchanged; any NULL from Create raises interleaver_refused.
template <class T, interleaver *(*Create)(size_t, size_t, size_t)>
int IL_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<T> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"rows", "cols", "unit_bits", nullptr};
    unsigned long long rows = 0, cols = 0, unit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKK", const_cast<char **>(kwlist), &rows, &cols,
                                     &unit))
        return -1;
    interleaver *c = Create((size_t)rows, (size_t)cols, (size_t)unit);
    if (!c) {
        PyErr_SetString(PyExc_ValueError, interleaver_refused);
        return -1;
    }
    return init.install(c);
}

// Body of interleave, deinterleave and deinterleave_soft: E and NpyType pick uint8 bits or float32
// soft values, Run is the core permutation, and name prefixes the error text. Each permutation
// writes as many outputs as it reads, so the output is opened for n_in elements.
template <class T, class E, int NpyType,
          size_t (*Run)(interleaver *, const E *, size_t, E *, size_t)>
PyObject *IL_permute(PyObject *self, PyObject *args, PyObject *kw, const char *name) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    interleaver *c = call.core();
    PyObject *x_obj, *out_obj;
    if (!qv_py::parse_x_out(args, kw, &x_obj, &out_obj)) return nullptr;
    qv_py::Ref x = qv_py::as_array(x_obj, NpyType);
    if (!x) return nullptr;
    const size_t n_in = qv_py::size(x);
    qv_py::BoundedOut out;
    if (!out.open(out_obj, NpyType, n_in)) return nullptr;
    // A block is read while it is written.
    if (!qv_py::keep_input_apart(x, out_obj)) return nullptr;
    const size_t wrote = Run(c, qv_py::data<E>(x), n_in, out.data<E>(), out.capacity());
    // Run refuses with 0 when n_in is not a whole, non-zero number of blocks; with block_bits = 12
    // (rows 2, cols 3, unit_bits 2), a length of 18 fails while 24 gives two blocks.
    if (wrote == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s: length %zd is not a whole number of blocks of block_bits = %zu", name,
                     (Py_ssize_t)n_in, interleaver_get_block_bits(c));
        return nullptr;
    }
    return out.finish(wrote);
}

// Thin instantiations of IL_permute; only deinterleave_soft works on float32, the other two on
// uint8 bits.
template <class T> PyObject *IL_interleave(PyObject *self, PyObject *args, PyObject *kw) {
    return IL_permute<T, uint8_t, NPY_UINT8, interleaver_interleave>(self, args, kw,
                                                                      "interleave");
}
template <class T> PyObject *IL_deinterleave(PyObject *self, PyObject *args, PyObject *kw) {
    return IL_permute<T, uint8_t, NPY_UINT8, interleaver_deinterleave>(self, args, kw,
                                                                        "deinterleave");
}
template <class T> PyObject *IL_deinterleave_soft(PyObject *self, PyObject *args, PyObject *kw) {
    return IL_permute<T, float, NPY_FLOAT32, interleaver_deinterleave_soft>(self, args, kw,
                                                                            "deinterleave_soft");
}

// METH_O handler for every *_max_out method: parse_count reads n_in from the single argument, and
// the core's bound is returned as a Python int.
template <class T, size_t (*MaxOut)(interleaver *, size_t)>
PyObject *IL_max_out(PyObject *self, PyObject *arg) {
    qv_py::Call<T> call(self);
    if (!call) return nullptr;
    interleaver *c = call.core();
    size_t n_in;
    if (!qv_py::parse_count(arg, &n_in)) return nullptr;
    return PyLong_FromSize_t(MaxOut(c, n_in));
}

// Receive-side entries shared by both method tables, so Interleaver can also undo its own
// permutation; reset is listed on both though its docstring says there is nothing to clear.
#define QV_IL_RX_METHODS(T)                                                                \
    {"deinterleave", (PyCFunction)(void (*)(void))IL_deinterleave<T>,                      \
     METH_VARARGS | METH_KEYWORDS,                                                         \
     QV_DOC("deinterleave($self, /, x, out=None)",                                         \
            "Undo interleave() over uint8 bits; the length must be a non-zero multiple "   \
            "of block_bits. Keeps the interpreter lock.")},                                \
        {"deinterleave_max_out", IL_max_out<T, interleaver_deinterleave_max_out>, METH_O,  \
         QV_DOC("deinterleave_max_out($self, n_in, /)", "The outputs of n_in inputs: n_in.")}, \
        {"deinterleave_soft", (PyCFunction)(void (*)(void))IL_deinterleave_soft<T>,        \
         METH_VARARGS | METH_KEYWORDS,                                                     \
         QV_DOC("deinterleave_soft($self, /, x, out=None)",                                \
                "Undo interleave() over float32 soft values. Keeps the interpreter lock.")}, \
        {"deinterleave_soft_max_out", IL_max_out<T, interleaver_deinterleave_soft_max_out>, \
         METH_O,                                                                           \
         QV_DOC("deinterleave_soft_max_out($self, n_in, /)",                               \
                "The outputs of n_in inputs: n_in.")},                                     \
        {"reset", qv_py::no_args<T, interleaver_reset>, METH_NOARGS,                       \
         QV_DOC("reset($self, /)", "Nothing to clear; geometry kept.")}

using IL = InterleaverTraits;
using DIL = DeinterleaverTraits;

PyMethodDef Interleaver_methods[] = {
    {"interleave", (PyCFunction)(void (*)(void))IL_interleave<IL>, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("interleave($self, /, x, out=None)",
            "Write each block of uint8 bits by rows, read it by columns; the length must be "
            "a non-zero multiple of block_bits. Keeps the interpreter lock.")},
    {"interleave_max_out", IL_max_out<IL, interleaver_interleave_max_out>, METH_O,
     QV_DOC("interleave_max_out($self, n_in, /)",
            "The outputs of n_in inputs: n_in.")},
    QV_IL_RX_METHODS(IL),
    QV_LIFECYCLE_METHODS(IL),
    {nullptr, nullptr, 0, nullptr},
};

// The Deinterleaver table has no interleave entry: only the shared receive methods and the
// lifecycle methods.
PyMethodDef Deinterleaver_methods[] = {
    QV_IL_RX_METHODS(DIL),
    QV_LIFECYCLE_METHODS(DIL),
    {nullptr, nullptr, 0, nullptr},
};

// rows and burst_len both read interleaver_get_burst_len, and cols and separation both read
// interleaver_get_separation, so each pair always shows the same number under its two names.
#define QV_IL_GETSET(T)                                                                    \
    {                                                                                      \
        QV_RO_FN(T, "rows", interleaver_get_burst_len,                                     \
                 "Interleaving depth: codewords interleaved."),                            \
            QV_RO_FN(T, "cols", interleaver_get_separation, "Units per codeword."),        \
            QV_RO_FN(T, "unit_bits", interleaver_get_unit_bits,                            \
                     "Elements per unit (1 bits, 8 octets)."),                             \
            QV_RO_FN(T, "block_bits", interleaver_get_block_bits,                          \
                     "rows * cols * unit_bits; every call takes a whole multiple of it."), \
            QV_RO_FN(T, "burst_len", interleaver_get_burst_len,                            \
                     "Longest burst of units fully spread: rows."),                        \
            QV_RO_FN(T, "separation", interleaver_get_separation,                          \
                     "Units a burst is spread across: cols."),                             \
            {nullptr, nullptr, nullptr, nullptr, nullptr},                                 \
    }

// One expansion per type, so each getter instantiation uses its own traits type.
PyGetSetDef Interleaver_getset[] = QV_IL_GETSET(IL);
PyGetSetDef Deinterleaver_getset[] = QV_IL_GETSET(DIL);

// An m_size of -1 means the module has global state and does not support sub-interpreters; the
// types live in the static objects above.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "coding",
    "Channel coding: convolutional encoder and Viterbi decoder, Reed-Solomon codec over "
    "GF(2**J), block interleaver. Every code is built from the numbers a standard gives.",
    -1, nullptr,
};

}  // namespace

// Readies the three types in order and returns NULL at the first failure, before any module
// exists; only then is the module built, the convolutional types added first, and the Reed-Solomon
// and interleaver types attached by name.
PyMODINIT_FUNC PyInit_coding(void) {
    if (qv_py::ready_type<RS>(
            &RSType,
            {"coding.ReedSolomon",
             QV_DOC("ReedSolomon(nroots, symbol_bits=8, field_poly=29, first_root=1, "
                    "root_stride=1)",
             "RS(n, n - nroots) over GF(2**symbol_bits), n = 2**symbol_bits - 1, one symbol per "
             "uint8. The roots are alpha**((first_root + i) * root_stride), i = 0..nroots-1, "
             "alpha = 2 in the field of field_poly (without its x**symbol_bits term); first_root "
             "is taken modulo 2**32 and first_root + nroots - 1 must stay below 2**32 (a negative "
             "first_root such as -40 names 2**32 - 40). ReedSolomon(32) is RS(255, 223)."),
             RS_methods, RS_getset, RS_init}) < 0 ||
        qv_py::ready_type<IL>(
            &InterleaverType,
            {"coding.Interleaver",
             QV_DOC("Interleaver(rows, cols, unit_bits=1)",
             "Block interleaver; each block of rows * cols units of unit_bits elements is written "
             "by rows (a row is one codeword) and read by columns."),
             Interleaver_methods, Interleaver_getset, IL_init<IL, interleaver_create>}) < 0 ||
        qv_py::ready_type<DIL>(
            &DeinterleaverType,
            {"coding.Deinterleaver",
             QV_DOC("Deinterleaver(rows, cols, unit_bits=1)",
             "The receive face of Interleaver with the same geometry (bits and float32 soft "
             "values)."),
             Deinterleaver_methods, Deinterleaver_getset, IL_init<DIL, interleaver_create_rx>}) <
            0)
        return nullptr;
    qv_py::Ref m(qv_py::init_module(&module_def, {}));
    if (!m) return nullptr;
    // From here every failure returns NULL with m still held by its Ref; only the final release()
    // passes the module out.
    if (coding_add_conv_types(m.get()) < 0) return nullptr;
    if (qv_py::add_types(m.get(), {{"ReedSolomon", &RSType},
                                   {"Interleaver", &InterleaverType},
                                   {"Deinterleaver", &DeinterleaverType}}) < 0)
        return nullptr;
    return m.release();
}
