/*
 * Moves fixed-size records at a byte position that the object keeps itself and hands to the
 * platform with each read and write. Assign gives the name, an open or create gives the handle and
 * record size, and the transfers then advance the position by whole records. Operations that need
 * an open file first pass Usable, which turns them into no-ops while the thread's status is
 * pending. A chain of calls can therefore run unchecked and be judged by one IoResult at the end.
 */
#include "fileio/record_file.h"

#include "fileio/io_status.h"
#include "fileio/run_notes.h"

namespace vantor {
namespace {

// Seeking before the first record.
constexpr uint16_t kStatusNegativeSeek = 131;

FileAccess AccessFromOpenMode(uint8_t mode, bool create) {
  FileAccess access;
  // A create gets read and write access whatever the mode says; only the sharing bit still counts.
  // Mode 66 gives 66 & 3 = 2, read and write, and 66 & 64 sets share_writers.
  switch (create ? 2 : (mode & 3)) {
    case 0:
      access.read = true;
      access.write = false;
      break;
    case 1:
      access.read = false;
      access.write = true;
      break;
    default:
      access.read = true;
      access.write = true;
      break;
  }
  access.share_writers = (mode & 64) != 0;
  return access;
}

}  // namespace

RecordFile::~RecordFile() { Release(); }

void RecordFile::Release() {
  if (file_ != kNoFile) {
    // The close status is dropped so that cleanup leaves the pending status alone; clearing the
    // handle keeps a second Release from closing it again.
    CurrentEnv().Close(file_);
    file_ = kNoFile;
  }
}

void RecordFile::Assign(std::string_view name) {
  Release();
  name_.assign(name.substr(0, kMaxNameLength));
  assigned_ = true;
  byte_position_ = 0;
}

bool RecordFile::Usable() const {
  if (IoPending()) return false;
  if (file_ == kNoFile) {
    SetIoStatus(kStatusNotOpen);
    return false;
  }
  return true;
}

void RecordFile::OpenExisting(uint32_t record_size) {
  if (IoPending()) return;
  if (!assigned_) return SetIoStatus(kStatusNotAssigned);
  Release();
  // Position, Size and the transfers divide by record_size_, so zero never gets past here. The
  // earlier handle is already released, so a refused or failed open leaves the object closed.
  if (record_size == 0) return SetIoStatus(kStatusFileNotFound);
  FileHandle file = kNoFile;
  PlatformStatus status = CurrentEnv().OpenExisting(name_, AccessFromOpenMode(OpenMode, false), &file);
  if (status != 0) return SetIoStatus(status);
  file_ = file;
  record_size_ = record_size;
  byte_position_ = 0;
  NoteRecordSize(name_, record_size);
}

void RecordFile::Create(uint32_t record_size) { CreateWith(record_size, false); }

void RecordFile::CreateNew(uint32_t record_size) { CreateWith(record_size, true); }

void RecordFile::CreateWith(uint32_t record_size, bool exclusive) {
  if (IoPending()) return;
  if (!assigned_) return SetIoStatus(kStatusNotAssigned);
  Release();
  if (record_size == 0) return SetIoStatus(kStatusFileNotFound);
  FileHandle file = kNoFile;
  const FileAccess access = AccessFromOpenMode(OpenMode, true);
  PlatformStatus status = exclusive ? CurrentEnv().CreateExclusive(name_, access, &file)
                                    : CurrentEnv().CreateTruncating(name_, access, &file);
  if (status != 0) return SetIoStatus(status);
  file_ = file;
  record_size_ = record_size;
  byte_position_ = 0;
  NoteRecordSize(name_, record_size);
}

void RecordFile::ReadRecord(void* buffer) {
  // A platform error set inside BlockReadCount stays, because SetIoStatus keeps the first code;
  // the short-read code lands only when nothing else was reported.
  if (BlockReadCount(buffer, 1) != 1) SetIoStatus(kStatusReadShort);
}

void RecordFile::WriteRecord(const void* buffer) { BlockWrite(buffer, 1); }

void RecordFile::BlockRead(void* buffer, uint32_t count) {
  if (BlockReadCount(buffer, count) != count) SetIoStatus(kStatusReadShort);
}

void RecordFile::BlockWrite(const void* buffer, uint32_t count) {
  if (!Usable()) return;
  size_t bytes = static_cast<size_t>(count) * record_size_;
  size_t done = 0;
  PlatformStatus status = CurrentEnv().WriteAt(file_, byte_position_, buffer, bytes, &done);
  // Only whole records move the position: 250 bytes written of 100-byte records advance it by 250
  // / 100 * 100 = 200, so it stays on a record boundary.
  byte_position_ += static_cast<int64_t>(done / record_size_ * record_size_);
  if (status != 0) return SetIoStatus(status);
  if (done != bytes) SetIoStatus(kStatusWriteFailed);
}

uint32_t RecordFile::BlockReadCount(void* buffer, uint32_t count) {
  if (!Usable()) return 0;
  size_t bytes = static_cast<size_t>(count) * record_size_;
  size_t done = 0;
  PlatformStatus status = CurrentEnv().ReadAt(file_, byte_position_, buffer, bytes, &done);
  // A partial last record is not counted although its bytes are already in the buffer: 250 bytes
  // of 100-byte records return 2.
  auto records = static_cast<uint32_t>(done / record_size_);
  byte_position_ += static_cast<int64_t>(records) * record_size_;
  if (status != 0) SetIoStatus(status);
  return records;
}

uint32_t RecordFile::BlockWriteCount(const void* buffer, uint32_t count) {
  if (!Usable()) return 0;
  size_t bytes = static_cast<size_t>(count) * record_size_;
  size_t done = 0;
  PlatformStatus status = CurrentEnv().WriteAt(file_, byte_position_, buffer, bytes, &done);
  auto records = static_cast<uint32_t>(done / record_size_);
  byte_position_ += static_cast<int64_t>(records) * record_size_;
  // A full disk only shortens the count; any other failure is reported.
  if (status != 0 && status != kStatusWriteFailed) SetIoStatus(status);
  return records;
}

int64_t RecordFile::Position() {
  if (!Usable()) return 0;
  return byte_position_ / record_size_;
}

int64_t RecordFile::Size() { return ByteSize() / record_size_; }

int64_t RecordFile::ByteSize() {
  if (!Usable()) return 0;
  int64_t length = 0;
  PlatformStatus status = CurrentEnv().Length(file_, &length);
  if (status != 0) {
    SetIoStatus(status);
    return 0;
  }
  return length;
}

bool RecordFile::AtEnd() {
  if (!Usable()) return true;
  int64_t position = Position();
  // Size rounds down, so a cut last record is never offered to a read-until-end loop: 250 bytes of
  // 100-byte records end at position 2.
  int64_t size = Size();
  return IoPending() || position >= size;
}

void RecordFile::Seek(int64_t record) {
  if (!Usable()) return;
  if (record < 0) return SetIoStatus(kStatusNegativeSeek);
  // No platform call and no upper bound: a seek past the end only moves the position, and AtEnd
  // then answers yes.
  byte_position_ = record * record_size_;
}

void RecordFile::CopyPermissionsFrom(const RecordFile& source) {
  if (!Usable()) return;
  if (source.file_ == kNoFile) return SetIoStatus(kStatusNotOpen);
  PlatformStatus status = CurrentEnv().CopyPermissions(source.file_, file_);
  if (status != 0) SetIoStatus(status);
}

void RecordFile::Sync() {
  if (!Usable()) return;
  if (PlatformStatus status = CurrentEnv().Sync(file_); status != 0) SetIoStatus(status);
}

void RecordFile::Close() {
  // With a status pending the file stays open; the next Assign or the destructor releases it.
  if (!Usable()) return;
  PlatformStatus status = CurrentEnv().Close(file_);
  // The handle is forgotten even when the close fails, so the destructor does not close it a
  // second time.
  file_ = kNoFile;
  if (status != 0) SetIoStatus(status);
}

void RecordFile::Erase() {
  if (IoPending()) return;
  // A file that is still open is refused with the same code as one without a name.
  if (!assigned_ || file_ != kNoFile) return SetIoStatus(kStatusNotAssigned);
  if (PlatformStatus status = CurrentEnv().Delete(name_); status != 0) SetIoStatus(status);
}

void RecordFile::Rename(std::string_view new_name) {
  if (IoPending()) return;
  if (!assigned_ || file_ != kNoFile) return SetIoStatus(kStatusNotAssigned);
  std::string target(new_name.substr(0, kMaxNameLength));
  if (PlatformStatus status = CurrentEnv().RenameNoReplace(name_, target); status != 0) {
    return SetIoStatus(status);
  }
  // The name changes only after the platform renamed the file, so a failed rename leaves the
  // object on the old name.
  name_ = target;
}

}  // namespace vantor
