#include "convert/group_records.h"

#include <array>
#include <string>

#include "convert/record_copy.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "util/bytes.h"

namespace vantor {
namespace {

// In the order of the new record; 0..3 hold the Ordinal.
constexpr std::array kGroupMoves = {
    //    old  size   new  new size
    Text(0, 31, 4, 31),
    Text(31, 31, 35, 31),
    Bytes(62, 1, 66),
};

}  // namespace

std::span<const FieldMove> GroupRecordMoves() { return kGroupMoves; }

void ConvertGroupFile(std::string_view name) {
  const Replacement replacement = ReplacementOf(DataFile(name), kGroupTempFileName);

  RecordFile groups(replacement.target);
  groups.OpenExisting(kOldGroupRecordSize);
  RecordFile temp;
  // Does nothing when the open failed, so no temporary file appears then.
  CreateReplacement(temp, replacement, kNewGroupRecordSize, &groups);
  if (IoResult() != kStatusOk) return;

  // Each file numbers its groups from 1.
  const RecordCopy copy{kOldGroupRecordSize, kNewGroupRecordSize, kGroupMoves,
                        [](uint32_t ordinal, std::span<uint8_t> record) {
                          StoreLe32(record.data() + kGroupOrdinalOffset, ordinal);
                        }};
  const bool copied = CopyConvertedRecords(copy, groups, temp);
  // Both files are given back before the temporary file is removed or
  // moved; their own failures change nothing now.
  CloseQuietly(temp);
  CloseQuietly(groups);

  // The group file is replaced in one atomic rename, so at every moment
  // its name holds either all the old records or all the new ones. Until
  // then, and when the rename fails, it stays as it was.
  if (!copied || PutReplacementInPlace(replacement) != 0) DeleteNamedFile(replacement.temp);
}

void UpdateGroupRecords() {
  ConsoleWrite("Updating group data       : 1.10 -> 1.12 : ");
  for (const char* name : kGroupFileNames) ConvertGroupFile(name);
  ConsoleWriteLine("DONE");
}

}  // namespace vantor
