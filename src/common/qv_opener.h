// The process that opened an object, and the one rule for its copies.
//
// A fork copies every object into the child, but what an object shares with
// the process that opened it stays that process's: a capture's file (its bytes,
// offset and lock), a connection's socket, a telemetry ring's pages. So every
// object that holds such a thing keeps its opener, and in any other process its
// copy:
//   - refuses every call that would write, flush, send, drain, publish,
//     acknowledge, rename, remove or unlock anything it shares with the opener
//     (nothing reaches the file or the connection), with qv_opener_refusal;
//   - frees, on close and on collection, only its own memory and descriptors;
//   - leaves nothing that the child's exit could write (no buffered bytes of
//     the opener's in a stream the C library flushes at exit).
//
//   qv_opener_take(&obj->opener);                 // at open
//   if (!qv_opener_here(&obj->opener)) refuse;     // before touching what is shared
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

typedef struct {
    pid_t pid;
} qv_opener;

// The calling process's id as the checks read it. getpid() is a system call,
// which on some machines costs more than the calls it guards (a write of a
// few samples), so the id is kept: the low 32 bits hold it (0: not known, ask
// getpid), the high bits count forks. Every fork clears it before the child
// is made (a prepare handler), then the parent and the child each set their
// own (parent and child handlers): the child never reads its parent's id,
// whichever code runs first there, other fork handlers included. The first
// check installs the handlers and sets the id only when no fork began
// meanwhile. Only fork() runs the handlers; a process made otherwise without
// exec (a bare clone) would read its parent's id.
inline std::atomic<uint64_t> qv_opener_self{0};
inline std::atomic<int> qv_opener_watching{0};  // 0 not yet, 1 being installed, 2 done

inline void qv_opener_forking() noexcept {
    uint64_t w = qv_opener_self.load(std::memory_order_relaxed);
    while (!qv_opener_self.compare_exchange_weak(w, ((w >> 32) + 1) << 32,
                                                 std::memory_order_relaxed)) {
    }
}

inline void qv_opener_forked() noexcept {
    const uint64_t w = qv_opener_self.load(std::memory_order_relaxed);
    qv_opener_self.store((w & ~(uint64_t)0xffffffffu) | (uint32_t)getpid(),
                         std::memory_order_relaxed);
}

inline pid_t qv_opener_self_pid() noexcept {
    const uint64_t w = qv_opener_self.load(std::memory_order_relaxed);
    if ((uint32_t)w != 0) return (pid_t)(uint32_t)w;
    int idle = 0;
    if (qv_opener_watching.compare_exchange_strong(idle, 1)) {
        uint64_t before = w;
        if (pthread_atfork(qv_opener_forking, qv_opener_forked, qv_opener_forked) == 0)
            qv_opener_self.compare_exchange_strong(before, w | (uint32_t)getpid());
        qv_opener_watching.store(2);
    }
    return getpid();
}

// Marks the calling process as the object's opener.
inline void qv_opener_take(qv_opener *o) noexcept { o->pid = qv_opener_self_pid(); }

// Whether the calling process opened the object (false in a forked copy).
inline bool qv_opener_here(const qv_opener *o) noexcept { return o->pid == qv_opener_self_pid(); }

// What a copy outside its opener says when it refuses a call. C callers get it
// as the object's last error, Python callers as RuntimeError.
inline constexpr const char qv_opener_refusal[] =
    "this object was opened by another process (this is a forked copy): only the opener may "
    "write, flush, send or finish it; here it can only be closed";
