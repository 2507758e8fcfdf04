// ConvEncoder and Viterbi of module coding: the two directions of a rate-1/n
// convolutional code, both built from its generator polynomials. Every call
// holds the GIL (the docstrings of the block calls say so).
#include "common/py/binding.h"

#include "coding/conv_core.h"
#include "coding/viterbi_core.h"

int coding_add_conv_types(PyObject *module);

namespace {

// Groups the core type with its destroy and state functions, so templates that take Enc as a
// parameter (Init, block_method, bound_method, no_args) work on the encoder without naming
// conv_enc calls themselves.
struct ConvEncoderTraits {
    using core_t = conv_enc;
    static constexpr auto destroy = conv_enc_destroy;
    static constexpr auto state_bytes = conv_enc_state_bytes;
    static constexpr auto get_state = conv_enc_get_state;
    static constexpr auto set_state = conv_enc_set_state;
};

// The decoder's counterpart of ConvEncoderTraits: the same four roles, filled by the viterbi core
// functions.
struct ViterbiTraits {
    using core_t = viterbi;
    static constexpr auto destroy = viterbi_destroy;
    static constexpr auto state_bytes = viterbi_state_bytes;
    static constexpr auto get_state = viterbi_get_state;
    static constexpr auto set_state = viterbi_set_state;
};

using Enc = ConvEncoderTraits;
using Vit = ViterbiTraits;

// Only the object head is set here; coding_add_conv_types fills the rest through qv_py::ready_type
// before the type is added to the module.
PyTypeObject ConvEncoderType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ViterbiType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The create call reports refusal only as a null pointer, so this one message lists every
// condition the code must meet.
constexpr const char *enc_refused =
    "ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, and "
    "2 <= k <= 9)";
constexpr const char *vit_refused =
    "Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, 2 <= k <= 9, "
    "and depth >= 1)";

// The polynomials as a uint32 array; the core copies them.
qv_py::Ref poly_array(PyObject *poly) { return qv_py::as_array(poly, NPY_UINT32); }

// ---------------------------------------------------------------------------
// ConvEncoder

int ConvEncoder_init(PyObject *self, PyObject *args, PyObject *kw) {
    // The init helper is tested before any argument is parsed; a false result makes __init__ fail
    // at once.
    qv_py::Init<Enc> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"poly", "k", "invert", nullptr};
    PyObject *poly;
    // The defaults match the docstrings: k = 7 and no inverted outputs. Format K reads unsigned
    // long long values.
    unsigned long long k = 7, invert = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KK", const_cast<char **>(kwlist), &poly, &k,
                                     &invert))
        return -1;
    // An empty Ref means the conversion to a uint32 array failed; -1 is returned without setting a
    // new error.
    qv_py::Ref p = poly_array(poly);
    if (!p) return -1;
    conv_enc *c = conv_enc_create(qv_py::data<uint32_t>(p), qv_py::size(p), (int)(uint32_t)k,
                                  (uint32_t)invert);
    // Null from the core means the polynomials, k or invert were refused, and this becomes a
    // ValueError.
    if (!c) {
        PyErr_SetString(PyExc_ValueError, enc_refused);
        return -1;
    }
    // The new core object is handed to the init helper, and its result becomes the result of
    // __init__.
    return init.install(c);
}

// Input and output are both uint8. conv_enc_encode_max_out gives the output length, n_in * n, so
// 10 bits under a rate-1/2 code need 20 symbols.
constexpr auto ConvEncoder_encode = qv_py::block_method<Enc, NPY_UINT8, uint8_t, NPY_UINT8, uint8_t,
                                                        conv_enc_encode_max_out, conv_enc_encode>;
constexpr auto ConvEncoder_encode_max_out = qv_py::bound_method<Enc, conv_enc_encode_max_out>;

// encode takes keywords, so it is cast through void (*)(void) to fit PyCFunction. The table ends
// with an all-null sentinel entry.
PyMethodDef ConvEncoder_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))ConvEncoder_encode, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("encode($self, /, x, out=None)",
            "Encode uint8 information bits (bit 0 of each byte) as uint8 channel symbols, n per bit "
            "in polynomial order. The register carries across calls, so a stream encoded in "
            "blocks equals one call. An empty x gives an empty array. Keeps the interpreter "
            "lock.")},
    {"encode_max_out", ConvEncoder_encode_max_out, METH_O,
         QV_DOC("encode_max_out($self, n_in, /)",
                "The symbols n_in bits give: n_in * n.")},
    {"reset", qv_py::no_args<Enc, conv_enc_reset>, METH_NOARGS,
         QV_DOC("reset($self, /)",
                "Clear the register; the code is kept.")},
    QV_STATE_METHODS(Enc),
    QV_LIFECYCLE_METHODS(Enc),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Viterbi

int Viterbi_init(PyObject *self, PyObject *args, PyObject *kw) {
    qv_py::Init<Vit> init(self);
    if (!init) return -1;
    static const char *kwlist[] = {"poly", "k", "invert", "depth", nullptr};
    PyObject *poly;
    // depth defaults to 35. With n = 2 and a fresh decoder, 80 values make 40 symbols; the first
    // depth - 1 = 34 give no bit, so 6 bits come out.
    unsigned long long k = 7, invert = 0, depth = 35;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKK", const_cast<char **>(kwlist), &poly, &k, &invert,
                                     &depth))
        return -1;
    qv_py::Ref p = poly_array(poly);
    if (!p) return -1;
    viterbi *c = viterbi_create(qv_py::data<uint32_t>(p), qv_py::size(p), (int)(uint32_t)k,
                                (uint32_t)invert, (size_t)depth);
    // Refusal is reported the same way as for the encoder; the message also names depth.
    if (!c) {
        PyErr_SetString(PyExc_ValueError, vit_refused);
        return -1;
    }
    return init.install(c);
}

// float32 soft values go in and uint8 bits come out. viterbi_decode_max_out sizes the output for
// the next call, so the result depends on how full the traceback is.
constexpr auto Viterbi_decode = qv_py::block_method<Vit, NPY_FLOAT32, float, NPY_UINT8, uint8_t,
                                                    viterbi_decode_max_out, viterbi_decode>;
constexpr auto Viterbi_decode_max_out = qv_py::bound_method<Vit, viterbi_decode_max_out>;

PyMethodDef Viterbi_methods[] = {
    {"decode", (PyCFunction)(void (*)(void))Viterbi_decode, METH_VARARGS | METH_KEYWORDS,
     QV_DOC("decode($self, /, x, out=None)",
            "Decode float32 soft values (log-likelihood ratios, positive meaning 0), n per "
            "symbol, into uint8 bits. Once the traceback is full each symbol gives the bit "
            "depth - 1 symbols behind it; the first depth - 1 symbols after reset give none. "
            "NaN and infinite values are erasures: they carry no information (decoded as "
            "0.0) and do not disturb later symbols; finite values beyond +-1e30 count as "
            "+-1e30. A length that is not a multiple of n gives an empty array and leaves "
            "the decoder unchanged. Keeps the interpreter lock for the whole call: other "
            "threads wait until the block is decoded (a stream decoded in blocks of whole "
            "symbols gives the same bits as one call).")},
    {"decode_max_out", Viterbi_decode_max_out, METH_O,
     QV_DOC("decode_max_out($self, n_in, /)",
            "Bits the next decode of n_in values writes.")},
    {"reset", qv_py::no_args<Vit, viterbi_reset>, METH_NOARGS,
         QV_DOC("reset($self, /)",
                "Start state; the traceback is discarded.")},
    QV_STATE_METHODS(Vit),
    QV_LIFECYCLE_METHODS(Vit),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// If readying ConvEncoder fails, the || stops there and Viterbi is never readied; either failure
// returns -1 before anything is added to the module.
int coding_add_conv_types(PyObject *module) {
    if (qv_py::ready_type<Enc>(
            &ConvEncoderType,
            {"coding.ConvEncoder",
             QV_DOC("ConvEncoder(poly, k=7, invert=0)",
             "Rate-1/n convolutional encoder, n = len(poly). Bit k-1 of a polynomial taps the "
             "newest input bit, so octal notation applies as usual: ConvEncoder([0o171, 0o133], "
             "k=7) is the k = 7 rate-1/2 code. Bit j of invert complements output j."),
             ConvEncoder_methods, nullptr, ConvEncoder_init}) < 0 ||
        qv_py::ready_type<Vit>(
            &ViterbiType,
            {"coding.Viterbi",
             QV_DOC("Viterbi(poly, k=7, invert=0, depth=35)",
             "Soft-decision Viterbi decoder for the code ConvEncoder(poly, k, invert) produces, "
             "with a traceback of depth symbols (1 to 65536). Input values are float32 "
             "log-likelihood ratios (positive meaning 0; no scaling needed); NaN and infinite "
             "values are treated as erasures."),
             Viterbi_methods, nullptr, Viterbi_init}) < 0)
        return -1;
    // Both types are added under their short names; the result of add_types is the function's
    // result.
    return qv_py::add_types(module, {{"ConvEncoder", &ConvEncoderType}, {"Viterbi", &ViterbiType}});
}
