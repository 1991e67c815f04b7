// The bytes of the dry run's files: in memory while the bytes held there
// stay under a budget, and beyond it in fixed-size chunks of one scratch
// file, so that a run over a large board keeps its memory flat. The scratch
// file is made only when the budget is first reached, readable by this
// user alone, and its name is removed at once (its handle keeps it), so
// nothing of it stays behind even when the process is killed. Chunks freed
// by one file are reused by the next. When no scratch file can be made or
// written, the bytes stay in memory: the dry run never fails for want of a
// scratch file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor {

// `directory` with a separator after it, of the kind its own text uses (the
// system's where it has none), for a name to follow; "" stays "".
std::string DirectoryPrefix(std::string directory);

class OverlayStorage {
 public:
  // The unit the scratch file is handed out in.
  static constexpr size_t kChunkBytes = size_t{64} * 1024;

  // One piece of a file: the first `valid` bytes of its chunk are held, in
  // `bytes` or in the scratch file's slot `slot`; the rest read as zeros.
  struct Chunk {
    std::vector<uint8_t> bytes;
    int64_t slot = -1;
    size_t valid = 0;
  };
  // One file's bytes, chunk by chunk.
  struct Content {
    std::vector<Chunk> chunks;
  };

  // `scratch` (not owned; null: memory only) holds the scratch file in
  // `directory`.
  OverlayStorage(Env* scratch, std::string directory);
  ~OverlayStorage();
  OverlayStorage(const OverlayStorage&) = delete;
  OverlayStorage& operator=(const OverlayStorage&) = delete;

  // Copies `count` bytes at `offset` out of `content` (zeros where nothing
  // was written); false when the scratch file could not be read.
  bool Read(const Content& content, uint64_t offset, void* buffer, size_t count);
  void Write(Content& content, uint64_t offset, const void* buffer, size_t count);
  // Drops every byte at and beyond `length`.
  void Shrink(Content& content, uint64_t length);
  void Free(Content& content) { Shrink(content, 0); }

  uint64_t memory_budget = uint64_t{4} << 20;
  uint64_t memory_held() const { return memory_held_; }
  uint64_t peak_memory() const { return peak_memory_; }
  // Chunks of the scratch file in use now.
  size_t slots_in_use() const { return slots_made_ - free_slots_.size(); }
  bool scratch_open() const { return file_ != kNoFile; }

 private:
  void WriteInMemory(Chunk& chunk, size_t offset, const uint8_t* bytes, size_t count);
  bool WriteInSlot(Chunk& chunk, size_t offset, const uint8_t* bytes, size_t count);
  // Moves the chunk's bytes into a slot of the scratch file; false when
  // there is none to have.
  bool Spill(Chunk& chunk);
  // Moves the chunk's bytes back into memory (the scratch file failed).
  void Unspill(Chunk& chunk);
  void FreeChunk(Chunk& chunk);
  bool OpenScratch();
  void Held(int64_t change);

  Env* scratch_;
  std::string directory_;
  FileHandle file_ = kNoFile;
  // The scratch file's name while it could not be removed at once.
  std::string left_name_;
  bool broken_ = false;
  std::vector<int64_t> free_slots_;
  size_t slots_made_ = 0;
  uint64_t memory_held_ = 0;
  uint64_t peak_memory_ = 0;
};

}  // namespace vantor
