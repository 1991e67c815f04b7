// The real platform confined to one scratch directory, for fuzz targets
// that run whole steps on names taken from fuzzed records: a name outside
// the directory, or one that climbs out of it with "..", names no file
// there. It also keeps the output, stands the clock still, skips the pauses
// and the syncs (durability is not what these targets look at), and turns
// an ending of the process into an exception the target catches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::fuzz {

struct ProcessEnded {
  int status;
};

class SandboxEnv final : public Env {
 public:
  // `root` is absolute and ends with "/"; it is also the current directory
  // while the target runs.
  explicit SandboxEnv(std::string root) : root_(std::move(root)) {}

  std::string output;
  int sleeps = 0;

  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override;
  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override;
  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override;
  PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer, size_t count,
                         size_t* done) override;
  PlatformStatus Length(FileHandle file, int64_t* length) override;
  PlatformStatus Truncate(FileHandle file, int64_t length) override;
  PlatformStatus Sync(FileHandle file) override;
  PlatformStatus SyncFileSystem(const std::string& name) override;
  void SyncAll() override;
  PlatformStatus Close(FileHandle file) override;
  PlatformStatus Delete(const std::string& name) override;
  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override;
  PlatformStatus RenameOver(const std::string& from, const std::string& to) override;
  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override;
  NameKind KindOf(const std::string& name) override;
  std::string ResolveLinks(const std::string& name) override;
  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override;
  void SleepMilliseconds(uint32_t ms) override;
  DateTimeParts LocalNow() override;
  void WriteOutput(const std::string& text) override;
  [[noreturn]] void ExitProcess(int status) override;

 private:
  bool Inside(const std::string& name) const;

  std::string root_;
};

// A fresh, empty scratch directory under /dev/shm (or the temporary
// directory), made the current directory; the same one for the whole run
// of a target. Absolute, ending with "/".
const std::string& FuzzScratchDir();
// Removes everything inside the scratch directory.
void ClearFuzzScratchDir();

// Whole files, by plain library calls that bypass the platform under test.
bool FileExists(const std::string& name);
std::vector<uint8_t> ReadWholeFile(const std::string& name);  // empty when missing
void WriteWholeFile(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace vantor::fuzz
