// File helpers over record files: the retrying open, create, seek and read,
// which repeat an operation while another process holds the file, the
// rename that replaces its target, and deletion and testing by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "platform/env.h"

namespace vantor {

inline constexpr int kRetryCount = 20;
inline constexpr uint32_t kRetryDelayMs = 100;

// Performs `attempt` until the platform no longer refuses it, at most
// kRetryCount times with a pause after every refusal. The status of the
// last attempt is returned and no status is left pending.
template <typename Attempt>
uint16_t StatusAfterRetries(Attempt attempt) {
  uint16_t last = kStatusAccessDenied;
  for (int attempts = 0; attempts < kRetryCount && last == kStatusAccessDenied; ++attempts) {
    attempt();
    last = IoResult();
    if (last == kStatusAccessDenied) CurrentEnv().SleepMilliseconds(kRetryDelayMs);
  }
  return last;
}

// Gives a file back whatever state it is in, for paths that have already
// failed: its own failure changes nothing any more, and no status is left.
void CloseQuietly(RecordFile& file);

bool OpenRetry(RecordFile& file, uint16_t record_size, uint8_t mode);
bool CreateRetry(RecordFile& file, uint16_t record_size, uint8_t mode);
bool SeekRetry(RecordFile& file, int32_t record);
bool ReadRetry(RecordFile& file, void* record);

// Moves `source` over `target` in one atomic step; 0 when `source` now bears
// the target's name. A missing source leaves the target alone.
uint8_t RenameReplacing(std::string_view source, std::string_view target);
// The same; the platform may free the file the target named in the
// background (see Env::RenameOverFreeingLater).
uint8_t RenameReplacingFreeingLater(std::string_view source, std::string_view target);
// Neither reads nor sets the status.
bool DeleteNamedFile(std::string_view name);
bool IsExistingFile(std::string_view name);
// The name of the file that `name` leads to through symbolic links; `name`
// itself when it is no link.
std::string ResolvedFileName(std::string_view name);
// Whether `name` itself is a symbolic link.
bool IsSymbolicLinkName(std::string_view name);
// How many leading characters of `name` are its directory, the last
// separator included ("/"; on Windows "\" too): 0 when it has none.
size_t DirectoryLength(std::string_view name);

}  // namespace vantor
