// The user file "users.dat": 1536-byte records in the old layout and in the
// new one. The earlier upgrade steps name users by their place in the file
// or by the identifier at the front of every record.
#pragma once

#include <cstdint>

namespace vantor {

inline constexpr char kUserFileName[] = "users.dat";
inline constexpr uint32_t kUserRecordSize = 1536;

// 32-bit, the user's stable identifier; at the same place in both layouts.
inline constexpr uint32_t kUserIdOffset = 0;

}  // namespace vantor
