#include "convert/server_records.h"

#include <array>
#include <string>

#include "convert/record_conversion.h"
#include "fileio/config_header.h"
#include "util/bytes.h"

namespace vantor {
namespace {

// str[80]: the root directory, then "webroot" and a backslash.
constexpr uint32_t kWebRootOffset = 96;
constexpr uint32_t kWebRootCapacity = 80;

// In the order of the new record, up to 95; `WebRoot` follows at 96 and
// 177..383 stay zero. The byte at old 92 moves in front of those at old
// 81..83; old 94..127 are dropped.
constexpr std::array kServerMoves = {
    //     old   size        new  new size
    Bytes(0, 1, 0),
    Text(1, 20, 1, 20),
    Text(21, 40, 21, 40),
    Bytes(61, 1, 61),
    Bytes(62, 4, 62),
    Text(66, 7, 66, 9),  // widened to 8 characters
    Bytes(73, 2, 75),
    Bytes(75, 2, 77),
    Bytes(77, 1, 79),
    Bytes(78, 1, 80),
    Bytes(79, 2, 81),
    Bytes(84, 2, 83),
    Bytes(86, 1, 85),
    Bytes(92, 1, 86),
    Bytes(81, 1, 87),
    Bytes(82, 1, 88),
    Bytes(83, 1, 89),
    Bytes(87, 2, 90),
    Bytes(89, 1, 92),
    Bytes(90, 1, 93),
    Bytes(91, 1, 94),
    Bytes(93, 1, 95),
};

}  // namespace

std::span<const FieldMove> ServerRecordMoves() { return kServerMoves; }

bool UpdateServerRecords() {
  // SystemPath is used as it stands: it is expected to end with the
  // separator, and none is added.
  const std::string web_root = SystemPath() + "webroot\\";
  return RunRecordConversion({
      .title = "Updating Server records to 1.12 : ",
      .old_name = kServerFileName,
      .new_name = "servers.new",
      .old_record_size = kOldServerRecordSize,
      .new_record_size = kNewServerRecordSize,
      .missing_text = "File not found",
      .open_failed_text = "UNABLE TO OPEN DATA FILE",
      .create_failed_text = "UNABLE TO CREATE SERVERS.NEW",
      .write_failed_text = "UNABLE TO WRITE SERVERS.NEW",
      .moves = kServerMoves,
      .finish =
          [&web_root](uint32_t, std::span<uint8_t> new_record) {
            StoreCountedText(new_record.data() + kWebRootOffset, kWebRootCapacity, web_root);
          },
  });
}

}  // namespace vantor
