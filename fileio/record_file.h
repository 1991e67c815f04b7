// A flat file of fixed-size records without a header. Every operation but
// Assign does nothing while a status is pending, and reports its own failure
// only by leaving a status pending (see io_status.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace vantor {

// Names are cut to this many characters before they reach the platform.
inline constexpr size_t kMaxNameLength = 255;

class RecordFile {
 public:
  RecordFile() = default;
  explicit RecordFile(std::string_view name) { Assign(name); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  // Releases the platform file without touching the status.
  ~RecordFile();

  void Assign(std::string_view name);
  // Opens the existing file under OpenMode; an open file is closed first.
  void OpenExisting(uint32_t record_size);
  // Creates or empties the file, read and write, sharing from OpenMode.
  void Create(uint32_t record_size);
  // Creates the file afresh, read and write, sharing from OpenMode; refused
  // (5) when the name exists in any form, and never through a link.
  void CreateNew(uint32_t record_size);

  void ReadRecord(void* buffer);
  void WriteRecord(const void* buffer);
  // Short reads and writes are failures (100, 101).
  void BlockRead(void* buffer, uint32_t count);
  void BlockWrite(const void* buffer, uint32_t count);
  // Short reads and writes are no failure: the records moved are returned.
  uint32_t BlockReadCount(void* buffer, uint32_t count);
  uint32_t BlockWriteCount(const void* buffer, uint32_t count);

  // In records; 0 while a status is pending.
  int64_t Position();
  int64_t Size();
  // In bytes, a cut last record included; 0 while a status is pending.
  int64_t ByteSize();
  // Yes also while a status is pending, so that read-until-end loops end.
  bool AtEnd();
  void Seek(int64_t record);
  // Gives this open file the permissions and owner of the open `source`.
  void CopyPermissionsFrom(const RecordFile& source);
  // Pushes the written records to stable storage before a rename relies on them.
  void Sync();
  void Close();
  // Both need the file closed; Rename fails when `new_name` exists.
  void Erase();
  void Rename(std::string_view new_name);

  const std::string& name() const { return name_; }
  bool is_open() const { return file_ != kNoFile; }

 private:
  bool Usable() const;
  void Release();
  void CreateWith(uint32_t record_size, bool exclusive);

  std::string name_;
  bool assigned_ = false;
  FileHandle file_ = kNoFile;
  uint32_t record_size_ = 1;
  int64_t byte_position_ = 0;
};

}  // namespace vantor
