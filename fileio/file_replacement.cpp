#include "fileio/file_replacement.h"

#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/rung_journal.h"

namespace vantor {

Replacement ReplacementOf(std::string_view board_name, std::string_view temp) {
  std::string target = FileBehindName(board_name);
  std::string beside = NameBesideFile(target, temp);
  return {std::move(target), std::move(beside)};
}

void CreateReplacement(RecordFile& file, const Replacement& replacement, uint32_t record_size,
                       const RecordFile* old_file) {
  if (IoPending()) return;
  file.Assign(replacement.temp);
  // The old file's mode and owner, from a handle of its own when the caller
  // has none open: the old name may be gone once the new file exists.
  RecordFile own_old;
  const RecordFile* source = old_file != nullptr && old_file->is_open() &&
                                     old_file->name() == replacement.target
                                 ? old_file
                                 : nullptr;
  if (source == nullptr && IsExistingFile(replacement.target)) {
    own_old.Assign(replacement.target);
    const uint8_t saved_mode = OpenMode;
    OpenMode = kModeReadWriteShared & ~kModeReadWrite;
    own_old.OpenExisting(1);
    OpenMode = saved_mode;
    const uint16_t opened = IoResult();
    if (opened == kStatusOk) {
      source = &own_old;
    } else if (opened == kStatusAccessDenied && replacement.temp == replacement.target) {
      // A file written anew in its own place is removed first: one that
      // another program holds without sharing is refused instead, as a
      // create refuses it, before anything of it is touched.
      SetIoStatus(kStatusAccessDenied);
      return;
    }
  }
  file.CreateNew(record_size);
  if (IoPending() && IoStatus == kStatusAccessDenied &&
      (IsSymbolicLinkName(replacement.temp) || IsExistingFile(replacement.temp))) {
    // A stale file or link of that name: it goes, and the file is made afresh.
    IoResult();
    DeleteNamedFile(replacement.temp);
    file.CreateNew(record_size);
  }
  if (source != nullptr) file.CopyPermissionsFrom(*source);
  const uint16_t status = IoResult();
  CloseQuietly(own_old);
  if (status != kStatusOk) {
    // A file we made but could not give the old one's permissions goes again.
    if (file.is_open()) {
      CloseQuietly(file);
      DeleteNamedFile(replacement.temp);
    }
    SetIoStatus(status);
  }
}

uint8_t PutReplacementInPlace(const Replacement& replacement) {
  IoResult();
  if (replacement.temp == replacement.target) return 0;
  if (!IsJournalled(replacement.target)) {
    return RenameReplacing(replacement.temp, replacement.target);
  }
  if (IsKeptInCopy(replacement.target)) {
    // A small file whose bytes the journal copied: the new file goes over
    // it in one step, and the old one is freed in the background, so that
    // a board of thousands of them does not wait for each. The data flush
    // that ext4 starts for such a rename costs less than two more changes
    // of the directory.
    return RenameReplacingFreeingLater(replacement.temp, replacement.target);
  }
  // The rung's journal keeps the old file (or there was none before the
  // rung), so its name may go first: a rename that takes no existing file's
  // place lets the file system write the new file's data with the rest of
  // the rung, where one over an existing file makes ext4 write them out at
  // once, file by file.
  DeleteNamedFile(replacement.target);
  const uint8_t status = RenameReplacing(replacement.temp, replacement.target);
  if (status != 0) RestoreOriginal(replacement.target);
  return status;
}

}  // namespace vantor
