// Building blocks for expected records written out by hand in the tests:
// bytes and well-formed counted strings placed as a layout table says, and
// the name hash of an index record from a bitwise CRC, not the program's
// table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/scratch.h"

namespace vantor::testing {

inline void Copy(const Bytes& old_record, size_t from, Bytes& new_record, size_t to,
                 size_t count) {
  ASSERT_LE(from + count, old_record.size());
  ASSERT_LE(to + count, new_record.size());
  std::copy_n(old_record.begin() + from, count, new_record.begin() + to);
}

// A well-formed counted string moved as text into a field of `capacity`.
inline void CopyText(const Bytes& old_record, size_t from, Bytes& new_record, size_t to,
                     size_t capacity) {
  size_t length = std::min<size_t>(old_record.at(from), capacity);
  new_record.at(to) = static_cast<uint8_t>(length);
  Copy(old_record, from + 1, new_record, to + 1, length);
}

// Reflected CRC-64, Jones polynomial, all ones at the start, no final
// exclusive-or; one bit at a time.
inline uint64_t BitwiseCrc64(const std::string& text) {
  uint64_t value = ~uint64_t{0};
  for (unsigned char c : text) {
    value ^= c;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0x95AC9329AC4BC9B5 : value >> 1;
    }
  }
  return value;
}

inline std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// The hash an index holds for a listed name.
inline uint64_t NameHash(const std::string& entry_name) {
  return BitwiseCrc64(AsciiUpper(entry_name));
}

}  // namespace vantor::testing
