// The copy loop that every conversion into a new file shares: whole records
// of the old file are read in blocks, converted by a field table into
// cleared new records, and written; the new file is then closed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "convert/field_mover.h"
#include "fileio/record_file.h"

namespace vantor {

struct RecordCopy {
  uint32_t old_record_size;
  uint32_t new_record_size;
  std::span<const FieldMove> moves;
  // Fields that are not taken from the old record; called after the table
  // with the record's number in the new file, counted from 1.
  std::function<void(uint32_t record_number, std::span<uint8_t> new_record)> finish;
};

// Converts every whole record of the open `old_file` into the open
// `new_file`, which is closed. false as soon as any read, write or close
// failed; the failing status has been read by then and the
// files may still be open.
bool CopyConvertedRecords(const RecordCopy& copy, RecordFile& old_file, RecordFile& new_file);

}  // namespace vantor
