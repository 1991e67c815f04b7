#include "fileio/file_helpers.h"

#include <string>

#include "fileio/io_status.h"

namespace vantor {
namespace {

std::string PlatformName(std::string_view name) {
  return std::string(name.substr(0, kMaxNameLength));
}

// Performs `attempt` until it is not refused with access denied, at most
// kRetryCount times, pausing after every refusal. The status of the last
// attempt has been read when it returns.
template <typename Attempt>
bool RetryWhileRefused(Attempt attempt) {
  uint16_t last = kStatusAccessDenied;
  for (int attempts = 0; attempts < kRetryCount && last == kStatusAccessDenied; ++attempts) {
    attempt();
    last = IoResult();
    if (last == kStatusAccessDenied) CurrentEnv().SleepMilliseconds(kRetryDelayMs);
  }
  return last == kStatusOk;
}

}  // namespace

bool OpenRetry(RecordFile& file, uint16_t record_size, uint8_t mode) {
  IoResult();
  uint8_t saved_mode = OpenMode;
  OpenMode = mode;
  bool opened = RetryWhileRefused([&] { file.OpenExisting(record_size); });
  OpenMode = saved_mode;
  return opened;
}

// A status pending at entry is not discarded by the three below: the first
// attempt then does nothing and the pending code counts as its result.
bool CreateRetry(RecordFile& file, uint16_t record_size, uint8_t mode) {
  OpenMode = mode;
  return RetryWhileRefused([&] { file.Create(record_size); });
}

bool SeekRetry(RecordFile& file, int32_t record) {
  return RetryWhileRefused([&] { file.Seek(record); });
}

bool ReadRetry(RecordFile& file, void* record) {
  return RetryWhileRefused([&] { file.BlockRead(record, 1); });
}

uint8_t RenameReplacing(std::string_view source, std::string_view target) {
  // Whatever is pending belongs to nobody once a rename is asked for.
  IoResult();
  // One rename over the target: at no moment is neither file there.
  PlatformStatus status = CurrentEnv().RenameOver(PlatformName(source), PlatformName(target));
  return static_cast<uint8_t>(status);
}

bool DeleteNamedFile(std::string_view name) {
  return CurrentEnv().Delete(PlatformName(name)) == 0;
}

bool SyncFileSystemOf(std::string_view name) {
  return CurrentEnv().SyncFileSystem(PlatformName(name)) == 0;
}

std::string ResolvedFileName(std::string_view name) {
  return CurrentEnv().ResolveLinks(PlatformName(name));
}

bool IsExistingFile(std::string_view name) {
  return CurrentEnv().KindOf(PlatformName(name)) == NameKind::kFile;
}

}  // namespace vantor
