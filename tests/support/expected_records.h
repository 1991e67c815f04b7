// Building blocks for expected records written out by hand in the tests:
// bytes and well-formed counted strings placed as a layout table says.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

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

}  // namespace vantor::testing
