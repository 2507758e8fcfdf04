// A writer on a caller's stream, and a writer's copy in a forked child.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "capture/iqwriter_core.h"
#include "common/qv_opener.h"

namespace {

// The exit status of a forked child running fn (which returns its status);
// -1 when it had not ended within 10 s.
template <class Fn> int in_child(Fn fn) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        exit(fn());  // exit, not _exit: the C library flushes what the child holds
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

qv_opener seen_opener;
int seen_in_fork_handler = -1;

// A forked child is no opener from its first instruction on, fork handlers
// of other code included, whatever order they were installed in (this one
// runs before any writer is made, so its handler comes first); a child's
// own objects are its own, and its child's copies of them are not.
TEST(Opener, AForkedChildIsNoOpenerFromItsStart) {
    pthread_atfork(nullptr, nullptr, [] { seen_in_fork_handler = qv_opener_here(&seen_opener); });
    qv_opener_take(&seen_opener);
    EXPECT_TRUE(qv_opener_here(&seen_opener));
    EXPECT_EQ(in_child([] {
                  if (seen_in_fork_handler != 0) return 1;
                  if (qv_opener_here(&seen_opener)) return 2;
                  qv_opener own;
                  qv_opener_take(&own);
                  if (!qv_opener_here(&own)) return 3;
                  return in_child([&] {
                      return qv_opener_here(&own) || qv_opener_here(&seen_opener) ? 4 : 0;
                  });
              }),
              0);
    EXPECT_TRUE(qv_opener_here(&seen_opener));
}

// A forked child that closes its copy of a writer on the caller's stream
// leaves that stream, and what it holds unwritten, to the caller.
TEST(Writer, ForkedCopyLeavesTheCallersStreamAlone) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    iqwriter *w = iqwriter_open(f, WFM_FTYPE_RAW, 0, 0, 0, 1e6, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    qv_cf32 x[10];
    for (int i = 0; i < 10; ++i) x[i] = {0.25f * (float)i, -0.5f};
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);  // held in the stream's buffer
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(iqwriter_close(w) == 0 ? 0 : 1);  // _exit: the child's stdio stays unflushed
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the child flushed the caller's stream";
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);
    EXPECT_EQ(iqwriter_close(w), 0);
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_size, 160);
    fclose(f);
}

// A writer's copy in a forked child refuses every call that would reach the
// capture, and the child's exit writes nothing the opener holds buffered.
TEST(Writer, ForkedCopyRefusesWhatWouldReachTheCapture) {
    char dir[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/c.raw";
    iqwriter *w = iqwriter_create(path.c_str(), WFM_FTYPE_RAW, 0, 0, 0, true, 1e6, 0.0, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    qv_cf32 x[10];
    for (int i = 0; i < 10; ++i) x[i] = {0.25f * (float)i, -0.5f};
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);  // held in the stream's buffer
    EXPECT_EQ(iqwriter_last_refusal(w), IQWRITER_REFUSED);
    EXPECT_EQ(in_child([&] {
                  const int8_t d = 1;
                  const bool refused =
                      iqwriter_write(w, x, 10) == 0 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      iqwriter_flush(w) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      iqwriter_add_keyword(w, "N", 'B', &d, 1) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER &&
                      write_sigmf_sidecar(w) == -1 &&
                      iqwriter_last_refusal(w) == IQWRITER_REFUSED_NOT_OPENER;
                  return refused ? 0 : 1;  // the copy stays open: the exit finds it so
              }),
              0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the child wrote the opener's samples";
    ASSERT_EQ(iqwriter_write(w, x, 10), 10u);
    ASSERT_EQ(iqwriter_flush(w), 0);
    EXPECT_EQ(iqwriter_last_refusal(w), IQWRITER_REFUSED);
    EXPECT_EQ(iqwriter_close(w), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 160);
    const std::string meta = path + ".sigmf-meta";
    unlink(meta.c_str());
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
