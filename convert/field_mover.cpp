/*
 * Applies a conversion table to one record and checks such tables. RowFits is the shared gate:
 * LayoutFits turns down a table for one failing row, while MoveFields skips that row and goes on.
 * MoveFields and CutTexts both read texts through OldText, so the count of cut texts follows the
 * same limits as the copy. Bytes that no row writes keep what the caller put there, hence the need
 * for a cleared new record.
 */
#include "convert/field_mover.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/dates.h"

namespace vantor {
namespace {

// The bytes of the new record that a row writes.
struct Span {
  size_t first;
  size_t count;
};

// Compares with the room left instead of adding offset and size, so no sum can wrap; the first
// test keeps the subtraction from wrapping.
bool Inside(size_t offset, size_t size, size_t record_size) {
  return offset <= record_size && size <= record_size - offset;
}

// The sizes each kind needs, whatever the records around it.
bool ShapeIsSound(const FieldMove& move) {
  switch (move.kind) {
    case FieldKind::kBytes:
      return move.size > 0 && move.new_size == move.size;
    case FieldKind::kText:
    case FieldKind::kTextChars:
      // A new_size of 0 would make the capacity new_size - 1 wrap to a huge number.
      return move.size > 0 && move.new_size > 0;
    case FieldKind::kDosStampToUnix:
      return move.size == 4 && move.new_size == 4;
    case FieldKind::kDateTextToJulian:
      return move.size > 0 && move.new_size == 4;
    case FieldKind::kWiden:
      // Eight bytes at most, because the value passes through a 64-bit integer.
      return move.size > 0 && move.size <= 8 && move.new_size >= move.size &&
             move.new_size <= 8;
    case FieldKind::kFixedByte:
      return move.old_offset <= 255 && move.size == 1 && move.new_size == 1;
  }
  return false;
}

bool RowFits(const FieldMove& move, size_t old_size, size_t new_size) {
  if (!ShapeIsSound(move)) return false;
  if (!Inside(move.new_offset, move.new_size, new_size)) return false;
  // A fixed byte reads nothing from the old record.
  return move.kind == FieldKind::kFixedByte || Inside(move.old_offset, move.size, old_size);
}

// The characters of the counted string whose length byte is at `offset`.
// A length byte above the field's capacity takes its characters from the
// bytes that follow, as the old program did, but never from beyond the
// record; `limit` caps the count further.
std::string_view OldText(std::span<const uint8_t> old_record, uint32_t offset, size_t limit) {
  // subspan does not check its offset, so callers test the row against the record first.
  return CountedText(old_record.subspan(offset), limit);
}

// The characters a text row copies, as MoveFields copies them.
size_t CopiedChars(const FieldMove& move, std::span<const uint8_t> old_record) {
  // A kText field gives one byte to its length: new_size 41 leaves 40 characters.
  const size_t limit = move.kind == FieldKind::kText ? move.new_size - 1 : move.new_size;
  return OldText(old_record, move.old_offset, limit).size();
}

}  // namespace

void MoveFields(std::span<const FieldMove> moves, std::span<const uint8_t> old_record,
                std::span<uint8_t> new_record) {
  for (const FieldMove& move : moves) {
    if (!RowFits(move, old_record.size(), new_record.size())) continue;
    const uint8_t* from = old_record.data() + move.old_offset;
    uint8_t* to = new_record.data() + move.new_offset;
    switch (move.kind) {
      case FieldKind::kBytes:
        std::copy_n(from, move.size, to);
        break;
      case FieldKind::kText:
        StoreCountedText(to, move.new_size - 1,
                         OldText(old_record, move.old_offset, move.new_size - 1));
        break;
      case FieldKind::kTextChars: {
        std::string_view text = OldText(old_record, move.old_offset, move.new_size);
        std::copy(text.begin(), text.end(), to);
        break;
      }
      case FieldKind::kDosStampToUnix:
        StoreLe32(to, static_cast<uint32_t>(DosDateTimeToUnix(LoadLe32(from))));
        break;
      case FieldKind::kDateTextToJulian: {
        // Of the 9 bytes one is the length, which leaves 8 characters for MM/DD/YY.
        std::string_view text = OldText(old_record, move.old_offset, move.size - 1);
        int32_t day = IsValidDateText(text) ? DateTextToJulian(text) : 0;
        StoreLe32(to, static_cast<uint32_t>(day));
        break;
      }
      case FieldKind::kWiden: {
        uint64_t value = 0;
        // Old bytes 34 12 (hex) give 0x1234, stored in four bytes as 34 12 00 00.
        for (uint32_t i = 0; i < move.size; ++i) value |= static_cast<uint64_t>(from[i]) << (8 * i);
        for (uint32_t i = 0; i < move.new_size; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
        break;
      }
      case FieldKind::kFixedByte:
        *to = static_cast<uint8_t>(move.old_offset);
        break;
    }
  }
}

// Counts rows, not old fields: an old text that two rows copy, and both cut, counts twice.
uint64_t CutTexts(std::span<const FieldMove> moves, std::span<const uint8_t> old_record) {
  uint64_t cut = 0;
  for (const FieldMove& move : moves) {
    if (move.kind != FieldKind::kText && move.kind != FieldKind::kTextChars) continue;
    if (!Inside(move.old_offset, move.size, old_record.size()) || move.new_size == 0) continue;
    if (CopiedChars(move, old_record) < old_record[move.old_offset]) ++cut;
  }
  return cut;
}

bool LayoutFits(std::span<const FieldMove> moves, size_t old_size, size_t new_size) {
  std::vector<Span> written;
  written.reserve(moves.size());
  for (const FieldMove& move : moves) {
    if (!RowFits(move, old_size, new_size)) return false;
    written.push_back({move.new_offset, move.new_size});
  }
  // Once sorted by first byte, comparing neighbours is enough to find an overlap, whatever order
  // the table has.
  std::sort(written.begin(), written.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  for (size_t i = 1; i < written.size(); ++i) {
    // Touching is allowed: a row writing byte 47 alone may be followed by one starting at 48. Gaps
    // pass too.
    if (written[i - 1].first + written[i - 1].count > written[i].first) return false;
  }
  return true;
}

}  // namespace vantor
