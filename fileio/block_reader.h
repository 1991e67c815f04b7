// The one loop that reads a record file whole, front to back, in large
// blocks: a board has thousands of bases and tens of thousands of users, and
// one platform call per 256 KiB costs far less than one per record.
#pragma once

#include <cstdint>
#include <functional>

#include "fileio/record_file.h"

namespace vantor {

inline constexpr uint32_t kReadBlockBytes = 256 * 1024;

// Called with `count` whole records at `records`, in file order; false ends
// the reading early (ReadRecordBlocks then returns true).
using RecordBlockVisitor = std::function<bool(const uint8_t* records, uint32_t count)>;

// Reads every whole record of the open `file` (its record size is
// `record_size`) from its current position to the end it had when the loop
// began, at most `max_records` of them, in blocks of about kReadBlockBytes.
// A trailing fragment is never read. false when the size or a read failed,
// or the file ended early; the failing status has been read.
bool ReadRecordBlocks(RecordFile& file, uint32_t record_size, const RecordBlockVisitor& visit,
                      int64_t max_records = INT64_MAX);

}  // namespace vantor
