// The status codes that files report, from the platform's answers up to the
// record files: 0 is success; the rest name what went wrong.
#pragma once

#include <cstdint>

namespace vantor {

using PlatformStatus = uint16_t;

inline constexpr PlatformStatus kStatusOk = 0;
inline constexpr PlatformStatus kStatusFileNotFound = 2;
inline constexpr PlatformStatus kStatusPathNotFound = 3;
inline constexpr PlatformStatus kStatusAccessDenied = 5;
// The file system cannot do what was asked (swap two names, hard links);
// the caller takes another way.
inline constexpr PlatformStatus kStatusNotSupported = 50;
inline constexpr PlatformStatus kStatusReadShort = 100;
inline constexpr PlatformStatus kStatusWriteFailed = 101;  // also: the disk is full
inline constexpr PlatformStatus kStatusNotAssigned = 102;
inline constexpr PlatformStatus kStatusNotOpen = 103;
inline constexpr PlatformStatus kStatusWriteProtected = 150;
// The last of the device errors: the device failed in a way no other code
// names (an I/O error).
inline constexpr PlatformStatus kStatusDeviceFailure = 162;
// A lock file's own answers beyond 5 (held by another process): the name is
// a symbolic link or no plain file, or this process may not create or open
// it.
inline constexpr PlatformStatus kStatusNotPlainFile = 180;
inline constexpr PlatformStatus kStatusNoPermission = 181;

}  // namespace vantor
