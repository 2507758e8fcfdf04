// The interrupt flag and the request word under stops, resumes and spent
// signals made at the same moment on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interrupt/qv_interrupt_guard_core.h"

namespace {

// What a forwarded signal does to the flag, then what spending it does.
void signal_then_spend() {
    __atomic_store_n(&qv_interrupt_guard_state_ptr()->interrupted, 1, __ATOMIC_RELAXED);
    qv_interrupt_spend_signal();
}

// Spins first, so that threads released together run together; yields once
// the wait grows long, so a loaded machine is not held up by the spinning.
void wait_until(const std::atomic<int> &count, int target) {
    for (int spins = 0; count.load(std::memory_order_acquire) < target; ++spins)
        if (spins > 4000) std::this_thread::yield();
}

struct Race {
    const char *name;
    std::vector<void (*)()> ops;  // one thread each, started together every round
};

// Runs every op of the race on its own thread, all released at once, round
// after round; the number of rounds after which the flag does not say what
// the request word says.
int disagreements(const Race &race, int rounds) {
    const int n = (int)race.ops.size();
    std::atomic<int> go{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            for (int r = 1; r <= rounds; ++r) {
                wait_until(go, r);
                race.ops[t]();
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    int disagree = 0;
    for (int r = 1; r <= rounds; ++r) {
        // Each round starts from the state its ops do not all lead to.
        if (r % 2) qv_interrupt(); else qv_resume();
        go.store(r, std::memory_order_release);
        wait_until(done, r * n);
        const int flag = qv_interrupted();
        const int requested = __atomic_load_n(qv_interrupt_request_ptr(), __ATOMIC_SEQ_CST) & 1;
        disagree += flag != requested;
    }
    for (auto &th : threads) th.join();
    return disagree;
}

class InterruptRace : public ::testing::TestWithParam<Race> {};

TEST_P(InterruptRace, FlagAlwaysEndsAsTheRequestWordSays) {
    constexpr int kRounds = 20000;
    EXPECT_EQ(disagreements(GetParam(), kRounds), 0) << "of " << kRounds << " rounds";
    qv_resume();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, InterruptRace,
    ::testing::Values(Race{"interrupt_resume", {qv_interrupt, qv_resume}},
                      Race{"interrupt_spend", {qv_interrupt, signal_then_spend}},
                      Race{"resume_spend", {qv_resume, signal_then_spend}},
                      Race{"all_three", {qv_interrupt, qv_resume, signal_then_spend}},
                      Race{"two_each", {qv_interrupt, qv_resume, qv_interrupt, qv_resume}}),
    [](const ::testing::TestParamInfo<Race> &info) { return std::string(info.param.name); });

TEST(InterruptRequest, EveryStopAndResumeMarksTheWord) {
    qv_resume();
    std::vector<int32_t> marks{qv_interrupt_request_mark()};
    for (void (*op)() : {qv_interrupt, qv_interrupt, qv_resume, qv_resume, qv_interrupt}) {
        op();
        marks.push_back(qv_interrupt_request_mark());
    }
    for (size_t i = 1; i < marks.size(); ++i)
        for (size_t j = 0; j < i; ++j) EXPECT_NE(marks[i], marks[j]) << i << " " << j;
    // Spending and reading leave the mark alone.
    const int32_t before = qv_interrupt_request_mark();
    qv_interrupt_spend_signal();
    EXPECT_EQ(qv_interrupted(), 1);
    EXPECT_EQ(qv_interrupt_request_mark(), before);
    qv_resume();
    signal_then_spend();
    EXPECT_EQ(qv_interrupted(), 0);
}

}  // namespace
