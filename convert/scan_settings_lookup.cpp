#include "convert/scan_settings_lookup.h"

#include <array>

#include "convert/scan_layout.h"
#include "fileio/clock.h"
#include "fileio/config_header.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "util/bytes.h"
#include "util/dates.h"

namespace vantor {
namespace {

std::string_view MessageBaseText(OldMessageBase base, uint32_t offset, uint32_t capacity) {
  return CountedText(base.subspan(offset, capacity + 1), capacity);
}

std::string_view FileBaseText(OldFileBase base, uint32_t offset, uint32_t capacity) {
  return CountedText(base.subspan(offset, capacity + 1), capacity);
}

// Reads record `position` (from 1) of the old scan file `name`; false when
// the file cannot be opened, is too short or cannot be read. No status is
// left pending.
bool ReadOldScanRecord(const std::string& name, uint32_t record_size, uint32_t position,
                       uint8_t* record) {
  RecordFile file(name);
  file.OpenExisting(record_size);
  if (IoResult() != kStatusOk) return false;
  const bool held = position >= 1 && file.Size() >= position;
  if (held) {
    file.Seek(position - 1);
    file.ReadRecord(record);
  }
  file.Close();
  return IoResult() == kStatusOk && held;
}

}  // namespace

std::string MessageScanFileName(OldMessageBase base, std::string_view extension) {
  std::string name(
      MessageBaseText(base, kOldMessageBasePathOffset, kMessageBasePathCapacity));
  name += MessageBaseText(base, kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity);
  name += extension;
  return name.substr(0, kMaxNameLength);
}

std::string FileScanFileName(OldFileBase base, std::string_view extension) {
  std::string name = DataPath();
  name += FileBaseText(base, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity);
  name += extension;
  return name.substr(0, kMaxNameLength);
}

MessageScanSettings GetMessageScanSettings(OldMessageBase base, uint32_t position) {
  // Scan files are shared with the running board; from the first lookup on,
  // every file of the run is opened so that others may go on writing.
  OpenMode = kModeReadWriteShared;
  std::array<uint8_t, kOldMessageScanRecordSize> record{};
  const bool found = ReadOldScanRecord(MessageScanFileName(base, kScanExtension),
                                       kOldMessageScanRecordSize, position, record.data());
  return ResolveMessageScan(base, found ? record.data() : nullptr);
}

FileScanSettings GetFileScanSettings(OldFileBase base, uint32_t position) {
  const uint32_t now = CurrentDosDateTime();
  std::array<uint8_t, kOldFileScanRecordSize> record{};
  const bool found = ReadOldScanRecord(FileScanFileName(base, kScanExtension),
                                       kOldFileScanRecordSize, position, record.data());
  return ResolveFileScan(base, found ? record.data() : nullptr, now);
}

}  // namespace vantor
