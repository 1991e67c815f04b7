// The upgrade run inside the test process on the system's own platform (or
// a wrapper of it), in a board on the disk: for tests that replace the
// platform's operating-system calls and look at what the run did with them.
#pragma once

#include <string>

#include "platform/env.h"
#include "tests/support/crash_sweep.h"
#include "tests/support/scratch.h"

namespace vantor::testing {

struct InProcessRun {
  int status = -1;
  std::string output;
};

// One upgrade in `board` (its current directory for the run), with the
// clock fixed and the pauses skipped; on `platform` when given.
InProcessRun RunHere(const std::string& board, Env* platform = nullptr);

// Writes the sweep board at "1.10 A11" in `dir` and gives the tree that one
// run there makes of it; the board is then back as written.
Tree BoardAndReference(const ScratchDir& dir, std::string* output);

}  // namespace vantor::testing
