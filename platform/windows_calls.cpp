/*
 * Holds the table of Windows calls and turns names into the form those calls take. SystemName
 * widens a name through WideName, measures its absolute form with FullPathOf and lets LongForm add
 * the prefix once that form is long; NarrowName leads back to the code page.
 */
#include "platform/windows_calls.h"

namespace vantor {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

const WindowsCalls& RealWindowsCalls() {
  // Filled by position, so the order must match WindowsCalls: CloseHandle and FlushFileBuffers
  // share a type, and swapping them would still compile.
  static const WindowsCalls calls = {
      ::CreateFileW,      ::CloseHandle,
      ::WriteFile,        ::FlushFileBuffers,
      ::MoveFileExW,      ::DeleteFileW,
      ::CreateHardLinkW,  ::GetFileAttributesW,
      ::GetFileAttributesExW, ::GetFileInformationByHandleEx,
      ::SetFileAttributesW, ::SetFileInformationByHandle,
      ::GetSecurityInfo,  ::SetKernelObjectSecurity,
      ::Sleep,
  };
  return calls;
}

WindowsCalls& SystemWindowsCalls() {
  // A copy, so changed entries leave the real table intact.
  static WindowsCalls calls = RealWindowsCalls();
  return calls;
}

std::wstring WideName(const std::string& name) {
  std::wstring wide;
  if (name.empty()) return wide;
  const int size = static_cast<int>(name.size());
  // Measures only; the explicit size leaves out a terminating zero.
  const int length = MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
  wide.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_ACP, 0, name.data(), size, wide.data(), length);
  return wide;
}

std::wstring FullPathOf(const std::wstring& wide) {
  if (wide.empty()) return wide;
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  DWORD got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // Too small a buffer returns the size needed, success the length without the zero.
  if (got >= full.size()) {
    full.resize(got + 1);
    got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (got == 0 || got >= full.size()) return wide;
  full.resize(got);
  return full;
}

std::wstring SystemName(const std::string& name) {
  std::wstring wide = WideName(name);
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // A short absolute name stays as it is; a relative one is as long as the
  // current directory makes it.
  const bool absolute =
      wide.size() >= 3 && ((wide[1] == L':' && IsSeparator(wide[2])) ||
                           (IsSeparator(wide[0]) && IsSeparator(wide[1])));
  if (absolute && wide.size() < kLongNameFrom) return wide;
  const std::wstring full = FullPathOf(wide);
  // A 20-character relative name under a 240-character directory makes 261 and takes the long
  // form; a short result keeps its given spelling.
  return full.size() < kLongNameFrom ? wide : LongForm(full);
}

std::wstring LongForm(const std::wstring& full) {
  if (full.size() < kLongNameFrom || full.rfind(L"\\\\?\\", 0) == 0) return full;
  // "\\server\share\..." becomes "\\?\UNC\server\share\...".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string NarrowName(const std::wstring& name) {
  std::string narrow;
  if (name.empty()) return narrow;
  const int size = static_cast<int>(name.size());
  // Characters the code page lacks are substituted, so the way back can lose some.
  const int length = WideCharToMultiByte(CP_ACP, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(length));
  WideCharToMultiByte(CP_ACP, 0, name.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace vantor
