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

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

typedef struct {
    pid_t pid;
} qv_opener;

// The check runs on every send and write, where getpid(), a system call, would
// cost as much as a small frame's whole publish. The calling process's id is
// kept in a page that the kernel empties in every child a fork makes
// (MADV_WIPEONFORK, whatever made the fork: no at-fork handler to come first),
// so a child finds it empty and asks for its own id once. Without such a page
// (it could not be made, or this runs before it is) every check asks getpid().
inline pid_t *qv_opener_make_cell() noexcept {
    void *p = mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (madvise(p, sizeof(pid_t), MADV_WIPEONFORK) != 0) {
        munmap(p, sizeof(pid_t));
        return nullptr;
    }
    return static_cast<pid_t *>(p);
}
inline pid_t *const qv_opener_cell = qv_opener_make_cell();

// The calling process's id.
inline pid_t qv_opener_self() noexcept {
    pid_t *const cell = qv_opener_cell;
    if (!cell) return getpid();
    pid_t pid = __atomic_load_n(cell, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(cell, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

// Marks the calling process as the object's opener.
inline void qv_opener_take(qv_opener *o) noexcept { o->pid = qv_opener_self(); }

// Whether the calling process opened the object (false in a forked copy).
inline bool qv_opener_here(const qv_opener *o) noexcept { return o->pid == qv_opener_self(); }

// What a copy outside its opener says when it refuses a call. C callers get it
// as the object's last error, Python callers as RuntimeError.
inline constexpr const char qv_opener_refusal[] =
    "this object was opened by another process (this is a forked copy): only the opener may "
    "write, flush, send or finish it; here it can only be closed";
