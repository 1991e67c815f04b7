// The mark of a restore under way. A restore puts a board's files back one
// by one; until the last of them is back and on the disk the board is
// neither the backed-up one nor the one it replaces, and an upgrade started
// on it would convert a mixture. So before the first file is put back the
// restore leaves "vantor-upgrade.restore" in the installation root, naming
// the backup directory, and removes it only after its final sync. While the
// mark is there the upgrade and the dry run refuse to go on; the same
// restore run again finishes the work.
//
// The mark is written under a temporary name, pushed to the disk and then
// renamed into place, so that at its name it is always whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace vantor {

inline constexpr char kRestoreMarkerName[] = "vantor-upgrade.restore";
// Where the mark is written before it is renamed into place; a restore that
// was stopped meanwhile may leave it, and the next restore removes it.
inline constexpr char kRestoreMarkerTempName[] = "vantor-upgrade.restore.new";

// Whether a restore was begun and not finished; `directory`, when given,
// then gets the backup directory the mark names ("" when it cannot be read).
bool RestoreUnfinished(std::string* directory = nullptr);

// Leaves the mark naming `directory`, durably (its bytes and its name).
PlatformStatus MarkRestoreBegun(std::string_view directory);

// Removes the mark, durably; a mark that is not there is no failure.
PlatformStatus MarkRestoreFinished();

}  // namespace vantor
