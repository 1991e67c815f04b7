#include "driver/batch_commit.h"

#include <string>
#include <string_view>

#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"

namespace vantor {
namespace {

struct CommitRow {
  std::string_view old_name;
  std::string_view new_name;
  // The old name as the error message shows it.
  std::string_view shown_name;
};

constexpr CommitRow kCommitRows[] = {
    {"fbases.dat", "fbases.new", "FBASES.DAT"},
    {"mbases.dat", "mbases.new", "MBASES.DAT"},
    {"users.dat", "users.new", "USERS.DAT"},
    {"event.dat", "event.new", "EVENT.DAT"},
    {"servers.dat", "servers.new", "SERVERS.DAT"},
};

}  // namespace

bool CommitBatch() {
  for (const CommitRow& row : kCommitRows) {
    const std::string old_name = DataFile(row.old_name);
    const std::string new_name = DataFile(row.new_name);
    if (!IsExistingFile(new_name)) {
      // The step found no old file to convert; nothing may stay behind in
      // the old layout under the name of the new one.
      DeleteNamedFile(old_name);
      continue;
    }
    // Never delete first: the old file is gone only once its replacement
    // bears its name.
    if (RenameReplacing(new_name, old_name) != 0) {
      ConsoleWriteLine("Error replacing " + std::string(row.shown_name) +
                       ", upgrade not completed");
      return false;
    }
  }
  return true;
}

}  // namespace vantor
