// The process-wide values of the upgrade, for harnesses that run it more
// than once in one process.
#pragma once

namespace vantor::testing {

// IoStatus, OpenMode and the configuration header as at program start.
void ResetProcessState();

}  // namespace vantor::testing
