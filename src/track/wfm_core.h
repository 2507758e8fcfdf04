// Waveform helpers: root-raised-cosine taps, polyphase banks and
// direct-sequence spreading. Bits and chips are one per byte, bit 0 read.
#pragma once

#include "common/qv_common.h"

// Writes 2*span*sps + 1 unit-energy root-raised-cosine taps (nothing when sps
// < 1 or span < 0). beta is not checked; 0 gives the sampled sinc.
//   sps   samples per symbol, >= 1
//   span  symbols on each side of the centre, >= 0
//   beta  roll-off, normally 0..1
//   out   2*span*sps + 1 floats
QV_API void wfm_rrc_taps(int sps, int span, double beta, float *out) QV_NOEXCEPT;

// Splits taps into P arms of K: out[p*K + k] = taps[p + k*P], 0 past ntaps;
// nothing when P or K is 0.
//   taps   ntaps floats
//   ntaps  tap count
//   P      arms
//   K      taps per arm
//   out    P*K floats
QV_API void wfm_polyphase_bank(const float *taps, size_t ntaps, size_t P, size_t K,
                               float *out) QV_NOEXCEPT;

// P arms of 2*span + 1 taps of a root-raised cosine at P samples per symbol,
// scaled by sqrt(P); nothing when P < 1; all zeros when the working buffer
// cannot be had.
//   P     arms (samples per symbol of the prototype), >= 1
//   span  symbols on each side of the centre
//   beta  roll-off
//   out   P*(2*span + 1) floats
QV_API void wfm_rrc_polyphase_bank(int P, uint32_t span, double beta, float *out) QV_NOEXCEPT;

// out[s*nchips + c] = chips[c] bit 0 ? -sym[s] : sym[s] (sign bits flipped);
// nothing when nsym or nchips is 0.
//   sym     nsym symbols
//   nsym    symbol count
//   chips   nchips chips
//   nchips  chips per symbol
//   out     nsym*nchips samples
QV_API void wfm_dsss_spread(const qv_cf32 *sym, size_t nsym, const uint8_t *chips, size_t nchips,
                            qv_cf32 *out) QV_NOEXCEPT;

// n chips of a code continuously spread by data at chips_per_symbol chips per
// data bit: out[i] = (code[i mod code_len] ^ data[j mod data_len]) & 1 with
// j = trunc(i / chips_per_symbol). Returns n, or 0 with nothing written when an
// array is missing, a length or n is 0, or chips_per_symbol is not > 0 (or so
// small that its reciprocal is infinite).
//   code              code_len chips
//   code_len          code length
//   data              data_len bits
//   data_len          data length
//   n                 chips wanted
//   out               n chips
//   chips_per_symbol  chips per data bit, > 0
QV_API size_t wfm_cont_dsss_chips(const uint8_t *code, size_t code_len, const uint8_t *data,
                                  size_t data_len, size_t n, uint8_t *out,
                                  double chips_per_symbol) QV_NOEXCEPT;
