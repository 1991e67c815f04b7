#include "driver/batch_commit.h"

#include <algorithm>
#include <string>

#include "convert/batch_files.h"
#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/file_replacement.h"

namespace vantor {

namespace {

// Puts the new file of one row in place of its old file; false, with the
// message printed, when that failed.
bool CommitRow(const BatchFile& row) {
  // A data file that is a symbolic link stays one: its target is replaced.
  const std::string old_name = FileBehindName(DataFile(row.old_name));
  const std::string new_name = NameBeside(DataFile(row.old_name), row.new_name);
  if (!IsExistingFile(new_name)) {
    // The step found no old file to convert; nothing may stay behind in
    // the old layout under the name of the new one.
    DeleteNamedFile(old_name);
    return true;
  }
  if (PutReplacementInPlace({old_name, new_name}) != 0) {
    ConsoleWriteLine("Error replacing " + std::string(row.shown_name) + ", upgrade not completed");
    return false;
  }
  return true;
}

}  // namespace

// Row by row, in the table's order, up to the first that fails.
bool CommitBatch() { return std::ranges::all_of(kBatchFiles, CommitRow); }

}  // namespace vantor
