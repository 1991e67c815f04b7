#include "fileio/file_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/run_notes.h"

namespace vantor {
namespace {

// Positions are 32-bit: the stream serves files of up to this many bytes.
constexpr int64_t kLastPosition = std::numeric_limits<int32_t>::max();

}  // namespace

TFileBuffer::TFileBuffer(int32_t buffer_size) : BufferSize(buffer_size) {}

TFileBuffer::~TFileBuffer() { Close(); }

// Opens or creates the assigned file as `open_type` asks; Created tells
// whether the file is new.
bool TFileBuffer::OpenDataFile(std::string_view name, uint8_t open_type, uint8_t open_mode) {
  if (open_type == kOpenReplace) {
    IoResult();
    OpenMode = open_mode;
    // The caller names the file itself, not a link to it. Refused while
    // another program holds the old file, and tried again as a create is.
    const std::string file(name.substr(0, kMaxNameLength));
    const Replacement in_place{file, file};
    if (StatusAfterRetries([&] { CreateReplacement(DataFile, in_place, 1); }) != kStatusOk) {
      return false;
    }
    Created = true;
    return true;
  }
  if (open_type == kOpenTruncate) {
    if (!CreateRetry(DataFile, 1, open_mode)) return false;
    Created = true;
    return true;
  }
  if (OpenRetry(DataFile, 1, open_mode)) return true;
  // A name that exists but cannot be opened is somebody's file: it is
  // neither created anew nor emptied.
  if (open_type == kOpenExisting || IsExistingFile(name)) return false;
  if (!CreateRetry(DataFile, 1, open_mode)) return false;
  Created = true;
  return true;
}

bool TFileBuffer::Open(std::string_view name, int32_t record_size, uint8_t open_type,
                       uint8_t open_mode, int64_t start_offset) {
  RecordSize = record_size;
  Created = false;
  if (IsOpen) Close();
  ReadFault = false;
  WriteFault = false;
  // A record or window of no bytes would let a read-until-Eof loop stand
  // still for ever.
  if (open_type < kOpenExisting || open_type > kOpenReplace || record_size < 1 ||
      BufferSize < 1) {
    return false;
  }

  DataFile.Assign(name);
  if (!OpenDataFile(name, open_type, open_mode)) return false;

  auto give_up = [this] {
    DataFile.Close();
    IoResult();
    return false;
  };
  if (open_type == kOpenAppend) {
    // Appending at the start would overwrite the file, so an append whose
    // end cannot be found fails.
    // The size's own failure must be read here: left pending, a refusal
    // would pass for the seek's and be retried away, and the stream would
    // append at the start.
    const int64_t size = DataFile.Size();
    if (IoResult() != kStatusOk || !SeekFile(size)) return give_up();
  }
  if (start_offset != 0 && !SeekFile(start_offset)) return give_up();

  // The window outlives a close, so a stream opened file after file (a
  // step that visits every base) neither allocates nor faults in a fresh
  // one each time.
  if (!Buffer) Buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BufferSize));
  if (Created && start_offset == 0) {
    // A file created just now is empty: its window is known without a read.
    BufferStart = 0;
    BufferCount = 0;
    DataEnd = 0;
    BufferPos = 0;
    AtFileEnd = true;
  } else {
    FillBuffer();
  }
  // Without its first window the stream knows neither the data nor where
  // writes would land.
  if (ReadFault) return give_up();
  Dirty = false;
  IsOpen = true;
  NoteRecordSize(name, static_cast<uint32_t>(record_size));
  return true;
}

bool TFileBuffer::Close() {
  if (IsOpen) {
    if (Dirty) FlushBuffer();
    DataFile.Close();
    if (IoResult() != kStatusOk) WriteFault = true;
    // Only a failure that somebody else left unread stops the close above;
    // it has been read now.
    if (DataFile.is_open()) {
      DataFile.Close();
      IoResult();
    }
  }
  Dirty = false;
  IsOpen = false;
  return !WriteFault;
}

bool TFileBuffer::SeekFile(int64_t offset) {
  if (offset < 0 || offset > kLastPosition) return false;
  return SeekRetry(DataFile, static_cast<int32_t>(offset));
}

void TFileBuffer::FillBuffer() {
  const int64_t start = DataFile.Position();
  bool failed = IoResult() != kStatusOk;
  const auto wanted = static_cast<uint32_t>(std::min<int64_t>(BufferSize, kLastPosition - start));
  uint32_t got = 0;
  if (!failed) {
    got = DataFile.BlockReadCount(Buffer.get(), wanted);
    failed = IoResult() != kStatusOk;
  }
  BufferStart = static_cast<int32_t>(start);
  BufferCount = static_cast<int32_t>(got);
  DataEnd = BufferStart + BufferCount;
  BufferPos = 0;
  if (failed) {
    ReadFault = true;
    AtFileEnd = true;
  } else if (got == 0 || got < wanted) {
    // A read that stops short without failing has met the file's end; no
    // need to ask the platform for the length.
    AtFileEnd = true;
  } else {
    AtFileEnd = DataFile.AtEnd();
    if (IoResult() != kStatusOk) {
      ReadFault = true;
      AtFileEnd = true;
    }
  }
}

void TFileBuffer::FlushBuffer() {
  if (SeekFile(BufferStart)) {
    DataFile.BlockWrite(Buffer.get(), static_cast<uint32_t>(BufferCount));
    if (IoResult() != kStatusOk) WriteFault = true;
  } else {
    WriteFault = true;
  }
  Dirty = false;
}

bool TFileBuffer::ReadRecord(void* dest) {
  int32_t count_read = 0;
  ReadBlock(dest, RecordSize, count_read);
  return IsOpen && count_read == RecordSize;
}

int32_t TFileBuffer::HeldFromPosition(int32_t count) {
  if (count > BufferCount - BufferPos) {
    if (Dirty) FlushBuffer();
    if (AtFileEnd) return std::max(0, BufferCount - BufferPos);
    // The new window starts at the position, so a record that straddles
    // the end of the old one comes whole from the new one.
    count = std::min(count, BufferSize);
    const int32_t position = BufferStart + BufferPos;
    if (SeekFile(position)) {
      FillBuffer();
    } else {
      ReadFault = true;
      BufferStart = position;
      BufferCount = 0;
      BufferPos = 0;
      DataEnd = position;
      AtFileEnd = true;
    }
    return std::min(count, BufferCount);
  }
  return count;
}

void TFileBuffer::ReadBlock(void* dest, int32_t count, int32_t& count_read) {
  count_read = 0;
  if (!IsOpen || count <= 0) return;
  count = HeldFromPosition(count);
  if (count > 0) std::memcpy(dest, Buffer.get() + BufferPos, static_cast<size_t>(count));
  BufferPos += count;
  count_read = count;
}

const uint8_t* TFileBuffer::ReadRecordInPlace() {
  if (!IsOpen) return nullptr;
  const int32_t held = HeldFromPosition(RecordSize);
  const uint8_t* record = Buffer.get() + BufferPos;
  BufferPos += held;
  return held == RecordSize ? record : nullptr;
}

void TFileBuffer::WriteRecord(const void* source) { WriteBlock(source, RecordSize); }

void TFileBuffer::WriteBlock(const void* source, int32_t count) {
  if (count <= 0) return;
  if (!IsOpen) {
    WriteFault = true;
    return;
  }
  // A block larger than the window goes in window-sized pieces.
  const auto* bytes = static_cast<const uint8_t*>(source);
  while (count > 0) {
    const int32_t piece = std::min(count, BufferSize);
    if (piece > kLastPosition - (int64_t{BufferStart} + BufferPos)) {
      WriteFault = true;
      return;
    }
    WriteWithinWindow(bytes, piece);
    bytes += piece;
    count -= piece;
  }
}

void TFileBuffer::WriteWithinWindow(const uint8_t* source, int32_t count) {
  if (count <= BufferSize - BufferPos) {
    std::memcpy(Buffer.get() + BufferPos, source, static_cast<size_t>(count));
    BufferPos += count;
  } else {
    // Fill the window to its end, write it back, and go on in a window that
    // starts right behind it.
    const int32_t head = BufferSize - BufferPos;
    if (head > 0) std::memcpy(Buffer.get() + BufferPos, source, static_cast<size_t>(head));
    BufferCount = BufferSize;
    FlushBuffer();
    const int32_t rest = count - head;
    std::memcpy(Buffer.get(), source + head, static_cast<size_t>(rest));
    BufferStart += BufferSize;
    BufferPos = rest;
    BufferCount = rest;
    DataEnd = BufferStart + BufferPos;
    // A size that cannot be read says nothing about the end: the next read
    // behind the window then asks the file itself, which reports a failure
    // that lasts.
    AtFileEnd = DataFile.AtEnd();
    if (IoResult() != kStatusOk) AtFileEnd = false;
  }
  FinishWrite();
}

void TFileBuffer::FinishWrite() {
  DataEnd = std::max(DataEnd, BufferStart + BufferPos);
  BufferCount = std::max(BufferCount, BufferPos);
  Dirty = true;
}

bool TFileBuffer::Eof() const {
  if (!IsOpen) return true;
  return BufferStart + BufferPos >= DataEnd && AtFileEnd;
}

}  // namespace vantor
