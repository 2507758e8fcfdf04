// Block interleaver: rows codewords of cols units (unit_bits elements each)
// are written by rows and read by columns, so a burst of up to rows units on
// the wire touches each codeword at most once. Every call is a pure
// permutation of whole blocks; the object carries no running state.
#pragma once

#include "common/qv_common.h"

typedef struct interleaver interleaver;

// NULL when any argument is 0, the block size overflows size_t, or memory runs out.
//   rows: interleaving depth, codewords interleaved, >= 1
//   cols: units per codeword, >= 1
//   unit_bits: elements per unit (1 for bits, 8 for octets), >= 1
QV_API interleaver *interleaver_create(size_t rows, size_t cols, size_t unit_bits) QV_NOEXCEPT;

// The receive face of the same geometry; exactly interleaver_create.
//   rows: interleaving depth, >= 1
//   cols: units per codeword, >= 1
//   unit_bits: elements per unit, >= 1
QV_API interleaver *interleaver_create_rx(size_t rows, size_t cols,
                                          size_t unit_bits) QV_NOEXCEPT;

// Frees the object; NULL does nothing.
//   it: the interleaver or NULL
QV_API void interleaver_destroy(interleaver *it) QV_NOEXCEPT;

// Does nothing: the geometry is configuration and nothing else is kept.
//   it: the interleaver or NULL
QV_API void interleaver_reset(interleaver *it) QV_NOEXCEPT;

// Geometry getters; 0 for NULL.
//   it: the interleaver
QV_API size_t interleaver_get_unit_bits(interleaver *it) QV_NOEXCEPT;
QV_API size_t interleaver_get_block_bits(interleaver *it) QV_NOEXCEPT;
QV_API size_t interleaver_get_burst_len(interleaver *it) QV_NOEXCEPT;
QV_API size_t interleaver_get_separation(interleaver *it) QV_NOEXCEPT;

// Output capacity of one call: count (a permutation keeps the length).
//   it: the interleaver
//   count: input elements
QV_API size_t interleaver_interleave_max_out(interleaver *it, size_t count) QV_NOEXCEPT;
QV_API size_t interleaver_deinterleave_max_out(interleaver *it, size_t count) QV_NOEXCEPT;
QV_API size_t interleaver_deinterleave_soft_max_out(interleaver *it, size_t count) QV_NOEXCEPT;

// Interleaves count bits (one per byte, copied whole). Returns count, or 0
// with out untouched when count is 0, above cap, not a whole number of
// blocks, or in and out overlap.
//   it: the interleaver
//   in: count elements
//   count: a non-zero multiple of block_bits
//   out: count elements out, must not overlap in
//   cap: capacity of out in elements
QV_API size_t interleaver_interleave(interleaver *it, const uint8_t *in, size_t count,
                                     uint8_t *out, size_t cap) QV_NOEXCEPT;

// The inverse permutation over bits; arguments and refusals as interleave.
//   it: the interleaver
//   in: count elements
//   count: a non-zero multiple of block_bits
//   out: count elements out, must not overlap in
//   cap: capacity of out in elements
QV_API size_t interleaver_deinterleave(interleaver *it, const uint8_t *in, size_t count,
                                       uint8_t *out, size_t cap) QV_NOEXCEPT;

// The inverse permutation over float32 soft values (bit patterns kept).
//   it: the interleaver
//   in: count values
//   count: a non-zero multiple of block_bits
//   out: count values out, must not overlap in
//   cap: capacity of out in values
QV_API size_t interleaver_deinterleave_soft(interleaver *it, const float *in, size_t count,
                                            float *out, size_t cap) QV_NOEXCEPT;
