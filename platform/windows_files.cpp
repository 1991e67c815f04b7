#include "platform/windows_files.h"

#include <cstdint>

namespace vantor {
namespace {

WindowsCalls& Calls() { return SystemWindowsCalls(); }

// Antivirus scanners, the search indexer, backup and cloud-sync tools open
// a freshly closed file for a moment: a rename, deletion or open that they
// refuse is made again after short pauses (half a second in all) before it
// fails. A refusal that lasts (an access control list, another program
// holding the file) fails as before, only later.
constexpr int kMomentaryRetries = 10;
constexpr DWORD kMomentaryPauseMs = 50;

bool IsMomentary(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// The file of `info` (by a name on the volume of `beside`) gets
// `attributes` back, by its file number: its names are not known here.
void SetAttributesByNumber(const std::wstring& beside, const BY_HANDLE_FILE_INFORMATION& info,
                           DWORD attributes) {
  HANDLE volume = Calls().CreateFileW(beside.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
  if (volume == INVALID_HANDLE_VALUE) return;
  // The name may lead to that file itself (a rename between two of its
  // names), which Wine cannot open by number.
  BY_HANDLE_FILE_INFORMATION there{};
  if (GetFileInformationByHandle(volume, &there) &&
      there.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
      there.nFileIndexHigh == info.nFileIndexHigh && there.nFileIndexLow == info.nFileIndexLow) {
    SetAttributesOf(volume, attributes);
    Calls().CloseHandle(volume);
    return;
  }
  FILE_ID_DESCRIPTOR number{};
  number.dwSize = sizeof number;
  number.Type = FileIdType;
  number.FileId.QuadPart =
      static_cast<LONGLONG>((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  HANDLE file = OpenFileById(volume, &number, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kShareAll, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
  Calls().CloseHandle(volume);
  if (file == INVALID_HANDLE_VALUE) return;
  SetAttributesOf(file, attributes);
  Calls().CloseHandle(file);
}

// The process's right to give a file any owner (SeRestorePrivilege), on
// for the call `give` when the process holds it and off again after: with
// it on, every open with the backup flag would pass the access checks.
template <typename Give>
DWORD WithRestorePrivilege(Give give) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return give();
  }
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES before{};
  DWORD before_size = sizeof before;
  const bool enabled =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &wanted, sizeof before, &before, &before_size) &&
      GetLastError() == ERROR_SUCCESS;
  const DWORD result = give();
  if (enabled) AdjustTokenPrivileges(token, FALSE, &before, 0, nullptr, nullptr);
  CloseHandle(token);
  return result;
}

}  // namespace

PlatformStatus StatusFromError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return kStatusOk;
    case ERROR_FILE_NOT_FOUND:
      return kStatusFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
      return kStatusPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // A name that is taken, and a directory that is not empty, are refusals
    // as on POSIX (EEXIST, ENOTEMPTY).
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return kStatusAccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kStatusWriteFailed;
    default:
      // The device errors, from ERROR_WRITE_PROTECT (19) to
      // ERROR_GEN_FAILURE (31), are the codes 150 to 162.
      if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE) {
        return static_cast<PlatformStatus>(error + (kStatusWriteProtected - ERROR_WRITE_PROTECT));
      }
      return static_cast<PlatformStatus>(error);
  }
}

// `call` (true when done, the error in GetLastError otherwise) until it is
// done, fails for good, or its retries are used up; the last error stays.
// `tried`: the caller made the first call, which failed.
bool Retrying(const std::function<bool()>& call, bool tried) {
  for (int attempt = tried ? 1 : 0;; ++attempt) {
    if (attempt > 0) {
      const DWORD error = GetLastError();
      if (!IsMomentary(error) || attempt > kMomentaryRetries) {
        SetLastError(error);
        return false;
      }
      Calls().Sleep(kMomentaryPauseMs);
    }
    if (call()) return true;
  }
}

bool SetAttributesOf(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return Calls().SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

bool IsReadOnlyFile(const std::wstring& name) {
  const DWORD attributes = Calls().GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The tag is read without following the name and without any right to the
// file (a handle with no access asks only about it), so no cloud file is
// fetched for it. A reparse point whose tag cannot be read counts as a
// link, the safer side.
bool AttributeTagOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* info) {
  *info = {};
  return Calls().GetFileInformationByHandleEx(handle, FileAttributeTagInfo, info, sizeof(*info));
}

bool IsLinkTag(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(info.ReparseTag);
}

bool IsLinkReparse(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return !AttributeTagOf(handle, &info) || IsLinkTag(info);
}

bool IsLinkReparse(const std::wstring& name, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  HANDLE handle = Calls().CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  const bool link = IsLinkReparse(handle);
  Calls().CloseHandle(handle);
  return link;
}

bool IsLinkReparse(const std::wstring& name) {
  return IsLinkReparse(name, Calls().GetFileAttributesW(name.c_str()));
}

// POSIX removes and replaces a file whatever its permission bits; Windows
// refuses a file with the read-only attribute (NTFS also as the target of a
// rename). The attribute is cleared for the call and put back when it
// fails, and also when it succeeds if the file keeps other names: a hard
// link (a journal's kept original) shares the attribute with the name
// removed. `hold` keeps the file open over the call, which a deletion
// allows; NTFS replaces no file that is open, so a rename reaches the file
// again by its number afterwards.
bool WithoutReadOnly(const std::wstring& name, bool hold, const std::function<bool()>& call) {
  HANDLE file = Calls().CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (file == INVALID_HANDLE_VALUE) return call();
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetAttributesOf(file, info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY)) {
    Calls().CloseHandle(file);
    return call();
  }
  if (!hold) Calls().CloseHandle(file);
  const bool done = call();
  const DWORD error = GetLastError();
  if (hold) {
    if (!done || info.nNumberOfLinks > 1) SetAttributesOf(file, info.dwFileAttributes);
    Calls().CloseHandle(file);
  } else if (!done) {
    Calls().SetFileAttributesW(name.c_str(), info.dwFileAttributes);
  } else if (info.nNumberOfLinks > 1) {
    SetAttributesByNumber(name, info, info.dwFileAttributes);
  }
  SetLastError(error);
  return done;
}

// DeleteFileW as unlink does it: a read-only file too, and a refusal of a
// moment waited out.
bool RemoveFile(const std::wstring& name) {
  auto remove = [&] { return Calls().DeleteFileW(name.c_str()) != FALSE; };
  if (remove()) return true;
  if (GetLastError() == ERROR_ACCESS_DENIED && IsReadOnlyFile(name)) {
    return WithoutReadOnly(name, true, [&] { return Retrying(remove); });
  }
  return Retrying(remove, true);
}

// MoveFileExW as rename does it: over a read-only file too (with
// MOVEFILE_REPLACE_EXISTING), and a refusal of a moment waited out.
bool MoveName(const std::wstring& from, const std::wstring& to, DWORD flags) {
  auto move = [&] { return Calls().MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE; };
  if (move()) return true;
  if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && GetLastError() == ERROR_ACCESS_DENIED &&
      IsReadOnlyFile(to)) {
    return WithoutReadOnly(to, false, [&] { return Retrying(move); });
  }
  return Retrying(move, true);
}

DWORD GiveSecurity(const std::string& name, PSECURITY_DESCRIPTOR descriptor) {
  const std::wstring system_name = SystemName(name);
  auto open = [&](DWORD access) {
    return Calls().CreateFileW(system_name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  const DWORD owner_given = WithRestorePrivilege([&]() -> DWORD {
    HANDLE file = open(READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    const bool given = Calls().SetKernelObjectSecurity(
        file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        descriptor);
    const DWORD error = given ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    return error;
  });
  if (owner_given == ERROR_SUCCESS) return ERROR_SUCCESS;
  HANDLE file = open(READ_CONTROL | WRITE_DAC);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  for (SECURITY_INFORMATION which :
       {GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION}) {
    error = Calls().SetKernelObjectSecurity(file, which, descriptor) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_SUCCESS) break;
  }
  CloseHandle(file);
  return error;
}

}  // namespace vantor
