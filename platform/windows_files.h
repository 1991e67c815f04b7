// Windows' file calls as the platform needs them: Windows errors as status
// codes, and renames and removals as POSIX makes them (a read-only file
// too, a refusal of a moment waited out), and a file's security given to
// another as it is. Every call goes through the table of windows_calls.h.
#pragma once

#include <functional>
#include <string>

#include "platform/status.h"
#include "platform/windows_calls.h"

namespace vantor {

PlatformStatus StatusFromError(DWORD error);
inline PlatformStatus LastStatus() { return StatusFromError(GetLastError()); }

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `call` (true when done, the error in GetLastError otherwise) until it is
// done, fails for good, or its retries are used up; the last error stays.
// `tried`: the caller made the first call, which failed. See
// windows_files.cpp for the refusals that are retried.
bool Retrying(const std::function<bool()>& call, bool tried = false);

// Sets a file's attributes by handle (0 is FILE_ATTRIBUTE_NORMAL).
bool SetAttributesOf(HANDLE handle, DWORD attributes);
// Whether `name` is a file with the read-only attribute.
bool IsReadOnlyFile(const std::wstring& name);
// `call` with the read-only attribute of the file `name` cleared; see
// windows_files.cpp.
bool WithoutReadOnly(const std::wstring& name, bool hold, const std::function<bool()>& call);

// Whether the file of `handle`, or the name `name` itself (not what it
// leads to), is a link: a reparse point whose tag is a name surrogate (a
// symbolic link, a junction). Other reparse points (a cloud placeholder, a
// deduplicated or compressed file) are the files they hold. `attributes`:
// the name's attributes where the caller has them.
bool IsLinkReparse(HANDLE handle);
// The attributes and reparse tag of the file of `handle` itself, and
// whether they are a link's (IsLinkReparse by handle is both).
bool AttributeTagOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* info);
bool IsLinkTag(const FILE_ATTRIBUTE_TAG_INFO& info);
bool IsLinkReparse(const std::wstring& name, DWORD attributes);
bool IsLinkReparse(const std::wstring& name);

// DeleteFileW and MoveFileExW as unlink and rename do them.
bool RemoveFile(const std::wstring& name);
bool MoveName(const std::wstring& from, const std::wstring& to, DWORD flags);

// Gives the file `name` the owner, group and access control list of
// `descriptor` as they are; where the owner is refused, the group and the
// list, and where the group is refused too, the list alone. An error only
// when the list could not be given.
DWORD GiveSecurity(const std::string& name, PSECURITY_DESCRIPTOR descriptor);

}  // namespace vantor
