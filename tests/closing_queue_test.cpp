// The platform's background closing: Finish returns only once every handle
// handed out is closed, each exactly once, and a queue smaller than what is
// handed out makes its caller wait rather than drop handles.
#include "platform/closing_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace vantor {
namespace {

struct Closed {
  std::mutex mutex;
  std::vector<int> times;
  explicit Closed(size_t handles) : times(handles) {}
  void Take(int handle) {
    std::lock_guard<std::mutex> lock(mutex);
    ++times.at(static_cast<size_t>(handle));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (int t : times) count += static_cast<size_t>(t);
    return count;
  }
};

TEST(ClosingQueue, FinishWaitsForEveryHandleEvenWhenTheQueueIsFull) {
  for (size_t threads : {1, 4}) {
    for (size_t room : {1, 3, 1000}) {
      Closed closed(600);
      ClosingQueue queue(threads, room, [&](int handle) { closed.Take(handle); });
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) queue.Push(round * 200 + i);
        queue.Finish();
        EXPECT_EQ(closed.Count(), 200u * (round + 1)) << threads << " threads, room " << room;
      }
      for (int t : closed.times) EXPECT_EQ(t, 1);
    }
  }
}

TEST(ClosingQueue, HandlesStillQueuedAreClosedBeforeTheQueueGoes) {
  Closed closed(50);
  {
    ClosingQueue queue(2, 4, [&](int handle) { closed.Take(handle); });
    for (int i = 0; i < 50; ++i) queue.Push(i);
  }
  EXPECT_EQ(closed.Count(), 50u);
}

}  // namespace
}  // namespace vantor
