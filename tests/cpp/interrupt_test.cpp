// The interrupt flag and the request word under stops, resumes and spent
// signals made at the same moment on several threads, and a fork from another
// thread while a waiting call's forwarding, or a writing call's restarting,
// begins or ends.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Where a fork from another thread is made to land: right after a call's
// action for SIGINT is installed (a forwarder, or the handler made to restart
// what it interrupts), or right before SIGINT's own action is put back at the
// call's end.
enum class Window { None, AfterInstall, BeforePutBack };
std::atomic<Window> fork_window{Window::None};
std::atomic<bool> fork_wanted{false}, forked{false};

using sigaction_fn = int (*)(int, const struct sigaction *, struct sigaction *);
sigaction_fn real_sigaction() {
    static const auto fn = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    return fn;
}

// In the window: asks the forking thread to fork now and gives it up to
// 300 ms. A fork that has to wait for the call to be whole does not finish
// meanwhile; one that lands in the window does.
void fork_in(Window w) {
    Window armed = w;
    if (!fork_window.compare_exchange_strong(armed, Window::None)) return;
    fork_wanted.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!forked.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void on_signal(int) {}

// Whether sig has the program's own action: on_signal, interrupting.
bool handler_is_on_signal(int sig) {
    struct sigaction cur;
    return real_sigaction()(sig, nullptr, &cur) == 0 &&
           !(cur.sa_flags & (SA_SIGINFO | SA_RESTART)) && cur.sa_handler == on_signal;
}

}  // namespace

// Every sigaction of this program passes here (the runtime's among them).
extern "C" int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    const bool calls = act && (act->sa_flags & (SA_SIGINFO | SA_RESTART));
    if (sig == SIGINT && act && !calls) fork_in(Window::BeforePutBack);
    const int rc = real_sigaction()(sig, act, old);
    if (sig == SIGINT && calls) fork_in(Window::AfterInstall);
    return rc;
}

namespace {

class ForkDuringCall : public ::testing::TestWithParam<Window> {};

// A thread forks while the main thread runs begin() and end(), in the window
// the test's parameter names. The exit code of the child, which tells whether
// SIGINT and SIGTERM have their own actions there.
int fork_during(const std::function<void()> &begin, const std::function<void()> &end) {
    struct sigaction own = {};
    own.sa_handler = on_signal;
    EXPECT_EQ(real_sigaction()(SIGINT, &own, nullptr), 0);
    EXPECT_EQ(real_sigaction()(SIGTERM, &own, nullptr), 0);
    fork_wanted = forked = false;
    pid_t child = -1;
    std::thread forker([&] {
        while (!fork_wanted.load()) std::this_thread::yield();
        child = fork();
        if (child == 0) _exit(handler_is_on_signal(SIGINT) && handler_is_on_signal(SIGTERM) ? 0 : 1);
        forked.store(true);
    });
    const Window window = ForkDuringCall::GetParam();
    if (window == Window::AfterInstall) fork_window = Window::AfterInstall;
    begin();
    EXPECT_FALSE(handler_is_on_signal(SIGINT));
    if (window == Window::BeforePutBack) fork_window = Window::BeforePutBack;
    end();
    forker.join();
    EXPECT_TRUE(handler_is_on_signal(SIGINT) && handler_is_on_signal(SIGTERM));
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

// In the window between the forwarder of SIGINT going in (or the handler
// going back) and the call's record of it. The child is left forwarding
// nothing: SIGINT and SIGTERM have their own handlers there.
TEST_P(ForkDuringCall, LeavesTheChildForwardingNothing) {
    EXPECT_EQ(fork_during(
                  [] {
                      ASSERT_EQ(qv_interrupt_call_begin(kSignals, 2, false,
                                                        qv_interrupt_request_mark()),
                                2);
                  },
                  qv_interrupt_call_end),
              0)
        << "the child forwards a signal";
    qv_resume();
}

// The same for a call that writes: its handlers restart what they interrupt
// while it lasts, and the child is left with the program's own actions.
TEST_P(ForkDuringCall, LeavesTheChildRestartingNothing) {
    EXPECT_EQ(fork_during([] { ASSERT_EQ(qv_interrupt_restart_begin(kSignals, 2), 2); },
                          qv_interrupt_restart_end),
              0)
        << "the child's handlers restart what they interrupt";
}

INSTANTIATE_TEST_SUITE_P(Windows, ForkDuringCall,
                         ::testing::Values(Window::AfterInstall, Window::BeforePutBack),
                         [](const ::testing::TestParamInfo<Window> &info) {
                             return std::string(info.param == Window::AfterInstall
                                                    ? "after_install"
                                                    : "before_put_back");
                         });

}  // namespace
