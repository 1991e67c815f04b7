// A few threads that live as long as the process and run the platform's
// side-by-side work (removals whose waits on the device overlap). Threads
// made for each batch would cost more than the batch: starting one, and
// handing its stack back when it ends, makes every other processor drop its
// view of the memory map.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {

class WorkerPool {
 public:
  // At most `threads` side by side, the calling thread included.
  explicit WorkerPool(size_t threads) : limit_(threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Calls task(i) once for every i below `count`, on the calling thread and
  // on up to `side_by_side - 1` workers (started when first needed), and
  // returns when every call has returned. One batch at a time.
  void ForEach(size_t count, size_t side_by_side, const std::function<void(size_t)>& task);

 private:
  void Work();
  // Takes the next index of the batch under way and runs it, until none is
  // left; then counts this thread out of the batch.
  void Drain(std::unique_lock<std::mutex>& lock);

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  // Workers still to join the batch, and threads running in it.
  size_t wanted_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace vantor
