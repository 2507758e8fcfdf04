#include "qv_tlm/qv_tlm_core.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

namespace {

// Maps a new memory file of bytes (zeroed, its pages taken only as they are
// written) at base and again at base + bytes, over whatever was mapped there.
// Close-on-exec from the start: a program another thread starts meanwhile must
// not get a handle on the records. Only system calls: safe in the child of a
// threaded process.
bool map_records(uint8_t *base, size_t bytes) noexcept {
    int fd = (int)memfd_create("qv_shm", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, (off_t)bytes) == 0;
    for (uint8_t *at : {base, base + bytes})
        ok = ok && mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    close(fd);  // the mappings keep the memory
    return ok;
}

// Builds a ring block with a twice-mapped record area; NULL on any failure.
qv_tlm_ring *ring_create(size_t capacity) noexcept {
    if (capacity == 0) return nullptr;
    uint64_t slots = 1;
    if (capacity != 1) {
        int doublings = 0;
        while (slots < capacity) {
            if (doublings == 63) return nullptr;
            slots <<= 1;
            ++doublings;
        }
    }
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    while (slots * sizeof(qv_tlm_record) < (uint64_t)page) {
        slots <<= 1;
        if (slots == 0) return nullptr;
    }
    // Both mappings together must be addressable.
    size_t bytes, both;
    if (!qv_mul_ok(slots, sizeof(qv_tlm_record), &bytes) || !qv_mul_ok(bytes, 2, &both))
        return nullptr;

    void *base = mmap(nullptr, both, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    qv_tlm_ring *r = nullptr;
    if (map_records((uint8_t *)base, bytes))
        r = (qv_tlm_ring *)aligned_alloc(64, sizeof(qv_tlm_ring));
    if (!r) {
        munmap(base, both);
        return nullptr;
    }
    memset((void *)r, 0, sizeof *r);
    r->base = (uint8_t *)base;
    r->mask = slots - 1;
    r->capacity = capacity;
    return r;
}

void ring_destroy(qv_tlm_ring *r) noexcept {
    if (!r) return;
    munmap(r->base, (size_t)(r->mask + 1) * sizeof(qv_tlm_record) * 2);
    free(r);
}

// nprobes as far as the table goes: a count written past 64 by a foreign
// writer must not lead a reader beyond the slots.
uint32_t probe_count(const qv_tlm *t) noexcept {
    return t->nprobes < QV_TLM_MAX_PROBES ? t->nprobes : QV_TLM_MAX_PROBES;
}

// Records outstanding between tail and head, as the consumer may take them:
// none when tail is ahead of head, at most the fill limit. Neither can happen
// with one producer and one consumer, but a ring written past its rules (two
// producers, a foreign writer) must still never make a read run past the
// double mapping or report a size that is not one.
uint64_t outstanding(const qv_tlm_ring *r, uint64_t head, uint64_t tail) noexcept {
    int64_t d = (int64_t)(head - tail);
    if (d <= 0) return 0;
    return (uint64_t)d < r->capacity ? (uint64_t)d : r->capacity;
}

}  // namespace

qv_tlm *qv_tlm_create(size_t capacity) noexcept {
    qv_tlm_ring *r = ring_create(capacity);
    if (!r) return nullptr;
    qv_tlm *t = (qv_tlm *)calloc(1, sizeof(qv_tlm));
    if (!t) {
        ring_destroy(r);
        return nullptr;
    }
    t->ring = r;
    return t;
}

void qv_tlm_destroy(qv_tlm *t) noexcept {
    if (!t) return;
    ring_destroy(t->ring);
    free(t);
}

int qv_tlm_resize(qv_tlm *t, size_t capacity) noexcept {
    if (!t) return QV_ERR_INVALID;
    if (t->ring->capacity >= capacity) return QV_OK;
    qv_tlm_ring *r = ring_create(capacity);
    if (!r) return QV_ERR_INVALID;
    ring_destroy(t->ring);
    t->ring = r;
    return QV_OK;
}

int qv_tlm_after_fork(qv_tlm *t) noexcept {
    if (!t) return QV_ERR_INVALID;
    // The call that held the word goes on in the parent alone.
    __atomic_store_n(&t->producer, 0u, __ATOMIC_RELAXED);
    // The control block and the probes are already the child's own copies;
    // the record area is a memory file both processes map, so the child maps
    // a new one in its place: nothing is copied, and the records the parent
    // had not read stay the parent's.
    qv_tlm_ring *r = t->ring;
    r->head = r->tail = r->dropped = 0;
    for (uint32_t i = 0; i < probe_count(t); ++i) t->probes[i].emitted = 0;
    const size_t bytes = (size_t)(r->mask + 1) * sizeof(qv_tlm_record);
    if (map_records(r->base, bytes)) return QV_OK;
    // Without a ring the child records nothing, and its view of the parent's
    // area goes (capacity 0 alone keeps every read and emit away from it).
    r->capacity = 0;
    mmap(r->base, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return QV_ERR_NOMEM;
}

int qv_tlm_probe_id(const qv_tlm *t, const char *name) noexcept {
    if (!t || !name) return QV_ERR_INVALID;
    for (uint32_t i = 0; i < t->nprobes && i < QV_TLM_MAX_PROBES; ++i)
        if (strcmp(t->probes[i].name, name) == 0) return (int)i;
    return QV_ERR_INVALID;
}

int qv_tlm_probe(qv_tlm *t, const char *name, uint32_t decim) noexcept {
    if (!t || !name || decim == 0 || strnlen(name, QV_TLM_NAME_BYTES) >= QV_TLM_NAME_BYTES)
        return QV_ERR_INVALID;
    int id = qv_tlm_probe_id(t, name);
    if (id < 0) {
        if (t->nprobes >= QV_TLM_MAX_PROBES) return QV_ERR_INVALID;
        id = (int)t->nprobes;
        qv_tlm_probe_slot *s = &t->probes[id];
        memset(s->name, 0, sizeof s->name);
        memcpy(s->name, name, strlen(name));
        s->emitted = 0;
        t->nprobes += 1;
    }
    t->probes[id].decim = decim;
    qv_tlm_store_phase(&t->probes[id], decim - 1);
    return id;
}

int qv_tlm_probe_list(qv_tlm *t, const char *prefix, const char *const *signals, size_t n,
                      uint32_t decim, int32_t *ids) noexcept {
    if (!t || !prefix || n > QV_TLM_MAX_PROBES || (n && (!signals || !ids))) return QV_ERR_INVALID;
    qv_tlm_mark mark;
    qv_tlm_mark_take(t, &mark);
    int32_t got[QV_TLM_MAX_PROBES];
    for (size_t k = 0; k < n; ++k) {
        got[k] = signals[k] ? qv_tlm_probe_named(t, prefix, signals[k], decim) : QV_ERR_INVALID;
        if (got[k] < 0) {
            qv_tlm_mark_restore(t, &mark);
            return QV_ERR_INVALID;
        }
    }
    memcpy(ids, got, n * sizeof *ids);
    return QV_OK;
}

void qv_tlm_mark_take(const qv_tlm *t, qv_tlm_mark *m) noexcept {
    if (!t || !m) return;
    m->nprobes = probe_count(t);
    for (uint32_t i = 0; i < m->nprobes; ++i) {
        m->decim[i] = t->probes[i].decim;
        m->phase[i] = qv_tlm_load_phase(&t->probes[i]);
    }
}

void qv_tlm_mark_restore(qv_tlm *t, const qv_tlm_mark *m) noexcept {
    if (!t || !m || m->nprobes > t->nprobes) return;
    for (uint32_t i = m->nprobes; i < t->nprobes && i < QV_TLM_MAX_PROBES; ++i)
        memset(&t->probes[i], 0, sizeof t->probes[i]);
    t->nprobes = m->nprobes;
    for (uint32_t i = 0; i < m->nprobes; ++i) {
        t->probes[i].decim = m->decim[i];
        qv_tlm_store_phase(&t->probes[i], m->phase[i]);
    }
}

int qv_tlm_set_decim(qv_tlm *t, const char *name, uint32_t decim) noexcept {
    int id = qv_tlm_probe_id(t, name);
    if (id < 0 || decim == 0) return QV_ERR_INVALID;
    t->probes[id].decim = decim;
    qv_tlm_store_phase(&t->probes[id], decim - 1);
    return QV_OK;
}

const char *qv_tlm_probe_name(const qv_tlm *t, int id) noexcept {
    if (!t || id < 0 || (uint32_t)id >= probe_count(t)) return nullptr;
    return t->probes[id].name;
}

uint32_t qv_tlm_probe_count(const qv_tlm *t) noexcept { return t ? probe_count(t) : 0; }

int qv_tlm_probe_id_at(const qv_tlm *t, size_t index) noexcept {
    if (!t || index >= probe_count(t)) return QV_ERR_INVALID;
    return (int)index;
}

size_t qv_tlm_capacity(const qv_tlm *t) noexcept { return t ? (size_t)t->ring->capacity : 0; }

size_t qv_tlm_block_bound(const qv_tlm *t, size_t n) noexcept {
    if (!t || n == 0 || t->nprobes == 0) return 0;
    size_t out;
    return qv_mul_ok(n, t->nprobes, &out) ? out : SIZE_MAX;
}

int qv_tlm_emit_checked(qv_tlm *t, uint32_t id, double value) noexcept {
    if (!t || id >= probe_count(t)) return QV_ERR_INVALID;
    qv_tlm_emit(t, (int32_t)id, value);
    return QV_OK;
}

size_t qv_tlm_avail(const qv_tlm *t) noexcept {
    if (!t) return 0;
    return (size_t)outstanding(t->ring, __atomic_load_n(&t->ring->head, __ATOMIC_ACQUIRE),
                               __atomic_load_n(&t->ring->tail, __ATOMIC_RELAXED));
}

size_t qv_tlm_read_max_out(const qv_tlm *t) noexcept { return qv_tlm_avail(t); }

size_t qv_tlm_read(qv_tlm *t, size_t max, qv_tlm_record *dst, size_t dst_cap) noexcept {
    if (!t || !dst) return 0;
    qv_tlm_ring *r = t->ring;
    uint64_t head = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
    uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_RELAXED);
    uint64_t avail = outstanding(r, head, tail);
    uint64_t n = (max == 0 || max >= avail) ? avail : max;
    if (n > dst_cap) n = dst_cap;
    if (n == 0) return 0;
    memcpy(dst, r->base + (tail & r->mask) * sizeof(qv_tlm_record), n * sizeof(qv_tlm_record));
    uint64_t head2 = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
    uint64_t tail2 = __atomic_load_n(&r->tail, __ATOMIC_RELAXED);
    if ((int64_t)(head2 - tail2) >= (int64_t)n)
        __atomic_store_n(&r->tail, tail2 + n, __ATOMIC_RELEASE);
    return (size_t)n;
}

void qv_tlm_demux_counts(const qv_tlm_record *recs, size_t n, uint64_t *counts,
                         size_t nprobes) noexcept {
    if (!counts || nprobes == 0) return;
    memset(counts, 0, nprobes * sizeof(uint64_t));
    if (!recs) return;
    for (size_t i = 0; i < n; ++i)
        if (recs[i].id < nprobes) counts[recs[i].id] += 1;
}

void qv_tlm_demux(const qv_tlm_record *recs, size_t n, float *const *values,
                  uint64_t *const *times, const uint64_t *caps, size_t nprobes) noexcept {
    if (!caps || nprobes == 0 || !recs || n == 0 || (!values && !times)) return;
    size_t m = nprobes < QV_TLM_MAX_PROBES ? nprobes : QV_TLM_MAX_PROBES;
    uint64_t k[QV_TLM_MAX_PROBES] = {};
    for (size_t i = 0; i < n; ++i) {
        size_t id = recs[i].id;
        if (id >= m || k[id] >= caps[id]) continue;
        if (values && values[id]) values[id][k[id]] = recs[i].value;
        if (times && times[id]) times[id][k[id]] = recs[i].stamp;
        k[id] += 1;
    }
}

uint64_t qv_tlm_dropped(const qv_tlm *t) noexcept {
    return t ? __atomic_load_n(&t->ring->dropped, __ATOMIC_RELAXED) : 0;
}

uint64_t qv_tlm_emitted(const qv_tlm *t, int id) noexcept {
    if (!t || id < 0 || (uint32_t)id >= probe_count(t)) return 0;
    return t->probes[id].emitted;
}

qv_tlm_stats_t qv_tlm_stats(const qv_tlm *t) noexcept {
    qv_tlm_stats_t s = {};
    if (!t) return s;
    s.dropped = qv_tlm_dropped(t);
    for (uint32_t i = 0; i < t->nprobes && i < QV_TLM_MAX_PROBES; ++i) s.emitted += t->probes[i].emitted;
    s.capacity = t->ring->capacity;
    s.nprobes = t->nprobes;
    return s;
}
