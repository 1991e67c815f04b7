#include "convert/record_conversion.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"

namespace vantor {
namespace {

// Records are moved in blocks of about this many bytes of the old file, so
// a board with tens of thousands of users costs a few hundred platform calls
// rather than one per record.
constexpr size_t kBlockBytes = 64 * 1024;

// Converts every whole record of `old_file` into `new_file` and makes the new
// file's bytes durable. false as soon as any operation failed; the failing
// status has been read by then.
bool CopyRecords(const RecordConversion& c, RecordFile& old_file, RecordFile& new_file) {
  const int64_t total = old_file.Size();
  if (IoResult() != kStatusOk) return false;

  const uint32_t per_block =
      static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / c.old_record_size));
  std::vector<uint8_t> old_block(static_cast<size_t>(per_block) * c.old_record_size);
  std::vector<uint8_t> new_block(static_cast<size_t>(per_block) * c.new_record_size);

  uint32_t record_number = 0;
  for (int64_t done = 0; done < total;) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(per_block, total - done));
    // A short read is a failure too: the file shrank under us.
    old_file.BlockRead(old_block.data(), count);
    if (IoResult() != kStatusOk) return false;

    std::fill(new_block.begin(), new_block.end(), uint8_t{0});
    for (uint32_t i = 0; i < count; ++i) {
      std::span<const uint8_t> old_record(old_block.data() + size_t{i} * c.old_record_size,
                                          c.old_record_size);
      std::span<uint8_t> new_record(new_block.data() + size_t{i} * c.new_record_size,
                                    c.new_record_size);
      MoveFields(c.moves, old_record, new_record);
      ++record_number;
      if (c.finish) c.finish(record_number, new_record);
    }

    new_file.BlockWrite(new_block.data(), count);
    if (IoResult() != kStatusOk) return false;
    done += count;
  }

  // The driver renames this file over the old one next; its bytes must be on
  // the disk before the name is.
  new_file.Sync();
  if (IoResult() != kStatusOk) return false;
  new_file.Close();
  if (IoResult() != kStatusOk) return false;
  old_file.Close();
  return IoResult() == kStatusOk;
}

}  // namespace

bool RunRecordConversion(const RecordConversion& c) {
  ConsoleWrite(c.title);

  // A failure that an earlier operation left unread makes the open below do
  // nothing and is read in its place. It fails the step like any open
  // failure, but may never pass for a missing old file: the commit would
  // then remove that file.
  const bool inherited = IoPending();
  RecordFile old_file(DataFile(c.old_name));
  old_file.OpenExisting(c.old_record_size);
  const uint16_t opened = IoResult();
  if (opened == kStatusFileNotFound && !inherited) {
    ConsoleWriteLine(c.missing_text);
    return true;
  }
  if (opened != kStatusOk) {
    ConsoleWriteLine(c.open_failed_text);
    return false;
  }

  const std::string new_name = DataFile(c.new_name);
  RecordFile new_file(new_name);
  new_file.Create(c.new_record_size);
  if (IoResult() != kStatusOk) {
    ConsoleWriteLine(c.create_failed_text);
    return false;
  }

  if (!CopyRecords(c, old_file, new_file)) {
    // Give both files back before removing the partial one; their own
    // failures change nothing now.
    new_file.Close();
    IoResult();
    old_file.Close();
    IoResult();
    DeleteNamedFile(new_name);
    ConsoleWriteLine(c.write_failed_text);
    return false;
  }

  ConsoleWriteLine("Success");
  return true;
}

}  // namespace vantor
