// The platform's background removals: Finish returns only once every name
// handed out is gone, reports a failed removal once, and a queue smaller
// than what is handed out makes its caller wait rather than drop names.
#include "platform/deletion_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

namespace vantor {
namespace {

struct Removed {
  std::mutex mutex;
  std::multiset<std::string> names;
  bool Take(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    names.insert(name);
    return name.rfind("stuck", 0) != 0;
  }
};

TEST(DeletionQueue, FinishWaitsForEveryNameEvenWhenTheQueueIsFull) {
  for (size_t threads : {1, 4}) {
    for (size_t room : {1, 3, 1000}) {
      Removed removed;
      DeletionQueue queue(threads, room, [&](const std::string& name) { return removed.Take(name); });
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) queue.Push(std::to_string(round) + "." + std::to_string(i));
        EXPECT_TRUE(queue.Finish());
        std::lock_guard<std::mutex> lock(removed.mutex);
        EXPECT_EQ(removed.names.size(), 200u * (round + 1)) << threads << " threads, room " << room;
      }
      std::lock_guard<std::mutex> lock(removed.mutex);
      EXPECT_EQ(std::set<std::string>(removed.names.begin(), removed.names.end()).size(),
                removed.names.size());
    }
  }
}

TEST(DeletionQueue, FailedRemovalIsReportedByTheNextFinishOnly) {
  Removed removed;
  DeletionQueue queue(4, 8, [&](const std::string& name) { return removed.Take(name); });
  queue.Push("a");
  queue.Push("stuck");
  queue.Push("b");
  EXPECT_FALSE(queue.Finish());
  queue.Push("c");
  EXPECT_TRUE(queue.Finish());
  EXPECT_TRUE(queue.Finish());
}

TEST(DeletionQueue, NamesStillQueuedAreRemovedBeforeTheQueueGoes) {
  Removed removed;
  {
    DeletionQueue queue(2, 4, [&](const std::string& name) { return removed.Take(name); });
    for (int i = 0; i < 50; ++i) queue.Push(std::to_string(i));
  }
  EXPECT_EQ(removed.names.size(), 50u);
}

}  // namespace
}  // namespace vantor
