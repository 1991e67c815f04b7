// The one copy loop of the record conversions that rewrite a data file into
// a ".new" file beside it for the driver to commit. Each step describes its
// files, its texts and its field table; the loop opens, converts, writes and
// reports, and never calls a ".new" file good unless every record of it
// reached the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "convert/field_mover.h"

namespace vantor {

struct RecordConversion {
  // Written without a line end before the step starts.
  std::string_view title;
  // Names inside the data directory.
  std::string_view old_name;
  std::string_view new_name;
  uint32_t old_record_size;
  uint32_t new_record_size;
  // Outcomes: the old file does not exist (the step still succeeds), it
  // cannot be opened, the new file cannot be created, and any failure while
  // copying.
  std::string_view missing_text;
  std::string_view open_failed_text;
  std::string_view create_failed_text;
  std::string_view write_failed_text;
  std::span<const FieldMove> moves;
  // Fields that are not taken from the old record; called after the table
  // with the record's number in the new file, counted from 1.
  std::function<void(uint32_t record_number, std::span<uint8_t> new_record)> finish;
};

// true when the old file was missing or every record was converted; false
// stops the batch. A failure while copying leaves no ".new" file behind.
bool RunRecordConversion(const RecordConversion& conversion);

}  // namespace vantor
