// Converting bases side by side. A board of thousands of bases spends most
// of a step's time converting one base after another, each on its own
// files; where the platform can, those conversions run side by side. That is
// only sound for a batch of bases that touch none of each other's files:
// then no base can see what another wrote, and the order they are done in
// shows in no file. A batch where two bases name one file (a scan file that
// two bases share, a link to another base's file) is converted in file
// order, as one base after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "util/hash_set.h"

namespace vantor {

// The memory that the work buffers of tasks side by side may take together:
// a step's peak stays a few MiB above one task's, whatever the number of
// processors.
inline constexpr size_t kSideBySideBytes = size_t{2} * 1024 * 1024;

// Calls task(i) once for every i below `count`: side by side where the
// platform runs tasks so (as many at once as kSideBySideBytes holds work
// buffers of `task_bytes` each, one at least), else in order on this thread.
// To be called with no status pending. Each task starts with no status
// pending and with the open mode of the calling thread, and what it leaves
// of either goes with it: side by side, no task may change the open mode for
// the ones after it, so a step raises the open mode before it hands out the
// tasks.
void RunEachSideBySide(size_t count, size_t task_bytes, const std::function<void(size_t)>& task);

// The files a batch of bases would touch, as the file system sees them.
class DistinctFiles {
 public:
  // Adds the file `name` leads to (its own name when no link leads on from
  // it). false when it may be one added before, when its directory cannot
  // be told apart from the others, or when `name` is itself a link (one
  // that cannot be followed): then the batch must be done in order.
  bool Add(std::string_view name);
  // Adds the file that `name` leads to as the file itself, whatever names
  // it has: for a file written into where it stands. A name that leads to
  // no file touches none and is always apart. false as Add.
  bool AddFileItself(std::string_view name);
  // Forgets the files, not the directories: a board names a few
  // directories thousands of times.
  void Clear() { files_.Clear(); }
  // Whether the file system of every directory added has at least `bytes`
  // free (false where one cannot tell).
  bool RoomEverywhere(uint64_t bytes) const;

 private:
  // Each directory's identity, or none when the platform cannot tell it.
  std::unordered_map<std::string, std::pair<bool, FileIdentity>> directories_;
  HashSet64 files_;
};

// How a step converts one batch of bases; see ConvertBatch.
struct BatchSteps {
  // Whether the next base must go on its own: it may change what the bases
  // after it open with (the first one to raise the open mode, or to read a
  // table the others look up in).
  std::function<bool()> next_goes_alone;
  // Takes base i's names and adds its files to `files`; false when they are
  // not apart from those added before.
  std::function<bool(size_t i, DistinctFiles& files)> plan;
  // Converts base i with the names `plan` took.
  std::function<void(size_t i)> convert_planned;
  // Converts base i, taking its names right before: a base before it may
  // have replaced a link that its name leads through.
  std::function<void(size_t i)> convert;
  // The most that converting base i (planned) may add to its file system
  // before the files it replaces are freed: the bytes of the files it
  // writes anew. Null: nothing.
  std::function<uint64_t(size_t i)> disk_bytes;
};

// Room for the last, partly filled block of a file, on any file system a
// board lives on.
inline constexpr uint64_t kLastBlockRoom = uint64_t{64} * 1024;

// Converts the `count` bases of a batch: one at a time while the next must
// go alone, then the rest side by side (work buffers of `task_bytes` each)
// when their files are all apart, else in file order. Side by side only
// while every file system of their files has room for all they may write:
// on a disk that runs full, which base finds it full would depend on the
// order the threads write in, so there they go in file order, as the dry
// run's platform runs them.
void ConvertBatch(size_t count, size_t task_bytes, DistinctFiles& files, const BatchSteps& steps);

// Work buffers for tasks that run side by side: one for each task running
// at a time, made when one is first short and kept until the pool goes, so
// that a step of thousands of bases makes only a few.
template <typename T>
class BufferPool {
 public:
  explicit BufferPool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // The buffer of one task, handed back when it goes.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<T> buffer)
        : pool_(pool), buffer_(std::move(buffer)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.GiveBack(std::move(buffer_)); }
    T& operator*() const { return *buffer_; }
    T* operator->() const { return buffer_.get(); }

   private:
    BufferPool& pool_;
    std::unique_ptr<T> buffer_;
  };

  Lease Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> buffer = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(buffer));
      }
    }
    return Lease(*this, make_());
  }

 private:
  void GiveBack(std::unique_ptr<T> buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
  }

  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace vantor
