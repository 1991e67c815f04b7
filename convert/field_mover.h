// Record layouts as data. A conversion is a table of rows, each naming where
// a field sits in the old record, how big it is there, what kind of value
// it holds and where it goes in the new record; one mover applies the table
// to a record that has been cleared to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantor {

enum class FieldKind : uint8_t {
  // `size` bytes copied as they are; new_size must equal size.
  kBytes,
  // A counted string: the old one holds size - 1 characters, the new one
  // new_size - 1. Copied as text: the length and min(L, new capacity, bytes
  // left in the old record) characters; the bytes behind it stay zero.
  kText,
  // Only the characters of a counted string, min(L, new_size, bytes left),
  // placed at new_offset without a length byte.
  kTextChars,
  // A 4-byte DOS date-time stamp that becomes 4 bytes of Unix seconds.
  kDosStampToUnix,
  // An MM/DD/YY counted string that becomes a 4-byte Julian day number, or 0
  // when its month or day is out of range.
  kDateTextToJulian,
  // An unsigned little-endian integer of `size` bytes widened with zeros to
  // new_size bytes.
  kWiden,
  // The fixed byte `old_offset` (0..255) written at new_offset; size and
  // new_size are 1.
  kFixedByte,
};

struct FieldMove {
  uint32_t old_offset;
  uint32_t size;
  FieldKind kind;
  uint32_t new_offset;
  uint32_t new_size;
};

// Shorthands so that a table reads like the layout it implements.
constexpr FieldMove Bytes(uint32_t old_offset, uint32_t size, uint32_t new_offset) {
  return {old_offset, size, FieldKind::kBytes, new_offset, size};
}
constexpr FieldMove Text(uint32_t old_offset, uint32_t size, uint32_t new_offset,
                         uint32_t new_size) {
  return {old_offset, size, FieldKind::kText, new_offset, new_size};
}
constexpr FieldMove TextChars(uint32_t old_offset, uint32_t size, uint32_t new_offset,
                              uint32_t max_chars) {
  return {old_offset, size, FieldKind::kTextChars, new_offset, max_chars};
}
constexpr FieldMove DosStampToUnix(uint32_t old_offset, uint32_t new_offset) {
  return {old_offset, 4, FieldKind::kDosStampToUnix, new_offset, 4};
}
constexpr FieldMove DateTextToJulian(uint32_t old_offset, uint32_t new_offset) {
  return {old_offset, 9, FieldKind::kDateTextToJulian, new_offset, 4};
}
constexpr FieldMove Widen(uint32_t old_offset, uint32_t size, uint32_t new_offset,
                          uint32_t new_size) {
  return {old_offset, size, FieldKind::kWiden, new_offset, new_size};
}
constexpr FieldMove FixedByte(uint8_t value, uint32_t new_offset) {
  return {value, 1, FieldKind::kFixedByte, new_offset, 1};
}

// Applies `moves` in order from `old_record` to `new_record`. Rows are
// checked against both record sizes at start-up by the tests; a row that
// does not fit is skipped rather than written out of bounds.
void MoveFields(std::span<const FieldMove> moves, std::span<const uint8_t> old_record,
                std::span<uint8_t> new_record);

// The counted texts of `old_record` that MoveFields would cut: those whose
// length byte promises more characters than it copies.
uint64_t CutTexts(std::span<const FieldMove> moves, std::span<const uint8_t> old_record);

// True when every row lies inside both records and no two rows write the
// same new byte.
bool LayoutFits(std::span<const FieldMove> moves, size_t old_size, size_t new_size);

}  // namespace vantor
