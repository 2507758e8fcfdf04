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

#include <sys/types.h>
#include <unistd.h>

typedef struct {
    pid_t pid;
} qv_opener;

// Marks the calling process as the object's opener.
inline void qv_opener_take(qv_opener *o) noexcept { o->pid = getpid(); }

// Whether the calling process opened the object (false in a forked copy).
inline bool qv_opener_here(const qv_opener *o) noexcept { return o->pid == getpid(); }

// What a copy outside its opener says when it refuses a call. C callers get it
// as the object's last error, Python callers as RuntimeError.
inline constexpr const char qv_opener_refusal[] =
    "this object was opened by another process (this is a forked copy): only the opener may "
    "write, flush, send or finish it; here it can only be closed";
