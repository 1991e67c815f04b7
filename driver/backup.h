// The operator's backup of every file an upgrade may change, taken before
// its first change, and the restore that puts the board back as it was.
#pragma once

#include <string>

namespace vantor {

// Copies and verifies, then upgrades as the bare run does. 2 when
// `directory` is neither missing nor empty; 1 when the backup cannot be
// completed, and then nothing of the board has changed. `strict`: the
// upgrade's status is the one of --strict.
int RunBackupAndUpgrade(const std::string& directory, bool strict = false);

// Puts every file of the backup in `directory` back and removes the files
// the upgrade created. 2 when `directory` holds no valid backup.
int RunRestore(const std::string& directory);

}  // namespace vantor
