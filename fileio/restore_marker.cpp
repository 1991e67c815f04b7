/*
 * Keeps a one-line file whose presence alone says that a restore is unfinished; its text only adds
 * the backup directory. Both marking functions end with a file system sync, so their change is on
 * the disk before the caller goes on.
 */
#include "fileio/restore_marker.h"

#include <string>

#include "fileio/whole_files.h"
#include "platform/env.h"

namespace vantor {
namespace {

// One line, so that an operator can read it too.
constexpr std::string_view kLeader = "vantor-upgrade restore from ";

bool NameTaken(const std::string& name) {
  return CurrentEnv().LookAt(name).taken();
}

PlatformStatus RemoveIfThere(const std::string& name) {
  if (!NameTaken(name)) return kStatusOk;
  const PlatformStatus status = CurrentEnv().Delete(name);
  // A file that went away between the look and the delete counts as removed.
  return status == kStatusFileNotFound || status == kStatusPathNotFound ? kStatusOk : status;
}

}  // namespace

bool RestoreUnfinished(std::string* directory) {
  if (!NameTaken(kRestoreMarkerName)) return false;
  if (directory == nullptr) return true;
  directory->clear();
  std::string text;
  if (ReadWholeFile(kRestoreMarkerName, &text) != kStatusOk) return true;
  // The + 2 asks for at least one directory character and the newline. A mark cut short fails
  // here, leaving the directory empty while the answer stays true.
  if (text.rfind(kLeader, 0) != 0 || text.size() < kLeader.size() + 2 || text.back() != '\n' ||
      text.find('\n') != text.size() - 1) {
    return true;
  }
  *directory = text.substr(kLeader.size(), text.size() - kLeader.size() - 1);
  return true;
}

PlatformStatus MarkRestoreBegun(std::string_view directory) {
  if (PlatformStatus status = RemoveIfThere(kRestoreMarkerName)) return status;
  std::string text(kLeader);
  text.append(directory);
  text += '\n';
  if (PlatformStatus status = WriteNewFile(kRestoreMarkerName, text)) return status;
  return CurrentEnv().SyncFileSystem(".");
}

PlatformStatus MarkRestoreFinished() {
  if (PlatformStatus status = RemoveIfThere(kRestoreMarkerName)) return status;
  return CurrentEnv().SyncFileSystem(".");
}

}  // namespace vantor
