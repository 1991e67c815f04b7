// A set of 64-bit hashes in one open-addressed table: tens of thousands of
// names remembered in a few hundred KiB, where a set of strings would take
// megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// Indices of items kept elsewhere (entries of an encoded journal), found by
// a hash that only picks the bucket: whether an item is the one looked for
// is told by `same(index)`, which compares the item's own bytes. Two names
// of one hash are two items. Eight bytes a slot, as HashSet64 takes.
class HashIndex {
 public:
  // Adds `index` under `hash`, whether or not an equal item is there.
  void Insert(uint64_t hash, uint32_t index) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Place({Tag(hash), index});
    ++used_;
  }

  // The first index added under `hash` for which `same(index)` holds, or
  // UINT32_MAX.
  template <typename Same>
  uint32_t Find(uint64_t hash, Same same) const {
    if (slots_.empty()) return UINT32_MAX;
    const uint32_t tag = Tag(hash);
    for (size_t at = tag & (slots_.size() - 1); slots_[at].tag != 0;
         at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].tag == tag && same(slots_[at].index)) return slots_[at].index;
    }
    return UINT32_MAX;
  }

  void Clear() {
    slots_ = {};
    used_ = 0;
  }

 private:
  struct Slot {
    uint32_t tag = 0;  // 0 marks a free slot
    uint32_t index = 0;
  };
  static uint32_t Tag(uint64_t hash) {
    const auto tag = static_cast<uint32_t>(hash ^ (hash >> 32));
    return tag == 0 ? 1 : tag;
  }

  void Place(Slot slot) {
    size_t at = slot.tag & (slots_.size() - 1);
    while (slots_[at].tag != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.tag != 0) Place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A set of byte strings, told apart by their bytes: each behind its 16-bit
// length in blocks of 128 KiB, found through a HashIndex of their places.
// Tens of thousands of short names take their own bytes and a dozen more
// each, not a string object each, and the set grows by a block at a time,
// never by copying what it holds.
class NameSet {
 public:
  // false when an equal name was there already. `hash` is any hash of
  // `name` that the caller computes the same way each time; names longer
  // than 65535 bytes are not kept (and always reported new).
  bool Insert(uint64_t hash, std::string_view name) {
    if (name.size() > 0xFFFF) return true;
    const auto same = [&](uint32_t place) { return At(place) == name; };
    if (index_.Find(hash, same) != UINT32_MAX) return false;
    if (blocks_.empty() || kBlock - blocks_.back().size() < name.size() + 2) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::string& block = blocks_.back();
    const auto place = static_cast<uint32_t>((blocks_.size() - 1) * kBlock + block.size());
    block.push_back(static_cast<char>(name.size() & 0xFF));
    block.push_back(static_cast<char>(name.size() >> 8));
    block += name;
    index_.Insert(hash, place);
    return true;
  }

  void Clear() {
    blocks_ = {};
    index_.Clear();
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 17;

  std::string_view At(uint32_t place) const {
    const std::string& block = blocks_[place / kBlock];
    const size_t at = place % kBlock;
    const size_t length = static_cast<uint8_t>(block[at]) |
                          static_cast<size_t>(static_cast<uint8_t>(block[at + 1])) << 8;
    return std::string_view(block).substr(at + 2, length);
  }

  std::vector<std::string> blocks_;
  HashIndex index_;
};

}  // namespace vantor
