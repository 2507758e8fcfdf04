// Soft-decision Viterbi decoder for the rate-1/n codes of conv_core.h, with a
// fixed traceback depth and streaming output, and the node-synchronisation
// search built on it.
//
// Soft values are float32 log-likelihood ratios log(P(0)/P(1)): positive
// means symbol 0. They need no scaling. A NaN or infinite value is an
// erasure (it carries no information and is decoded as 0.0), and finite
// values are limited to +-VITERBI_SOFT_MAX, so the path metrics always stay
// finite and one bad sample cannot stall a streaming decoder.
#pragma once

#include "coding/conv_core.h"

// Largest traceback depth a decoder accepts (symbols). Useful depths are a
// few times the constraint length; the ceiling bounds the decision ring at
// 16 MiB for k = 9.
#define VITERBI_DEPTH_MAX ((size_t)65536)

// Magnitude limit applied to finite soft values.
#define VITERBI_SOFT_MAX 1.0e30f

// Path metrics stay within [-VITERBI_METRIC_MIN, 0]; restored blobs must too.
#define VITERBI_METRIC_MIN 1.0e38f

typedef struct viterbi viterbi;

typedef struct node_sync_result {
    uint32_t best_phase;     // winning symbol phase, 0..n-1
    uint64_t best_score;     // its count of sign disagreements
    uint64_t second_score;   // the runner-up's count
    uint64_t scored_symbols; // received symbols compared per phase
    uint64_t margin;         // second_score - best_score
} node_sync_result;

// Creates a decoder from n polynomials; NULL unless 1 <= n <= 6, poly is
// given, the code is valid and 1 <= depth <= VITERBI_DEPTH_MAX.
//   poly:   n generator polynomials
//   n:      number of outputs, 1..6
//   k:      constraint length, 2..9
//   invert: output complement mask, low n bits used
//   depth:  traceback depth in symbols, 1..VITERBI_DEPTH_MAX
QV_API viterbi *viterbi_create(const uint32_t *poly, size_t n, int k, uint32_t invert,
                               size_t depth) QV_NOEXCEPT;

// Creates a decoder for a copy of code; NULL for an invalid code, a depth
// outside 1..VITERBI_DEPTH_MAX or no memory.
//   code:  code description
//   depth: traceback depth in symbols
QV_API viterbi *viterbi_create_code(const conv_code *code, size_t depth) QV_NOEXCEPT;

// Frees a decoder; NULL does nothing.
//   v: decoder or NULL
QV_API void viterbi_destroy(viterbi *v) QV_NOEXCEPT;

// Back to the start state: all-zero state favoured, traceback emptied.
//   v: decoder
QV_API void viterbi_reset(viterbi *v) QV_NOEXCEPT;

// The decoder's code description.
//   v: decoder
QV_API const conv_code *viterbi_code(viterbi *v) QV_NOEXCEPT;

// Traceback depth D in symbols.
//   v: decoder
QV_API size_t viterbi_depth(viterbi *v) QV_NOEXCEPT;

// Bits the next viterbi_decode of count values writes.
//   v:     decoder
//   count: number of soft values
QV_API size_t viterbi_decode_max_out(viterbi *v, size_t count) QV_NOEXCEPT;

// Decodes count soft values (a whole number of n-value symbols, at least
// one); returns the bits written, or 0 with nothing changed when refused.
//   v:      decoder
//   values: count float32 LLRs, n per symbol in polynomial order
//   count:  number of values, a multiple of n
//   out:    receives one bit per byte
//   cap:    capacity of out, at least viterbi_decode_max_out(v, count)
QV_API size_t viterbi_decode(viterbi *v, const float *values, size_t count, uint8_t *out,
                             size_t cap) QV_NOEXCEPT;

// Size of the "VTRB" state blob: S*(D + 4) + 80 bytes, S = 2^(k-1).
//   v: decoder
QV_API size_t viterbi_state_bytes(viterbi *v) QV_NOEXCEPT;

// Writes the "VTRB" blob.
//   v:    decoder
//   blob: viterbi_state_bytes(v) bytes
QV_API void viterbi_get_state(viterbi *v, uint8_t *blob) QV_NOEXCEPT;

// Restores a "VTRB" blob of the same code and depth; 0, or -4 with nothing
// changed. Also refused, as no decoder writes them: metrics that are not
// finite or lie outside [-VITERBI_METRIC_MIN, 0], decision bytes other than
// 0 and 1.
//   v:    decoder
//   blob: viterbi_state_bytes(v) bytes
QV_API int viterbi_set_state(viterbi *v, const uint8_t *blob) QV_NOEXCEPT;

// Disagreements between the signs of the values and the re-encoded decoder
// output, over the stream taken from its first value. Resets and overwrites
// the decoder. 0 when v or values is missing.
//   v:      decoder
//   values: count float32 LLRs
//   count:  number of values; a trailing partial symbol is ignored
QV_API uint64_t node_sync_score(viterbi *v, const float *values, size_t count) QV_NOEXCEPT;

// Received symbols node_sync_score compares for count values:
// n*(floor(count/n) - 2D + 1) when floor(count/n) >= 2D, else 0.
//   v:     decoder
//   count: number of values
QV_API uint64_t node_sync_scored_symbols(viterbi *v, size_t count) QV_NOEXCEPT;

// Scores every symbol phase 0..n-1 of the stream; 1 (result filled when
// given) or 0 when refused. Leaves the decoder holding the last phase's run.
//   v:      decoder
//   values: count float32 LLRs
//   count:  number of values, at least n
//   result: receives the outcome, or NULL
QV_API int node_sync_scan(viterbi *v, const float *values, size_t count,
                          node_sync_result *result) QV_NOEXCEPT;
