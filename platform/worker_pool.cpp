#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace vantor {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::ForEach(size_t count, size_t side_by_side,
                         const std::function<void(size_t)>& task) {
  // The calling thread is one of those side by side.
  const size_t helpers = std::max<size_t>(1, std::min({side_by_side, limit_, count})) - 1;
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  running_ = 1;
  // A system that refuses another thread (a limit on processes) gets the
  // batch done by the threads there are, the calling one at least.
  while (workers_.size() < helpers) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  wanted_ = std::min(helpers, workers_.size());
  lock.unlock();
  start_.notify_all();
  lock.lock();
  Drain(lock);
  // Workers that had not yet woken are not waited for: no index is left.
  wanted_ = 0;
  done_.wait(lock, [this] { return running_ == 0; });
  task_ = nullptr;
}

void WorkerPool::Drain(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    const size_t index = next_++;
    lock.unlock();
    (*task_)(index);
    lock.lock();
  }
  if (--running_ == 0) done_.notify_all();
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [this] { return stopping_ || wanted_ > 0; });
    if (stopping_) return;
    --wanted_;
    ++running_;
    Drain(lock);
  }
}

}  // namespace vantor
