// Scoped guard: forwards a set of signals and sets the polling slice for the
// duration of an operation, then undoes both. Also adoption of a shared state.
#pragma once

#include "interrupt/qv_interrupt.h"

#define QV_INTERRUPT_MAX_SIGNALS 8

typedef struct qv_interrupt_guard {
    int32_t signals[QV_INTERRUPT_MAX_SIGNALS];  // signals this guard installed, in order
    uint64_t count;                             // how many of them
    int32_t latency_ms;                         // requested slice; 0 = slice unchanged
    int32_t saved_latency_ms;                   // slice before the guard changed it
} qv_interrupt_guard;

// The active state: this module's own default until one is adopted.
QV_API qv_interrupt_state *qv_interrupt_guard_state_ptr(void) QV_NOEXCEPT;
// state: process-wide state to use from now on; NULL is ignored.
QV_API void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) QV_NOEXCEPT;
// signals/n: up to 8 signals to forward; latency_ms: slice to set, 0 keeps it. NULL on failure.
QV_API qv_interrupt_guard *qv_interrupt_guard_create(const int *signals, size_t n,
                                                     int latency_ms) QV_NOEXCEPT;
// g: guard or NULL. Restores what the guard installed and the slice it changed.
QV_API void qv_interrupt_guard_destroy(qv_interrupt_guard *g) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_interrupt(void) QV_NOEXCEPT;
QV_API int qv_interrupt_guard_interrupted(void) QV_NOEXCEPT;
QV_API void qv_interrupt_guard_resume(void) QV_NOEXCEPT;
QV_API int qv_interrupt_guard_latency_ms(void) QV_NOEXCEPT;

#ifdef __cplusplus
// For the module bindings and the package's Python layer only: not exported.
// The request word: bit 0 is 1 while the flag stands raised by qv_interrupt(),
// cleared by qv_resume(); the bits above change with every interrupt and
// resume; signals leave it alone. Shared process-wide like the state.
int32_t *qv_interrupt_request_ptr() noexcept;
// word: the process-wide request word to use from now on; NULL is ignored.
void qv_interrupt_request_adopt(int32_t *word) noexcept;
// The request word now: equal marks taken at two moments mean nobody
// interrupted or resumed in between.
int32_t qv_interrupt_request_mark() noexcept;
// Spends what forwarded signals raised: the flag goes back to what the last
// interrupt or resume left (a request made before or while the signal came
// stays raised).
void qv_interrupt_spend_signal() noexcept;

// Forwarding for one call that waits (Ctrl-C during a module's blocking call):
// one such call at a time per copy of the runtime, begun and ended by the
// controlling thread.
//
// Forwards, until qv_interrupt_call_end, each of sigs[0..n) (n <= 2) whose
// disposition is a handler function (not the default, not ignored) and that
// this copy does not forward yet. A child forked meanwhile, by any thread and
// at any point of the call's beginning or end, gets the handlers back at once
// and spends what signals raised there (it has no call to return from).
//   was_raised, mark: the flag and qv_interrupt_request_mark() when the call
//   began, as qv_interrupt_spend_call takes them
// Returns how many signals the call forwards; 0 when none (also when another
// call forwards already): nothing to end then.
int qv_interrupt_call_begin(const int *sigs, size_t n, bool was_raised, int32_t mark) noexcept;
// Puts back the handlers the call replaced; nothing when no call forwards.
void qv_interrupt_call_end() noexcept;
// Spends what signals raised during a call that began with was_raised and
// mark: unless the flag stood raised then and nobody interrupted or resumed
// since (a stop that stood before the call stays).
void qv_interrupt_spend_call(bool was_raised, int32_t mark) noexcept;

// Restarting for one call that writes to a connection, where a system call a
// handler interrupted must go on rather than fail with EINTR: one such call
// at a time per copy of the runtime, begun and ended by the controlling thread.
//
// Until qv_interrupt_restart_end, each of sigs[0..n) (n <= 2) whose
// disposition is a handler function that does not restart system calls
// restarts them (SA_RESTART); the handler itself stays. A child forked
// meanwhile, by any thread and at any point of the beginning or end, gets the
// actions back at once. Returns how many signals changed; 0 when none (also
// when another such call runs already): nothing to end then.
int qv_interrupt_restart_begin(const int *sigs, size_t n) noexcept;
// Puts back the actions the call changed; nothing when none did.
void qv_interrupt_restart_end() noexcept;
#endif
