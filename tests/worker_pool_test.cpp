// The platform's side-by-side runner: every index of a batch runs exactly
// once, whatever the batch's size and the parallelism asked for, and the
// same workers serve batch after batch.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"

#ifndef _WIN32
#include <sched.h>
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

// The threads that run a batch of `count` tasks, each of which holds its
// thread until `expected` threads have joined (or a while has passed) and
// then a moment more: every thread that may take part in the batch then
// does, and one too many shows.
template <typename RunBatch>
std::set<std::thread::id> ThreadsOfABatch(size_t count, size_t expected, RunBatch run_batch) {
  std::mutex mutex;
  std::condition_variable joined;
  std::set<std::thread::id> threads;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  run_batch(count, [&](size_t) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
      joined.notify_all();
      joined.wait_until(lock, give_up, [&] { return threads.size() >= expected; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  return threads;
}

// A batch runs on as many threads as it asks for, the calling one
// included, within the pool's limit and the batch's size; the workers are
// made once and serve every later batch (a thread made per batch costs
// more than a small batch).
TEST(WorkerPool, RunsABatchOnTheThreadsItAsksForAndKeepsThem) {
  WorkerPool pool(4);
  struct Case {
    size_t count;
    size_t side_by_side;
    size_t threads;
  };
  for (const Case& c : {Case{32, 1, 1}, Case{32, 0, 1}, Case{32, 2, 2}, Case{32, 3, 3},
                        Case{32, 50, 4}, Case{2, 50, 2}, Case{32, 4, 4}}) {
    SCOPED_TRACE(std::to_string(c.count) + " tasks, " + std::to_string(c.side_by_side) +
                 " side by side");
    const auto threads = ThreadsOfABatch(c.count, c.threads, [&](size_t n, const auto& task) {
      pool.ForEach(n, c.side_by_side, task);
    });
    EXPECT_EQ(threads.size(), c.threads);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
  }
  const auto first = ThreadsOfABatch(32, 4, [&](size_t n, const auto& task) {
    pool.ForEach(n, 4, task);
  });
  const auto second = ThreadsOfABatch(32, 4, [&](size_t n, const auto& task) {
    pool.ForEach(n, 4, task);
  });
  EXPECT_EQ(first, second);
}

#ifndef _WIN32
// The system's platform runs side-by-side tasks on no more threads than the
// processors this process may use, and eight at most: beyond a handful the
// threads mostly wait for each other in the directories they share, and
// each holds a step's work buffers.
TEST(WorkerPool, ThePlatformRunsNoMoreTasksAtOnceThanItsProcessorsAndEight) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const size_t processors = static_cast<size_t>(CPU_COUNT(&allowed));
  for (size_t at_once : {size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
    SCOPED_TRACE(std::to_string(at_once) + " asked");
    const size_t expected = std::min({at_once, processors, size_t{8}});
    const auto threads = ThreadsOfABatch(32, expected, [&](size_t n, const auto& task) {
      SystemEnvInstance().RunEach(n, at_once, task);
    });
    EXPECT_EQ(threads.size(), expected);
  }
  // The same on two processors, in a test process of its own: the platform
  // counts the processors once, as it starts.
  if (processors <= 2 || std::getenv("VANTOR_TWO_PROCESSORS") != nullptr) return;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
    setenv("VANTOR_TWO_PROCESSORS", "1", 1);
    execl("/proc/self/exe", "vantor_tests",
          "--gtest_filter=WorkerPool.ThePlatformRunsNoMoreTasksAtOnceThanItsProcessorsAndEight",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "on two processors";
}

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
