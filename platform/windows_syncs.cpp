#include "platform/windows_syncs.h"

#include <set>

#include "platform/windows_files.h"

namespace vantor {
namespace {

WindowsCalls& Calls() { return SystemWindowsCalls(); }

// Where names are tracked: the absolute name, in capitals, as NTFS
// compares names (close enough for the names one run gives its files).
std::wstring KeyOf(const std::wstring& wide) {
  std::wstring key = FullPathOf(wide);
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// The directory of an absolute wide name, without its last "\".
std::wstring ParentOf(const std::wstring& full) {
  const size_t end = full.find_last_of(L"\\/");
  if (end == std::wstring::npos || end == 0) return full;
  // "C:\" keeps its separator: "C:" alone names a current directory.
  if (end == 2 && full[1] == L':') return full.substr(0, 3);
  return full.substr(0, end);
}

bool IsDeviceFailure(PlatformStatus status) {
  return status == kStatusWriteFailed ||
         (status >= kStatusWriteProtected &&
          status <= kStatusWriteProtected + (ERROR_GEN_FAILURE - ERROR_WRITE_PROTECT));
}

// The volume that holds `directory` by its drive letter ("\\.\C:");
// empty for one mounted in a directory, or a share, which have none.
std::wstring VolumeOf(const std::wstring& directory) {
  wchar_t root[MAX_PATH + 1] = {};
  std::wstring letter = GetVolumePathNameW(directory.c_str(), root, MAX_PATH) ? root : directory;
  if (letter.size() < 2 || letter[1] != L':') return {};
  if (root[0] != L'\0' && letter.size() > 3) return {};
  return std::wstring(L"\\\\.\\") + letter[0] + L":";
}

PlatformStatus FlushNamed(const std::wstring& name, DWORD flags) {
  HANDLE handle = Calls().CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastStatus();
  const PlatformStatus status = Calls().FlushFileBuffers(handle) ? kStatusOk : LastStatus();
  Calls().CloseHandle(handle);
  return status;
}

// A closed file flushed by its name: a read-only one (its attribute came
// at its close) with the attribute cleared for the moment.
PlatformStatus FlushClosed(const std::wstring& name) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  auto open = [&] {
    handle = Calls().CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  };
  bool opened = open();
  if (!opened && GetLastError() == ERROR_ACCESS_DENIED && IsReadOnlyFile(name)) {
    opened = WithoutReadOnly(name, true, [&] { return Retrying(open); });
  } else if (!opened) {
    opened = Retrying(open, true);
  }
  // A name gone since was removed by someone else; nothing to flush.
  if (!opened) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kStatusOk
                                                                            : StatusFromError(error);
  }
  PlatformStatus status = Calls().FlushFileBuffers(handle) ? kStatusOk : LastStatus();
  Calls().CloseHandle(handle);
  return status;
}

}  // namespace

void WindowsSyncs::Closed(const std::string& name) {
  unsynced_[KeyOf(WideName(name))] = name;
}

void WindowsSyncs::Created(const std::string& name) {
  const std::wstring full = FullPathOf(WideName(name));
  changed_directories_.emplace(KeyOf(ParentOf(full)), ParentOf(full));
}

void WindowsSyncs::Changed(const std::string& from, const std::string* to) {
  Created(from);
  const std::wstring from_key = KeyOf(WideName(from));
  const bool written = unsynced_.erase(from_key) > 0;
  if (to == nullptr) return;
  Created(*to);
  const std::wstring to_key = KeyOf(WideName(*to));
  unsynced_.erase(to_key);
  if (written) unsynced_[to_key] = *to;
}

PlatformStatus WindowsSyncs::FlushClosedFiles() {
  PlatformStatus status = kStatusOk;
  // A file that cannot be opened for writing now (another program holds
  // it, letting others only read) is flushed with its whole volume, where
  // this process may; else the sync fails.
  std::map<std::wstring, PlatformStatus> volumes;
  for (const auto& [key, name] : unsynced_) {
    const PlatformStatus flushed = FlushClosed(SystemName(name));
    if (flushed == kStatusOk) continue;
    const std::wstring volume = VolumeOf(ParentOf(key));
    if (IsDeviceFailure(flushed) || volume.empty()) {
      if (status == kStatusOk) status = flushed;
    } else {
      volumes.emplace(volume, flushed);
    }
  }
  for (const auto& [volume, refused] : volumes) {
    if (FlushNamed(volume, 0) != kStatusOk && status == kStatusOk) status = refused;
  }
  unsynced_.clear();
  return status;
}

// The name changes are made durable as NTFS documents it: by flushing
// each directory whose names changed, which needs a handle that may write
// it; where a directory refuses that, by flushing the whole volume, which
// needs an administrator. Neither is refused as an error (a share may
// allow neither): NTFS logs every name change before it is made, and the
// flush of any file commits that log up to then.
PlatformStatus WindowsSyncs::FlushNameChanges() {
  PlatformStatus status = kStatusOk;
  std::set<std::wstring> volumes;
  for (const auto& [key, directory] : changed_directories_) {
    const PlatformStatus flushed = FlushNamed(LongForm(directory), FILE_FLAG_BACKUP_SEMANTICS);
    // A directory removed since had its own removal recorded in its
    // parent.
    if (flushed == kStatusOk || flushed == kStatusFileNotFound ||
        flushed == kStatusPathNotFound) {
      continue;
    }
    if (IsDeviceFailure(flushed)) {
      if (status == kStatusOk) status = flushed;
      continue;
    }
    const std::wstring volume = VolumeOf(directory);
    if (!volume.empty()) volumes.insert(volume);
  }
  for (const std::wstring& volume : volumes) {
    const PlatformStatus flushed = FlushNamed(volume, 0);
    if (IsDeviceFailure(flushed) && status == kStatusOk) status = flushed;
  }
  changed_directories_.clear();
  return status;
}

}  // namespace vantor
