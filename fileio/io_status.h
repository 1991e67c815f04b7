// The process-wide status code and open mode that every record file
// operation shares. A failure is only ever reported here: the first failing
// operation leaves its code pending, and until somebody reads it with
// IoResult() every record file operation and every console write does
// nothing.
#pragma once

#include <cstdint>

#include "platform/status.h"

namespace vantor {

// Open modes: the low two bits are the access (2 = read and write), the bit
// of value 64 lets other openers write too.
inline constexpr uint8_t kModeReadWrite = 2;
inline constexpr uint8_t kModeReadWriteShared = 66;

// Both belong to the thread that runs the record file operations: a step
// that converts several bases side by side gives each task its own (see
// fileio/side_by_side.h).
// 0 while no failure is pending.
extern thread_local uint16_t IoStatus;
// 2 at start; steps raise it to 66 and nothing lowers it again.
extern thread_local uint8_t OpenMode;

// The status query: the pending code, which is cleared.
uint16_t IoResult();

// Sets the code unless one is already pending.
void SetIoStatus(uint16_t status);

inline bool IoPending() { return IoStatus != kStatusOk; }

}  // namespace vantor
