#include "fileio/file_helpers.h"

#include <string>

#include "fileio/io_status.h"

namespace vantor {
namespace {

std::string PlatformName(std::string_view name) {
  return std::string(name.substr(0, kMaxNameLength));
}

}  // namespace

void CloseQuietly(RecordFile& file) {
  IoResult();
  if (file.is_open()) file.Close();
  IoResult();
}

bool OpenRetry(RecordFile& file, uint16_t record_size, uint8_t mode) {
  IoResult();
  uint8_t saved_mode = OpenMode;
  OpenMode = mode;
  bool opened = StatusAfterRetries([&] { file.OpenExisting(record_size); }) == kStatusOk;
  OpenMode = saved_mode;
  return opened;
}

// A status pending at entry is not discarded by the three below: the first
// attempt then does nothing and the pending code counts as its result.
bool CreateRetry(RecordFile& file, uint16_t record_size, uint8_t mode) {
  OpenMode = mode;
  return StatusAfterRetries([&] { file.Create(record_size); }) == kStatusOk;
}

bool SeekRetry(RecordFile& file, int32_t record) {
  return StatusAfterRetries([&] { file.Seek(record); }) == kStatusOk;
}

bool ReadRetry(RecordFile& file, void* record) {
  return StatusAfterRetries([&] { file.BlockRead(record, 1); }) == kStatusOk;
}

uint8_t RenameReplacing(std::string_view source, std::string_view target) {
  // Whatever is pending belongs to nobody once a rename is asked for.
  IoResult();
  // One rename over the target: at no moment is neither file there.
  PlatformStatus status = CurrentEnv().RenameOver(PlatformName(source), PlatformName(target));
  return static_cast<uint8_t>(status);
}

uint8_t RenameReplacingFreeingLater(std::string_view source, std::string_view target) {
  IoResult();
  return static_cast<uint8_t>(
      CurrentEnv().RenameOverFreeingLater(PlatformName(source), PlatformName(target)));
}

bool DeleteNamedFile(std::string_view name) {
  return CurrentEnv().Delete(PlatformName(name)) == 0;
}

std::string ResolvedFileName(std::string_view name) {
  return CurrentEnv().ResolveLinks(PlatformName(name));
}

bool IsSymbolicLinkName(std::string_view name) {
  return CurrentEnv().IsSymbolicLink(PlatformName(name));
}

size_t DirectoryLength(std::string_view name) {
  const size_t separator = name.find_last_of(kPathSeparators);
  return separator == std::string_view::npos ? 0 : separator + 1;
}

bool IsExistingFile(std::string_view name) {
  return CurrentEnv().KindOf(PlatformName(name)) == NameKind::kFile;
}

}  // namespace vantor
