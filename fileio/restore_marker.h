// The mark of a restore under way. A restore puts a board's files back one
// by one; until the last of them is back and on the disk the board is
// neither the backed-up one nor the one it replaces, and an upgrade started
// on it would convert a mixture. So before the first file is put back the
// restore leaves "vantor-upgrade.restore" in the installation root, naming
// the backup directory, and removes it only after its final sync. While the
// mark is there the upgrade and the dry run refuse to go on; the same
// restore run again finishes the work.
//
// The mark is pushed to the disk before anything else of the restore is
// done, and never written again: a mark that does not read whole was cut
// by a crash before the restore changed anything, and names no backup.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace vantor {

inline constexpr char kRestoreMarkerName[] = "vantor-upgrade.restore";

// Whether a restore was begun and not finished; `directory`, when given,
// then gets the backup directory the mark names ("" when it cannot be read).
bool RestoreUnfinished(std::string* directory = nullptr);

// Leaves the mark naming `directory`, durably (its bytes and its name), in
// place of one that names no backup.
PlatformStatus MarkRestoreBegun(std::string_view directory);

// Removes the mark, durably; a mark that is not there is no failure.
PlatformStatus MarkRestoreFinished();

}  // namespace vantor
