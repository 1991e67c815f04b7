/*
 * Keeps file contents as chunks of 64 KiB, each either in a memory vector or in a numbered slot of
 * one shared scratch file. Write picks the place: a chunk in memory whose growth would pass the
 * budget is moved out by Spill, and a failed slot write brings it back through Unspill. Read and
 * Shrink follow the same split, with a negative slot meaning memory. The free slot list and the
 * memory count belong to the storage and not to a Content, so a Content must be used with the one
 * storage that filled it, and while that storage lives.
 */
#include "platform/overlay_storage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

namespace vantor {
namespace {

constexpr int kScratchNameTries = 8;

// A name no other scratch file has: random, with the clock mixed in where
// the system's random source is a fixed sequence.
std::string ScratchName(const std::string& directory) {
  static uint64_t made = 0;
  std::random_device device;
  // Multiplying by an odd number maps different counts to different words, so two names made in
  // the same clock tick with the same random values still differ.
  const uint64_t mixed =
      (uint64_t{device()} << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (++made * 0x9E3779B97F4A7C15ULL);
  std::string name = DirectoryPrefix(directory);
  static constexpr char kHex[] = "0123456789abcdef";
  name += ".vantor-check-";
  // Takes four bits at a time from the top, which gives 16 hex digits with leading zeros kept.
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(mixed >> shift) & 15];
  return name;
}

}  // namespace

std::string DirectoryPrefix(std::string directory) {
  if (directory.empty() ||
      std::string_view(kPathSeparators).find(directory.back()) != std::string_view::npos) {
    return directory;
  }
  // The last separator decides in a mixed path; "data/run" becomes "data/run/".
  const size_t last = directory.find_last_of(kPathSeparators);
#ifdef _WIN32
  const char native = '\\';
#else
  const char native = '/';
#endif
  directory += last == std::string::npos ? native : directory[last];
  return directory;
}

OverlayStorage::OverlayStorage(Env* scratch, std::string directory)
    : scratch_(scratch), directory_(std::move(directory)) {}

OverlayStorage::~OverlayStorage() {
  if (file_ == kNoFile) return;
  // Closed before the delete, because a name that was left behind could not be removed while the
  // file was open.
  scratch_->Close(file_);
  if (!left_name_.empty()) scratch_->Delete(left_name_);
}

// Counts vector capacities, not sizes, so callers must pass the change in capacity.
void OverlayStorage::Held(int64_t change) {
  memory_held_ = static_cast<uint64_t>(static_cast<int64_t>(memory_held_) + change);
  peak_memory_ = std::max(peak_memory_, memory_held_);
}

bool OverlayStorage::OpenScratch() {
  if (file_ != kNoFile) return true;
  if (broken_ || scratch_ == nullptr) return false;
  // Set before the attempts, so every failing return leaves it set and later calls do not search
  // for a name again.
  broken_ = true;
  const FileAccess access{.read = true, .write = true, .owner_only = true};
  for (int attempt = 0; attempt < kScratchNameTries; ++attempt) {
    const std::string name = ScratchName(directory_);
    const PlatformStatus status = scratch_->CreateExclusive(name, access, &file_);
    if (status == kStatusAccessDenied) continue;  // taken: another name
    if (status != kStatusOk) return false;
    // Where an open file's name cannot go (Windows), it goes at the end.
    if (scratch_->Delete(name) != kStatusOk) left_name_ = name;
    broken_ = false;
    return true;
  }
  return false;
}

bool OverlayStorage::Spill(Chunk& chunk) {
  if (!OpenScratch()) return false;
  int64_t slot = 0;
  if (!free_slots_.empty()) {
    // A freed slot is taken before a new one is numbered, so the scratch file grows only when no
    // slot is free. Slot 3 starts at byte 196608.
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<int64_t>(slots_made_++);
  }
  size_t done = 0;
  // A chunk with nothing valid gets a slot without any write.
  if (chunk.valid > 0 &&
      (scratch_->WriteAt(file_, slot * static_cast<int64_t>(kChunkBytes), chunk.bytes.data(),
                         chunk.valid, &done) != kStatusOk ||
       done != chunk.valid)) {
    free_slots_.push_back(slot);
    broken_ = true;
    return false;
  }
  // The capacity is read before the swap, which releases the memory; clear() would keep it
  // allocated.
  Held(-static_cast<int64_t>(chunk.bytes.capacity()));
  std::vector<uint8_t>().swap(chunk.bytes);
  chunk.slot = slot;
  return true;
}

void OverlayStorage::Unspill(Chunk& chunk) {
  std::vector<uint8_t> bytes(chunk.valid);
  size_t done = 0;
  if (chunk.valid > 0) {
    scratch_->ReadAt(file_, chunk.slot * static_cast<int64_t>(kChunkBytes), bytes.data(),
                     chunk.valid, &done);
  }
  // The slot can be reused from here on, and -1 marks the chunk as in memory. The budget is not
  // consulted.
  free_slots_.push_back(chunk.slot);
  chunk.slot = -1;
  chunk.bytes = std::move(bytes);
  Held(static_cast<int64_t>(chunk.bytes.capacity()));
}

void OverlayStorage::WriteInMemory(Chunk& chunk, size_t offset, const uint8_t* bytes,
                                   size_t count) {
  const size_t end = offset + count;
  if (chunk.bytes.size() < end) {
    const size_t before = chunk.bytes.capacity();
    // With capacity 1000, an end of 1500 reserves 2000; with 40000, an end of 50000 reserves 65536
    // instead of 80000.
    if (chunk.bytes.capacity() < end) {
      // Room grows by doubling up to one chunk, never beyond it.
      chunk.bytes.reserve(std::min(kChunkBytes, std::max(end, 2 * chunk.bytes.capacity())));
    }
    // Fills any gap between the old end and `offset` with zeros.
    chunk.bytes.resize(end);
    Held(static_cast<int64_t>(chunk.bytes.capacity()) - static_cast<int64_t>(before));
  }
  std::memcpy(chunk.bytes.data() + offset, bytes, count);
  chunk.valid = chunk.bytes.size();
}

bool OverlayStorage::WriteInSlot(Chunk& chunk, size_t offset, const uint8_t* bytes,
                                 size_t count) {
  const int64_t base = chunk.slot * static_cast<int64_t>(kChunkBytes);
  size_t done = 0;
  // With 100 valid bytes and an offset of 300, 200 zeros go in at byte 100 of the slot.
  if (offset > chunk.valid) {
    // A reused slot holds another file's bytes: the gap is zeros here.
    const std::vector<uint8_t> zeros(offset - chunk.valid);
    if (scratch_->WriteAt(file_, base + static_cast<int64_t>(chunk.valid), zeros.data(),
                          zeros.size(), &done) != kStatusOk ||
        done != zeros.size()) {
      return false;
    }
  }
  if (scratch_->WriteAt(file_, base + static_cast<int64_t>(offset), bytes, count, &done) !=
          kStatusOk ||
      done != count) {
    return false;
  }
  // Raised only after the full write, so a failure leaves the old count for Unspill to read back.
  chunk.valid = std::max(chunk.valid, offset + count);
  return true;
}

void OverlayStorage::Write(Content& content, uint64_t offset, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const auto index = static_cast<size_t>(offset / kChunkBytes);
    const auto within = static_cast<size_t>(offset % kChunkBytes);
    // A piece stops at its chunk's end: 1000 bytes at offset 65000 become 536 in chunk 0 and 464
    // in chunk 1.
    const size_t piece = std::min(count, kChunkBytes - within);
    if (content.chunks.size() <= index) content.chunks.resize(index + 1);
    Chunk& chunk = content.chunks[index];
    if (chunk.slot < 0) {
      const size_t end = std::max(chunk.bytes.size(), within + piece);
      const uint64_t growth = end > chunk.bytes.capacity() ? end - chunk.bytes.capacity() : 0;
      // Only the chunk being written is moved out; others stay in memory. If Spill fails, its slot
      // stays negative and the write goes to memory despite the budget.
      if (memory_held_ + growth > memory_budget) Spill(chunk);
    }
    if (chunk.slot >= 0 && !WriteInSlot(chunk, within, bytes, piece)) {
      broken_ = true;
      Unspill(chunk);
    }
    // Tested afresh rather than as an else, since Unspill may just have made this a memory chunk.
    // The whole piece is then written again, over whatever part reached the slot.
    if (chunk.slot < 0) WriteInMemory(chunk, within, bytes, piece);
    offset += piece;
    bytes += piece;
    count -= piece;
  }
}

bool OverlayStorage::Read(const Content& content, uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  bool read = true;
  while (count > 0) {
    const auto index = static_cast<size_t>(offset / kChunkBytes);
    const auto within = static_cast<size_t>(offset % kChunkBytes);
    const size_t piece = std::min(count, kChunkBytes - within);
    // Zeros come first, so missing chunks and bytes past `valid` need no further handling.
    std::memset(out, 0, piece);
    if (index < content.chunks.size()) {
      const Chunk& chunk = content.chunks[index];
      const size_t held = within < chunk.valid ? std::min(piece, chunk.valid - within) : 0;
      if (held > 0 && chunk.slot < 0) {
        std::memcpy(out, chunk.bytes.data() + within, held);
      } else if (held > 0) {
        size_t done = 0;
        // One failed or short read keeps the result false, while the loop still goes on to later
        // pieces.
        read = scratch_->ReadAt(file_,
                                chunk.slot * static_cast<int64_t>(kChunkBytes) +
                                    static_cast<int64_t>(within),
                                out, held, &done) == kStatusOk &&
               done == held && read;
      }
    }
    offset += piece;
    out += piece;
    count -= piece;
  }
  return read;
}

void OverlayStorage::FreeChunk(Chunk& chunk) {
  if (chunk.slot >= 0) free_slots_.push_back(chunk.slot);
  // Counted before the reset, which drops the vector; a chunk in a slot has none and changes the
  // count by 0.
  Held(-static_cast<int64_t>(chunk.bytes.capacity()));
  chunk = Chunk{};
}

void OverlayStorage::Shrink(Content& content, uint64_t length) {
  // Rounds up to whole chunks: 65536 keeps one, 70000 keeps two, 0 keeps none.
  const auto keep = static_cast<size_t>((length + kChunkBytes - 1) / kChunkBytes);
  // Freed one by one before the resize, which alone would neither return their slots nor lower the
  // memory count.
  for (size_t i = keep; i < content.chunks.size(); ++i) FreeChunk(content.chunks[i]);
  if (content.chunks.size() > keep) content.chunks.resize(keep);
  if (keep == 0) {
    // Releases the chunk table too, which resize(0) would keep allocated.
    std::vector<Chunk>().swap(content.chunks);
    return;
  }
  Chunk& last = content.chunks.back();
  const size_t within = static_cast<size_t>(length - (keep - 1) * uint64_t{kChunkBytes});
  if (last.valid <= within) return;
  last.valid = within;
  if (last.slot < 0) last.bytes.resize(within);
}

}  // namespace vantor
