#include "fileio/io_status.h"

namespace vantor {

uint16_t IoStatus = kStatusOk;
uint8_t OpenMode = kModeReadWrite;

uint16_t IoResult() {
  uint16_t status = IoStatus;
  IoStatus = kStatusOk;
  return status;
}

void SetIoStatus(uint16_t status) {
  if (IoStatus == kStatusOk) IoStatus = status;
}

}  // namespace vantor
