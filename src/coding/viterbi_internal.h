// Hooks for the C++ tests; not exported from any module.
#pragma once

#include "coding/viterbi_core.h"

// on != 0: decode with the plain scalar add-compare-select and a full
// traceback per symbol, exactly as the algorithm is written; 0: the fast path.
void viterbi_use_reference(viterbi *v, int on) noexcept;

// 1 when the fast path of this build uses vector instructions for this decoder.
int viterbi_vectorised(const viterbi *v) noexcept;
