/*
 * Picks the directory for scratch files, with a fixed fallback on either platform.
 */
#include "platform/temporary_directory.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantor {

std::string TemporaryDirectory() {
#ifdef _WIN32
  char buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof buffer, buffer);
  // A buffer too small yields the size needed, which fails the second test.
  if (length > 0 && length < sizeof buffer) return std::string(buffer, length);
  return ".";
#else
  const char* directory = std::getenv("TMPDIR");
  if (directory != nullptr && directory[0] != '\0') return directory;
  return "/tmp";
#endif
}

}  // namespace vantor
