// Removals that go on behind the caller's back: a file whose blocks are
// freed may wait on the device (a file system mounted with online discard
// waits for each file), and a step that frees thousands of small files
// should not wait for each one. The names are removed by a few threads of
// their own, started when first needed; the queue is bounded, so a caller
// that hands out names faster than they go waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor {

class DeletionQueue {
 public:
  // `remove` removes one name and says whether it is gone.
  DeletionQueue(size_t threads, size_t room, std::function<bool(const std::string&)> remove)
      : threads_(threads), room_(room), remove_(std::move(remove)) {}
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;
  // Every name handed out is removed before the queue goes.
  ~DeletionQueue();

  void Push(std::string name);
  // Returns once every name handed out so far is removed; false when one of
  // them could not be, since the last call.
  bool Finish();

 private:
  void Work();

  const size_t threads_;
  const size_t room_;
  const std::function<bool(const std::string&)> remove_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_free_;
  std::condition_variable idle_;
  std::deque<std::string> names_;
  std::vector<std::thread> workers_;
  size_t busy_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
};

}  // namespace vantor
