// Telemetry context: named, decimated probes writing 16-byte records into a
// single-producer/single-consumer ring mapped twice back to back.
//
// The context, ring block and record layouts are shared byte for byte by every
// module that carries this core and by the context's owner, so each offset is
// pinned by a static_assert below.
//
// Several producers: the emit step writes probe slots and the ring head
// without atomics, so only one call at a time may produce into a context.
// Callers that cannot keep every producer on one thread (the Python bindings)
// take the context's producer word with qv_tlm_claim for the length of a
// producing call; a call that finds it taken runs against a stand-in
// (qv_tlm_standin) that records nothing and counts every record it would have
// written as dropped in the real context.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/qv_common.h"

#define QV_TLM_MAX_PROBES 64
#define QV_TLM_NAME_BYTES 32

typedef struct qv_tlm_probe_slot {
    char name[QV_TLM_NAME_BYTES];  // NUL-terminated, at most 31 characters
    uint32_t decim;                // records one event in decim, >= 1 once registered
    uint32_t phase;                // events since the probe's last record
    uint64_t emitted;              // records written for this probe
} qv_tlm_probe_slot;

typedef struct qv_tlm_ring {
    uint8_t *base;      // record area, first of its two mappings
    uint64_t mask;      // ring slots - 1
    uint64_t capacity;  // fill limit: the record count asked for
    uint64_t reserved0;
    uint8_t pad0[32];
    alignas(64) uint64_t head;  // records ever written (producer line)
    uint8_t pad1[56];
    alignas(64) uint64_t tail;  // records ever read (consumer line)
    uint8_t pad2[56];
    alignas(64) uint64_t dropped;  // records lost to a full ring (atomic add)
    uint8_t pad3[56];
} qv_tlm_ring;

typedef struct qv_tlm {
    qv_tlm_ring *ring;
    uint64_t stamp;    // copied into every record; written by the owner only
    uint32_t nprobes;  // 0..64, never decreases
    uint32_t producer;  // 1 while a producing call holds the context, else 0
    qv_tlm_probe_slot probes[QV_TLM_MAX_PROBES];
    uint8_t reserved1[16];
} qv_tlm;

typedef struct qv_tlm_record {
    uint64_t stamp;  // the context's stamp at emission
    float value;
    uint16_t id;     // probe id (slot index)
    uint16_t zero;
} qv_tlm_record;

typedef struct qv_tlm_stats_t {
    uint64_t dropped;
    uint64_t emitted;   // sum over the registered probes
    uint64_t capacity;
    uint64_t nprobes;
} qv_tlm_stats_t;

static_assert(sizeof(qv_tlm_probe_slot) == 48);
static_assert(offsetof(qv_tlm_probe_slot, decim) == 32);
static_assert(offsetof(qv_tlm_probe_slot, phase) == 36);
static_assert(offsetof(qv_tlm_probe_slot, emitted) == 40);
static_assert(sizeof(qv_tlm) == 3112);
static_assert(offsetof(qv_tlm, ring) == 0);
static_assert(offsetof(qv_tlm, stamp) == 8);
static_assert(offsetof(qv_tlm, nprobes) == 16);
static_assert(offsetof(qv_tlm, producer) == 20);
static_assert(offsetof(qv_tlm, probes) == 24);
static_assert(offsetof(qv_tlm, reserved1) == 3096);
static_assert(sizeof(qv_tlm_ring) == 256);
static_assert(offsetof(qv_tlm_ring, base) == 0);
static_assert(offsetof(qv_tlm_ring, mask) == 8);
static_assert(offsetof(qv_tlm_ring, capacity) == 16);
static_assert(offsetof(qv_tlm_ring, head) == 64);
static_assert(offsetof(qv_tlm_ring, tail) == 128);
static_assert(offsetof(qv_tlm_ring, dropped) == 192);
static_assert(sizeof(qv_tlm_record) == 16);
static_assert(offsetof(qv_tlm_record, value) == 8);
static_assert(offsetof(qv_tlm_record, id) == 12);

// capacity: records the ring may hold unread, >= 1. NULL on 0 or any failure.
QV_API qv_tlm *qv_tlm_create(size_t capacity) QV_NOEXCEPT;
// t: context or NULL (no-op). Unmaps the ring and frees the context.
QV_API void qv_tlm_destroy(qv_tlm *t) QV_NOEXCEPT;
// capacity: new fill limit; a ring never shrinks. Unread records are lost on growth.
QV_API int qv_tlm_resize(qv_tlm *t, size_t capacity) QV_NOEXCEPT;
// In a child just forked, before anything else runs there: gives t an empty
// ring of its own of the same capacity (nothing copied: its memory is taken as
// records are written), its counts (head, tail, dropped, each probe's emitted)
// at zero, and frees the producer word, which a call on another thread of the
// parent may have held; the records unread at the fork stay the parent's. Only
// system calls: safe in the child of a threaded process. 0, or -6 when the
// memory cannot be had: the ring then takes and gives no records (capacity 0)
// and the child no longer maps the parent's area.
//   t: a context the process had at the fork, or NULL (-4)
QV_API int qv_tlm_after_fork(qv_tlm *t) QV_NOEXCEPT;
// name: under 32 bytes; decim: >= 1. Registers or updates; returns the probe id or -4.
QV_API int qv_tlm_probe(qv_tlm *t, const char *name, uint32_t decim) QV_NOEXCEPT;
// Registers "<prefix>.<signal>" for each of the n signals, all or none: -4 with the
// probe table unchanged when a name would be longer than 31 bytes, decim is 0 or the
// table has no room for the new names.
//   prefix: probe-name prefix; signals: n (<= 64) signal names; ids: receives the n
//   probe ids, untouched on a refusal
QV_API int qv_tlm_probe_list(qv_tlm *t, const char *prefix, const char *const *signals,
                             size_t n, uint32_t decim, int32_t *ids) QV_NOEXCEPT;
// name: exact probe name. Returns its id or -4.
QV_API int qv_tlm_probe_id(const qv_tlm *t, const char *name) QV_NOEXCEPT;
// decim: >= 1 for an existing probe; 0 or -4.
QV_API int qv_tlm_set_decim(qv_tlm *t, const char *name, uint32_t decim) QV_NOEXCEPT;
// id: 0..nprobes-1. The probe's name or NULL.
QV_API const char *qv_tlm_probe_name(const qv_tlm *t, int id) QV_NOEXCEPT;
QV_API uint32_t qv_tlm_probe_count(const qv_tlm *t) QV_NOEXCEPT;
// index: 0..nprobes-1; returns the id at that index or -4.
QV_API int qv_tlm_probe_id_at(const qv_tlm *t, size_t index) QV_NOEXCEPT;
QV_API size_t qv_tlm_capacity(const qv_tlm *t) QV_NOEXCEPT;
// n: events per probe. Most records they can produce (saturating).
QV_API size_t qv_tlm_block_bound(const qv_tlm *t, size_t n) QV_NOEXCEPT;
// id: a registered probe. Emits value through the decimated path; 0 or -4.
QV_API int qv_tlm_emit_checked(qv_tlm *t, uint32_t id, double value) QV_NOEXCEPT;
QV_API size_t qv_tlm_avail(const qv_tlm *t) QV_NOEXCEPT;
QV_API size_t qv_tlm_read_max_out(const qv_tlm *t) QV_NOEXCEPT;
// max: records wanted (0 = all available); dst/dst_cap: output buffer. Returns records copied.
QV_API size_t qv_tlm_read(qv_tlm *t, size_t max, qv_tlm_record *dst, size_t dst_cap) QV_NOEXCEPT;
// counts: nprobes entries, zeroed then filled with records per probe id.
QV_API void qv_tlm_demux_counts(const qv_tlm_record *recs, size_t n, uint64_t *counts,
                                size_t nprobes) QV_NOEXCEPT;
// values/times: per-probe columns (either may be NULL); caps: entries per probe column.
QV_API void qv_tlm_demux(const qv_tlm_record *recs, size_t n, float *const *values,
                         uint64_t *const *times, const uint64_t *caps, size_t nprobes) QV_NOEXCEPT;
QV_API uint64_t qv_tlm_dropped(const qv_tlm *t) QV_NOEXCEPT;
QV_API uint64_t qv_tlm_emitted(const qv_tlm *t, int id) QV_NOEXCEPT;
QV_API qv_tlm_stats_t qv_tlm_stats(const qv_tlm *t) QV_NOEXCEPT;

// The owner's stamp is read by producers on their thread: relaxed atomics, no race.
static inline uint64_t qv_tlm_get_stamp(const qv_tlm *t) QV_NOEXCEPT {
    return __atomic_load_n(&t->stamp, __ATOMIC_RELAXED);
}
static inline void qv_tlm_set_stamp(qv_tlm *t, uint64_t stamp) QV_NOEXCEPT {
    __atomic_store_n(&t->stamp, stamp, __ATOMIC_RELAXED);
}

// The probe table as it stood before a registration spanning several parts, to
// put back when a later part is refused (setup only, like registration).
typedef struct qv_tlm_mark {
    uint32_t nprobes;
    uint32_t decim[QV_TLM_MAX_PROBES];
    uint32_t phase[QV_TLM_MAX_PROBES];
} qv_tlm_mark;

// m: receives the table of t (NULL: nothing).
QV_API void qv_tlm_mark_take(const qv_tlm *t, qv_tlm_mark *m) QV_NOEXCEPT;
// Forgets the probes registered since m was taken and puts back every older
// probe's decim and phase (NULL t: nothing).
QV_API void qv_tlm_mark_restore(qv_tlm *t, const qv_tlm_mark *m) QV_NOEXCEPT;

// Takes the producer word: 1 when the caller may now produce into t, 0 when
// another call holds it. Acquire/release order makes one producing call's slot
// and ring writes visible to the next one, whichever thread it runs on.
static inline int qv_tlm_claim(qv_tlm *t) QV_NOEXCEPT {
    uint32_t free_word = 0;
    return __atomic_compare_exchange_n(&t->producer, &free_word, 1u, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
static inline void qv_tlm_unclaim(qv_tlm *t) QV_NOEXCEPT {
    __atomic_store_n(&t->producer, 0u, __ATOMIC_RELEASE);
}

// A context for a producer that could not claim the real one: the real probe
// table's decimations and phases and a ring of capacity 0, so that the emit
// step counts each record the call would have written in the stand-in's
// dropped and writes nothing. Build it while no registration can run on the
// real context. Settle adds the count there and hands each probe's advanced
// phase back, so that the producer's next records fall where they would had
// it recorded.
//
// Settling may run while another call holds the real context, and the emit
// step writes phases with plain loads and stores (a read-modify-write there
// would slow every event), so the hand-back is a compare-and-swap from the
// phase the slot had when the stand-in opened, and promises this much:
//   - the dropped count is always exact;
//   - a slot that no other object writes (no other object attached under the
//     same prefix) takes the advanced phase, exactly as had the call recorded;
//   - a slot shared with another object (same prefix) ends with the phase of
//     one of the two objects' event streams, not of both: the advanced phase
//     when the slot holds, at the settle, the phase it had at the open (left
//     alone, or moved back to it by the other's events), else the other's; an
//     emit of the other object running at that moment may also store its own
//     phase over the hand-back. Their next records on that probe may then fall
//     up to decim - 1 events early or late;
//   - a registration refused on another thread while this settles puts every
//     phase back as it found it, undoing the hand-back.
typedef struct qv_tlm_standin {
    qv_tlm ctx;
    qv_tlm_ring ring;
    uint32_t opened[QV_TLM_MAX_PROBES];  // each probe's phase when the stand-in opened
} qv_tlm_standin;

// Probe phases are written by the emit step of the call holding the context
// and, for its own probes, by a stand-in settling on another thread: relaxed
// atomics, plain loads and stores on the machine.
static inline uint32_t qv_tlm_load_phase(const qv_tlm_probe_slot *s) QV_NOEXCEPT {
    return __atomic_load_n(&s->phase, __ATOMIC_RELAXED);
}
static inline void qv_tlm_store_phase(qv_tlm_probe_slot *s, uint32_t phase) QV_NOEXCEPT {
    __atomic_store_n(&s->phase, phase, __ATOMIC_RELAXED);
}

static inline void qv_tlm_standin_open(qv_tlm_standin *s, const qv_tlm *real) QV_NOEXCEPT {
    memset((void *)s, 0, sizeof *s);
    s->ctx.ring = &s->ring;
    s->ctx.stamp = qv_tlm_get_stamp(real);
    s->ctx.nprobes = real->nprobes < QV_TLM_MAX_PROBES ? real->nprobes : QV_TLM_MAX_PROBES;
    for (uint32_t i = 0; i < s->ctx.nprobes; ++i) {
        s->ctx.probes[i].decim = real->probes[i].decim;
        s->opened[i] = qv_tlm_load_phase(&real->probes[i]);
        s->ctx.probes[i].phase = s->opened[i];
    }
}

static inline void qv_tlm_standin_settle(qv_tlm_standin *s, qv_tlm *real) QV_NOEXCEPT {
    uint64_t lost = __atomic_load_n(&s->ring.dropped, __ATOMIC_RELAXED);
    if (lost) __atomic_fetch_add(&real->ring->dropped, lost, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < s->ctx.nprobes; ++i) {
        uint32_t opened = s->opened[i];
        uint32_t advanced = s->ctx.probes[i].phase;
        if (advanced != opened)
            __atomic_compare_exchange_n(&real->probes[i].phase, &opened, advanced, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
}

// The emit step every producer runs inline per event of a probe. An id outside
// 0..63 or a NULL context means "not attached" and costs one test.
static inline void qv_tlm_emit(qv_tlm *t, int32_t id, double value) QV_NOEXCEPT {
    if (!t || (uint32_t)id > 63u) return;
    qv_tlm_probe_slot *slot = &t->probes[id];
    uint32_t phase = qv_tlm_load_phase(slot) + 1;
    if (phase < slot->decim) {
        qv_tlm_store_phase(slot, phase);
        return;
    }
    qv_tlm_store_phase(slot, 0);
    qv_tlm_ring *r = t->ring;
    uint64_t head = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
    uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
    uint64_t cap = r->capacity;
    if (cap == 0 || head == tail + cap) {
        __atomic_fetch_add(&r->dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    qv_tlm_record rec;
    rec.stamp = qv_tlm_get_stamp(t);
    rec.value = (float)value;
    rec.id = (uint16_t)id;
    rec.zero = 0;
    memcpy(r->base + (head & r->mask) * sizeof(qv_tlm_record), &rec, sizeof rec);
    __atomic_store_n(&r->head, head + 1, __ATOMIC_RELEASE);
    slot->emitted += 1;
}

// Writes "<prefix>.<signal>" into name; 0 when it would be longer than 31 bytes
// (a cut name could equal another probe's and mix two signals' records).
static inline int qv_tlm_join(char name[QV_TLM_NAME_BYTES], const char *prefix,
                              const char *signal) QV_NOEXCEPT {
    size_t p = strlen(prefix), s = strlen(signal);
    if (p >= QV_TLM_NAME_BYTES || s >= QV_TLM_NAME_BYTES - 1 - p) return 0;
    memcpy(name, prefix, p);
    name[p] = '.';
    memcpy(name + p + 1, signal, s + 1);
    return 1;
}

// Registers "<prefix>.<signal>"; the probe id, or -4 (nothing registered) when
// the name would be longer than 31 bytes. An object with several probes
// registers them together with qv_tlm_probe_list.
static inline int qv_tlm_probe_named(qv_tlm *t, const char *prefix, const char *signal,
                                     uint32_t decim) QV_NOEXCEPT {
    char name[QV_TLM_NAME_BYTES];
    if (!qv_tlm_join(name, prefix, signal)) return QV_ERR_INVALID;
    return qv_tlm_probe(t, name, decim);
}
