// Files closed behind the caller's back. Closing the last handle of a file
// whose name is gone frees its blocks, and that may wait for the device (a
// file system mounted with online discard waits for each file): a step that
// replaces thousands of small files hands each old one's handle here and
// goes on. A few threads of the queue's own, started when first needed, do
// the closing; the queue is bounded, so that the handles held open stay far
// below the process's limit, and a caller that hands them out faster than
// they close waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {

class ClosingQueue {
 public:
  // At most `room` handles held, those being closed included; 1 at least.
  ClosingQueue(size_t threads, size_t room, std::function<void(int)> close)
      : threads_(threads), room_(room), close_(std::move(close)) {}
  ClosingQueue(const ClosingQueue&) = delete;
  ClosingQueue& operator=(const ClosingQueue&) = delete;
  // Every handle handed out is closed before the queue goes.
  ~ClosingQueue();

  void Push(int handle);
  // Returns once every handle handed out so far is closed.
  void Finish();

 private:
  void Work();

  const size_t threads_;
  const size_t room_;
  const std::function<void(int)> close_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_free_;
  std::condition_variable idle_;
  std::deque<int> handles_;
  std::vector<std::thread> workers_;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace vantor
