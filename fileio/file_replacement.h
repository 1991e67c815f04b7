// The one way a step replaces a board file: the new file is written beside
// the file it replaces and then renamed over it in one atomic step, so the
// board file holds either all its old records or all its new ones. A board
// file that is a symbolic link stays one: its target is replaced, and the
// new file is written beside that target. Every new file gets the mode and
// owner of the file it replaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fileio/record_file.h"

namespace vantor {

struct Replacement {
  // The file that is replaced: the board file, or the file behind its link.
  std::string target;
  // The new file: `temp` beside the target, or the target itself for a file
  // that is written anew in its place.
  std::string temp;
};

// The replacement of `board_name` through the temporary name `temp`, which
// goes beside the file behind `board_name`.
Replacement ReplacementOf(std::string_view board_name, std::string_view temp);

// Assigns `file` to the new file and creates it, empty: whatever stands at
// that name is removed first (a stale temporary file, a link that would lead
// the writes elsewhere; a directory stays and refuses the create), then the
// file is made afresh, exclusively, never through a link. It gets the mode
// and owner of the target when one exists, taken from `old_file` when that
// is the target and open. Failures leave their status pending, as Create.
void CreateReplacement(RecordFile& file, const Replacement& replacement, uint32_t record_size,
                       const RecordFile* old_file = nullptr);

// Renames the new file (closed) over the target; 0 when done, else the
// platform's status. Nothing to do for a file written in its target's place.
uint8_t PutReplacementInPlace(const Replacement& replacement);

}  // namespace vantor
