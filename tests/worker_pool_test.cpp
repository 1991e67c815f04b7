// The platform's side-by-side runner: every index of a batch runs exactly
// once, whatever the batch's size and the parallelism asked for, and the
// same workers serve batch after batch.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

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

}  // namespace
}  // namespace vantor
