// Sync-marker finder: the first offset of a stream of unpacked bits holding a
// known marker or its complement within a tolerance of bit errors, and the
// false-hit pricing of that tolerance.
#pragma once

#include "common/qv_common.h"

typedef struct syncword syncword;

typedef struct syncword_hit {
    int32_t found;     // 1 when a marker was found, else 0 (then every field is 0)
    uint64_t offset;   // stream bit where the marker starts
    int32_t inverted;  // 1 when the stream holds the complement there
    uint32_t errors;   // Hamming distance in the polarity reported
} syncword_hit;

// New finder holding a private copy of the marker, each byte reduced to its
// least significant bit; NULL for a NULL or empty marker or when out of memory.
//   marker  marker bits, one per byte
//   nbits   marker length in bits, >= 1
QV_API syncword *syncword_create(const uint8_t *marker, size_t nbits) QV_NOEXCEPT;

// Frees a finder.
//   sw  finder, or NULL (no-op)
QV_API void syncword_destroy(syncword *sw) QV_NOEXCEPT;

// Marker length in bits.
//   sw  finder, not NULL
QV_API size_t syncword_nbits(const syncword *sw) QV_NOEXCEPT;

// First offset (ascending) where the marker or its complement lies within
// max_errors bit errors; a tie between the polarities reports the marker.
//   sw          finder, not NULL (only read: several threads may search at once)
//   bits        stream, one bit per byte, only the least significant bit read
//   n           stream length in bits (shorter than the marker: no hit)
//   max_errors  tolerated bit errors
QV_API syncword_hit syncword_find(const syncword *sw, const uint8_t *bits, size_t n,
                                  uint32_t max_errors) QV_NOEXCEPT;

#ifdef __cplusplus
// Test hook, not exported: the search forms (all find the same hits). The
// fastest the CPU allows within TESSORA_ISA is chosen at creation.
enum syncword_kernel {
    SYNCWORD_KERNEL_SCALAR = 0,          // packed words, one offset at a time
    SYNCWORD_KERNEL_AVX2 = 1,            // 4 offsets per register, nibble-table popcount
    SYNCWORD_KERNEL_AVX512 = 2,          // 8 offsets per register, nibble-table popcount
    SYNCWORD_KERNEL_AVX512_VPOPCNT = 3,  // 8 offsets per register, VPOPCNTQ
    SYNCWORD_KERNELS = 4,
};
// Selects a form for the next searches; 1, or 0 (unchanged) when this CPU cannot run it.
int syncword_set_kernel(syncword *sw, int kernel) noexcept;
#endif

// False-hit probability of one offset at this tolerance (either polarity).
//   sw          finder, not NULL
//   max_errors  tolerated bit errors
QV_API double syncword_pfa(const syncword *sw, uint32_t max_errors) QV_NOEXCEPT;

// Largest tolerance whose false-frame probability over window_bits offsets,
// 1 - (1 - pfa(t))^window_bits, stays within pfa; -1 when even 0 does not
// (or pfa is NaN).
//   sw           finder, not NULL
//   window_bits  offsets searched, any (0: every tolerance passes)
//   pfa          false-frame budget, [0, 1]
QV_API int32_t syncword_max_errors_for(const syncword *sw, uint64_t window_bits,
                                       double pfa) QV_NOEXCEPT;
