#include "convert/event_records.h"

#include <array>

#include "convert/record_conversion.h"
#include "util/bytes.h"

namespace vantor {
namespace {

// int32: 1 for the first event of the file, 2 for the second, and so on.
constexpr uint32_t kOrdinalOffset = 0;

// In the order of the new record, behind `Ordinal` at 0. The second old long
// text fills two new ones. Old byte 374 and old 381..411 are dropped; zeros
// at 5, 541..546 and 552..639.
constexpr std::array kEventMoves = {
    //     old   size        new  new size
    Bytes(0, 1, 4),
    Text(1, 41, 6, 41),
    Bytes(42, 1, 47),
    Bytes(43, 2, 48),
    Bytes(45, 7, 50),
    Text(52, 161, 57, 161),
    Text(213, 161, 218, 161),
    Text(213, 161, 379, 161),  // the same old text again
    Bytes(375, 1, 540),
    Bytes(376, 4, 547),
    Bytes(380, 1, 551),
};

void StoreOrdinal(uint32_t record_number, std::span<uint8_t> new_record) {
  StoreLe32(new_record.data() + kOrdinalOffset, record_number);
}

}  // namespace

std::span<const FieldMove> EventRecordMoves() { return kEventMoves; }

bool UpdateEventRecords() {
  return RunRecordConversion({
      .title = "Updating Event records to 1.12 : ",
      .old_name = kEventFileName,
      .new_name = "event.new",
      .old_record_size = kOldEventRecordSize,
      .new_record_size = kNewEventRecordSize,
      .missing_text = "File not found",
      .open_failed_text = "UNABLE TO OPEN DATA FILE",
      .create_failed_text = "UNABLE TO CREATE EVENT.NEW",
      .write_failed_text = "UNABLE TO WRITE EVENT.NEW",
      .moves = kEventMoves,
      .finish = StoreOrdinal,
  });
}

}  // namespace vantor
