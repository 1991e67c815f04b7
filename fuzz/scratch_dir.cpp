/*
 * Creates the directory in the initializer of a function-local static, so the first call makes it
 * and later calls return the same string; clearing goes through that accessor too.
 */
#include "fuzz/scratch_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vantor::fuzz {

const std::string& FuzzScratchDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "vantor-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so pattern is the real path from
    // here on.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::string removed_at_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern + "/";
  }();
  return dir;
}

void ClearFuzzScratchDir() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(FuzzScratchDir(), ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace vantor::fuzz
