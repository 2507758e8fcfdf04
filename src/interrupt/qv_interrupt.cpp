#include "interrupt/qv_interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "interrupt/qv_interrupt_guard_core.h"

namespace {

constexpr int kDefaultLatencyMs = 100;
constexpr int kSlots = 8;

qv_interrupt_state qv_interrupt_own_state = {0, kDefaultLatencyMs};
qv_interrupt_state *qv_interrupt_shared = &qv_interrupt_own_state;

// The request word. Bit 0 is 1 while the flag stands raised by qv_interrupt()
// (a request from code), not only by a forwarded signal: a signal's raise can
// be spent (the interpreter turned it into an exception) without dropping a
// request made meanwhile, so this word is shared process-wide like the state.
// The bits above count the interrupts and resumes, so two looks at the word
// tell whether either happened in between.
constexpr uint32_t kRequested = 1;
constexpr uint32_t kOneChange = 2;
int32_t qv_interrupt_own_request = 0;
int32_t *qv_interrupt_request = &qv_interrupt_own_request;

struct SignalSlot {
    int32_t sig;
    struct sigaction previous;
    int32_t in_use;
};
SignalSlot qv_sig_slots[kSlots];

// Flag and slice are plain 32-bit words: single lock-free loads and stores, safe
// from signal handlers and any thread.
inline qv_interrupt_state *active() noexcept {
    return __atomic_load_n(&qv_interrupt_shared, __ATOMIC_ACQUIRE);
}

inline int32_t *request_word() noexcept {
    return __atomic_load_n(&qv_interrupt_request, __ATOMIC_ACQUIRE);
}

SignalSlot *slot_of(int sig) noexcept {
    for (auto &s : qv_sig_slots)
        if (s.in_use && s.sig == sig) return &s;
    return nullptr;
}

void qv_sig_forward(int sig, siginfo_t *info, void *context) {
    __atomic_store_n(&active()->interrupted, 1, __ATOMIC_RELAXED);
    SignalSlot *s = slot_of(sig);
    if (!s) return;
    if (s->previous.sa_flags & SA_SIGINFO) {
        if (s->previous.sa_sigaction) s->previous.sa_sigaction(sig, info, context);
    } else if (s->previous.sa_handler != SIG_DFL && s->previous.sa_handler != SIG_IGN) {
        s->previous.sa_handler(sig);
    }
}

// The flag must stay a word written by plain stores (the Python layer and
// signal handlers share it), so it cannot change together with the request
// word. Instead the word changes first, by compare-and-swap, and whoever
// changed it (or spends a signal) then stores the flag from it and looks
// again, until the word holds still. The last store to the flag is thus made
// from the word's last value, however interrupts, resumes and spends on
// several threads interleave: a thread whose store came late sees the word
// moved and stores again. (Forwarded signals raise the flag on their own;
// spending settles it back.)
int32_t change_request(bool requested) noexcept {
    int32_t *word = request_word();
    int32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST), next;
    do {
        // The count wraps; only that it changed matters.
        const uint32_t count = ((uint32_t)seen & ~kRequested) + kOneChange;
        next = (int32_t)(count | (requested ? kRequested : 0u));
    } while (!__atomic_compare_exchange_n(word, &seen, next, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return next;
}

void settle_flag(int32_t seen) noexcept {
    for (;;) {
        __atomic_store_n(&active()->interrupted, (int32_t)(seen & kRequested), __ATOMIC_SEQ_CST);
        const int32_t now = __atomic_load_n(request_word(), __ATOMIC_SEQ_CST);
        if (now == seen) return;
        seen = now;
    }
}

}  // namespace

void qv_interrupt(void) noexcept { settle_flag(change_request(true)); }
void qv_resume(void) noexcept { settle_flag(change_request(false)); }
int qv_interrupted(void) noexcept {
    return __atomic_load_n(&active()->interrupted, __ATOMIC_RELAXED) != 0;
}
void qv_set_interrupt_latency_ms(int ms) noexcept {
    __atomic_store_n(&active()->latency_ms, ms == 0 ? kDefaultLatencyMs : ms, __ATOMIC_RELAXED);
}
int qv_interrupt_latency_ms(void) noexcept {
    return __atomic_load_n(&active()->latency_ms, __ATOMIC_RELAXED);
}

int qv_interrupt_on_signal(int sig) noexcept {
    SignalSlot *free_slot = nullptr;
    for (auto &s : qv_sig_slots) {
        if (s.in_use && s.sig == sig) return QV_OK;
        if (!s.in_use && !free_slot) free_slot = &s;
    }
    if (!free_slot) return QV_ERR_INVALID;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = qv_sig_forward;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    // The slot is published before the handler goes live: the kernel has
    // written the previous action by the time the new handler can run, so a
    // signal arriving at once still chains to it.
    free_slot->sig = sig;
    __atomic_store_n(&free_slot->in_use, 1, __ATOMIC_RELEASE);
    if (sigaction(sig, &act, &free_slot->previous) != 0) {
        __atomic_store_n(&free_slot->in_use, 0, __ATOMIC_RELEASE);
        return QV_ERR_INVALID;
    }
    return QV_OK;
}

int qv_restore_signal(int sig) noexcept {
    SignalSlot *s = slot_of(sig);
    if (!s) return QV_ERR_INVALID;
    int rc = sigaction(sig, &s->previous, nullptr);
    __atomic_store_n(&s->in_use, 0, __ATOMIC_RELEASE);
    return rc == 0 ? QV_OK : QV_ERR_INVALID;
}

int32_t *qv_interrupt_request_ptr() noexcept { return request_word(); }

void qv_interrupt_request_adopt(int32_t *word) noexcept {
    if (word) __atomic_store_n(&qv_interrupt_request, word, __ATOMIC_RELEASE);
}

int32_t qv_interrupt_request_mark() noexcept {
    return __atomic_load_n(request_word(), __ATOMIC_SEQ_CST);
}

void qv_interrupt_spend_signal() noexcept { settle_flag(qv_interrupt_request_mark()); }

void qv_interrupt_spend_call(bool was_raised, int32_t mark) noexcept {
    if (!was_raised || qv_interrupt_request_mark() != mark) qv_interrupt_spend_signal();
}

namespace {

// The call that forwards now. Its beginning and its end run under the lock,
// which every fork takes first: a child sees the call whole or not at all,
// however the fork and the call's steps fall.
struct ForwardingCall {
    int sigs[2];
    int count;  // of sigs, forwarded now
    bool was_raised;
    int32_t mark;
};
ForwardingCall forwarding_call;
std::mutex call_lock;

// Whether an action is a handler function (not the default, not ignored).
bool is_handler_function(const struct sigaction &act) noexcept {
    if (act.sa_flags & SA_SIGINFO) return act.sa_sigaction != nullptr;
    return act.sa_handler != SIG_DFL && act.sa_handler != SIG_IGN;
}

bool has_handler_function(int sig) noexcept {
    struct sigaction cur;
    return sigaction(sig, nullptr, &cur) == 0 && is_handler_function(cur);
}

void end_call() noexcept {
    ForwardingCall &c = forwarding_call;
    for (; c.count > 0; --c.count) qv_restore_signal(c.sigs[c.count - 1]);
}

// The call that makes handlers restart what they interrupt now, with the
// actions it replaced; begun and ended under the same lock.
struct RestartingCall {
    int sigs[2];
    struct sigaction previous[2];
    int count;
};
RestartingCall restarting_call;

void end_restart() noexcept {
    RestartingCall &c = restarting_call;
    for (; c.count > 0; --c.count)
        sigaction(c.sigs[c.count - 1], &c.previous[c.count - 1], nullptr);
}

void call_before_fork() { call_lock.lock(); }
void call_after_fork_in_parent() { call_lock.unlock(); }
// Only sigaction, atomic loads and stores and the lock the fork took: safe in
// a child of a threaded process.
void call_after_fork_in_child() {
    if (forwarding_call.count > 0) {
        end_call();
        qv_interrupt_spend_call(forwarding_call.was_raised, forwarding_call.mark);
    }
    end_restart();
    call_lock.unlock();
}

// Without its fork handlers a call could leave a child forwarding, or its
// handlers restarting.
bool fork_handled() noexcept {
    static const bool handled =
        pthread_atfork(call_before_fork, call_after_fork_in_parent, call_after_fork_in_child) == 0;
    return handled;
}

}  // namespace

int qv_interrupt_restart_begin(const int *sigs, size_t n) noexcept {
    if (!fork_handled() || n > 2) return 0;
    std::lock_guard hold(call_lock);
    RestartingCall &c = restarting_call;
    if (c.count > 0) return 0;
    for (size_t i = 0; i < n; ++i) {
        struct sigaction cur;
        if (sigaction(sigs[i], nullptr, &cur) != 0 || (cur.sa_flags & SA_RESTART) ||
            !is_handler_function(cur))
            continue;
        struct sigaction restarting = cur;
        restarting.sa_flags |= SA_RESTART;
        if (sigaction(sigs[i], &restarting, nullptr) != 0) continue;
        c.sigs[c.count] = sigs[i];
        c.previous[c.count++] = cur;
    }
    return c.count;
}

void qv_interrupt_restart_end() noexcept {
    std::lock_guard hold(call_lock);
    end_restart();
}

int qv_interrupt_call_begin(const int *sigs, size_t n, bool was_raised, int32_t mark) noexcept {
    if (!fork_handled() || n > 2) return 0;
    std::lock_guard hold(call_lock);
    ForwardingCall &c = forwarding_call;
    if (c.count > 0) return 0;
    c.was_raised = was_raised;
    c.mark = mark;
    for (size_t i = 0; i < n; ++i)
        if (has_handler_function(sigs[i]) && !slot_of(sigs[i]) &&
            qv_interrupt_on_signal(sigs[i]) == QV_OK)
            c.sigs[c.count++] = sigs[i];
    return c.count;
}

void qv_interrupt_call_end() noexcept {
    std::lock_guard hold(call_lock);
    end_call();
}

qv_interrupt_state *qv_interrupt_guard_state_ptr(void) noexcept { return active(); }

void qv_interrupt_guard_state_adopt(qv_interrupt_state *state) noexcept {
    if (state) __atomic_store_n(&qv_interrupt_shared, state, __ATOMIC_RELEASE);
}

qv_interrupt_guard *qv_interrupt_guard_create(const int *signals, size_t n,
                                              int latency_ms) noexcept {
    if (n > QV_INTERRUPT_MAX_SIGNALS || (n > 0 && !signals)) return nullptr;
    auto *g = (qv_interrupt_guard *)calloc(1, sizeof(qv_interrupt_guard));
    if (!g) return nullptr;
    qv_resume();
    if (latency_ms != 0) {
        g->latency_ms = latency_ms;
        g->saved_latency_ms = qv_interrupt_latency_ms();
        qv_set_interrupt_latency_ms(latency_ms);
    }
    for (size_t i = 0; i < n; ++i) {
        // A signal someone else already forwards stays theirs: this guard neither
        // takes it over nor restores it, so guards nest.
        if (slot_of(signals[i])) continue;
        if (qv_interrupt_on_signal(signals[i]) != QV_OK) {
            for (uint64_t j = g->count; j-- > 0;) qv_restore_signal(g->signals[j]);
            if (g->latency_ms != 0) qv_set_interrupt_latency_ms(g->saved_latency_ms);
            free(g);
            return nullptr;
        }
        g->signals[g->count++] = signals[i];
    }
    return g;
}

void qv_interrupt_guard_destroy(qv_interrupt_guard *g) noexcept {
    if (!g) return;
    for (uint64_t j = g->count; j-- > 0;) qv_restore_signal(g->signals[j]);
    if (g->latency_ms != 0) qv_set_interrupt_latency_ms(g->saved_latency_ms);
    free(g);
}

void qv_interrupt_guard_interrupt(void) noexcept { qv_interrupt(); }
int qv_interrupt_guard_interrupted(void) noexcept { return qv_interrupted(); }
void qv_interrupt_guard_resume(void) noexcept { qv_resume(); }
int qv_interrupt_guard_latency_ms(void) noexcept { return qv_interrupt_latency_ms(); }
