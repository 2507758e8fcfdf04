// The telemetry ring under a real producer and consumer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qv_tlm/qv_tlm_core.h"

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
