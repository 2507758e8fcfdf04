// The wire form of samples, which is all a raw capture holds and what the
// samples of BLUE and SigMF captures share: the capture writer's conversion
// of complex64 samples at unit scale to the ten wire types, and the reader's
// decoding of the five element kinds, complex or scalar, in either byte
// order, back to complex64 at unit scale (not exported).
#pragma once

#include "common/qv_common.h"

namespace raw {

// What a conversion found in a block: the largest absolute component after
// gain, and the saturated components.
struct BlockStats {
    float peak;
    uint64_t saturated;
};

// Converts n samples (2n floats) times gain into the wire elements at dst,
// raising stats' peak and adding the saturated components.
using ConvertFn = void (*)(const float *, size_t, float, uint8_t *, BlockStats &);

// The conversion for a wire type (0..9) and byte order at this CPU's level.
ConvertFn converter_for(int stype, bool big_endian);

// The wire element of one component of an integer type (kind 2 i32, 3 i16,
// 4 i8), already multiplied by the gain, as the conversions give it; sat
// counts it when it saturates.
long integer_element(int kind, float v, uint32_t &sat);

// Decodes n samples at in into out at unit scale.
//   kind: element kind 0 f32, 1 f64, 2 i32, 3 i16, 4 i8
//   scalar: one element a sample (the imaginary part is 0), else two (I, Q)
//   be: the elements are big-endian
void decode(int kind, bool scalar, bool be, const uint8_t *in, uint64_t n, qv_cf32 *out);

}  // namespace raw
