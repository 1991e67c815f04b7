#include "driver/system_config.h"

#include <algorithm>
#include <span>

#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "util/bytes.h"

namespace vantor {

namespace {

struct ClearedRange {
  size_t offset;
  size_t size;
};

// The regions of the record that the new data version starts afresh.
constexpr ClearedRange kClearedRanges[] = {
    {13, 4},    {1137, 21}, {2586, 210}, {4391, 22}, {4414, 22}, {4471, 33},
    {4525, 1},  {4639, 7},  {4728, 1},   {4735, 31}, {4883, 399},
};
constexpr size_t kOldTextOffset = 503;  // str[80], copied to the new place
constexpr size_t kNewTextOffset = 4558;
constexpr size_t kEnabledFlagOffset = 4727;

void ApplyConfigChanges(std::span<uint8_t, kSystemConfigSize> record) {
  for (const ClearedRange& range : kClearedRanges) {
    std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(range.offset), range.size, 0);
  }
  // Length byte and characters only: positions behind the copied text keep
  // their bytes, which makes a second run give the same record.
  StoreCountedText(record.data() + kNewTextOffset, kPathCapacity,
                   CountedText(record.subspan(kOldTextOffset, kPathCapacity + 1), kPathCapacity));
  record[kEnabledFlagOffset] = 1;
}

// Writes the record under the temporary name, closes `config` and moves the
// new file over it. A "vantor.dat" that is a symbolic link has its target
// replaced, and the new file keeps the old one's permissions and owner.
bool ReplaceConfigFile(RecordFile& config, std::span<const uint8_t, kSystemConfigSize> record) {
  const Replacement replacement = ReplacementOf(kConfigFileName, kConfigTempFileName);
  RecordFile scratch;
  CreateReplacement(scratch, replacement, 1, &config);
  const bool created = IoResult() == kStatusOk;
  scratch.BlockWrite(record.data(), static_cast<uint32_t>(record.size()));
  scratch.Close();
  const bool written = created && IoResult() == kStatusOk;
  // A failed write leaves the new file open. Both files are let go before a
  // name changes: Windows deletes or replaces no file that is still open.
  CloseQuietly(scratch);
  CloseQuietly(config);
  if (written && PutReplacementInPlace(replacement) == 0) return true;
  if (created) DeleteNamedFile(replacement.temp);
  return false;
}

}  // namespace

bool UpdateSystemConfig() {
  OpenMode = kModeReadWriteShared;
  ConsoleWrite("Updating Base configuration to 1.12 : ");
  RecordFile config(kConfigFileName);
  config.OpenExisting(1);
  if (IoResult() != kStatusOk) {
    ConsoleWriteLine("CANNOT OPEN VANTOR.DAT");
    return false;
  }
  // A record shorter than the full size is zero-filled behind what was read.
  std::array<uint8_t, kSystemConfigSize> record{};
  config.BlockReadCount(record.data(), static_cast<uint32_t>(record.size()));
  if (IoResult() != kStatusOk) {
    // Writing back what could not be read would lose the configuration.
    ConsoleWriteLine("CANNOT OPEN VANTOR.DAT");
    return false;
  }
  ApplyConfigChanges(record);
  bool replaced = ReplaceConfigFile(config, record);
  if (!replaced) {
    ConsoleWriteLine("CANNOT WRITE VANTOR.DAT");
    return false;
  }
  ConsoleWriteLine("Success");
  return true;
}

}  // namespace vantor
