#include "fileio/side_by_side.h"

#include <algorithm>

#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/rung_journal.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vantor {

namespace {

void RunEachAtOnce(size_t count, size_t at_once, const std::function<void(size_t)>& task) {
  const uint8_t mode = OpenMode;
  CurrentEnv().RunEach(count, at_once, [&](size_t i) {
    // The calling thread runs tasks too: what it had is back after each.
    const uint8_t own_mode = OpenMode;
    IoResult();
    OpenMode = mode;
    task(i);
    IoResult();
    OpenMode = own_mode;
  });
}

}  // namespace

void RunEachSideBySide(size_t count, size_t task_bytes, const std::function<void(size_t)>& task) {
  RunEachAtOnce(count,
                std::max<size_t>(1, kSideBySideBytes / std::max<size_t>(1, task_bytes)), task);
}

void ConvertBatch(size_t count, size_t task_bytes, DistinctFiles& files, const BatchSteps& steps) {
  size_t first = 0;
  for (; first < count && steps.next_goes_alone(); ++first) steps.convert(first);
  bool apart = true;
  files.Clear();
  for (size_t i = first; i < count && apart; ++i) apart = steps.plan(i, files);
  if (apart) {
    uint64_t bytes = 0;
    for (size_t i = first; i < count; ++i) {
      bytes += kLastBlockRoom + (steps.disk_bytes ? steps.disk_bytes(i) : 0);
    }
    const auto planned = [&](size_t i) { steps.convert_planned(first + i); };
    if (files.RoomEverywhere(bytes)) {
      RunEachSideBySide(count - first, task_bytes, planned);
    } else {
      RunEachAtOnce(count - first, 1, planned);
    }
  } else {
    for (size_t i = first; i < count; ++i) steps.convert(i);
  }
}

namespace {

// One hash for a file or directory identity and a name within it (none for
// the file itself).
uint64_t HashOf(const FileIdentity& id, std::string_view last) {
  uint8_t identity[16];
  StoreLe64(identity, id.device);
  StoreLe64(identity + 8, id.node);
  return Crc64Update(Crc64Update(UINT64_MAX, identity, sizeof identity), last.data(),
                     static_cast<uint32_t>(last.size()));
}

}  // namespace

bool DistinctFiles::RoomEverywhere(uint64_t bytes) const {
  for (const auto& [directory, known] : directories_) {
    uint64_t free = 0;
    if (CurrentEnv().FreeSpace(directory.empty() ? std::string(".") : directory, &free) != 0 ||
        free < bytes) {
      return false;
    }
  }
  return true;
}

bool DistinctFiles::AddFileItself(std::string_view name) {
  FileIdentity id;
  const PlatformStatus found = CurrentEnv().IdentityOf(std::string(name), &id);
  if (found == kStatusFileNotFound || found == kStatusPathNotFound) return true;
  // A file's own identity hashed with a name no directory entry has.
  return found == 0 && files_.Insert(HashOf(id, std::string_view("\0", 1)));
}

bool DistinctFiles::Add(std::string_view name) {
  // A name that is still a link is one whose links cannot be followed (a
  // loop of links), or a stale temporary name: a base before it may put a
  // file in its place and so change where another base's name leads.
  if (!IsPlannedAsFileItself(name) && CurrentEnv().IsSymbolicLink(std::string(name))) return false;
  std::string directory = DirectoryOf(name);
  auto known = directories_.find(directory);
  if (known == directories_.end()) {
    FileIdentity id;
    const bool told =
        CurrentEnv().IdentityOf(directory.empty() ? std::string(".") : directory, &id) == 0;
    known = directories_.emplace(std::move(directory), std::make_pair(told, id)).first;
  }
  if (!known->second.first) return false;
  // Names that differ in case only are taken for one file: on a file system
  // that ignores case they are.
  return files_.Insert(HashOf(known->second.second, UpperText(BaseNameOf(name))));
}

}  // namespace vantor
