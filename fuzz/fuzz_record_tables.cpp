// Every record conversion table on any old record: the first input byte
// picks the table, the rest is the old record. The converted record must be
// written only inside its own bytes, and hold what a plain reading of the
// table says (see record_checks.h).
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
#include "fuzz/record_checks.h"

namespace {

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

  vantor::fuzz::CheckConvertedRecord(moves, old, std::span<const uint8_t>(out, table.new_size));
  return 0;
}
