// One scratch directory for a fuzz target that works on real files: made
// fresh and empty at the first use, removed when the target exits.
#pragma once

#include <string>

namespace vantor::fuzz {

// Under /dev/shm when there is one, else the temporary directory; absolute,
// ending with "/".
const std::string& FuzzScratchDir();
// Removes everything inside it.
void ClearFuzzScratchDir();

}  // namespace vantor::fuzz
