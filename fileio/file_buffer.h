// A file of fixed-size records read and written through one memory window,
// so that a scan over thousands of small records costs one platform read or
// write per window instead of one per record. The window is written back when
// it was changed and moved when a read or write crosses its end.
//
// Failures never leave a status pending: the stream reads the status after
// each of its own file operations and remembers what failed. A failed read
// ends the data (Eof becomes true), and a failed write-back or close makes
// Close return false, so a caller never takes a short file for a whole one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "fileio/record_file.h"
#include "fileio/tobject.h"

namespace vantor {

// How Open finds its file.
inline constexpr uint8_t kOpenExisting = 1;
// Open an existing file, or create it when the name does not exist.
inline constexpr uint8_t kOpenOrCreate = 2;
// As kOpenOrCreate, positioned at the end for appending.
inline constexpr uint8_t kOpenAppend = 3;
// Create the file, or empty an existing one.
inline constexpr uint8_t kOpenTruncate = 4;
// Create the file anew in place of an existing one, which is removed first
// (its mode and owner go to the new file; the name must be the file behind
// any link), so that a kept link to the old file keeps its bytes.
inline constexpr uint8_t kOpenReplace = 5;

class TFileBuffer : public TObject {
 public:
  // A closed stream whose window, once open, holds `buffer_size` bytes.
  explicit TFileBuffer(int32_t buffer_size);
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;
  // Closes the stream, writing back a changed window.
  ~TFileBuffer() override;

  // Opens `name` by `open_type` (kOpenExisting..kOpenReplace) under
  // `open_mode` (an OpenMode value) and positions the stream at
  // `start_offset` bytes. An open stream is closed first. false leaves the
  // stream closed: the file could not be opened or created, the name exists
  // but cannot be opened (types 2 and 3; it is then left untouched), the
  // start seek failed, or the type or a size is not usable.
  bool Open(std::string_view name, int32_t record_size, uint8_t open_type, uint8_t open_mode,
            int64_t start_offset);
  // Writes back a changed window and closes the file; the window stays for
  // the next Open and goes with the stream. No status is left pending. true when every write-back since Open landed
  // whole and the file closed cleanly.
  bool Close();

  // RecordSize bytes; true when all of them were read. At the end of the
  // data the front of `dest` receives what is left and the rest keeps its
  // bytes.
  bool ReadRecord(void* dest);
  // Up to `count` bytes, and never more than BufferSize, from the position.
  void ReadBlock(void* dest, int32_t count, int32_t& count_read);
  // The next record where it lies in the window, valid until the stream is
  // used again, for a scan that only looks at each record; null when no
  // whole record is left (the position then passes what was left).
  const uint8_t* ReadRecordInPlace();
  void WriteRecord(const void* source);
  void WriteBlock(const void* source, int32_t count);
  // No byte is left to read; also true while closed and after a failed read.
  bool Eof() const;

  bool IsOpened() const { return IsOpen; }
  // The last Open created the file (or emptied it, type 4).
  bool WasCreated() const { return Created; }
  // Since the last Open: a read of the file failed, so the data seen may be
  // shorter than the file.
  bool ReadFailed() const { return ReadFault; }
  // Since the last Open: a write-back or the close failed, or a write was
  // asked of a closed stream; the file may not hold every byte written.
  bool WriteFailed() const { return WriteFault; }

 private:
  bool OpenDataFile(std::string_view name, uint8_t open_type, uint8_t open_mode);
  void FillBuffer();
  // Makes up to `count` bytes from the position held in the window, moving
  // the window when they are not; how many it holds.
  int32_t HeldFromPosition(int32_t count);
  void FlushBuffer();
  // Places the file's own position at byte `offset`; false after a failure,
  // whose status has been read.
  bool SeekFile(int64_t offset);
  // Bytes from the window at the position, at most what fits in it.
  void WriteWithinWindow(const uint8_t* source, int32_t count);
  void FinishWrite();

  int32_t RecordSize = 1;
  int32_t BufferSize;
  std::unique_ptr<uint8_t[]> Buffer;
  int32_t BufferCount = 0;
  int32_t BufferStart = 0;
  int32_t DataEnd = 0;
  int32_t BufferPos = 0;
  RecordFile DataFile;
  bool AtFileEnd = false;
  bool Dirty = false;
  bool IsOpen = false;
  bool Created = false;
  bool ReadFault = false;
  bool WriteFault = false;
};

}  // namespace vantor
