#include "driver/batch_commit.h"

#include <string>

#include "convert/batch_files.h"
#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/file_replacement.h"

namespace vantor {

bool CommitBatch() {
  for (const BatchFile& row : kBatchFiles) {
    // A data file that is a symbolic link stays one: its target is replaced.
    const std::string old_name = FileBehindName(DataFile(row.old_name));
    const std::string new_name = NameBeside(DataFile(row.old_name), row.new_name);
    if (!IsExistingFile(new_name)) {
      // The step found no old file to convert; nothing may stay behind in
      // the old layout under the name of the new one.
      DeleteNamedFile(old_name);
      continue;
    }
    if (PutReplacementInPlace({old_name, new_name}) != 0) {
      ConsoleWriteLine("Error replacing " + std::string(row.shown_name) +
                       ", upgrade not completed");
      return false;
    }
  }
  return true;
}

}  // namespace vantor
