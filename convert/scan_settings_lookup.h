// What a user's new scan record holds: the base's defaults, the user's old
// record, and the rules that decide between them. Bases are old records
// (640-byte message bases, 495-byte file bases); users are named by their
// position in "users.dat", counted from 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "convert/file_base_layout.h"
#include "convert/message_base_layout.h"
#include "convert/scan_layout.h"
#include "util/bytes.h"

namespace vantor {

using OldMessageBase = std::span<const uint8_t, kOldMessageBaseRecordSize>;
using OldFileBase = std::span<const uint8_t, kOldFileBaseRecordSize>;

struct MessageScanSettings {
  uint8_t ScanSetting1 = 0;
  uint8_t ScanSetting2 = 0;
};

struct FileScanSettings {
  uint8_t ScanSetting = 0;
  uint32_t ScanStamp = 0;  // DOS date-time stamp
};

// Path + FileName + `extension`, cut to the longest name a file can have.
std::string MessageScanFileName(OldMessageBase base, std::string_view extension);
// DataPath + FileName + `extension`, cut likewise.
std::string FileScanFileName(OldFileBase base, std::string_view extension);

// The rules alone. `old_record` is the user's record of the old scan file in
// its old layout, or null when the file holds none for the user. A message
// base default of 2 overrides the old record; any other default only stands
// in for a missing one.
// They run once for every user of every base, so they live here, inline.
inline MessageScanSettings ResolveMessageScan(OldMessageBase base, const uint8_t* old_record) {
  const uint8_t default1 = base[kOldMessageBaseScanDefault1Offset];
  const uint8_t default2 = base[kOldMessageBaseScanDefault2Offset];
  MessageScanSettings settings{default1, default2};
  if (old_record != nullptr) {
    settings.ScanSetting1 = old_record[kOldMessageScanSetting1Offset];
    settings.ScanSetting2 = old_record[kOldMessageScanSetting2Offset];
    if (default1 == kForcedScanSetting) settings.ScanSetting1 = kForcedScanSetting;
    if (default2 == kForcedScanSetting) settings.ScanSetting2 = kForcedScanSetting;
  }
  return settings;
}

// An old record is taken as it is, 2 included; without one the user gets the
// default (2 made 1) stamped `now`.
inline FileScanSettings ResolveFileScan(OldFileBase base, const uint8_t* old_record,
                                        uint32_t now) {
  if (old_record != nullptr) {
    return {old_record[kOldFileScanSettingOffset], LoadLe32(old_record + kOldFileScanStampOffset)};
  }
  uint8_t setting = base[kOldFileBaseScanDefaultOffset];
  if (setting == kForcedScanSetting) setting = kFileScanFallbackForForced;
  return {setting, now};
}

// One user's settings, read from the base's old scan file. The message base
// lookup leaves OpenMode at 66 for the rest of the run, whatever it finds;
// the file base lookup opens under the current mode and reads the clock.
// A missing or unreadable old scan file, or one too short to hold the
// user's record, gives the defaults.
MessageScanSettings GetMessageScanSettings(OldMessageBase base, uint32_t position);
FileScanSettings GetFileScanSettings(OldFileBase base, uint32_t position);

}  // namespace vantor
