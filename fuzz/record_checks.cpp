/*
 * Checks a converted record in two passes over the same table. Each row is first compared with the
 * old bytes by a rule chosen from its kind, with dates and stamps recomputed by the reference
 * models. The bytes the rows cover are marked along the way, and afterwards whatever is left
 * unmarked must be zero. Old offsets must lie inside the old record, and new ranges inside the new
 * one.
 */
#include "fuzz/record_checks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/references.h"

namespace vantor::fuzz {
namespace {

uint32_t Le32(const uint8_t* p) {
  // Widening each byte before the shift keeps a high top byte from being shifted into the sign of
  // an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The characters of the counted string at `offset`: its length byte cut to
// `limit` and to the bytes that follow it inside the record.
std::string_view OldChars(std::span<const uint8_t> old, size_t offset, size_t limit) {
  // `offset` must be inside the record, or this subtraction wraps. With a length byte of 20, a
  // limit of 8 and 5 bytes left, the text has 5 characters.
  const size_t left = old.size() - offset - 1;
  const size_t n = std::min<size_t>({old[offset], limit, left});
  return {reinterpret_cast<const char*>(old.data() + offset + 1), n};
}

void CheckRow(const FieldMove& m, std::span<const uint8_t> old, const uint8_t* out) {
  const uint8_t* to = out + m.new_offset;
  switch (m.kind) {
    case FieldKind::kBytes:
      FUZZ_CHECK(std::memcmp(to, old.data() + m.old_offset, m.size) == 0);
      break;
    case FieldKind::kText: {
      // One byte of the new field is its length, so a field of 9 bytes holds at most 8 characters.
      const std::string_view text = OldChars(old, m.old_offset, m.new_size - 1);
      FUZZ_CHECK(to[0] == text.size());
      FUZZ_CHECK(std::memcmp(to + 1, text.data(), text.size()) == 0);
      FUZZ_CHECK(AllZero(to + 1 + text.size(), m.new_size - 1 - text.size()));
      break;
    }
    case FieldKind::kTextChars: {
      // This kind stores no length byte, so the whole new field is capacity and the text starts at
      // its first byte.
      const std::string_view text = OldChars(old, m.old_offset, m.new_size);
      FUZZ_CHECK(std::memcmp(to, text.data(), text.size()) == 0);
      FUZZ_CHECK(AllZero(to + text.size(), m.new_size - text.size()));
      break;
    }
    case FieldKind::kDosStampToUnix:
      FUZZ_CHECK(Le32(to) ==
                 static_cast<uint32_t>(ReferenceDosToUnix(Le32(old.data() + m.old_offset))));
      break;
    case FieldKind::kDateTextToJulian: {
      const std::string_view text = OldChars(old, m.old_offset, m.size - 1);
      // A text that fails the date check must have become 0, not the day number the formula would
      // give.
      const int32_t day = ReferenceIsValidDateText(text) ? ReferenceDateTextToJulian(text) : 0;
      FUZZ_CHECK(Le32(to) == static_cast<uint32_t>(day));
      break;
    }
    case FieldKind::kWiden:
      FUZZ_CHECK(std::memcmp(to, old.data() + m.old_offset, m.size) == 0);
      // The added high bytes are zero, so values widen as unsigned: a single FF becomes 255.
      FUZZ_CHECK(AllZero(to + m.size, m.new_size - m.size));
      break;
    case FieldKind::kFixedByte:
      // For this kind `old_offset` is the value to store, not a position in the old record.
      FUZZ_CHECK(to[0] == m.old_offset);
      break;
  }
}

}  // namespace

void CheckConvertedRecord(std::span<const FieldMove> moves, std::span<const uint8_t> old_record,
                          std::span<const uint8_t> new_record, const std::vector<bool>& extra) {
  std::vector<bool> filled(new_record.size(), false);
  for (const FieldMove& m : moves) {
    CheckRow(m, old_record, new_record.data());
    for (size_t i = 0; i < m.new_size; ++i) filled[m.new_offset + i] = true;
  }
  for (size_t i = 0; i < new_record.size(); ++i) {
    // An empty `extra` excuses no byte; otherwise it needs a flag for every byte of the new
    // record.
    if (!filled[i] && (extra.empty() || !extra[i])) FUZZ_CHECK(new_record[i] == 0);
  }
}

}  // namespace vantor::fuzz
