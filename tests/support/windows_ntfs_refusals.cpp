/*
 * Replaces entries in the table of Windows calls so that read-only files refuse deletion and
 * replacement with ERROR_ACCESS_DENIED, whatever the file system beneath does. Other moves and
 * deletions go on to the real calls, and Sleep returns at once.
 */
#include "tests/support/windows_ntfs_refusals.h"

#include "platform/windows_calls.h"

namespace vantor::testing {
namespace {

// A name that does not exist counts as not read-only, so the real call reports its own error.
bool IsReadOnlyName(LPCWSTR name) {
  const DWORD attributes = GetFileAttributesW(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace

void RefuseReadOnlyAsNtfs() {
  WindowsCalls& calls = SystemWindowsCalls();
  calls.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD flags) -> BOOL {
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && IsReadOnlyName(to)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Going through `calls` here would enter this same lambda again.
    return RealWindowsCalls().MoveFileExW(from, to, flags);
  };
  calls.DeleteFileW = [](LPCWSTR name) -> BOOL {
    if (IsReadOnlyName(name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return RealWindowsCalls().DeleteFileW(name);
  };
  calls.Sleep = [](DWORD) {};
}

}  // namespace vantor::testing
