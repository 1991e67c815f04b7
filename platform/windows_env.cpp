// The Windows platform. Files are opened with CreateFileW and the sharing
// that the open mode grants: others may read, and with share_writers also
// write; nobody may rename or delete a file while a writer holds it. Names are
// bytes in the ANSI code page, as the records hold them, converted as the
// ANSI calls would convert them (see windows_calls.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/windows_calls.h"
#include "platform/windows_files.h"
#include "platform/windows_syncs.h"

namespace vantor {
namespace {

// A name with a zero byte in it names no file; it is never cut short, which
// could open a different one.
bool IsUsableName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

WindowsCalls& Calls() { return SystemWindowsCalls(); }

HANDLE CreateNamed(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
  return Calls().CreateFileW(SystemName(name).c_str(), access, share, nullptr, disposition, flags,
                             nullptr);
}

// A reader never keeps a file from being replaced or removed, as on POSIX:
// the old file stays readable to it (a replacement reads the old file's
// permissions that way while its name is taken anew).
DWORD ShareFor(FileAccess access) {
  return FILE_SHARE_READ | (access.share_writers ? FILE_SHARE_WRITE : 0) |
         (access.write ? 0 : FILE_SHARE_DELETE);
}

DWORD DesiredAccess(FileAccess access) {
  return (access.read ? GENERIC_READ : 0) | (access.write ? GENERIC_WRITE : 0);
}

// A handle that only asks about a name (attributes, volume, final path), a
// directory or a file alike, and that nobody's sharing refuses.
HANDLE OpenForQuery(const std::string& name, DWORD access = 0, DWORD flags = 0) {
  return CreateNamed(name, access, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags);
}

// The directory part of a name, "." when it has none.
std::string DirectoryOf(const std::string& name) {
  const size_t end = name.find_last_of("/\\");
  if (end == std::string::npos) return name.size() == 2 && name[1] == ':' ? name : ".";
  return name.substr(0, end + 1);
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// The byte that the lock of LockName covers: far behind any content, so the
// lock keeps out other lockers and never a reader or writer of the file.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The signals that ask a run to stop (Ctrl-C is SIGINT), and the first one
// caught. The runtime gives a signal its default action before it calls
// the handler; the handler does so for the other one, so that a second
// signal of either kind ends the process at once.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM};
volatile sig_atomic_t caught_interrupt = 0;

void RecordInterrupt(int number) {
  if (caught_interrupt == 0) caught_interrupt = number;
  for (int signal_number : kInterruptSignals) std::signal(signal_number, SIG_DFL);
}

class WindowsEnv final : public Env {
 public:
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override {
    if (access.follow_links) {
      return Open(name, DesiredAccess(access), ShareFor(access), OPEN_EXISTING, 0, file);
    }
    // The reparse flag opens a link itself, which is then refused.
    const PlatformStatus status = Open(name, DesiredAccess(access), ShareFor(access),
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, file);
    if (status != kStatusOk) return status;
    FILE_ATTRIBUTE_TAG_INFO info{};
    const bool known = AttributeTagOf(HandleOf(*file), &info);
    if (known && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return kStatusOk;
    const bool link = !known || IsLinkTag(info);
    Close(*file);
    *file = kNoFile;
    return link ? kStatusAccessDenied : OpenReparseFile(name, access, file);
  }

  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override {
    // The sharing check comes with the open, so a create refused by another
    // opener leaves the file's bytes intact; an existing file keeps its
    // attributes and security, as CREATE_ALWAYS would not.
    PlatformStatus status =
        Open(name, GENERIC_READ | GENERIC_WRITE, ShareFor(access), OPEN_ALWAYS, 0, file);
    if (status != kStatusOk) return status;
    if (PlatformStatus truncated = Truncate(*file, 0); truncated != kStatusOk) {
      Close(*file);
      *file = kNoFile;
      return truncated;
    }
    return kStatusOk;
  }

  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override {
    // CREATE_NEW fails on any existing name, a link included, and the
    // reparse flag keeps it from ever following one.
    return Open(name, GENERIC_READ | GENERIC_WRITE, ShareFor(access), CREATE_NEW,
                FILE_FLAG_OPEN_REPARSE_POINT, file);
  }

  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override {
    *done = 0;
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    auto* out = static_cast<char*>(buffer);
    while (*done < count) {
      OVERLAPPED at = At(offset + static_cast<int64_t>(*done));
      DWORD got = 0;
      if (!ReadFile(handle, out + *done, Chunk(count - *done), &got, &at)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        return StatusFromError(error);
      }
      if (got == 0) break;
      *done += got;
    }
    return kStatusOk;
  }

  PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer, size_t count,
                         size_t* done) override {
    *done = 0;
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    const auto* in = static_cast<const char*>(buffer);
    while (*done < count) {
      OVERLAPPED at = At(offset + static_cast<int64_t>(*done));
      DWORD put = 0;
      if (!Calls().WriteFile(handle, in + *done, Chunk(count - *done), &put, &at)) {
        return LastStatus();
      }
      if (put == 0) return kStatusWriteFailed;
      *done += put;
      slots_[file].written = true;
    }
    return kStatusOk;
  }

  PlatformStatus Length(FileHandle file, int64_t* length) override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(HandleOf(file), &size)) return LastStatus();
    *length = size.QuadPart;
    return kStatusOk;
  }

  PlatformStatus Truncate(FileHandle file, int64_t length) override {
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    LARGE_INTEGER end{};
    end.QuadPart = length;
    // Reads and writes name their offsets, so the file pointer is free.
    if (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
      return LastStatus();
    }
    slots_[file].written = true;
    return kStatusOk;
  }

  PlatformStatus Sync(FileHandle file) override {
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (!Calls().FlushFileBuffers(handle)) return LastStatus();
    slots_[file].written = false;
    return kStatusOk;
  }

  // Flushing a whole volume takes an administrator; what the callers need
  // is that the bytes this process wrote, and the names it changed, are on
  // the disk: every file written since its last flush is flushed (the open
  // ones by handle, the closed ones by the name they have now), then every
  // directory whose names changed.
  PlatformStatus SyncFileSystem(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (Calls().GetFileAttributesW(SystemName(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return LastStatus();
    }
    const PlatformStatus written = FlushWritten();
    const PlatformStatus names = syncs_.FlushNameChanges();
    return written != kStatusOk ? written : names;
  }

  void SyncAll() override {
    FlushWritten();
    syncs_.FlushNameChanges();
  }

  PlatformStatus Close(FileHandle file) override {
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    Slot& slot = slots_[file];
    if (slot.written) syncs_.Closed(slot.name);
    // The read-only attribute that CopyPermissions carried over comes last:
    // until now the file was written through this handle.
    PlatformStatus status = kStatusOk;
    if (slot.read_only_at_close) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(handle, &info) ||
          !SetAttributesOf(handle, info.dwFileAttributes | FILE_ATTRIBUTE_READONLY)) {
        status = LastStatus();
      }
    }
    slot = Slot{};
    // The handle is gone even when CloseHandle reports an error.
    if (!Calls().CloseHandle(handle) && status == kStatusOk) status = LastStatus();
    return status;
  }

  // Windows removes a file that is still open only when its last handle
  // closes, and keeps its name taken until then. A file this process holds
  // open is first renamed aside, so its name is free at once, as on POSIX.
  PlatformStatus Delete(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    const std::wstring system_name = SystemName(name);
    if (HeldOpen(name)) {
      const std::string aside =
          name + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++asides_) + ".del";
      const std::wstring system_aside = SystemName(aside);
      if (Calls().MoveFileExW(system_name.c_str(), system_aside.c_str(), 0)) {
        syncs_.Changed(name, nullptr);
        return RemoveFile(system_aside) ? kStatusOk : LastStatus();
      }
    }
    if (!RemoveFile(system_name)) return LastStatus();
    syncs_.Changed(name, nullptr);
    return kStatusOk;
  }

  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override {
    return Move(from, to, MOVEFILE_WRITE_THROUGH);
  }

  PlatformStatus RenameOver(const std::string& from, const std::string& to) override {
    return Move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }

  // Windows has no call that swaps two names in one step: the callers
  // rename over the old file instead.
  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override {
    if (!IsUsableName(first) || !IsUsableName(second)) return kStatusPathNotFound;
    return kStatusNotSupported;
  }

  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override {
    if (!IsUsableName(existing) || !IsUsableName(link_name)) return kStatusPathNotFound;
    if (Calls().CreateHardLinkW(SystemName(link_name).c_str(), SystemName(existing).c_str(),
                                nullptr)) {
      syncs_.Created(link_name);
      return kStatusOk;
    }
    switch (DWORD error = GetLastError()) {
      // No hard links on this file system (FAT), or not here: the caller
      // copies.
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SAME_DEVICE:
      case ERROR_NOT_SUPPORTED:
      case ERROR_TOO_MANY_LINKS:
        return kStatusNotSupported;
      default:
        return StatusFromError(error);
    }
  }

  NameKind KindOf(const std::string& name) override {
    int64_t length = 0;
    return KindAndLengthOf(name, &length);
  }

  NameKind KindAndLengthOf(const std::string& name, int64_t* length) override {
    *length = -1;
    if (!IsUsableName(name)) return NameKind::kMissing;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Calls().GetFileAttributesExW(SystemName(name).c_str(), GetFileExInfoStandard, &data)) {
      return NameKind::kMissing;
    }
    DWORD attributes = data.dwFileAttributes;
    DWORD high = data.nFileSizeHigh;
    DWORD low = data.nFileSizeLow;
    if (IsLinkReparse(SystemName(name), attributes)) {
      // A link: what it leads to, if anything.
      HANDLE handle = OpenForQuery(name);
      if (handle == INVALID_HANDLE_VALUE) return NameKind::kMissing;
      BY_HANDLE_FILE_INFORMATION info{};
      bool known = GetFileInformationByHandle(handle, &info);
      CloseHandle(handle);
      if (!known) return NameKind::kMissing;
      attributes = info.dwFileAttributes;
      high = info.nFileSizeHigh;
      low = info.nFileSizeLow;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return NameKind::kDirectory;
    *length = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    return NameKind::kFile;
  }

  bool IsSymbolicLink(const std::string& name) override {
    return IsUsableName(name) && IsLinkReparse(SystemName(name));
  }

  std::string ResolveLinks(const std::string& name) override {
    if (!IsUsableName(name)) return name;
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) return name;
    std::wstring wide(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                                             FILE_NAME_NORMALIZED);
    if (length >= wide.size()) {
      wide.resize(length + 1);
      length = GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                                         FILE_NAME_NORMALIZED);
    }
    Calls().CloseHandle(handle);
    if (length == 0 || length >= wide.size()) return name;
    wide.resize(length);
    const std::string path = NarrowName(wide);
    // "\\?\C:\dir" is "C:\dir"; "\\?\UNC\server\share" is "\\server\share".
    if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\" + path.substr(7);
    if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
    return path;
  }

  // The file attributes (read-only, hidden, system, archive...), and the
  // owner, group and access control list, which are what keep a file
  // private on Windows. The read-only attribute waits for the new file's
  // close, so that the run can still write it. The entries go over as they
  // are, the inherited ones too: those inherited through CREATOR OWNER name
  // the old file's owner (the BBS's service account), which recomputing
  // them for the new file would replace by the upgrader's account. The
  // owner needs the restore privilege unless it is the process's own; a
  // process without it gives the group and the entries alone, as POSIX
  // gives the mode without the owner. A file system without access control
  // lists (FAT) has nothing to copy.
  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override {
    HANDLE from = HandleOf(source);
    HANDLE to = HandleOf(target);
    if (from == INVALID_HANDLE_VALUE || to == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(from, &info)) return LastStatus();
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (!SetAttributesOf(to, info.dwFileAttributes & kKept)) return LastStatus();
    slots_[target].read_only_at_close = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    constexpr SECURITY_INFORMATION kAll =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD error = Calls().GetSecurityInfo(from, SE_FILE_OBJECT, kAll, nullptr, nullptr, nullptr,
                                          nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return NoAccessControl(error) ? kStatusOk : StatusFromError(error);
    error = GiveSecurity(slots_[target].name, descriptor);
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS && !NoAccessControl(error)) return StatusFromError(error);
    return kStatusOk;
  }

  PlatformStatus LockName(const std::string& name, FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (IsSymbolicLink(name) || KindOf(name) == NameKind::kDirectory) return kStatusNotPlainFile;
      FileHandle held = kNoFile;
      PlatformStatus status = Open(name, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, &held);
      // Every opener shares the file, so a refused open is no held lock:
      // this process may not create or open it.
      if (status == kStatusAccessDenied) return kStatusNoPermission;
      if (status != kStatusOk) return status;
      OVERLAPPED at{};
      at.OffsetHigh = kLockOffsetHigh;
      if (!LockFileEx(HandleOf(held), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
        Close(held);
        return kStatusAccessDenied;
      }
      // The holder before us may have removed the name after we opened it:
      // only a lock on the file that the name still names counts.
      HANDLE named = OpenForQuery(name, 0, FILE_FLAG_OPEN_REPARSE_POINT);
      bool same = named != INVALID_HANDLE_VALUE && SameFile(named, HandleOf(held));
      if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
      if (same) {
        *file = held;
        return kStatusOk;
      }
      Close(held);
    }
    return kStatusAccessDenied;
  }

  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override {
    *bytes = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    NameKind kind = KindOf(name);
    if (kind == NameKind::kMissing) return StatusOfMissing(name);
    std::string directory = kind == NameKind::kDirectory ? name : DirectoryOf(name);
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(SystemName(directory).c_str(), &available, nullptr, nullptr)) {
      return LastStatus();
    }
    *bytes = available.QuadPart;
    return kStatusOk;
  }

  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override {
    *id = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) return LastStatus();
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileInformationByHandle(handle, &info);
    PlatformStatus status = known ? kStatusOk : LastStatus();
    CloseHandle(handle);
    *id = info.dwVolumeSerialNumber;
    return status;
  }

  // The directory is opened asking for the right to add a file, so Windows
  // itself checks its access control list; nothing is created.
  bool CanCreateIn(const std::string& directory) override {
    if (KindOf(directory) != NameKind::kDirectory) return false;
    HANDLE handle = OpenForQuery(directory, FILE_ADD_FILE);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    bool known = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags,
                                               nullptr, 0);
    CloseHandle(handle);
    return !known || (flags & FILE_READ_ONLY_VOLUME) == 0;
  }

  // The probes look at attributes and open only for reading, with the
  // sharing the real open asks for, closed at once. What they cannot learn
  // that way is taken to be allowed: an access control list that refuses
  // writing (the read-only attribute is seen), and an opener that lets
  // others read but not write while the real open would write.
  PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    const DWORD attributes = Calls().GetFileAttributesW(SystemName(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastStatus();
    if (!access.follow_links && IsLinkReparse(SystemName(name), attributes)) {
      return kStatusAccessDenied;
    }
    return ProbeOpenFile(name, access, attributes);
  }

  PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    const DWORD attributes = Calls().GetFileAttributesW(SystemName(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return StatusFromError(error);
      return CanCreateIn(DirectoryOf(name)) ? kStatusOk : kStatusAccessDenied;
    }
    if (exclusive) return kStatusAccessDenied;
    access.read = access.write = true;
    return ProbeOpenFile(name, access, attributes);
  }

  PlatformStatus ProbeLockName(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (IsSymbolicLink(name) || KindOf(name) == NameKind::kDirectory) return kStatusNotPlainFile;
    const DWORD attributes = Calls().GetFileAttributesW(SystemName(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return StatusFromError(error);
      return CanCreateIn(DirectoryOf(name)) ? kStatusOk : kStatusNoPermission;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return kStatusNoPermission;
    HANDLE handle =
        CreateNamed(name, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
      const PlatformStatus status = LastStatus();
      return status == kStatusAccessDenied ? kStatusNoPermission : status;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    PlatformStatus status = kStatusOk;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      status = kStatusNotPlainFile;
    } else if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &at)) {
      UnlockFileEx(handle, 0, 1, 0, &at);
    } else {
      status = kStatusAccessDenied;
    }
    Calls().CloseHandle(handle);
    return status;
  }

  // ExchangeNames never swaps here; the volume tells whether it links.
  NameFeatures ProbeNameFeatures(const std::string& directory) override {
    NameFeatures features;
    features.exchange = false;
    if (!IsUsableName(directory)) return features;
    const std::wstring root = VolumeRootOf(directory);
    DWORD flags = 0;
    if (GetVolumeInformationW(root.empty() ? nullptr : root.c_str(), nullptr, 0, nullptr, nullptr,
                              &flags, nullptr, 0)) {
      features.hard_links = (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
    }
    return features;
  }

  PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts) override {
    *facts = {};
    if (!IsUsableName(name)) return kStatusPathNotFound;
    const NameKind kind = KindOf(name);
    const std::string directory = kind == NameKind::kDirectory ? name : DirectoryOf(name);
    if (kind == NameKind::kMissing && KindOf(directory) != NameKind::kDirectory) {
      return kStatusPathNotFound;
    }
    const std::wstring root = VolumeRootOf(directory);
    DWORD sectors = 0;
    DWORD bytes = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (GetDiskFreeSpaceW(root.empty() ? nullptr : root.c_str(), &sectors, &bytes, &free_clusters,
                          &clusters) &&
        sectors != 0 && bytes != 0) {
      facts->block_size = static_cast<uint64_t>(sectors) * bytes;
    }
    if (kind != NameKind::kFile) return kStatusOk;
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) return LastStatus();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info);
    const PlatformStatus status = known ? kStatusOk : LastStatus();
    Calls().CloseHandle(handle);
    if (!known) return status;
    const uint64_t length = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts->allocated = (length + facts->block_size - 1) / facts->block_size * facts->block_size;
    facts->links = info.nNumberOfLinks;
    return kStatusOk;
  }

  PlatformStatus CreateDirectory(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (!CreateDirectoryW(SystemName(name).c_str(), nullptr)) return LastStatus();
    syncs_.Created(name);
    return kStatusOk;
  }

  PlatformStatus RemoveDirectory(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (!RemoveDirectoryW(SystemName(name).c_str())) return LastStatus();
    syncs_.Changed(name, nullptr);
    return kStatusOk;
  }

  PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) override {
    names->clear();
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (KindOf(name) != NameKind::kDirectory) return StatusOfMissing(name);
    const std::string pattern =
        name + (DirectoryOf(name + "x").size() == name.size() ? "*" : "\\*");
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(SystemName(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      return GetLastError() == ERROR_FILE_NOT_FOUND ? kStatusOk : LastStatus();
    }
    do {
      const std::string entry = NarrowName(found.cFileName);
      if (entry != "." && entry != "..") names->push_back(entry);
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? kStatusOk : StatusFromError(error);
  }

  // Windows files have no permission bits; the read-only attribute stands
  // for the write bits, so that a backup gives it back.
  PlatformStatus FileMode(FileHandle file, uint32_t* mode) override {
    *mode = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(HandleOf(file), &info)) return LastStatus();
    *mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return kStatusOk;
  }

  // By name: a handle opened only for reading may not change attributes.
  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override {
    HANDLE handle = HandleOf(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return LastStatus();
    DWORD attributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if ((mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    return Calls().SetFileAttributesW(SystemName(slots_[file].name).c_str(), attributes)
               ? kStatusOk
               : LastStatus();
  }

  // FILETIME counts 100 ns from 1601-01-01 UTC.
  static constexpr int64_t kFileTimeOf1970 = 116444736000000000;

  PlatformStatus ModificationTime(FileHandle file, int64_t* nanoseconds) override {
    *nanoseconds = 0;
    FILETIME written{};
    if (!GetFileTime(HandleOf(file), nullptr, nullptr, &written)) return LastStatus();
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    *nanoseconds = (ticks - kFileTimeOf1970) * 100;
    return kStatusOk;
  }

  // On the handle where it may write attributes; else, as SetFileMode, by
  // name through a handle opened for that alone.
  PlatformStatus SetModificationTime(FileHandle file, int64_t nanoseconds) override {
    const int64_t ticks = nanoseconds / 100 + kFileTimeOf1970;
    FILETIME written{};
    written.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffU);
    written.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    if (SetFileTime(HandleOf(file), nullptr, nullptr, &written)) return kStatusOk;
    if (GetLastError() != ERROR_ACCESS_DENIED) return LastStatus();
    HANDLE attributes = CreateFileA(slots_[file].name.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (attributes == INVALID_HANDLE_VALUE) return LastStatus();
    const bool set = SetFileTime(attributes, nullptr, nullptr, &written) != 0;
    const PlatformStatus status = set ? kStatusOk : LastStatus();
    CloseHandle(attributes);
    return status;
  }

  void SleepMilliseconds(uint32_t ms) override { Sleep(ms); }

  DateTimeParts LocalNow() override {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    DateTimeParts parts;
    parts.Year = now.wYear;
    parts.Month = now.wMonth;
    parts.Day = now.wDay;
    parts.Hour = now.wHour;
    parts.Minute = now.wMinute;
    parts.Second = static_cast<uint16_t>(now.wSecond > 59 ? 59 : now.wSecond);
    return parts;
  }

  // Standard output stays in text mode: a console line ends with CR LF.
  void WriteOutput(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  [[noreturn]] void ExitProcess(int status) override {
    std::fflush(stdout);
    std::exit(status);
  }

  // A closed pipe fails the write on Windows; no signal ends the process.
  void IgnoreBrokenPipe() override {}

  void CatchInterrupts() override {
    for (int number : kInterruptSignals) std::signal(number, RecordInterrupt);
  }

  int InterruptSignal() override { return caught_interrupt; }

  // No owner is taken on Windows: the run keeps the identity it was started
  // with (the default answer).

 private:
  struct Slot {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string name;
    bool written = false;  // since its last sync
    // CopyPermissions gave it the read-only attribute, which it takes on
    // when closed.
    bool read_only_at_close = false;
  };

  static OVERLAPPED At(int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
  }

  static DWORD Chunk(size_t left) {
    constexpr size_t kMaxChunk = 1u << 30;
    return static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
  }

  static bool NoAccessControl(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
  }

  // What opening the existing `name` (with `attributes`) for `access` would
  // answer, found with an open for reading only that asks for the sharing
  // the real open asks for: another opener that would refuse it refuses
  // this one too, unless it refuses only writers.
  PlatformStatus ProbeOpenFile(const std::string& name, FileAccess access, DWORD attributes) {
    // A directory opens only with the backup flag, which the calls never give.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kStatusAccessDenied;
    if (access.write && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return kStatusAccessDenied;
    HANDLE handle =
        CreateNamed(name, GENERIC_READ, ShareFor(access), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      // Writing may be allowed where reading is not: nothing learnt then.
      const DWORD error = GetLastError();
      return error == ERROR_ACCESS_DENIED && !access.read ? kStatusOk : StatusFromError(error);
    }
    const bool plain = GetFileType(handle) == FILE_TYPE_DISK;
    Calls().CloseHandle(handle);
    return plain ? kStatusOk : kStatusAccessDenied;
  }

  // The root of the volume that holds `directory` ("C:\", "\\server\share\",
  // in the "\\?\" form for a long name), empty when it cannot be told (the
  // current directory's volume then).
  static std::wstring VolumeRootOf(const std::string& directory) {
    const std::wstring name = SystemName(directory);
    // The root is a part of the name's full form, which a long name has.
    std::wstring root(std::max<size_t>(name.size(), MAX_PATH) + 1, L'\0');
    if (!GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size()))) return {};
    root.resize(std::wcslen(root.c_str()));
    return root;
  }

  // Windows tells a missing file (2) from a missing directory (3) itself.
  static PlatformStatus StatusOfMissing(const std::string& name) {
    if (Calls().GetFileAttributesW(SystemName(name).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return kStatusFileNotFound;
    }
    PlatformStatus status = LastStatus();
    return status == kStatusOk ? kStatusFileNotFound : status;
  }

  PlatformStatus Open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags, FileHandle* file) {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    HANDLE handle = CreateNamed(name, access, share, disposition, FILE_ATTRIBUTE_NORMAL | flags);
    if (handle == INVALID_HANDLE_VALUE) return LastStatus();
    const bool created = disposition == CREATE_NEW ||
                         (disposition == OPEN_ALWAYS && GetLastError() != ERROR_ALREADY_EXISTS);
    // A directory can only be opened with the backup flag, which is never
    // given here; anything else that is no plain file is refused too.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      Calls().CloseHandle(handle);
      return kStatusAccessDenied;
    }
    if (created) syncs_.Created(name);
    *file = Keep(handle, name);
    return kStatusOk;
  }

  // A reparse point that is no link (a cloud placeholder, a deduplicated
  // file) is opened without the reparse flag, so that its file system
  // filter gives its contents and not its stored form; the name must still
  // name no link and the same file once the open is done.
  PlatformStatus OpenReparseFile(const std::string& name, FileAccess access, FileHandle* file) {
    const PlatformStatus status =
        Open(name, DesiredAccess(access), ShareFor(access), OPEN_EXISTING, 0, file);
    if (status != kStatusOk) return status;
    HANDLE named = OpenForQuery(name, 0, FILE_FLAG_OPEN_REPARSE_POINT);
    const bool same = named != INVALID_HANDLE_VALUE && !IsLinkReparse(named) &&
                      SameFile(named, HandleOf(*file));
    if (named != INVALID_HANDLE_VALUE) Calls().CloseHandle(named);
    if (same) return kStatusOk;
    Close(*file);
    *file = kNoFile;
    return kStatusAccessDenied;
  }

  FileHandle Keep(HANDLE handle, const std::string& name) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].handle == INVALID_HANDLE_VALUE) {
        slots_[i] = Slot{handle, name};
        return static_cast<FileHandle>(i);
      }
    }
    slots_.push_back(Slot{handle, name});
    return static_cast<FileHandle>(slots_.size() - 1);
  }

  HANDLE HandleOf(FileHandle file) const {
    if (file < 0 || static_cast<size_t>(file) >= slots_.size()) return INVALID_HANDLE_VALUE;
    return slots_[file].handle;
  }

  // Whether one of this process's open handles is the file `name` names.
  bool HeldOpen(const std::string& name) const {
    HANDLE named = OpenForQuery(name, 0, FILE_FLAG_OPEN_REPARSE_POINT);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool held = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
      return slot.handle != INVALID_HANDLE_VALUE && SameFile(named, slot.handle);
    });
    CloseHandle(named);
    return held;
  }

  PlatformStatus Move(const std::string& from, const std::string& to, DWORD flags) {
    if (!IsUsableName(from) || !IsUsableName(to)) return kStatusPathNotFound;
    if (!MoveName(SystemName(from), SystemName(to), flags)) return LastStatus();
    syncs_.Changed(from, &to);
    return kStatusOk;
  }

  // Every file written since its last flush: the open ones by handle,
  // the closed ones by the names they have now.
  PlatformStatus FlushWritten() {
    PlatformStatus status = kStatusOk;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].handle == INVALID_HANDLE_VALUE || !slots_[i].written) continue;
      PlatformStatus synced = Sync(static_cast<FileHandle>(i));
      if (status == kStatusOk) status = synced;
    }
    const PlatformStatus closed = syncs_.FlushClosedFiles();
    return status != kStatusOk ? status : closed;
  }

  std::vector<Slot> slots_;
  WindowsSyncs syncs_;
  // Files renamed aside to be deleted, for names of their own.
  unsigned asides_ = 0;
};

}  // namespace

Env& SystemEnvInstance() {
  static WindowsEnv env;
  return env;
}

}  // namespace vantor
