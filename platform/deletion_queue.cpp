/*
 * Callers put names into a bounded deque, and worker threads take them out and run the removal
 * with the mutex released, so removals can overlap. That mutex guards the deque, the busy count
 * and both flags, and failures gather in one flag until Finish reports and clears it.
 */
#include "platform/deletion_queue.h"

#include <system_error>

namespace vantor {

DeletionQueue::~DeletionQueue() {
  Finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void DeletionQueue::Push(std::string name) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (workers_.size() < threads_) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // A system that refuses another thread (a limit on processes) gets
      // the removals done by the threads there are, or by the caller.
      if (workers_.empty()) {
        lock.unlock();
        if (!remove_(name)) {
          lock.lock();
          failed_ = true;
        }
        return;
      }
    }
  }
  // Names a worker has already taken no longer count: with room 10 and 4 threads, up to 14 can be
  // unfinished.
  room_free_.wait(lock, [this] { return names_.size() < room_; });
  names_.push_back(std::move(name));
  lock.unlock();
  work_.notify_one();
}

bool DeletionQueue::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return names_.empty() && busy_ == 0; });
  const bool done = !failed_;
  failed_ = false;
  return done;
}

void DeletionQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !names_.empty(); });
    // Stopping ends a worker only once the deque is empty, so names still queued are removed
    // first.
    if (names_.empty()) return;
    std::string name = std::move(names_.front());
    names_.pop_front();
    ++busy_;
    lock.unlock();
    room_free_.notify_one();
    const bool removed = remove_(name);
    lock.lock();
    if (!removed) failed_ = true;
    if (--busy_ == 0 && names_.empty()) idle_.notify_all();
  }
}

}  // namespace vantor
