#include "driver/backup.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "convert/rung_files.h"
#include "driver/backup_manifest.h"
#include "driver/check_report.h"
#include "driver/lock_refusal.h"
#include "driver/program.h"
#include "driver/upgrade_driver.h"
#include "fileio/board_owner.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"
#include "fileio/upgrade_lock.h"
#include "fileio/whole_files.h"

namespace vantor {
namespace {

constexpr int kExitFailure = 1;
// Written beside each file it puts back, then renamed over it.
constexpr char kRestoreTempName[] = "vantor-upgrade-restore.tmp";
constexpr char kUnfinishedText[] =
    "A backup of vantor-upgrade was begun in this directory and not finished;\n"
    "it cannot be restored. The board was not changed by it.\n";

std::string Reason(PlatformStatus status) {
  switch (status) {
    case kStatusWriteFailed:
      return "the disk is full";
    case kStatusAccessDenied:
      return "locked by another program, or no permission";
    case kStatusFileNotFound:
    case kStatusPathNotFound:
      return "not found";
    default:
      return "status " + std::to_string(status);
  }
}

// The backup is written with the rights of the board's owner, whom the run
// acts as: a directory only root may write is refused.
std::string AsOwner(PlatformStatus status) {
  const OwnerSwitch& owner = BoardOwnerInEffect();
  if (!owner.switched || status != kStatusAccessDenied) return "";
  return "; the backup is written as " + DescribeUser(owner) +
         ", the board's owner, who must be able to write there";
}

std::string InDirectory(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string CopyName(size_t index) {
  char text[16];
  std::snprintf(text, sizeof text, "%05zu", index + 1);
  return text;
}

std::string Directory(const std::string& name) {
  std::string directory = DirectoryOf(name);
  return directory.empty() ? std::string("./") : directory;
}

// The files and names of every rung the board will climb, each once.
bool PlanBackup(BackupManifest* manifest, std::string* error) {
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (!seen.insert(CanonicalName(name)).second) return;
    if (IsExistingFile(name)) {
      manifest->files.push_back({name, CopyName(manifest->files.size()), 0, 0, 0});
    } else {
      manifest->created.push_back(name);
    }
  };
  const int first = FirstRungFor(manifest->version);
  for (int rung = first; first != 0 && rung <= kRungCount; ++rung) {
    std::vector<PlannedFile> planned;
    if (!PlanRungFiles(rung, &planned)) {
      *error = "the message or file bases cannot be read through";
      return false;
    }
    for (const PlannedFile& file : planned) {
      if (file.name.find('\n') != std::string::npos) {
        *error = "a file name holds a line end";
        return false;
      }
      add(file.name);
    }
  }
  // The run's own journal, made and removed by it.
  if (first != 0) add(kJournalFileName);
  return true;
}

// Puts the saved copy back in the place of `file.name` in the one way the
// board's files are replaced: written beside it, then renamed over it.
PlatformStatus PutBack(const std::string& copy, const SavedFile& file) {
  IoResult();
  const Replacement replacement = ReplacementOf(file.name, kRestoreTempName);
  RecordFile out;
  CreateReplacement(out, replacement, 1);
  if (uint16_t status = IoResult()) return status;
  PlatformStatus read = ReadFileRecords(copy, 1, [&](std::span<const uint8_t> block) {
    out.BlockWrite(block.data(), static_cast<uint32_t>(block.size()));
  });
  out.Sync();
  out.Close();
  uint16_t status = IoResult();
  if (status == kStatusOk) status = read;
  // The permission bits the file had when it was saved.
  if (status == kStatusOk) status = SetModeOf(replacement.temp, file.mode);
  // After the bytes, which change it; the restore's final sync keeps it.
  if (status == kStatusOk && file.has_mtime) {
    status = SetModificationTimeOf(replacement.temp, file.mtime_ns);
  }
  if (status == kStatusOk) status = PutReplacementInPlace(replacement);
  if (status != kStatusOk) DeleteNamedFile(replacement.temp);
  return status;
}

class Backup {
 public:
  explicit Backup(std::string directory) : directory_(std::move(directory)) {}

  // Copies, verifies and syncs; on failure everything it made is removed
  // again and `error` says what failed.
  bool Take(std::string* error) {
    manifest_.root = AbsoluteName(".");
    if (manifest_.root.empty() || manifest_.root.back() != '/') manifest_.root += '/';
    manifest_.version = DataVersion();
    // Its kept originals are no board files, and a restore could not tell
    // them from those of a later run.
    if (IsExistingFile(kJournalFileName)) {
      *error = std::string(kJournalFileName) + ": an interrupted run must be finished first";
      return false;
    }
    if (!PlanBackup(&manifest_, error)) return false;
    if (InspectDirectory(directory_) == DirectoryState::kMissing) {
      if (PlatformStatus status = MakeDirectory(directory_)) {
        *error = directory_ + ": cannot be created (" + Reason(status) + ")" + AsOwner(status);
        return false;
      }
      made_directory_ = true;
    }
    // Until it goes again, the directory tells that the backup is not whole.
    const std::string unfinished = InDirectory(directory_, kUnfinishedBackupName);
    PlatformStatus marked = WriteNewFile(unfinished, kUnfinishedText);
    if (marked == kStatusOk) {
      marked_ = true;
      marked = SyncFileSystemHolding(directory_);
    }
    if (marked != kStatusOk) {
      *error = unfinished + ": cannot be written (" + Reason(marked) + ")" + AsOwner(marked);
      return Undo();
    }
    for (SavedFile& file : manifest_.files) {
      const std::string copy = InDirectory(directory_, file.copy);
      FileDigest digest;
      PlatformStatus status = CopyToNewFile(file.name, copy, &digest);
      if (status != kStatusOk) {
        *error = file.name + ": cannot be copied (" + Reason(status) + ")" + AsOwner(status);
        return Undo();
      }
      made_.push_back(copy);
      file.size = digest.size;
      file.mode = digest.mode;
      file.checksum = digest.checksum;
      file.has_mtime = digest.has_mtime;
      file.mtime_ns = digest.mtime_ns;
      bytes_ += digest.size;
    }
    // Every copy is read back and compared before the manifest vouches for it.
    for (const SavedFile& file : manifest_.files) {
      FileDigest digest;
      PlatformStatus status = DigestFile(InDirectory(directory_, file.copy), &digest);
      if (status != kStatusOk || digest.size != file.size || digest.checksum != file.checksum ||
          digest.mode != file.mode) {
        *error = file.name + ": its copy does not read back the same";
        return Undo();
      }
    }
    const std::string manifest_name = InDirectory(directory_, kManifestFileName);
    const std::string text = FormatManifest(manifest_);
    if (PlatformStatus status = WriteNewFile(manifest_name, text)) {
      *error = manifest_name + ": cannot be written (" + Reason(status) + ")" + AsOwner(status);
      return Undo();
    }
    made_.push_back(manifest_name);
    std::string written;
    if (ReadWholeFile(manifest_name, &written) != kStatusOk || written != text) {
      *error = manifest_name + ": does not read back the same";
      return Undo();
    }
    // The copies' names too must survive a power cut before the upgrade,
    // and so must the mark's removal: a mark back after a power cut would
    // refuse the restore of a board the upgrade had changed.
    if (SyncFileSystemHolding(directory_) != kStatusOk) {
      *error = directory_ + ": cannot be pushed to the disk";
      return Undo();
    }
    if (!DeleteNamedFile(unfinished)) {
      *error = unfinished + ": cannot be removed";
      return Undo();
    }
    if (SyncFileSystemHolding(directory_) != kStatusOk) {
      *error = directory_ + ": cannot be pushed to the disk";
      return Undo();
    }
    marked_ = false;
    return true;
  }

  const BackupManifest& manifest() const { return manifest_; }
  uint64_t bytes() const { return bytes_; }

 private:
  // The mark goes last, so that a crash in here still leaves it.
  bool Undo() {
    for (const std::string& name : made_) DeleteNamedFile(name);
    if (marked_) DeleteNamedFile(InDirectory(directory_, kUnfinishedBackupName));
    if (made_directory_) RemoveEmptyDirectory(directory_);
    return false;
  }

  std::string directory_;
  BackupManifest manifest_;
  std::vector<std::string> made_;
  bool made_directory_ = false;
  bool marked_ = false;
  uint64_t bytes_ = 0;
};

// Whether `directory` holds the mark of a backup that was cut short.
bool HoldsUnfinishedBackup(const std::string& directory) {
  return IsExistingFile(InDirectory(directory, kUnfinishedBackupName));
}

// Refuses a backup directory that holds anything, before the run starts.
bool UsableBackupDirectory(const std::string& directory) {
  std::string problem;
  if (HoldsUnfinishedBackup(directory)) {
    ConsoleWriteErrorLine("vantor-upgrade: backup directory '" + directory +
                          "' holds an unfinished backup (a backup was interrupted before its "
                          "manifest was complete); remove it or give another directory");
    return false;
  }
  switch (InspectDirectory(directory)) {
    case DirectoryState::kMissing:
    case DirectoryState::kEmpty:
      return true;
    case DirectoryState::kNotEmpty:
      problem = "is not empty; give a new or an empty directory";
      break;
    case DirectoryState::kNotDirectory:
      problem = "is not a directory";
      break;
    case DirectoryState::kUnreadable:
      problem = "cannot be read";
      break;
  }
  ConsoleWriteErrorLine("vantor-upgrade: backup directory '" + directory + "' " + problem);
  return false;
}

}  // namespace

int RunBackupAndUpgrade(const std::string& directory, bool strict) {
  if (!UsableBackupDirectory(directory)) return kExitUsage;
  int strict_status = 0;
  const int status = UpgradeDriver([&] {
    IoResult();
    Backup backup(directory);
    std::string error;
    if (!backup.Take(&error)) {
      ConsoleWriteLine("Backup FAILED: " + error + "; nothing was changed");
      return false;
    }
    const BackupManifest& manifest = backup.manifest();
    ConsoleWriteLine("Backup: " + Counted(manifest.files.size(), "file", "files") + " (" +
                     Counted(backup.bytes(), "byte", "bytes") + ") copied to " + directory +
                     " and verified; " + Counted(manifest.created.size(), "name", "names") +
                     " the upgrade may create listed");
    ConsoleWriteLine();
    return true;
  }, &strict_status);
  return strict ? strict_status : status;
}

namespace {

// Whether `name` is one of the files the program keeps for itself: the
// restore's mark, the lock, the restore's temporary files and the
// originals an interrupted run kept, and with `journal` the run's journal.
bool IsOwnFile(const std::string& name, bool journal) {
  const std::string canonical = CanonicalName(name);
  const std::string base = BaseNameOf(name);
  return canonical == CanonicalName(kRestoreMarkerName) ||
         canonical == CanonicalName(kLockFileName) ||
         (journal && canonical == CanonicalName(kJournalFileName)) || base == kRestoreTempName ||
         base.starts_with(kKeptFilePrefix);
}

// A manifest the restore can carry out as it says: each name one the
// platform takes whole (a longer one would be cut to another file's name)
// and listed once, none in the backup directory, whose copies a file put
// back there would replace, and none of the program's own files put back
// (the journal may be among the names to remove). false with the reason in
// `error`.
bool NamesAreUsable(const std::string& directory, const BackupManifest& manifest,
                    std::string* error) {
  const std::string backup = DirectoryOf(CanonicalName(InDirectory(directory, kManifestFileName)));
  std::set<std::string> seen;
  auto check = [&](const std::string& name, bool saved) {
    if (name.size() > kMaxNameLength) {
      *error = "the manifest lists a name longer than " + std::to_string(kMaxNameLength) +
               " characters";
      return false;
    }
    const std::string canonical = CanonicalName(name);
    if (!seen.insert(canonical).second) {
      *error = "the manifest lists " + name + " twice";
    } else if (DirectoryOf(canonical) == backup) {
      *error = "the manifest lists " + name + ", a name in the backup directory";
    } else if (IsOwnFile(name, saved)) {
      *error = "the manifest lists " + name + ", a file of vantor-upgrade's own";
    } else {
      return true;
    }
    return false;
  };
  return std::ranges::all_of(manifest.files,
                             [&](const SavedFile& file) { return check(file.name, true); }) &&
         std::ranges::all_of(manifest.created,
                             [&](const std::string& name) { return check(name, false); });
}

// The manifest of the backup in `directory`, read and checked against the
// board in the current directory; false with the reason in `error`.
bool LoadManifestFor(const std::string& directory, BackupManifest* manifest, std::string* error) {
  std::string text;
  const std::string manifest_name = InDirectory(directory, kManifestFileName);
  if (PlatformStatus status = ReadWholeFile(manifest_name, &text)) {
    *error = "no manifest can be read (" + Reason(status) + ")";
    return false;
  }
  ParseManifest(text, manifest, error);
  if (!error->empty()) return false;
  std::string root = AbsoluteName(".");
  if (root.empty() || root.back() != '/') root += '/';
  if (manifest->root != root) {
    *error = "it is the backup of the board in " + manifest->root + "; run this there";
    return false;
  }
  return NamesAreUsable(directory, *manifest, error);
}

// Every file must have a place to go back to before the first is put back:
// a name in a directory that is there, and no directory; and the journal
// the restore removes must be no directory either. false, with the message
// printed, when one is not so.
bool PlacesAreThere(const BackupManifest& manifest) {
  auto is_directory = [](const std::string& name) {
    const DirectoryState state = InspectDirectory(name);
    return state != DirectoryState::kMissing && state != DirectoryState::kNotDirectory;
  };
  if (is_directory(kJournalFileName)) {
    ConsoleWriteLine(std::string("Restore FAILED: ") + kJournalFileName +
                     " is a directory, which the restore cannot remove; nothing was changed");
    return false;
  }
  for (const SavedFile& file : manifest.files) {
    std::string problem;
    if (!is_directory(Directory(file.name))) {
      problem = "its directory is not there";
    } else if (is_directory(file.name)) {
      problem = "a directory has its name";
    } else {
      continue;
    }
    ConsoleWriteLine("Restore FAILED: " + file.name + " cannot be put back (" + problem +
                     "); nothing was changed");
    return false;
  }
  return true;
}

// Every copy must be whole before the first file is put back; false, with
// the message printed, when one is not.
bool CopiesMatch(const std::string& directory, const BackupManifest& manifest) {
  for (const SavedFile& file : manifest.files) {
    FileDigest digest;
    PlatformStatus status = DigestFile(InDirectory(directory, file.copy), &digest);
    if (status != kStatusOk || digest.size != file.size || digest.checksum != file.checksum) {
      ConsoleWriteLine("Restore FAILED: the copy of " + file.name + " in " + directory +
                       " does not match the manifest; nothing was changed");
      return false;
    }
  }
  return true;
}

// Makes the restore a transaction before its first change: the mark that it
// is under way, then no journal left to roll back over the files it puts
// back. In this order: a journal gone without the mark would let the next
// upgrade climb on from a rung it left half done. false, with the message
// printed, when it cannot begin.
bool BeginRestore(const std::string& source) {
  std::string unfinished;
  RestoreUnfinished(&unfinished);
  // The files another backup put back part way are no part of this one's
  // board: only that restore can finish what it began.
  if (!unfinished.empty() && unfinished != source) {
    ConsoleWriteLine("Restore FAILED: an interrupted restore from " + unfinished +
                     " is not finished; run vantor-upgrade --restore " + unfinished +
                     " again; nothing was changed");
    return false;
  }
  // A mark that names no backup was cut before anything was put back.
  if (unfinished.empty()) {
    if (PlatformStatus status = MarkRestoreBegun(source)) {
      // Nothing was put back yet, so the mark may go again.
      const bool removed = MarkRestoreFinished() == kStatusOk;
      ConsoleWriteLine(std::string("Restore FAILED: ") + kRestoreMarkerName +
                       " cannot be written (" + Reason(status) + ")" +
                       (removed ? "; nothing was changed" : "; run the restore again"));
      return false;
    }
  }
  if (PlatformStatus status = DisarmJournal()) {
    ConsoleWriteLine(std::string("Restore FAILED: ") + kJournalFileName +
                     " cannot be removed (" + Reason(status) + "); run the restore again");
    return false;
  }
  return true;
}

// Pushes the file systems of `directories` to the disk, each tried; false
// when one fails. A directory that does not exist holds nothing put back or
// removed, and a sync of it could only fail.
bool SyncDirectories(const std::set<std::string>& directories) {
  bool durable = true;
  for (const std::string& dir : directories) {
    const DirectoryState state = InspectDirectory(dir);
    if (state == DirectoryState::kMissing || state == DirectoryState::kNotDirectory) continue;
    durable = SyncFileSystemHolding(dir) == kStatusOk && durable;
  }
  return durable;
}

}  // namespace

int RunRestore(const std::string& directory) {
  // As the upgrade does: the board's files are put back with its owner's
  // rights, and the files made belong to the owner.
  const BoardOwnership owner = ActAsBoardOwner(kConfigFileName);
  if (owner.status != kStatusOk) {
    ConsoleWriteLine("Restore FAILED: cannot run as " + DescribeUser(owner.became) +
                     ", the board's owner (" + Reason(owner.status) + "); nothing was changed");
    return kExitFailure;
  }
  if (owner.became.switched) {
    ConsoleWriteLine("Running as " + DescribeUser(owner.became) + ", the board's owner");
  }
  if (HoldsUnfinishedBackup(directory)) {
    ConsoleWriteErrorLine("vantor-upgrade: '" + directory +
                          "' holds an unfinished backup (a backup was interrupted before its "
                          "manifest was complete), which cannot be restored; the board was not "
                          "changed by it");
    return kExitUsage;
  }
  BackupManifest manifest;
  std::string error;
  if (!LoadManifestFor(directory, &manifest, &error)) {
    ConsoleWriteErrorLine("vantor-upgrade: '" + directory +
                          "' holds no backup to restore: " + error);
    return kExitUsage;
  }
  if (!CopiesMatch(directory, manifest) || !PlacesAreThere(manifest)) return kExitFailure;
  UpgradeLock lock;
  PlatformStatus refused = kStatusOk;
  if (!lock.Acquire(&refused)) {
    ConsoleWriteLine(refused == kStatusAccessDenied
                         ? std::string("Restore FAILED: another vantor-upgrade is running on "
                                       "this board; nothing was changed")
                         : "Restore FAILED: " + LockRefusal(refused) + "; nothing was changed");
    return kExitFailure;
  }
  if (!BeginRestore(AbsoluteName(directory))) return kExitFailure;
  // The root holds the mark, and its removal waits for every sync.
  std::set<std::string> directories = {"./"};
  for (const SavedFile& file : manifest.files) {
    if (PlatformStatus status = PutBack(InDirectory(directory, file.copy), file)) {
      ConsoleWriteLine("Restore FAILED: " + file.name + " cannot be put back (" + Reason(status) +
                       "); run the restore again");
      return kExitFailure;
    }
    directories.insert(Directory(file.name));
    ConsoleWriteLine("restored " + file.name);
  }
  int removed = 0;
  for (const std::string& name : manifest.created) {
    directories.insert(Directory(name));
    if (!IsExistingFile(name)) continue;
    if (!DeleteNamedFile(name)) {
      ConsoleWriteLine("Restore FAILED: " + name + " cannot be removed; run the restore again");
      return kExitFailure;
    }
    ++removed;
    ConsoleWriteLine("removed " + name);
  }
  // Originals that an interrupted run kept beside its files belong to the
  // journal disarmed above.
  for (const std::string& dir : directories) {
    for (const std::string& name : NamesStartingWith(dir, kKeptFilePrefix)) {
      DeleteNamedFile(InDirectory(dir, name));
      ++removed;
      ConsoleWriteLine("removed " + InDirectory(dir, name));
    }
  }
  // Only a board whose every file is back on the disk may lose its mark.
  if (!SyncDirectories(directories) || MarkRestoreFinished() != kStatusOk) {
    ConsoleWriteLine(
        "Restore FAILED: the restored files cannot be pushed to the disk; run the restore again");
    return kExitFailure;
  }
  ConsoleWriteLine("Restore complete: " + Counted(manifest.files.size(), "file", "files") +
                   " put back from " + directory + ", " +
                   Counted(static_cast<uint64_t>(removed), "file", "files") +
                   " the upgrade made removed; the data version is " + manifest.version + " again");
  return 0;
}

}  // namespace vantor
