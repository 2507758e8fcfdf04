// Process-wide cooperative interrupt flag with a polling slice, and signal
// forwarding that only raises the flag and chains to the previous handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/qv_common.h"

// Shared by address with the package's Python layer: the layout is fixed.
typedef struct qv_interrupt_state {
    int32_t interrupted;  // 0 or 1
    int32_t latency_ms;   // polling slice of blocking waits
} qv_interrupt_state;
static_assert(sizeof(qv_interrupt_state) == 8);

QV_API void qv_interrupt(void) QV_NOEXCEPT;
QV_API void qv_resume(void) QV_NOEXCEPT;
// 1 when the active flag is raised, else 0.
QV_API int qv_interrupted(void) QV_NOEXCEPT;
// ms: polling slice; 0 selects the default 100, anything else is stored as given.
QV_API void qv_set_interrupt_latency_ms(int ms) QV_NOEXCEPT;
QV_API int qv_interrupt_latency_ms(void) QV_NOEXCEPT;
// sig: signal number. Forwards sig to the flag (and the previous handler); 0 or -4.
QV_API int qv_interrupt_on_signal(int sig) QV_NOEXCEPT;
// sig: a forwarded signal. Reinstalls its previous action; 0 or -4.
QV_API int qv_restore_signal(int sig) QV_NOEXCEPT;
