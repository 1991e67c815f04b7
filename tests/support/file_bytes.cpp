/*
 * Moves whole files in binary mode, so that no newline translation alters the bytes, and turns a
 * failed open or write into an exception naming the path.
 */
#include "tests/support/file_bytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantor::testing {

namespace fs = std::filesystem;

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, since the stream then stays failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vantor::testing
