// Little-endian integers and counted strings inside raw record bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The characters of the counted string that starts `field`: min(L, capacity,
// bytes behind the length byte) of them, so a damaged length byte never
// reads past the field.
inline std::string_view CountedText(std::span<const uint8_t> field, size_t capacity) {
  if (field.empty()) return {};
  size_t n = std::min<size_t>({field[0], capacity, field.size() - 1});
  return {reinterpret_cast<const char*>(field.data() + 1), n};
}

// Stores `text` as a counted string of `capacity` characters at `field`,
// keeping its first `capacity` characters; positions behind it keep their
// bytes.
inline void StoreCountedText(uint8_t* field, size_t capacity, std::string_view text) {
  size_t n = std::min(capacity, text.size());
  field[0] = static_cast<uint8_t>(n);
  std::copy_n(reinterpret_cast<const uint8_t*>(text.data()), n, field + 1);
}

}  // namespace vantor
