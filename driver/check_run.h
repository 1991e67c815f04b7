// The dry run: what an upgrade of the board in the current directory would
// read, write and need, reported for the operator while nothing changes.
#pragma once

namespace vantor {

// 0 when the upgrade would run without a failure, 1 when it would not or
// the board cannot be read.
int RunCheck();

}  // namespace vantor
