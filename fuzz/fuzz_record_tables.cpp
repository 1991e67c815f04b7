// Every record conversion table on any old record: the first input byte
// picks the table, the rest is the old record. The converted record must be
// written only inside its own bytes, every byte that no row fills must stay
// zero, and every row must hold what a plain reading of its kind says:
// texts cut to the new capacity and to the old record, bytes as they were,
// dates and stamps as the date models convert them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "convert/event_records.h"
#include "convert/field_mover.h"
#include "convert/file_base_records.h"
#include "convert/group_records.h"
#include "convert/message_base_records.h"
#include "convert/server_records.h"
#include "convert/theme_definitions.h"
#include "convert/user_records.h"
#include "fuzz/check.h"
#include "fuzz/references.h"

namespace {

using vantor::FieldKind;
using vantor::FieldMove;

struct Table {
  std::span<const FieldMove> (*moves)();
  size_t old_size;
  size_t new_size;
};

const Table kTables[] = {
    {vantor::UserRecordMoves, 1536, 1536},  {vantor::MessageBaseRecordMoves, 640, 768},
    {vantor::FileBaseRecordMoves, 495, 640}, {vantor::EventRecordMoves, 412, 640},
    {vantor::ServerRecordMoves, 128, 384},   {vantor::GroupRecordMoves, 63, 67},
    {vantor::ThemeRecordMoves, 768, 576},
};

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The characters of the counted string at `offset`: its length byte cut to
// `limit` and to the bytes that follow it inside the record.
std::string_view OldChars(const std::vector<uint8_t>& old, size_t offset, size_t limit) {
  const size_t left = old.size() - offset - 1;
  const size_t n = std::min<size_t>({old[offset], limit, left});
  return {reinterpret_cast<const char*>(old.data() + offset + 1), n};
}

void CheckRow(const FieldMove& m, const std::vector<uint8_t>& old, const uint8_t* out) {
  const uint8_t* to = out + m.new_offset;
  switch (m.kind) {
    case FieldKind::kBytes:
      FUZZ_CHECK(std::memcmp(to, old.data() + m.old_offset, m.size) == 0);
      break;
    case FieldKind::kText: {
      const std::string_view text = OldChars(old, m.old_offset, m.new_size - 1);
      FUZZ_CHECK(to[0] == text.size());
      FUZZ_CHECK(std::memcmp(to + 1, text.data(), text.size()) == 0);
      FUZZ_CHECK(AllZero(to + 1 + text.size(), m.new_size - 1 - text.size()));
      break;
    }
    case FieldKind::kTextChars: {
      const std::string_view text = OldChars(old, m.old_offset, m.new_size);
      FUZZ_CHECK(std::memcmp(to, text.data(), text.size()) == 0);
      FUZZ_CHECK(AllZero(to + text.size(), m.new_size - text.size()));
      break;
    }
    case FieldKind::kDosStampToUnix:
      FUZZ_CHECK(Le32(to) == static_cast<uint32_t>(
                            vantor::fuzz::ReferenceDosToUnix(Le32(old.data() + m.old_offset))));
      break;
    case FieldKind::kDateTextToJulian: {
      const std::string_view text = OldChars(old, m.old_offset, m.size - 1);
      const int32_t day = vantor::fuzz::ReferenceIsValidDateText(text)
                              ? vantor::fuzz::ReferenceDateTextToJulian(text)
                              : 0;
      FUZZ_CHECK(Le32(to) == static_cast<uint32_t>(day));
      break;
    }
    case FieldKind::kWiden:
      FUZZ_CHECK(std::memcmp(to, old.data() + m.old_offset, m.size) == 0);
      FUZZ_CHECK(AllZero(to + m.size, m.new_size - m.size));
      break;
    case FieldKind::kFixedByte:
      FUZZ_CHECK(to[0] == m.old_offset);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Table& table = kTables[data[0] % std::size(kTables)];
  const std::span<const FieldMove> moves = table.moves();
  FUZZ_CHECK(vantor::LayoutFits(moves, table.old_size, table.new_size));

  // The old record in a block of its own size, so that a read past it is
  // caught; a short input is padded with zeros.
  std::vector<uint8_t> old(table.old_size, 0);
  std::memcpy(old.data(), data + 1, std::min(size - 1, table.old_size));

  // The new record cleared, between guard bytes that must survive.
  std::vector<uint8_t> block(kGuard + table.new_size + kGuard, kGuardByte);
  uint8_t* out = block.data() + kGuard;
  std::memset(out, 0, table.new_size);
  vantor::MoveFields(moves, old, std::span<uint8_t>(out, table.new_size));
  FUZZ_CHECK(std::all_of(block.begin(), block.begin() + kGuard, [](uint8_t b) { return b == kGuardByte; }));
  FUZZ_CHECK(std::all_of(block.end() - kGuard, block.end(), [](uint8_t b) { return b == kGuardByte; }));

  std::vector<bool> filled(table.new_size, false);
  for (const FieldMove& m : moves) {
    CheckRow(m, old, out);
    for (size_t i = 0; i < m.new_size; ++i) filled[m.new_offset + i] = true;
  }
  for (size_t i = 0; i < table.new_size; ++i) {
    if (!filled[i]) FUZZ_CHECK(out[i] == 0);
  }
  return 0;
}
