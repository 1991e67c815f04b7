#include "convert/file_base_records.h"

#include <array>

#include "convert/file_base_layout.h"
#include "convert/record_conversion.h"

namespace vantor {
namespace {

// In the order of the new record, which keeps the old order; every old byte
// is carried. Zeros at 393..423 and 556..639. The last old text sits at the
// end of the record, so a damaged length byte there yields at most the 30
// characters that follow it.
constexpr std::array kFileBaseMoves = {
    //     old   size        new  new size
    Bytes(0, 2, 0),
    Text(2, 41, 2, 61),  // widened to 60 characters
    Text(43, 61, 63, 61),
    Text(kOldFileBaseFileNameOffset, 41, 124, 41),  // FileName
    Text(145, 21, 165, 21),
    Text(166, 21, 186, 21),
    // Six str[30].
    Text(187, 31, 207, 31),
    Text(218, 31, 238, 31),
    Text(249, 31, 269, 31),
    Text(280, 31, 300, 31),
    Text(311, 31, 331, 31),
    Text(342, 31, 362, 31),
    Text(373, 81, 424, 81),
    Bytes(kOldFileBaseScanDefaultOffset, 1, 505),  // ScanDefault
    Bytes(455, 4, 506),
    DosStampToUnix(459, 510),
    Bytes(463, 1, 514),
    Text(464, 31, 515, 41),  // widened to 40 characters
};

}  // namespace

std::span<const FieldMove> FileBaseRecordMoves() { return kFileBaseMoves; }

bool UpdateFileBaseRecords() {
  return RunRecordConversion({
      .title = "Updating File Base records to 1.12 : ",
      .old_name = kFileBaseFileName,
      .new_name = "fbases.new",
      .old_record_size = kOldFileBaseRecordSize,
      .new_record_size = kNewFileBaseRecordSize,
      .missing_text = "No database found",
      .open_failed_text = "UNABLE TO OPEN FBASES.DAT",
      .create_failed_text = "UNABLE TO CREATE FBASES.NEW",
      .write_failed_text = "UNABLE TO WRITE FBASES.NEW",
      .moves = kFileBaseMoves,
      .finish = nullptr,
  });
}

}  // namespace vantor
