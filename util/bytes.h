// Little-endian integers and counted strings inside raw record bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

// Each value is moved as one piece and turned around only on a big-endian
// host: the conversions move tens of millions of these, and byte-by-byte
// code stays byte-by-byte in the compiled program.
template <typename T>
inline T ByteSwapped(T v) {
  T out = 0;
  for (size_t i = 0; i < sizeof v; ++i) out = static_cast<T>((out << 8) | ((v >> (8 * i)) & 0xFF));
  return out;
}
template <typename T>
inline T LoadLeValue(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwapped(v);
  return v;
}
template <typename T>
inline void StoreLeValue(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwapped(v);
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t LoadLe16(const uint8_t* p) { return LoadLeValue<uint16_t>(p); }
inline uint32_t LoadLe32(const uint8_t* p) { return LoadLeValue<uint32_t>(p); }
inline uint64_t LoadLe64(const uint8_t* p) { return LoadLeValue<uint64_t>(p); }
inline void StoreLe16(uint8_t* p, uint16_t v) { StoreLeValue(p, v); }
inline void StoreLe32(uint8_t* p, uint32_t v) { StoreLeValue(p, v); }
inline void StoreLe64(uint8_t* p, uint64_t v) { StoreLeValue(p, v); }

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
