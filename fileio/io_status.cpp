/*
 * Holds one pending status per thread: SetIoStatus neither replaces nor clears a pending code,
 * IoResult takes it.
 */
#include "fileio/io_status.h"

namespace vantor {

thread_local uint16_t IoStatus = kStatusOk;
thread_local uint8_t OpenMode = kModeReadWrite;

uint16_t IoResult() {
  uint16_t status = IoStatus;
  IoStatus = kStatusOk;
  return status;
}

void SetIoStatus(uint16_t status) {
  if (IoStatus == kStatusOk) IoStatus = status;
}

}  // namespace vantor
