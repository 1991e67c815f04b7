// The platform's side-by-side runner: every index of a batch runs exactly
// once, whatever the batch's size and the parallelism asked for, and the
// same workers serve batch after batch.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vantor {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceForAnySizeAndParallelism) {
  WorkerPool pool(4);
  for (size_t count : {0, 1, 2, 3, 7, 100}) {
    for (size_t side_by_side : {0, 1, 2, 4, 50}) {
      std::vector<std::atomic<int>> runs(count);
      pool.ForEach(count, side_by_side, [&](size_t i) { ++runs[i]; });
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "count " << count << ", side by side " << side_by_side
                                     << ", index " << i;
      }
    }
  }
}

TEST(WorkerPool, ReturnsOnlyWhenEveryCallHasReturned) {
  WorkerPool pool(8);
  for (int batch = 0; batch < 200; ++batch) {
    std::atomic<size_t> finished{0};
    pool.ForEach(64, 8, [&](size_t) {
      volatile size_t spin = 0;
      for (size_t i = 0; i < 2000; ++i) spin = spin + i;
      ++finished;
    });
    ASSERT_EQ(finished.load(), 64u) << "batch " << batch;
  }
}

#ifndef _WIN32
// Under a limit on processes, a batch is still done whole, by the threads
// the system grants (here only the calling one).
TEST(WorkerPool, AThreadRefusedStillDoesTheWholeBatch) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A privileged process is above the limit: it runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
    WorkerPool pool(16);
    std::vector<int> runs(100, 0);
    pool.ForEach(runs.size(), 16, [&](size_t i) { ++runs[i]; });
    for (int count : runs) {
      if (count != 1) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace vantor
