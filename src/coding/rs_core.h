// Reed-Solomon encoder and bounded-distance decoder over GF(2^J), 2 <= J <= 8.
//
// A codeword is n = 2^J - 1 symbols, one per byte, information first then
// parity; word[0] is the coefficient of x^(n-1). The engine (rs_*) works on
// caller-placed buffers; the codec (rs_codec_*) is the heap object with length
// checks. Nothing here carries running state.
#pragma once

#include "common/qv_common.h"

typedef struct rs_code_params {
    int32_t symbol_bits;  // J, symbol width in bits, 2..8
    uint16_t field_poly;  // field polynomial without its x^J term; odd, non-zero, below 2^J
    int32_t nroots;       // parity symbols per codeword (2E), even, 2..64, below n
    int32_t first_root;   // j0: the roots are alpha^((j0 + i) * stride), i = 0..nroots-1;
                          // unsigned 32-bit, j0 + nroots - 1 at most 2^32 - 1
    int32_t root_stride;  // s, taken as unsigned 32-bit; coprime with n
} rs_code_params;

#define RS_MAX_ROOTS 64

typedef struct rs_codec {
    int32_t symbol_bits;
    uint32_t field_poly;
    int32_t nroots;
    int32_t first_root;
    int32_t root_stride;
    uint32_t n;               // 2^J - 1, also the mask of a field element
    uint32_t k;               // n - nroots
    uint32_t e;               // nroots / 2
    uint8_t exp[510];         // alpha^i for i = 0..2n-2 (second period repeats the first)
    uint8_t log[256];         // log[alpha^i] = i; 0xFF for 0 and for non-field values
    uint8_t gen[RS_MAX_ROOTS + 1];  // g(x), gen[i] for x^i, gen[nroots] = 1
    // Derived tables, built with the field. The encoder register is updated
    // 16 lanes at a time: the product of a feedback symbol f with the
    // remainder vector M_m = x^(nroots + m) mod g(x) is
    // enc[m][0][f & 15] ^ enc[m][1][f >> 4], and four symbols enter at once
    // through m = 3, 2, 1, 0 (M_0 is g without its leading term).
    uint8_t root_log[RS_MAX_ROOTS];               // log of root i
    uint8_t enc[4][2][16][RS_MAX_ROOTS];          // M_m[i] * v, M_m[i] * (v << 4)
} rs_codec;

// 1 when the first root, taken as unsigned 32-bit, plus nroots - 1 passes
// 2^32 - 1: the exponents j0 + i then wrap, the roots stop being consecutive
// powers and no error can be located, so such a code is refused.
//   nroots: parity symbols, at least 1
//   first_root: j0 as given
static inline int rs_roots_wrap(int32_t nroots, int32_t first_root) QV_NOEXCEPT {
    return (uint32_t)first_root > UINT32_MAX - ((uint32_t)nroots - 1u);
}

// 1 when rules 1-4 of a usable code hold and the roots do not wrap
// (primitivity is checked by rs_init).
//   p: the code parameters (NULL gives 0)
QV_API int rs_code_valid(const rs_code_params *p) QV_NOEXCEPT;

// Builds field and generator into caller storage, zeroing it first.
// Returns 1, or 0 for invalid parameters or a non-primitive field polynomial.
//   c: storage for the codec
//   p: the code parameters
QV_API int rs_init(rs_codec *c, const rs_code_params *p) QV_NOEXCEPT;

// The codec's generator coefficients (nroots + 1, gen[i] for x^i).
//   c: an initialised codec
QV_API const uint8_t *rs_generator(const rs_codec *c) QV_NOEXCEPT;

// Writes the nroots parity symbols of k information symbols.
//   c: an initialised codec
//   info: k information symbols (bits above J are ignored)
//   parity: nroots symbols out, highest-degree remainder coefficient first
QV_API void rs_encode(const rs_codec *c, const uint8_t *info, uint8_t *parity) QV_NOEXCEPT;

// Writes the nroots syndromes S_i = word(root_i).
//   c: an initialised codec
//   word: n symbols
//   out: nroots syndromes
QV_API void rs_syndromes(const rs_codec *c, const uint8_t *word, uint8_t *out) QV_NOEXCEPT;

// 1 when every syndrome of word is zero, else 0.
//   c: an initialised codec
//   word: n symbols
QV_API int rs_codeword_ok(const rs_codec *c, const uint8_t *word) QV_NOEXCEPT;

// Corrects word in place. Returns symbols corrected, 0 for a codeword, or -1
// (word untouched) when no codeword lies within e symbols.
//   c: an initialised codec
//   word: n symbols, corrected in place
QV_API int rs_decode(const rs_codec *c, uint8_t *word) QV_NOEXCEPT;

// Heap codec; NULL for refused parameters or exhausted memory.
//   nroots: parity symbols, even, 2..64, below 2^symbol_bits - 1
//   symbol_bits: J, 2..8
//   field_poly: field polynomial without x^J (only the low 16 bits are kept); primitive
//   first_root: j0, the exponent of the first root (unsigned 32-bit arithmetic);
//               j0 + nroots - 1 must not pass 2^32 - 1
//   root_stride: s, coprime with 2^J - 1 (unsigned 32-bit)
QV_API rs_codec *rs_codec_create(int nroots, int symbol_bits, unsigned field_poly,
                                 int first_root, int root_stride) QV_NOEXCEPT;

// Frees the codec; NULL does nothing.
//   c: the codec or NULL
QV_API void rs_codec_destroy(rs_codec *c) QV_NOEXCEPT;

// Capacity encode needs: n, whatever count is (0 for NULL).
//   c: the codec
//   count: input symbols (ignored)
QV_API size_t rs_codec_encode_max_out(rs_codec *c, size_t count) QV_NOEXCEPT;

// Writes a whole codeword: information copied (when out != in), parity at
// out + k. Returns n, or 0 with nothing written unless count = k and cap >= n.
// in and out may overlap in any way.
//   c: the codec
//   in: count information symbols
//   count: must equal k
//   out: codeword out, cap symbols
//   cap: capacity of out, >= n
QV_API size_t rs_codec_encode(rs_codec *c, const uint8_t *in, size_t count, uint8_t *out,
                              size_t cap) QV_NOEXCEPT;

// Corrects a codeword in place: -2 unless count = n, else as rs_decode.
//   c: the codec
//   word: count symbols, corrected in place
//   count: must equal n
QV_API int rs_codec_decode(rs_codec *c, uint8_t *word, size_t count) QV_NOEXCEPT;

// Capacity syndromes needs: nroots (0 for NULL).
//   c: the codec
//   count: input symbols (ignored)
QV_API size_t rs_codec_syndromes_max_out(rs_codec *c, size_t count) QV_NOEXCEPT;

// Writes the nroots syndromes; returns nroots, or 0 unless count = n and cap >= nroots.
//   c: the codec
//   word: count symbols
//   count: must equal n
//   out: syndromes out
//   cap: capacity of out, >= nroots
QV_API size_t rs_codec_syndromes(rs_codec *c, const uint8_t *word, size_t count, uint8_t *out,
                                 size_t cap) QV_NOEXCEPT;

// 1 when count = n and every syndrome is zero, else 0.
//   c: the codec
//   word: count symbols
//   count: symbols in word
QV_API int rs_codec_codeword_ok(rs_codec *c, const uint8_t *word, size_t count) QV_NOEXCEPT;

// Copies the nroots + 1 generator coefficients (out[i] for x^i); returns
// nroots + 1, or 0 when cap is smaller (nothing written).
//   c: the codec
//   out: coefficients out
//   cap: capacity of out
QV_API size_t rs_codec_generator(rs_codec *c, uint8_t *out, size_t cap) QV_NOEXCEPT;

// Field getters; 0 for NULL.
//   c: the codec
QV_API int rs_codec_get_n(rs_codec *c) QV_NOEXCEPT;
QV_API int rs_codec_get_k(rs_codec *c) QV_NOEXCEPT;
QV_API int rs_codec_get_e(rs_codec *c) QV_NOEXCEPT;
QV_API int rs_codec_get_nroots(rs_codec *c) QV_NOEXCEPT;
QV_API int rs_codec_get_symbol_bits(rs_codec *c) QV_NOEXCEPT;
