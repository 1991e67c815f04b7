/*
 * Writes a byte buffer to a file and creates directories with their parents, reporting failure by
 * a false return and a reason in `error`.
 */
#include "tools/sample_writer/file_output.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vantor::sample {

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a late write error still shows in the stream state
    // tested below.
    out.close();
  }
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool MakeDirectories(const std::string& path, std::string& error) {
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code || !std::filesystem::is_directory(path, code)) {
    error = "cannot create directory " + path;
    return false;
  }
  return true;
}

}  // namespace vantor::sample
