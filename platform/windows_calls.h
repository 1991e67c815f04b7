// The Windows calls of the Windows platform that a test needs to see or to
// answer itself, one replaceable pointer each: the writes and flushes whose
// order makes a rung durable, the renames and deletions that NTFS refuses
// where Wine does not (a read-only target) or refuses for a moment (a
// scanner holding the file), the attributes and reparse tags that tell a
// link from a file, and the security calls. Every name goes to the
// wide calls, converted from the ANSI code page as the ANSI calls would.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <string>

namespace vantor {

struct WindowsCalls {
  HANDLE(WINAPI* CreateFileW)(LPCWSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE model);
  BOOL(WINAPI* CloseHandle)(HANDLE handle);
  BOOL(WINAPI* WriteFile)(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                          LPOVERLAPPED at);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE handle);
  BOOL(WINAPI* MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
  BOOL(WINAPI* DeleteFileW)(LPCWSTR name);
  BOOL(WINAPI* CreateHardLinkW)(LPCWSTR link_name, LPCWSTR existing,
                                LPSECURITY_ATTRIBUTES security);
  DWORD(WINAPI* GetFileAttributesW)(LPCWSTR name);
  BOOL(WINAPI* GetFileAttributesExW)(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
  BOOL(WINAPI* GetFileInformationByHandleEx)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID info, DWORD size);
  BOOL(WINAPI* SetFileAttributesW)(LPCWSTR name, DWORD attributes);
  BOOL(WINAPI* SetFileInformationByHandle)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID info, DWORD size);
  DWORD(WINAPI* GetSecurityInfo)(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which,
                                 PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                 PSECURITY_DESCRIPTOR* descriptor);
  BOOL(WINAPI* SetKernelObjectSecurity)(HANDLE handle, SECURITY_INFORMATION which,
                                        PSECURITY_DESCRIPTOR descriptor);
  VOID(WINAPI* Sleep)(DWORD ms);
};

// The table the platform calls through; tests change its entries.
WindowsCalls& SystemWindowsCalls();
// Windows' own functions.
const WindowsCalls& RealWindowsCalls();

// Names from this length on (in wide characters, once absolute) go to the
// calls in their "\\?\" form, which the old limit of MAX_PATH (260, and 248
// for a directory that is created) does not apply to.
inline constexpr size_t kLongNameFrom = 248;

// `name`, bytes in the ANSI code page, as the wide calls take it: converted
// as the ANSI calls convert it, and made absolute in its "\\?\" form
// (GetFullPathNameW first, which applies the rules of "/", "." and ".."
// that the "\\?\" form no longer does) once it is long.
std::wstring SystemName(const std::string& name);
// `name` in wide characters, as the ANSI calls convert it.
std::wstring WideName(const std::string& name);
// The absolute form of a wide name (GetFullPathNameW): the same name
// however it was spelt relative to the current directory.
std::wstring FullPathOf(const std::wstring& name);
// An absolute wide name as the calls take it: in its "\\?\" form once long.
std::wstring LongForm(const std::wstring& full);
// A wide name back in the ANSI code page, as the ANSI calls give it.
std::string NarrowName(const std::wstring& name);

}  // namespace vantor
