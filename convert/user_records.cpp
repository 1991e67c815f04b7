#include "convert/user_records.h"

#include <array>

#include "convert/record_conversion.h"
#include "convert/user_layout.h"

namespace vantor {
namespace {

// In the order of the new record. The texts that began at 8 move behind a
// new 101-byte area at 8, which receives the bare characters of the old text
// at 70 (at most 15) behind a zero byte; that text itself moves to 1412.
// Bytes no row writes are zero: 1174..1234, 1309..1387, 1408..1411 and
// 1428..1535. Old bytes 1088..1089, 1092..1099, 1142..1145, 1147 and
// 1153..1535 are dropped.
constexpr std::array kUserMoves = {
    //     old   size        new  new size
    Bytes(0, 4, 0),  // UserId
    Bytes(4, 4, 4),
    TextChars(70, 16, 9, 15),  // byte 8 stays 0
    Text(8, 31, 109, 31),
    Text(39, 31, 140, 31),
    Text(86, 31, 171, 31),
    Text(117, 26, 202, 26),
    Text(143, 10, 228, 10),
    Text(153, 16, 238, 16),
    Text(169, 16, 254, 16),
    Bytes(185, 4, 270),
    Bytes(189, 1, 274),
    Text(190, 61, 275, 61),
    // Ten str[60], element by element.
    Text(251, 61, 336, 61),
    Text(312, 61, 397, 61),
    Text(373, 61, 458, 61),
    Text(434, 61, 519, 61),
    Text(495, 61, 580, 61),
    Text(556, 61, 641, 61),
    Text(617, 61, 702, 61),
    Text(678, 61, 763, 61),
    Text(739, 61, 824, 61),
    Text(800, 61, 885, 61),
    Text(861, 31, 946, 31),
    Text(892, 21, 977, 21),
    Bytes(913, 4, 998),
    Bytes(917, 4, 1002),
    Bytes(921, 2, 1006),
    DateTextToJulian(923, 1008),
    Bytes(932, 1, 1012),
    DateTextToJulian(933, 1013),
    Text(942, 21, 1017, 21),
    Text(963, 5, 1038, 5),
    Bytes(968, 4, 1043),
    Text(972, 21, 1047, 46),  // widened to 45 characters
    Text(993, 51, 1093, 81),  // widened to 80 characters
    DosStampToUnix(1044, 1235),
    DosStampToUnix(1048, 1239),
    Bytes(1052, 4, 1243),
    Bytes(1056, 6, 1247),   // three 16-bit fields
    Bytes(1062, 24, 1253),  // six 32-bit fields
    Bytes(1086, 2, 1277),
    Bytes(1090, 2, 1279),
    Bytes(1100, 8, 1281),   // four 16-bit fields
    Bytes(1108, 20, 1289),  // twenty bytes
    Bytes(1128, 3, 1388),
    Bytes(1131, 4, 1391),
    Bytes(1135, 7, 1395),
    Bytes(1146, 1, 1402),
    Bytes(1148, 1, 1403),
    Bytes(1149, 4, 1404),
    Text(70, 16, 1412, 16),
};

}  // namespace

std::span<const FieldMove> UserRecordMoves() { return kUserMoves; }

bool UpdateUserRecords() {
  return RunRecordConversion({
      .title = "Updating User records to 1.12 : ",
      .old_name = kUserFileName,
      .new_name = "users.new",
      .old_record_size = kUserRecordSize,
      .new_record_size = kUserRecordSize,
      .missing_text = "No database found",
      .open_failed_text = "UNABLE TO OPEN USERS.DAT",
      .create_failed_text = "UNABLE TO CREATE USERS.NEW",
      .write_failed_text = "UNABLE TO WRITE USERS.NEW",
      .moves = kUserMoves,
      .finish = nullptr,
  });
}

}  // namespace vantor
