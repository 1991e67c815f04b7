// A set of 64-bit hashes in one open-addressed table: tens of thousands of
// names remembered in a few hundred KiB, where a set of strings would take
// megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor {

class HashSet64 {
 public:
  // false when `hash` was there already.
  bool Insert(uint64_t hash) {
    hash = Stored(hash);
    // At most three quarters full: a board of 40,000 names takes 512 KiB,
    // and a probe still finds its slot within a few steps.
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t at = hash & (slots_.size() - 1);
    while (slots_[at] != 0) {
      if (slots_[at] == hash) return false;
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = hash;
    ++used_;
    return true;
  }

  bool Contains(uint64_t hash) const {
    if (slots_.empty()) return false;
    hash = Stored(hash);
    for (size_t at = hash & (slots_.size() - 1); slots_[at] != 0;
         at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == hash) return true;
    }
    return false;
  }

  void Clear() {
    slots_ = {};
    used_ = 0;
  }

 private:
  // 0 marks a free slot.
  static uint64_t Stored(uint64_t hash) { return hash == 0 ? 1 : hash; }

  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    used_ = 0;
    for (uint64_t hash : old) {
      if (hash != 0) Insert(hash);
    }
  }

  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

}  // namespace vantor
