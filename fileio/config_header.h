// The header of the system configuration record, "vantor.dat": the first 341
// bytes, with the data version and the board's directories that every step
// builds its file names from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

inline constexpr size_t kConfigHeaderSize = 341;
inline constexpr char kConfigFileName[] = "vantor.dat";
// A new record is written under this name beside "vantor.dat" first and then
// renamed over it, so a failed write never leaves a damaged one.
inline constexpr char kConfigTempFileName[] = "vantor.new";

inline constexpr size_t kDataVersionOffset = 0;  // str[8]
inline constexpr size_t kDataVersionCapacity = 8;
inline constexpr size_t kSystemPathOffset = 17;  // str[80]
inline constexpr size_t kDataPathOffset = 98;    // str[80]
inline constexpr size_t kPathCapacity = 80;

struct ConfigHeader {
  std::array<uint8_t, kConfigHeaderSize> bytes{};
};

// Loaded once by the driver; every step reads its directories from here.
extern ConfigHeader Config;

std::string DataVersion();
// The root and the data directory, each ending with the separator.
std::string SystemPath();
std::string DataPath();
// DataPath() followed directly by `file`.
std::string DataFile(std::string_view file);

}  // namespace vantor
