// What the operator reads when the board's lock cannot be taken: another
// upgrader only when another process holds the lock, else the real cause.
#pragma once

#include <string>

#include "fileio/io_status.h"

namespace vantor {

// The cause, as a sentence without its end: "Another upgrade is running in
// this directory" for a held lock, or why the lock file cannot be made.
std::string LockRefusal(PlatformStatus status);

}  // namespace vantor
