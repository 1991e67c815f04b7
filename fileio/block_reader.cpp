/*
 * Sizes one buffer from the records left, then alternates between filling it and handing it to the
 * visitor, which must copy whatever it keeps because the next block overwrites it.
 */
#include "fileio/block_reader.h"

#include <algorithm>
#include <memory>

#include "fileio/io_status.h"

namespace vantor {

bool ReadRecordBlocks(RecordFile& file, uint32_t record_size, const RecordBlockVisitor& visit,
                      int64_t max_records) {
  const int64_t size = file.Size();
  const int64_t position = file.Position();
  if (IoResult() != kStatusOk) return false;
  const int64_t total = std::min(max_records, size - position);
  if (total <= 0) return true;
  // At least one record, however large, and no more than remain: 1000-byte records give 262 a
  // block, or 100 when only 100 are left.
  const auto per_block = static_cast<uint32_t>(
      std::min<int64_t>(std::max<uint32_t>(1, kReadBlockBytes / record_size), total));
  const auto block =
      std::make_unique_for_overwrite<uint8_t[]>(size_t{per_block} * record_size);
  for (int64_t done = 0; done < total;) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(per_block, total - done));
    // A short read is a failure too: the file shrank under us.
    file.BlockRead(block.get(), count);
    if (IoResult() != kStatusOk) return false;
    done += count;
    if (!visit(block.get(), count)) break;
  }
  return true;
}

}  // namespace vantor
