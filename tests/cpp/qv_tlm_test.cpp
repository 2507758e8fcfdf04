// The telemetry ring under real producers and a consumer on several threads,
// and the registration helpers.
#include <gtest/gtest.h>

#include <stdio.h>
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

    // A slot that another producer sharing the probe moved meanwhile keeps
    // what that producer made of it.
    ASSERT_TRUE(qv_tlm_claim(t));
    qv_tlm_standin_open(&s, t);  // a at phase 0
    qv_tlm_emit(&s.ctx, 0, 11.0);
    qv_tlm_emit(t, 0, 11.0);
    qv_tlm_emit(t, 0, 12.0);
    qv_tlm_standin_settle(&s, t);
    qv_tlm_unclaim(t);
    EXPECT_EQ(t->probes[0].phase, 2u);
    EXPECT_EQ(qv_tlm_dropped(t), 2u);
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

// A child forked while a call held the producer word: after qv_tlm_after_fork
// its ring is its own, both halves of the new area alias one another (a run
// across the wrap reads back whole), and the word is free.
TEST(TelemetryRing, ForkedChildGetsARingOfItsOwn) {
    qv_tlm *t = qv_tlm_create(256);
    ASSERT_NE(t, nullptr);
    const uint64_t slots = t->ring->mask + 1;
    ASSERT_EQ(qv_tlm_probe(t, "p", 1), 0);
    for (int i = 0; i < 200; ++i) qv_tlm_emit(t, 0, i);
    ASSERT_EQ(read_run(t, 0, 150), 150u);  // 50 unread, at slots 150 to 199
    ASSERT_TRUE(qv_tlm_claim(t));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        bad |= qv_tlm_after_fork(t) != QV_OK;
        bad |= !qv_tlm_claim(t);
        bad |= (int)(read_run(t, 150, 50) != 50) << 1;
        // Over the end of the area and on over the parent's unread slots.
        const uint64_t n = slots - 10;
        for (uint64_t i = 0; i < n; ++i) qv_tlm_emit(t, 0, 200.0 + (double)i);
        bad |= (int)(read_run(t, 200, n) != n || qv_tlm_avail(t) != 0) << 2;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    qv_tlm_unclaim(t);
    EXPECT_EQ(read_run(t, 150, 50), 50u);  // as the parent left them
    EXPECT_EQ(qv_tlm_avail(t), 0u);
    EXPECT_EQ(qv_tlm_after_fork(nullptr), QV_ERR_INVALID);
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
