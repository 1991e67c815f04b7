// The per-user scan files of the message and file bases. In the old layout a
// record names nobody: record k belongs to the user at record k of
// "users.dat". The new layout puts the user's UserId in front of every
// record. Message base scans live in the base's own directory (Path +
// FileName + extension), file base scans in the data directory (DataPath +
// FileName + extension).
#pragma once

#include <cstdint>

namespace vantor {

inline constexpr char kScanExtension[] = ".scn";
// The new scan file is written under this name and then renamed over the
// old one, so a base has a whole scan file at every moment.
inline constexpr char kNewScanExtension[] = ".newscn";

// Message bases: two setting bytes per user.
inline constexpr uint32_t kOldMessageScanRecordSize = 2;
inline constexpr uint32_t kOldMessageScanSetting1Offset = 0;
inline constexpr uint32_t kOldMessageScanSetting2Offset = 1;

inline constexpr uint32_t kNewMessageScanRecordSize = 6;
inline constexpr uint32_t kNewMessageScanUserIdOffset = 0;  // 32-bit
inline constexpr uint32_t kNewMessageScanSetting1Offset = 4;
inline constexpr uint32_t kNewMessageScanSetting2Offset = 5;

// File bases: one setting byte and a DOS date-time stamp per user.
inline constexpr uint32_t kOldFileScanRecordSize = 5;
inline constexpr uint32_t kOldFileScanSettingOffset = 0;
inline constexpr uint32_t kOldFileScanStampOffset = 1;  // 32-bit

inline constexpr uint32_t kNewFileScanRecordSize = 9;
inline constexpr uint32_t kNewFileScanUserIdOffset = 0;  // 32-bit
inline constexpr uint32_t kNewFileScanSettingOffset = 4;
inline constexpr uint32_t kNewFileScanStampOffset = 5;  // 32-bit, still a DOS stamp

// A base default of this value is special: a message base forces it on
// every user, a file base gives users without an old record 1 instead.
inline constexpr uint8_t kForcedScanSetting = 2;
inline constexpr uint8_t kFileScanFallbackForForced = 1;

}  // namespace vantor
