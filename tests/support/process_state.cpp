/*
 * Overwrites three globals, so that what one in-process run left in them does not reach the next.
 */
#include "tests/support/process_state.h"

#include "driver/system_config.h"
#include "fileio/io_status.h"

namespace vantor::testing {

void ResetProcessState() {
  IoStatus = kStatusOk;
  OpenMode = kModeReadWrite;
  Config = ConfigHeader{};
}

}  // namespace vantor::testing
