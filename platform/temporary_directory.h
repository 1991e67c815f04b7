// Where this process may keep a scratch file of its own: the system's
// directory for temporary files.
#pragma once

#include <string>

namespace vantor {

// $TMPDIR (or /tmp) on POSIX systems, GetTempPath on Windows; never empty.
std::string TemporaryDirectory();

}  // namespace vantor
