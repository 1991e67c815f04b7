#include "platform/closing_queue.h"

#include <system_error>

namespace vantor {

ClosingQueue::~ClosingQueue() {
  Finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ClosingQueue::Push(int handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (workers_.size() < threads_) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // A system that refuses another thread (a limit on processes) gets
      // the handles closed by the threads there are, or by the caller.
      if (workers_.empty()) {
        lock.unlock();
        close_(handle);
        return;
      }
    }
  }
  // Those being closed still count: the room bounds every handle held.
  room_free_.wait(lock, [this] { return handles_.size() + busy_ < room_; });
  handles_.push_back(handle);
  lock.unlock();
  work_.notify_one();
}

void ClosingQueue::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return handles_.empty() && busy_ == 0; });
}

void ClosingQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !handles_.empty(); });
    if (handles_.empty()) return;
    const int handle = handles_.front();
    handles_.pop_front();
    ++busy_;
    lock.unlock();
    close_(handle);
    lock.lock();
    if (--busy_ == 0 && handles_.empty()) idle_.notify_all();
    room_free_.notify_one();
  }
}

}  // namespace vantor
