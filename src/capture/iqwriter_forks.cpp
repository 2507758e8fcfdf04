// A capture writer across fork(): the live writers whose streams a child
// empties as it starts, the opener's check, and the ending and freeing of a
// writer, whose locks only its opener lets go of.
#include "capture/iqwriter_internal.h"

#include <pthread.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/iqwriter_placing.h"

namespace writer {

namespace {

// Forked children. What a writer's stream holds unwritten is the opener's to
// write, yet a child forked meanwhile has a copy of it, which the C library's
// exit() in the child would write out: the child may never collect its copy
// of the writer (a thread of the parent held it, and no thread of the parent
// lives on in the child). So the child empties the stream of every live
// writer as it starts, in a fork handler that runs before fork() returns
// there and before any other code of the child. The list's lock is held
// across fork(), so the child finds the list whole; a stream's own lock is
// not needed there (the C library resets every stream's lock in the child,
// and emptying a buffer takes none). A writer leaves the list only once its
// stream holds nothing to write and before the stream is closed, so a child
// forked at any moment meets neither a freed stream nor bytes to write.

pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
iqwriter *live = nullptr;

void lock_live() { pthread_mutex_lock(&live_lock); }
void unlock_live() { pthread_mutex_unlock(&live_lock); }

void empty_live_streams() {
    for (iqwriter *w = live; w; w = w->next_live) __fpurge(w->stream);
    unlock_live();
}

}  // namespace

bool join_live(iqwriter *w) {
    static const int handlers = pthread_atfork(lock_live, unlock_live, empty_live_streams);
    if (handlers != 0) return false;
    lock_live();
    w->next_live = live;
    if (live) live->link_live = &w->next_live;
    live = w;
    w->link_live = &live;
    unlock_live();
    return true;
}

void leave_live(iqwriter *w) {
    lock_live();
    if (w->link_live) {
        *w->link_live = w->next_live;
        if (w->next_live) w->next_live->link_live = w->link_live;
        w->link_live = nullptr;
    }
    unlock_live();
}

bool opener_here(iqwriter *w) {
    const bool here = qv_opener_here(&w->opener);
    w->refusal = here ? IQWRITER_REFUSED : IQWRITER_REFUSED_NOT_OPENER;
    return here;
}

int end_stream(iqwriter *w) {
    int done = fflush(w->stream);
    if (done != 0 && w->owns_stream) __fpurge(w->stream);
    leave_live(w);
    if (w->owns_stream && fclose(w->stream) != 0) done = EOF;
    return done;
}

void free_writer(iqwriter *w) {
    leave_live(w);
    // A copy in a forked process only closes its own descriptors: the locks
    // stay the opener's.
    const bool opener = qv_opener_here(&w->opener);
    for (const int fd : {w->lock_fd, w->doc_fd}) {
        if (fd < 0) continue;
        if (opener) unlock_close(fd);
        else close(fd);
    }
    free(w->path);
    free(w->doc);
    free(w->meta);
    free(w->blue.kw);
    free(w->buf);
    free(w);
}

}  // namespace writer
