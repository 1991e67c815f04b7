#include "driver/batch_commit.h"

#include <string_view>

#include "convert/batch_files.h"
#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/io_status.h"

namespace vantor {
bool BatchCommit::Commit() {
  for (const BatchFile& row : kBatchFiles) {
    const std::string old_name = DataFile(row.old_name);
    const std::string new_name = DataFile(row.new_name);
    if (!IsExistingFile(new_name)) {
      // The step found no old file to convert; nothing may stay behind in
      // the old layout under the name of the new one.
      DeleteNamedFile(old_name);
      continue;
    }
    // Never delete first: the old file is gone only once its replacement
    // bears its name, and it is kept until the version is stamped.
    uint8_t status = 0;
    bool swapped = false;
    if (IsExistingFile(old_name)) {
      status = ExchangeFiles(new_name, old_name);
      swapped = status == 0;
      if (status == kStatusNotSupported) {
        status = RenameReplacing(new_name, old_name);
        if (status == 0) undoable_ = false;
      }
    } else {
      status = RenameReplacing(new_name, old_name);
    }
    if (status != 0) {
      ConsoleWriteLine("Error replacing " + std::string(row.shown_name) +
                       ", upgrade not completed");
      Undo();
      return false;
    }
    replaced_.push_back({old_name, new_name, swapped});
  }
  return true;
}

void BatchCommit::Undo() {
  if (!undoable_) return;
  for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
    // Swapped back, the new file waits under its ".new" name again for the
    // next run; a file that had no old one goes back to that name.
    if (it->swapped) {
      ExchangeFiles(it->new_name, it->old_name);
    } else {
      RenameReplacing(it->old_name, it->new_name);
    }
  }
  replaced_.clear();
}

void BatchCommit::Finish() {
  for (const Replaced& row : replaced_) {
    if (row.swapped) DeleteNamedFile(row.new_name);
  }
  replaced_.clear();
}

}  // namespace vantor
