#include "fileio/config_header.h"

#include <span>

#include "util/bytes.h"

namespace vantor {

ConfigHeader Config;

namespace {

std::string HeaderText(size_t offset, size_t capacity) {
  return std::string(CountedText(std::span(Config.bytes).subspan(offset), capacity));
}

}  // namespace

// A length byte above the field's capacity is taken as it stands, so a
// damaged version text never equals a version of the ladder by being cut.
std::string DataVersion() { return HeaderText(kDataVersionOffset, 255); }
std::string SystemPath() { return HeaderText(kSystemPathOffset, kPathCapacity); }
std::string DataPath() { return HeaderText(kDataPathOffset, kPathCapacity); }

std::string DataFile(std::string_view file) {
  std::string name = DataPath();
  name += file;
  return name;
}

}  // namespace vantor
