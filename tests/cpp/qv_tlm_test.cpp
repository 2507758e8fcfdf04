// The telemetry ring under real producers and a consumer on several threads,
// and the registration helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv_tlm/qv_tlm_core.h"

namespace {

// "<stem><i>", a probe name of a numbered family.
struct Numbered {
    char text[16];
    Numbered(char stem, int i) { snprintf(text, sizeof text, "%c%d", stem, i); }
};

}  // namespace

TEST(TelemetryRing, ProducerAndConsumerOnTwoThreadsLoseNothingButCountedDrops) {
    qv_tlm *t = qv_tlm_create(256);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(qv_tlm_probe(t, "p.x", 1), 0);
    constexpr uint64_t kEvents = 400000;
    std::atomic<bool> done{false};
    std::vector<float> seen;
    seen.reserve(kEvents);
    std::thread consumer([&] {
        std::vector<qv_tlm_record> buf(512);
        for (;;) {
            bool finished = done.load(std::memory_order_acquire);
            size_t n = qv_tlm_read(t, 0, buf.data(), buf.size());
            for (size_t i = 0; i < n; ++i) seen.push_back(buf[i].value);
            if (finished && n == 0) break;
        }
    });
    for (uint64_t i = 0; i < kEvents; ++i) qv_tlm_emit(t, 0, (double)i);
    done.store(true, std::memory_order_release);
    consumer.join();

    EXPECT_EQ(seen.size() + qv_tlm_dropped(t), kEvents);
    EXPECT_EQ(seen.size(), qv_tlm_emitted(t, 0));
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
    qv_tlm_destroy(t);
}

TEST(TelemetryRing, StampIsCopiedAtEmission) {
    qv_tlm *t = qv_tlm_create(8);
    ASSERT_EQ(qv_tlm_probe(t, "s", 1), 0);
    qv_tlm_set_stamp(t, 5);
    qv_tlm_emit(t, 0, 1.0);
    qv_tlm_set_stamp(t, 9);
    qv_tlm_emit(t, 0, 2.0);
    qv_tlm_emit(t, 64, 3.0);  // not attached: ignored
    qv_tlm_record r[4];
    ASSERT_EQ(qv_tlm_read(t, 0, r, 4), 2u);
    EXPECT_EQ(r[0].stamp, 5u);
    EXPECT_EQ(r[1].stamp, 9u);
    EXPECT_EQ(r[1].zero, 0);
    qv_tlm_destroy(t);
}

// Several producer threads, each taking the context for one block of emits
// or, finding it taken, emitting into a stand-in: every event is either read
// or counted as dropped, and each probe's records stay in emission order.
TEST(TelemetryRing, ProducersOnSeveralThreadsTakeTurnsOrCountDrops) {
    constexpr int kThreads = 4;
    constexpr uint64_t kBlocks = 400, kBlock = 500;
    qv_tlm *t = qv_tlm_create(1 << 16);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < kThreads; ++i)
        ASSERT_EQ(qv_tlm_probe(t, Numbered('p', i).text, 1), i);
    std::atomic<int> running{kThreads};
    std::vector<std::vector<float>> seen(kThreads);
    uint64_t strays = 0;
    std::thread consumer([&] {
        std::vector<qv_tlm_record> buf(4096);
        for (;;) {
            bool finished = running.load(std::memory_order_acquire) == 0;
            size_t n = qv_tlm_read(t, 0, buf.data(), buf.size());
            for (size_t i = 0; i < n; ++i) {
                if (buf[i].id < kThreads) seen[buf[i].id].push_back(buf[i].value);
                else strays += 1;
            }
            if (finished && n == 0) break;
        }
    });
    std::vector<std::thread> producers;
    for (int id = 0; id < kThreads; ++id)
        producers.emplace_back([&, id] {
            qv_tlm_standin s;
            for (uint64_t b = 0; b < kBlocks; ++b) {
                qv_tlm *target = t;
                const bool mine = qv_tlm_claim(t);
                if (!mine) {
                    qv_tlm_standin_open(&s, t);
                    target = &s.ctx;
                }
                for (uint64_t k = 0; k < kBlock; ++k) qv_tlm_emit(target, id, (double)(b * kBlock + k));
                if (mine) qv_tlm_unclaim(t);
                else qv_tlm_standin_settle(&s, t);
            }
            running.fetch_sub(1, std::memory_order_release);
        });
    for (auto &p : producers) p.join();
    consumer.join();

    EXPECT_EQ(strays, 0u);
    uint64_t read = 0;
    for (int id = 0; id < kThreads; ++id) {
        read += seen[id].size();
        EXPECT_EQ(seen[id].size(), qv_tlm_emitted(t, id));
        for (size_t i = 1; i < seen[id].size(); ++i) ASSERT_LT(seen[id][i - 1], seen[id][i]);
    }
    EXPECT_EQ(read + qv_tlm_dropped(t), kThreads * kBlocks * kBlock);
    EXPECT_EQ(__atomic_load_n(&t->producer, __ATOMIC_RELAXED), 0u);
    qv_tlm_destroy(t);
}

// A stand-in writes nothing, goes on from the real probes' phases and hands
// the advanced phases back: its drops and the records after it fall on the
// events that a lone producer records.
TEST(TelemetryRing, StandInCountsAndHandsBackTheDecimationPhase) {
    qv_tlm *t = qv_tlm_create(64);
    ASSERT_EQ(qv_tlm_probe(t, "a", 3), 0);  // records events 1, 4, 7, 10, ...
    ASSERT_EQ(qv_tlm_probe(t, "b", 4), 1);  // the holding call's own probe
    for (int e = 1; e <= 2; ++e) qv_tlm_emit(t, 0, e);
    ASSERT_TRUE(qv_tlm_claim(t));  // another call holds the context
    EXPECT_FALSE(qv_tlm_claim(t));
    qv_tlm_standin s;
    qv_tlm_standin_open(&s, t);
    for (int e = 3; e <= 9; ++e) qv_tlm_emit(&s.ctx, 0, e);  // 4 and 7 would record
    qv_tlm_emit(t, 1, 100.0);                                 // the holder's event
    qv_tlm_standin_settle(&s, t);
    qv_tlm_emit(t, 1, 101.0);
    qv_tlm_unclaim(t);
    qv_tlm_emit(t, 0, 10.0);
    EXPECT_EQ(qv_tlm_dropped(t), 2u);
    qv_tlm_record r[8];
    ASSERT_EQ(qv_tlm_read(t, 0, r, 8), 3u);
    EXPECT_EQ(r[0].value, 1.0f);
    EXPECT_EQ(r[1].value, 100.0f);  // b's phase is the holder's, untouched
    EXPECT_EQ(r[2].value, 10.0f);
    EXPECT_EQ(qv_tlm_emitted(t, 0), 2u);
    EXPECT_EQ(t->probes[1].phase, 1u);
    qv_tlm_destroy(t);
}

// A slot that two objects share (attached under one prefix) ends a stand-in's
// settle with the phase of one of their event streams: the stand-in's when
// the slot holds the phase it had at the open, else the other's, and the
// other's too when its emit stores over the hand-back.
TEST(TelemetryRing, StandInOnASharedSlotLeavesOneProducersPhase) {
    qv_tlm *t = qv_tlm_create(64);
    ASSERT_EQ(qv_tlm_probe(t, "a", 3), 0);  // phase 2: the next event records
    qv_tlm_probe_slot *a = &t->probes[0];
    qv_tlm_standin s;
    struct Case {
        const char *name;
        int others_events;     // the holder's events on the shared slot, in full
        bool store_over;       // one more, its load before the settle, its store after
        uint32_t phase_after;  // the slot's phase after the settle
    };
    const Case cases[] = {
        {"left alone: the stand-in's", 0, false, 1},
        {"moved: the other's", 1, false, 0},
        {"moved back by a whole decimation: the stand-in's", 3, false, 1},
        {"stored over the hand-back: the other's", 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_tlm_store_phase(a, 2);
        ASSERT_TRUE(qv_tlm_claim(t));  // the other object's call
        qv_tlm_standin_open(&s, t);
        for (int e = 0; e < 2; ++e) qv_tlm_emit(&s.ctx, 0, 1.0);  // records (dropped), then 1
        for (int e = 0; e < c.others_events; ++e) qv_tlm_emit(t, 0, 2.0);
        const uint32_t loaded = qv_tlm_load_phase(a);
        qv_tlm_standin_settle(&s, t);
        if (c.store_over) qv_tlm_store_phase(a, loaded + 1 < a->decim ? loaded + 1 : 0);
        qv_tlm_unclaim(t);
        EXPECT_EQ(qv_tlm_load_phase(a), c.phase_after);
    }
    EXPECT_EQ(qv_tlm_dropped(t), 4u);  // the stand-in's first event, each time
    qv_tlm_destroy(t);
}

// Reads n records in one piece: n when they hold the values from, from + 1, ...
static size_t read_run(qv_tlm *t, float from, size_t n) {
    std::vector<qv_tlm_record> r(n);
    size_t got = qv_tlm_read(t, n, r.data(), n);
    for (size_t i = 0; i < got; ++i)
        if (r[i].value != from + (float)i) return 0;
    return got;
}

// Pages of the record area (both mappings) that are in memory.
static size_t resident_pages(const qv_tlm *t) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t bytes = 2 * (size_t)(t->ring->mask + 1) * sizeof(qv_tlm_record);
    std::vector<unsigned char> in(bytes / page);
    if (mincore(t->ring->base, bytes, in.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

// Runs check in a forked child; the child's exit status (0: all held).
template <class F> static int in_child(F check) {
    pid_t pid = fork();
    if (pid == 0) _exit(check());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A context with 50 records unread (values 150 to 199) and the producer word
// held by a call, as a fork from another thread may catch it.
static qv_tlm *held_with_unread() {
    qv_tlm *t = qv_tlm_create(256);
    if (!t || qv_tlm_probe(t, "p", 1) != 0) return nullptr;
    for (int i = 0; i < 200; ++i) qv_tlm_emit(t, 0, i);
    if (read_run(t, 0, 150) != 150 || !qv_tlm_claim(t)) return nullptr;
    return t;
}

// After qv_tlm_after_fork a child's ring is empty, of the same capacity, with
// its counts at zero and nothing of it in memory (nothing was copied); a run
// across the wrap reads back whole (both halves of the new area alias one
// another) and the word is free. The parent's unread records stay its own.
TEST(TelemetryRing, ForkedChildStartsWithAnEmptyRingOfItsOwn) {
    qv_tlm *t = held_with_unread();
    ASSERT_NE(t, nullptr);
    ASSERT_GT(resident_pages(t), 0u);
    EXPECT_EQ(in_child([t] {
                  int bad = 0;
                  bad |= qv_tlm_after_fork(t) != QV_OK;
                  bad |= (resident_pages(t) != 0) << 1;
                  const qv_tlm_stats_t s = qv_tlm_stats(t);
                  bad |= (s.dropped || s.emitted || s.capacity != 256 || qv_tlm_avail(t)) << 2;
                  bad |= !qv_tlm_claim(t) << 3;
                  for (int i = 0; i < 300; ++i) qv_tlm_emit(t, 0, 1000.0 + i);
                  bad |= (read_run(t, 1000, 200) != 200 || read_run(t, 1200, 56) != 56) << 4;
                  for (int i = 0; i < 100; ++i) qv_tlm_emit(t, 0, 2000.0 + i);  // slots 256 to 355
                  bad |= (read_run(t, 2000, 100) != 100 || qv_tlm_dropped(t) != 44) << 5;
                  return bad;
              }),
              0);
    qv_tlm_unclaim(t);
    EXPECT_EQ(read_run(t, 150, 50), 50u);  // as the parent left them
    EXPECT_EQ(qv_tlm_avail(t), 0u);
    EXPECT_EQ(qv_tlm_after_fork(nullptr), QV_ERR_INVALID);
    qv_tlm_destroy(t);
}

// A child that cannot have the memory for a ring of its own (no descriptor
// left for the memory file) records nothing and no longer maps the parent's
// records: it neither reads them nor writes over them.
TEST(TelemetryRing, ForkedChildWithoutMemoryForARingRecordsNothing) {
    qv_tlm *t = held_with_unread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(in_child([t] {
                  struct rlimit none = {0, 0};
                  if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 64;
                  int bad = 0;
                  bad |= qv_tlm_after_fork(t) != QV_ERR_NOMEM;
                  bad |= (qv_tlm_capacity(t) != 0 || resident_pages(t) != 0) << 1;
                  qv_tlm_emit(t, 0, 5.0);
                  qv_tlm_record r;
                  bad |= (qv_tlm_read(t, 0, &r, 1) != 0 || qv_tlm_dropped(t) != 1) << 2;
                  return bad;
              }),
              0);
    qv_tlm_unclaim(t);
    EXPECT_EQ(read_run(t, 150, 50), 50u);
    qv_tlm_destroy(t);
}

// While a context is made its ring's memory file is open for a moment; a
// program that another thread starts then must not inherit it. This one is
// started at that very moment, from the ftruncate that sizes the file, and
// its descriptors are read from /proc/<pid>/fd.
static std::atomic<bool> start_program_in_ftruncate{false};
static std::vector<std::string> program_fds;

extern "C" int ftruncate(int fd, off_t length) {
    if (start_program_in_ftruncate.exchange(false)) {
        char prog[] = "/bin/sleep", arg[] = "30";
        char *argv[] = {prog, arg, nullptr};
        pid_t pid;
        if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) == 0) {
            // posix_spawn returns once the program runs.
            const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
            if (DIR *d = opendir(dir.c_str())) {
                while (dirent *e = readdir(d)) {
                    char target[256] = {};
                    if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0)
                        program_fds.push_back(target);
                }
                closedir(d);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return (int)syscall(SYS_ftruncate, fd, length);
}

TEST(TelemetryRing, AProgramStartedWhileAContextIsMadeInheritsNoRing) {
    start_program_in_ftruncate = true;
    qv_tlm *t = qv_tlm_create(256);
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(start_program_in_ftruncate);
    ASSERT_FALSE(program_fds.empty()) << "the program was not started";
    for (const std::string &target : program_fds) EXPECT_EQ(target.find("memfd:"), std::string::npos) << target;
    qv_tlm_destroy(t);
}

TEST(TelemetryProbes, ListRegistersAllOrNothing) {
    qv_tlm *t = qv_tlm_create(8);
    for (int i = 0; i < 61; ++i) ASSERT_EQ(qv_tlm_probe(t, Numbered('f', i).text, 1), i);
    ASSERT_EQ(qv_tlm_probe(t, "x.b", 5), 61);
    const char *four[] = {"a", "b", "c", "d"};
    int32_t ids[4] = {-1, -1, -1, -1};
    auto unchanged = [&] {
        EXPECT_EQ(qv_tlm_probe_count(t), 62u);
        EXPECT_EQ(t->probes[61].decim, 5u);
        EXPECT_EQ(t->probes[61].phase, 4u);
        EXPECT_EQ(t->probes[62].name[0], '\0');
        EXPECT_EQ(ids[0], -1);
    };
    EXPECT_EQ(qv_tlm_probe_list(t, "x", four, 4, 1, ids), -4);  // x.b exists: 3 new, 2 free
    unchanged();
    const char *long_names[] = {"a", "b", "c23456789012345678901234567890"};
    EXPECT_EQ(qv_tlm_probe_list(t, "x", long_names, 3, 1, ids), -4);
    unchanged();
    EXPECT_EQ(qv_tlm_probe_list(t, "x", four, 2, 0, ids), -4);
    unchanged();
    ASSERT_EQ(qv_tlm_probe_list(t, "x", four + 1, 3, 2, ids), 0);  // b, c, d: 2 new
    EXPECT_EQ(ids[0], 61);
    EXPECT_EQ(ids[1], 62);
    EXPECT_EQ(ids[2], 63);
    EXPECT_STREQ(qv_tlm_probe_name(t, 63), "x.d");
    qv_tlm_destroy(t);
}

TEST(TelemetryProbes, JoinRefusesWhatWouldNotFit) {
    char name[QV_TLM_NAME_BYTES];
    const std::string p29(29, 'p'), p30(30, 'p'), p31(31, 'p');
    EXPECT_EQ(qv_tlm_join(name, p29.c_str(), "x"), 1);
    EXPECT_EQ(std::string(name), p29 + ".x");
    EXPECT_EQ(qv_tlm_join(name, p29.c_str(), "xy"), 0);
    EXPECT_EQ(qv_tlm_join(name, p30.c_str(), ""), 1);
    EXPECT_EQ(qv_tlm_join(name, p31.c_str(), ""), 0);
    EXPECT_EQ(qv_tlm_join(name, std::string(40, 'p').c_str(), "x"), 0);
}

// Counts a second producer or a foreign writer could leave behind: a read
// never runs past the ring or reports a size that is not one.
TEST(TelemetryRing, ReadClampsCountsOutsideTheRingRules) {
    qv_tlm *t = qv_tlm_create(100);
    std::vector<qv_tlm_record> buf(1 << 12);
    t->ring->head = 5;
    t->ring->tail = 10;  // tail ahead of head
    EXPECT_EQ(qv_tlm_avail(t), 0u);
    EXPECT_EQ(qv_tlm_read(t, 0, buf.data(), buf.size()), 0u);
    EXPECT_EQ(t->ring->tail, 10u);
    t->ring->head = 1'000'000;
    t->ring->tail = 3;  // more outstanding than the ring holds
    EXPECT_EQ(qv_tlm_avail(t), 100u);
    EXPECT_EQ(qv_tlm_read(t, 0, buf.data(), buf.size()), 100u);
    EXPECT_EQ(t->ring->tail, 103u);
    t->nprobes = 1000;
    EXPECT_EQ(qv_tlm_probe_count(t), 64u);
    EXPECT_EQ(qv_tlm_probe_name(t, 64), nullptr);
    EXPECT_EQ(qv_tlm_emit_checked(t, 200, 1.0), -4);
    t->nprobes = 0;
    qv_tlm_destroy(t);
}
