#include "convert/message_base_records.h"

#include <array>

#include "convert/message_base_layout.h"
#include "convert/record_conversion.h"

namespace vantor {
namespace {

// In the order of the new record. In the run of 30-character texts the old
// fourth and fifth change places and the sixth (old 397..427) is dropped,
// leaving zeros at 418..448; old byte 238 and old 611..639 are dropped too,
// and 632..767 stay zero.
constexpr std::array kMessageBaseMoves = {
    //     old   size        new  new size
    Bytes(554, 2, 0),
    Text(0, 41, 2, 61),  // widened to 60 characters
    Text(41, 14, 63, 14),
    Text(55, 61, 77, 61),
    Text(kOldMessageBaseFileNameOffset, 41, 138, 41),  // FileName
    Text(kOldMessageBasePathOffset, 81, 179, 81),      // Path
    Bytes(239, 3, 260),
    Text(242, 31, 263, 31),
    Text(273, 31, 294, 31),
    Text(304, 31, 325, 31),
    Text(366, 31, 356, 31),  // old fifth, new fourth
    Text(335, 31, 387, 31),  // old fourth, new fifth
    Bytes(428, 6, 449),
    Text(434, 51, 455, 51),
    Bytes(kOldMessageBaseScanDefault1Offset, 1, 506),
    Bytes(kOldMessageBaseScanDefault2Offset, 1, 507),
    Widen(487, 2, 508, 4),
    Bytes(489, 2, 512),
    Text(491, 21, 514, 21),
    Text(512, 21, 535, 21),
    Text(533, 21, 556, 21),
    Bytes(556, 4, 577),
    DosStampToUnix(560, 581),
    Text(564, 41, 585, 41),
    Bytes(605, 4, 626),
    Bytes(609, 2, 630),
};

}  // namespace

std::span<const FieldMove> MessageBaseRecordMoves() { return kMessageBaseMoves; }

bool UpdateMessageBaseRecords() {
  return RunRecordConversion({
      .title = "Updating Message Base records to 1.12 : ",
      .old_name = kMessageBaseFileName,
      .new_name = "mbases.new",
      .old_record_size = kOldMessageBaseRecordSize,
      .new_record_size = kNewMessageBaseRecordSize,
      .missing_text = "No database found",
      .open_failed_text = "UNABLE TO OPEN MBASES.DAT",
      .create_failed_text = "UNABLE TO CREATE MBASES.NEW",
      .write_failed_text = "UNABLE TO WRITE MBASES.NEW",
      .moves = kMessageBaseMoves,
      .finish = nullptr,
  });
}

}  // namespace vantor
