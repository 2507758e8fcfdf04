// Run-time choice of instruction-set variants for hot kernels.
//
// The default build targets baseline x86-64 (SSE2), so every module loads and
// runs on any x86-64 CPU. A kernel that gains from wider vectors carries
// variants compiled for higher levels inside the same source file:
//
//     #include "common/qv_dispatch.h"     // before any region
//
//     QV_ISA_AVX2_BEGIN
//     namespace qv_avx2 {
//     #include "family/foo_kernels.inc"    // the kernel written once, or
//     size_t foo_avx2(...) { ...intrinsics... }
//     }
//     QV_ISA_END
//
//     QV_ISA_AVX512_BEGIN
//     namespace qv_avx512 { ... }
//     QV_ISA_END
//
// and picks one variant ONCE (at creation, or in a static table filled on
// first use) from qv_isa():
//
//     static const foo_fn kFoo[] = {qv_base::foo, qv_avx2::foo, qv_avx512::foo};
//     d->foo = kFoo[qv_isa()];
//
// Rules that keep the default build portable and the variants exact:
//  - Everything compiled inside a region lives in a namespace or has a name
//    containing `avx2` / `avx512`: the portability test disassembles each
//    module and allows wider instructions only in functions named so.
//  - A region includes no headers (include them above it): an inline
//    function from a header compiled inside a region would be a wide copy the
//    linker may pick for baseline callers.
//  - Variants keep the float32 operation order of the baseline: vectorise
//    across outputs, never by reassociating a sum. The build never contracts
//    into FMA (-ffp-contract=off), and the regions do not enable FMA either.
//
// The regions are GCC target pragmas (GCC 12 builds the project).
//
// TESSORA_ISA=baseline|avx2|avx512 in the environment caps the level chosen
// (never above what the CPU reports): the tests run the bit-exact checks
// under each level the CPU can execute. A build with TESSORA_ARCH=native
// compiles the baseline form for the build machine as well.
#pragma once

#include <stdlib.h>
#include <string.h>

enum qv_isa_level {
    QV_ISA_BASELINE = 0,  // x86-64: SSE2
    QV_ISA_AVX2 = 1,      // AVX2 (with the SSE3-4.2 it implies), BMI1/2, POPCNT; no FMA
    QV_ISA_AVX512 = 2,    // the above and AVX-512 F/BW/VL/DQ
    QV_ISA_LEVELS = 3,
};

#define QV_ISA_AVX2_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2,popcnt\")")
#define QV_ISA_AVX512_BEGIN \
    _Pragma("GCC push_options")  \
    _Pragma("GCC target(\"avx512f,avx512bw,avx512vl,avx512dq,avx2,bmi,bmi2,popcnt\")")
#define QV_ISA_END _Pragma("GCC pop_options")

// The highest level this CPU (and its operating system, which must save the
// wider registers) can execute.
inline int qv_isa_cpu() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    if (!avx2) return QV_ISA_BASELINE;
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return avx512 ? QV_ISA_AVX512 : QV_ISA_AVX2;
#else
    return QV_ISA_BASELINE;
#endif
}

// The level a variant should be chosen for: the CPU's, capped by
// TESSORA_ISA. Read once per module.
inline int qv_isa() noexcept {
    static const int level = [] {
        int cap = QV_ISA_AVX512;
        if (const char *e = getenv("TESSORA_ISA")) {
            if (!strcmp(e, "baseline")) cap = QV_ISA_BASELINE;
            else if (!strcmp(e, "avx2")) cap = QV_ISA_AVX2;
        }
        const int cpu = qv_isa_cpu();
        return cpu < cap ? cpu : cap;
    }();
    return level;
}
