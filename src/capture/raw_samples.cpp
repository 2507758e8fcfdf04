/*
 * Builds the sample converters and decoders shared by the capture writer and reader. The
 * conversion kernels come from one included source compiled three times, once per instruction-set
 * namespace, each with its own kBlendDoubles setting. converter_for picks that family's
 * function-pointer table for the running CPU once, then indexes it by byte order and wire type.
 * decode turns raw element bytes into complex floats at unit scale, with byte order lifted into a
 * template parameter.
 */
#include "capture/raw_samples.h"

#include <string.h>

#include <type_traits>

#include "common/qv_dispatch.h"

using raw::BlockStats;
using raw::ConvertFn;

// ---------------------------------------------------------------------------
// The conversion kernels, compiled for each instruction-set level: the loops
// are element-wise or order-free reductions (peak, saturation count), so the
// wider forms give the same bytes. (Internal linkage: other families compile
// kernels of the same names into the same modules.)
namespace qv_base {
namespace {
// Read by the included kernels: false at the base level, true for the wider ones.
constexpr bool kBlendDoubles = false;
#include "capture/raw_samples_kernels.inc"
}  // namespace
}  // namespace qv_base
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/raw_samples_kernels.inc"
}  // namespace
}  // namespace qv_avx2
QV_ISA_END
QV_ISA_AVX512_BEGIN
namespace qv_avx512 {
namespace {
constexpr bool kBlendDoubles = true;
#include "capture/raw_samples_kernels.inc"
}  // namespace
}  // namespace qv_avx512
QV_ISA_END

// ---------------------------------------------------------------------------
// Decoding the wire elements.
namespace {

template <class E> inline E load_element(const uint8_t *p, bool be) {
    E v;
    if (be) {
        uint8_t b[sizeof(E)];
        // Bytes are gathered in reverse, then copied with memcpy, so p needs no alignment.
        for (size_t i = 0; i < sizeof(E); ++i) b[i] = p[sizeof(E) - 1 - i];
        memcpy(&v, b, sizeof(E));
    } else {
        memcpy(&v, p, sizeof(E));
    }
    return v;
}

// Integers scale by 2^-(bits-1): i16 16384 gives 0.5, and i8 -128 gives -1.0.
template <class E> inline float to_unit(E v) {
    if constexpr (std::is_same_v<E, float>) return v;
    else if constexpr (std::is_same_v<E, double>) return (float)v;
    else if constexpr (std::is_same_v<E, int32_t>) return (float)v * 0x1p-31f;
    else if constexpr (std::is_same_v<E, int16_t>) return (float)v * 0x1p-15f;
    else return (float)v * 0x1p-7f;
}

template <class E, bool BE>
void decode_elements(const uint8_t *in, uint64_t n, bool scalar, qv_cf32 *out) {
    float *o = reinterpret_cast<float *>(out);
    if (!scalar) {
        // Complex input is 2n interleaved I, Q elements, decoded in place order.
        for (uint64_t i = 0; i < 2 * n; ++i)
            o[i] = to_unit(load_element<E>(in + i * sizeof(E), BE));
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            o[2 * i] = to_unit(load_element<E>(in + i * sizeof(E), BE));
            o[2 * i + 1] = 0.0f;
        }
    }
}

template <class E>
void decode_in_order(const uint8_t *in, uint64_t n, bool scalar, bool be, qv_cf32 *out) {
    // Byte order becomes a template argument, so the per-element branch in load_element is fixed
    // at compile time.
    if (be) decode_elements<E, true>(in, n, scalar, out);
    else decode_elements<E, false>(in, n, scalar, out);
}

}  // namespace

namespace raw {

ConvertFn converter_for(int stype, bool big_endian) {
    static const ConvertFn *const kRows[QV_ISA_LEVELS][2] = {
        {qv_base::kConvertRow<false>, qv_base::kConvertRow<true>},
        {qv_avx2::kConvertRow<false>, qv_avx2::kConvertRow<true>},
        {qv_avx512::kConvertRow<false>, qv_avx512::kConvertRow<true>}};
    // Static, so qv_isa() is asked on the first call only; every later call uses the same level's
    // row.
    static const ConvertFn *const *const row = kRows[qv_isa()];
    // Indexed first by byte order (0 little, 1 big), then by wire type 0..9.
    return row[big_endian][stype];
}

long integer_element(int kind, float v, uint32_t &sat) {
    switch (kind) {
    // Always the base-level conversion; the family's comment holds that wider forms give the same
    // bytes.
    case 2: return qv_base::KindI32::conv(v, sat);
    case 3: return qv_base::KindI16::conv(v, sat);
    default: return qv_base::KindI8::conv(v, sat);
    }
}

void decode(int kind, bool scalar, bool be, const uint8_t *in, uint64_t n, qv_cf32 *out) {
    switch (kind) {
    case 0: decode_in_order<float>(in, n, scalar, be, out); break;
    case 1: decode_in_order<double>(in, n, scalar, be, out); break;
    case 2: decode_in_order<int32_t>(in, n, scalar, be, out); break;
    case 3: decode_in_order<int16_t>(in, n, scalar, be, out); break;
    // Kind 4, and any other value, is read as i8.
    default: decode_in_order<int8_t>(in, n, scalar, be, out); break;
    }
}

}  // namespace raw
