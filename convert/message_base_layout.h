// The message base file "mbases.dat" in the layout it had up to data version
// "1.12 A37" (640-byte records), which the earlier upgrade steps read, and the
// record size of the layout that replaces it.
#pragma once

#include <cstdint>

namespace vantor {

inline constexpr char kMessageBaseFileName[] = "mbases.dat";
inline constexpr uint32_t kOldMessageBaseRecordSize = 640;
inline constexpr uint32_t kNewMessageBaseRecordSize = 768;

// Offsets in the old record.
// str[40]: name of the base's own files, without extension.
inline constexpr uint32_t kOldMessageBaseFileNameOffset = 116;
inline constexpr uint32_t kMessageBaseFileNameCapacity = 40;
// str[80]: directory of the base's own files, ending with the separator.
inline constexpr uint32_t kOldMessageBasePathOffset = 157;
inline constexpr uint32_t kMessageBasePathCapacity = 80;
// Bytes: the base's defaults for every user's two scan settings; 2 forces
// the setting on every user.
inline constexpr uint32_t kOldMessageBaseScanDefault1Offset = 485;
inline constexpr uint32_t kOldMessageBaseScanDefault2Offset = 486;

}  // namespace vantor
