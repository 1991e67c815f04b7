#include "convert/record_copy.h"

#include <algorithm>
#include <vector>

#include "fileio/io_status.h"
#include "fileio/run_notes.h"

namespace vantor {
namespace {

// Records are moved in blocks of about this many bytes of the old file, so
// a board with tens of thousands of users costs a few hundred platform calls
// rather than one per record.
constexpr size_t kBlockBytes = size_t{256} * 1024;

}  // namespace

bool CopyConvertedRecords(const RecordCopy& copy, RecordFile& old_file, RecordFile& new_file) {
  const int64_t bytes = old_file.ByteSize();
  if (IoResult() != kStatusOk) return false;
  const int64_t total = bytes / copy.old_record_size;
  // What the conversion loses is counted only for a listener (the dry run's
  // report); the upgrade itself pays one test per block.
  const bool noting = CurrentRunNotes() != nullptr;
  uint64_t cut_texts = 0;

  const auto per_block =
      static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / copy.old_record_size));
  std::vector<uint8_t> old_block(size_t{per_block} * copy.old_record_size);
  std::vector<uint8_t> new_block(size_t{per_block} * copy.new_record_size);

  uint32_t record_number = 0;
  for (int64_t done = 0; done < total;) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(per_block, total - done));
    // A short read is a failure too: the file shrank under us.
    old_file.BlockRead(old_block.data(), count);
    if (IoResult() != kStatusOk) return false;

    std::fill(new_block.begin(), new_block.end(), uint8_t{0});
    for (uint32_t i = 0; i < count; ++i) {
      std::span<const uint8_t> old_record(old_block.data() + size_t{i} * copy.old_record_size,
                                          copy.old_record_size);
      std::span<uint8_t> new_record(new_block.data() + size_t{i} * copy.new_record_size,
                                    copy.new_record_size);
      MoveFields(copy.moves, old_record, new_record);
      if (noting) cut_texts += CutTexts(copy.moves, old_record);
      ++record_number;
      if (copy.finish) copy.finish(record_number, new_record);
    }

    new_file.BlockWrite(new_block.data(), count);
    if (IoResult() != kStatusOk) return false;
    done += count;
  }

  // No sync of its own: the rung's journal keeps the old file, and the
  // rung's files reach the disk together before its version is stamped.
  new_file.Close();
  if (IoResult() != kStatusOk) return false;
  NoteTextsCut(old_file.name(), cut_texts);
  NoteFragmentDropped(old_file.name(), static_cast<uint64_t>(bytes % copy.old_record_size));
  return true;
}

}  // namespace vantor
