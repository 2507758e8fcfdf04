// Hooks for the C++ tests and the benchmark; not exported from any module.
#pragma once

#include "coding/viterbi_core.h"

// Implementations of the decoding step. All give the same bits and state.
enum viterbi_kernel {
    VITERBI_KERNEL_BEST = 0,       // the fastest this CPU (within TESSORA_ISA) and trellis allow (the default)
    VITERBI_KERNEL_REFERENCE = 1,  // plain scalar step and a full traceback per symbol, as written
    VITERBI_KERNEL_SCALAR = 2,     // scalar step, incremental traceback
    VITERBI_KERNEL_AVX2 = 3,       // 8 states per register (k >= 6, CPUs with AVX2)
    VITERBI_KERNEL_AVX512 = 4,     // 16 states per register (k >= 6, CPUs with AVX-512 F/BW/VL/DQ)
};

// Selects the kernel a decoder uses from its next call; 1, or 0 (nothing
// changed) when this build or this decoder's trellis cannot run it.
//   v:      decoder
//   kernel: a viterbi_kernel value
int viterbi_set_kernel(viterbi *v, int kernel) noexcept;
