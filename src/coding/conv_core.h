// Rate-1/n convolutional code description and the streaming encoder.
//
// Bits are bytes of which only bit 0 is read; outputs are always 0 or 1.
// Bit k-1 of a generator polynomial taps the newest input bit and bit 0 the
// oldest, so the usual octal notation applies (k = 7: 0171, 0133).
#pragma once

#include "common/qv_common.h"

#define CONV_K_MAX 9
#define CONV_N_MAX 6

typedef struct conv_code {
    int32_t k;        // constraint length, 2..CONV_K_MAX
    int32_t n;        // outputs per input bit, 1..CONV_N_MAX
    uint32_t poly[6]; // generator of each output; entries at and beyond n are 0
    uint32_t invert;  // bit j complements output j; only the low n bits take effect
} conv_code;

typedef struct conv_enc conv_enc;

// 1 when 2 <= k <= 9, 1 <= n <= 6 and every poly[j], j < n, is in 1..2^k-1.
//   code: description to check; NULL gives 0
QV_API int conv_code_valid(const conv_code *code) QV_NOEXCEPT;

// The n-bit output word (bit j = output j) for one input bit.
//   code:  code description (not validated)
//   state: the k-1 previous input bits, newest in bit k-2
//   bit:   input bit, only bit 0 read
QV_API uint32_t conv_outputs(const conv_code *code, uint32_t state, uint32_t bit) QV_NOEXCEPT;

// Sets an encoder register to its start value 0.
//   state: register to clear; NULL is ignored
QV_API void conv_enc_init(uint32_t *state) QV_NOEXCEPT;

// Encodes count bits from and into *state; returns count*n or 0 when refused
// (invalid code, count 0, cap below count*n, missing pointers).
//   state: encoder register, carried across calls
//   code:  a valid code description
//   bits:  count input bits, bit 0 of each byte read
//   count: number of input bits
//   out:   receives count*n symbols, the n of each bit in polynomial order
//   cap:   capacity of out in symbols
QV_API size_t conv_encode(uint32_t *state, const conv_code *code, const uint8_t *bits,
                          size_t count, uint8_t *out, size_t cap) QV_NOEXCEPT;

// Creates an encoder from n polynomials; NULL unless 1 <= n <= 6, poly is
// given and the resulting code is valid.
//   poly:   n generator polynomials
//   n:      number of outputs, 1..6
//   k:      constraint length, 2..9
//   invert: output complement mask, low n bits used
QV_API conv_enc *conv_enc_create(const uint32_t *poly, size_t n, int k,
                                 uint32_t invert) QV_NOEXCEPT;

// Creates an encoder with a copy of code; NULL for an invalid code or no memory.
//   code: code description
QV_API conv_enc *conv_enc_create_code(const conv_code *code) QV_NOEXCEPT;

// Frees an encoder; NULL does nothing.
//   e: encoder or NULL
QV_API void conv_enc_destroy(conv_enc *e) QV_NOEXCEPT;

// Clears the register; the code is kept.
//   e: encoder
QV_API void conv_enc_reset(conv_enc *e) QV_NOEXCEPT;

// The encoder's own code description.
//   e: encoder
QV_API const conv_code *conv_enc_code(conv_enc *e) QV_NOEXCEPT;

// Symbols one encode of count bits writes: count*n (0 when that overflows).
//   e:     encoder
//   count: number of input bits
QV_API size_t conv_enc_encode_max_out(conv_enc *e, size_t count) QV_NOEXCEPT;

// conv_encode on the encoder's code and register.
//   e:     encoder
//   bits:  count input bits
//   count: number of input bits
//   out:   receives count*n symbols
//   cap:   capacity of out in symbols
QV_API size_t conv_enc_encode(conv_enc *e, const uint8_t *bits, size_t count, uint8_t *out,
                              size_t cap) QV_NOEXCEPT;

// Size of the "CVEN" state blob: 56 bytes.
//   e: encoder
QV_API size_t conv_enc_state_bytes(conv_enc *e) QV_NOEXCEPT;

// Writes the "CVEN" blob.
//   e:    encoder
//   blob: conv_enc_state_bytes(e) bytes
QV_API void conv_enc_get_state(conv_enc *e, uint8_t *blob) QV_NOEXCEPT;

// Restores a "CVEN" blob of the same code; 0, or -4 with nothing changed.
//   e:    encoder
//   blob: conv_enc_state_bytes(e) bytes
QV_API int conv_enc_set_state(conv_enc *e, const uint8_t *blob) QV_NOEXCEPT;
