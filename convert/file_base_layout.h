// The file base file "fbases.dat" in the layout it had up to data version
// "1.12 A37" (495-byte records), which the earlier upgrade steps read, and the
// record size of the layout that replaces it.
#pragma once

#include <cstdint>

namespace vantor {

inline constexpr char kFileBaseFileName[] = "fbases.dat";
inline constexpr uint32_t kOldFileBaseRecordSize = 495;
inline constexpr uint32_t kNewFileBaseRecordSize = 640;

// Offsets in the old record.
// str[40]: name of the base's own files, without extension.
inline constexpr uint32_t kOldFileBaseFileNameOffset = 104;
inline constexpr uint32_t kFileBaseFileNameCapacity = 40;
// Byte: the base's default for every user's scan setting.
inline constexpr uint32_t kOldFileBaseScanDefaultOffset = 454;

}  // namespace vantor
