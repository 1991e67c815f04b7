#include "driver/upgrade_driver.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "convert/event_records.h"
#include "convert/file_base_indexes.h"
#include "convert/file_base_records.h"
#include "convert/group_records.h"
#include "convert/lastread_pointers.h"
#include "convert/message_base_records.h"
#include "convert/scan_settings.h"
#include "convert/server_records.h"
#include "convert/theme_definitions.h"
#include "convert/user_records.h"
#include "convert/rung_files.h"
#include "driver/batch_commit.h"
#include "driver/lock_refusal.h"
#include "driver/system_config.h"
#include "fileio/board_owner.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/interrupts.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"
#include "fileio/run_notes.h"
#include "fileio/upgrade_lock.h"
#include "util/bytes.h"

namespace vantor {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// The length byte and the eight character positions of the version text.
constexpr uint32_t kStampSize = kDataVersionCapacity + 1;

RecordFile& ConfigFile() {
  static RecordFile file;
  return file;
}

void PrintBanner() {
  ConsoleWriteLine();
  ConsoleWriteLine("Vantor BBS Data File Updater v1.12 A39");
  ConsoleWriteLine("Copyright (C) 2026 The Vantor BBS Project");
  ConsoleWriteLine();
}

void PrintClosing() {
  ConsoleWriteLine();
  ConsoleWriteLine("Complete!");
  ConsoleWriteLine();
  ConsoleWriteLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  ConsoleWriteLine("      additional steps depending on the version you are upgrading from.");
}

enum class LoadResult { kLoaded, kCannotOpen, kDamaged };

LoadResult LoadConfigHeader() {
  RecordFile& file = ConfigFile();
  file.Assign(kConfigFileName);
  file.OpenExisting(1);
  if (IoResult() != kStatusOk) return LoadResult::kCannotOpen;
  uint32_t got = file.BlockReadCount(Config.bytes.data(), kConfigHeaderSize);
  uint16_t read_status = IoResult();
  file.Close();
  IoResult();
  // A cut header would leave the directories empty or cut, and every step
  // would then work in the wrong place.
  if (got < kConfigHeaderSize || read_status != kStatusOk) return LoadResult::kDamaged;
  return LoadResult::kLoaded;
}

// The two halves of a stamp. A rung's files cannot take a second
// conversion, so every rung opens "vantor.dat" before its steps and keeps it
// open for its stamp: a version that cannot be recorded stops the run before
// the rung changes anything. Rung 4 opens it after its configuration step,
// which rewrites the file, and keeps it open over its commit.
bool OpenForStamp() {
  RecordFile& file = ConfigFile();
  file.Assign(kConfigFileName);
  file.OpenExisting(1);
  if (IoResult() == kStatusOk) return true;
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
}

bool WriteStamp(std::string_view version) {
  uint8_t* stamp = Config.bytes.data() + kDataVersionOffset;
  std::array<uint8_t, kStampSize> before;
  std::copy_n(stamp, kStampSize, before.begin());
  // Positions behind the new text keep their old bytes, in memory and on disk.
  StoreCountedText(stamp, kDataVersionCapacity, version);
  RecordFile& file = ConfigFile();
  file.BlockWrite(stamp, kStampSize);
  file.Sync();
  file.Close();
  if (IoResult() == kStatusOk) return true;
  std::copy_n(before.begin(), kStampSize, stamp);
  CloseQuietly(file);
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
}

// The version stamped in "vantor.dat" now, read as the driver loads it.
std::string StampedVersion() {
  std::string version;
  ReadStampedVersion(&version);
  return version;
}

JournalChange ToJournal(FileChange change) {
  switch (change) {
    case FileChange::kRewrittenInPlace:
      return JournalChange::kRewrittenInPlace;
    case FileChange::kReplaced:
      return JournalChange::kReplaced;
    case FileChange::kReplacedByRename:
      return JournalChange::kReplacedByRename;
    case FileChange::kCreated:
      break;
  }
  return JournalChange::kCreated;
}

// Plans the rung's files and keeps their originals in the journal; false,
// with its message printed, when the rung cannot start: nothing has changed.
bool BeginRung(int rung, std::string_view to, RungJournal& journal) {
  journal.Plan(DataVersion(), to);
  if (!PlanRungFiles(rung, [&](PlannedFile&& file) {
        journal.Add(file.name, ToJournal(file.change), file.board_name,
                    file.looked ? &file.facts : nullptr);
      })) {
    ConsoleWriteLine("Error reading MBASES.DAT or FBASES.DAT, data version not updated");
    return false;
  }
  std::string failed;
  if (journal.Begin(&failed)) return true;
  if (!journal.refusal().empty()) {
    ConsoleWriteLine("Error keeping the original of " + failed + ": " + journal.refusal() +
                     "; nothing was changed, data version not updated");
  } else if (failed == kJournalFileName) {
    ConsoleWriteLine("Error writing VANTOR-UPGRADE.JOURNAL, data version not updated");
  } else if (failed == FileBehindName(kConfigFileName)) {
    // A configuration that cannot even be read cannot take the stamp.
    ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  } else {
    ConsoleWriteLine("Error keeping the original of " + failed + ", data version not updated");
  }
  return false;
}

// A reported failure: every file goes back to where the rung found it.
void RollBackRung(RungJournal& journal) {
  CloseQuietly(ConfigFile());
  std::string failed;
  if (!journal.RollBack(&failed)) {
    ConsoleWriteLine("Error restoring " + failed + ", run the upgrade again to finish restoring");
  }
}

// The rung's files on the disk, then its stamp: after a crash the stamp never
// runs ahead of the files. The journal goes once the stamp is there.
bool StampRung(std::string_view version, RungJournal& journal) {
  if (!journal.SyncChanges()) {
    ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
    RollBackRung(journal);
    return false;
  }
  if (!WriteStamp(version)) {
    RollBackRung(journal);
    return false;
  }
  journal.Finish();
  return true;
}

// The rung ends without its stamp, keeping its files: they go to the disk
// before the journal goes. Files that cannot be made durable are put back
// instead; false then, with the message printed.
bool EndRungWithoutStamp(RungJournal& journal, bool changed = true) {
  CloseQuietly(ConfigFile());
  if (journal.EndKeepingChanges()) return true;
  if (changed) ConsoleWriteLine("Error writing the converted files to the disk, they are put back");
  RollBackRung(journal);
  return false;
}


// kInterruptedInRung: a signal stopped a rung, which was rolled back;
// kInterrupted: it stopped the run between rungs.
enum class LadderEnd { kCompleted, kFailed, kEndProgram, kInterruptedInRung, kInterrupted };

// Asked at the safe points of a rung (before each step, before the stamp):
// whether a signal asked the run to stop. The rung under way is then rolled
// back, and the run ends once it has said so.
bool StopRequested(RungJournal& journal) {
  if (InterruptSignal() == 0) return false;
  RollBackRung(journal);
  return true;
}

// Rungs 1 to 3 begin their journal and open "vantor.dat" for their stamp
// before any step; false when either failed and nothing has changed.
bool StartRung(int rung, std::string_view to, RungJournal& journal) {
  if (!BeginRung(rung, to, journal)) return false;
  if (OpenForStamp()) return true;
  EndRungWithoutStamp(journal, false);
  return false;
}

// Rung 1: its steps report for themselves and the rung goes on.
LadderEnd RunRung1() {
  RungJournal journal;
  if (!StartRung(1, "1.12 A3", journal)) return LadderEnd::kFailed;
  struct Step {
    std::string_view name;
    void (*run)();
  };
  for (const Step& step : {Step{"lastread pointers", UpdateLastreadPointers},
                           Step{"group records", UpdateGroupRecords},
                           Step{"file base list indexes", CreateFileBaseIndexes}}) {
    if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
    NoteStepBegins(step.name);
    step.run();
  }
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  return StampRung("1.12 A3", journal) ? LadderEnd::kCompleted : LadderEnd::kFailed;
}

// Rung 2: a theme file that cannot be converted ends the program.
LadderEnd RunRung2() {
  RungJournal journal;
  if (!StartRung(2, "1.12 A19", journal)) return LadderEnd::kFailed;
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  NoteStepBegins("theme definitions");
  if (!UpdateThemeDefinitions()) {
    return EndRungWithoutStamp(journal) ? LadderEnd::kEndProgram : LadderEnd::kFailed;
  }
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  return StampRung("1.12 A19", journal) ? LadderEnd::kCompleted : LadderEnd::kFailed;
}

// Rung 3: a scan step that fails leaves the version, and says what to do.
LadderEnd RunRung3() {
  RungJournal journal;
  if (!StartRung(3, "1.12 A37", journal)) return LadderEnd::kFailed;
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  NoteStepBegins("message and file scan settings");
  if (UpdateScanSettings()) {
    if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
    return StampRung("1.12 A37", journal) ? LadderEnd::kCompleted : LadderEnd::kFailed;
  }
  if (!EndRungWithoutStamp(journal)) return LadderEnd::kFailed;
  ConsoleWriteLine("An error occured during conversion.");
  ConsoleWriteLine("You may need to delete *.scn in the DATA directory");
  ConsoleWriteLine("and MSGS directory");
  return LadderEnd::kCompleted;
}

// Rung 4: the batch of ".new" files, committed only when all succeed. A
// batch that stops keeps its ".new" files and the new configuration; the
// next run repeats it.
LadderEnd RunRung4() {
  RungJournal journal;
  if (!BeginRung(4, kLatestVersion, journal)) return LadderEnd::kFailed;
  struct Step {
    std::string_view name;
    bool (*run)();
  };
  for (const Step& step : {Step{"base configuration", UpdateSystemConfig},
                           Step{"user records", UpdateUserRecords},
                           Step{"file base records", UpdateFileBaseRecords},
                           Step{"message base records", UpdateMessageBaseRecords},
                           Step{"server records", UpdateServerRecords},
                           Step{"event records", UpdateEventRecords}}) {
    if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
    NoteStepBegins(step.name);
    if (step.run()) continue;
    return EndRungWithoutStamp(journal) ? LadderEnd::kCompleted : LadderEnd::kFailed;
  }
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  NoteStepBegins("commit");
  if (!OpenForStamp() || !CommitBatch()) {
    RollBackRung(journal);
    return LadderEnd::kFailed;
  }
  if (StopRequested(journal)) return LadderEnd::kInterruptedInRung;
  return StampRung(kLatestVersion, journal) ? LadderEnd::kCompleted : LadderEnd::kFailed;
}

// The ladder: each rung upgrades the files of one version to the next and
// stamps it, so one run climbs as far as its steps succeed. Every rung runs
// inside its journal: it is stamped whole, or every file goes back. Each rung
// is tested against the version as the rungs before it left it.
LadderEnd RunLadder() {
  struct Rung {
    std::string_view from;
    LadderEnd (*run)();
  };
  static constexpr Rung kRungs[] = {
      {"1.10 A11", RunRung1}, {"1.12 A3", RunRung2}, {"1.12 A19", RunRung3}, {"1.12 A37", RunRung4}};
  for (int number = 1; number <= kRungCount; ++number) {
    const Rung& rung = kRungs[number - 1];
    if (DataVersion() != rung.from) continue;
    // Between rungs nothing is under way: a signal ends the run here.
    if (InterruptSignal() != 0) return LadderEnd::kInterrupted;
    NoteRungBegins(number, rung.from, kLadderVersions[number]);
    const LadderEnd end = rung.run();
    if (end != LadderEnd::kCompleted) return end;
  }
  return LadderEnd::kCompleted;
}

// One line on what the start of the run found; false when the run must stop.
bool ReportRecovery(const RecoveryReport& report) {
  using Outcome = RecoveryReport::Outcome;
  switch (report.outcome) {
    case Outcome::kNoJournal:
      return true;
    case Outcome::kNothingChanged:
      ConsoleWriteLine("An interrupted upgrade had changed nothing yet; its journal was removed");
      return true;
    case Outcome::kFinished:
      ConsoleWriteLine("An interrupted upgrade to v" + report.to +
                       " had finished; its kept files were removed");
      return true;
    case Outcome::kEnded:
      ConsoleWriteLine("An interrupted upgrade from v" + report.from + " had ended short of v" +
                       report.to + "; its kept files were removed");
      return true;
    case Outcome::kRolledBack:
      ConsoleWriteLine("An interrupted upgrade from v" + report.from + " to v" + report.to +
                       " was rolled back; its files are as before it");
      return true;
    case Outcome::kCannotAct:
      break;
  }
  if (!report.reason.empty()) {
    ConsoleWriteLine("Cannot recover the interrupted upgrade: " + report.reason +
                     "; nothing was changed, see " + kJournalFileName);
  } else if (report.kept_missing) {
    ConsoleWriteLine("Cannot recover the interrupted upgrade: its kept original " + report.file +
                     " is missing; nothing was changed, see " + kJournalFileName);
  } else {
    ConsoleWriteLine("Cannot recover the interrupted upgrade: " + report.file +
                     " could not be restored; see " + kJournalFileName);
  }
  return false;
}

}  // namespace

bool PlannableInRung(std::string_view from, std::string_view name) {
  return IsPlannableName(FirstRungFor(from), name);
}

namespace {

// A restore stopped part way left a board that is neither the backed-up one
// nor the one it replaced; only that restore run again finishes it. true,
// with the one line printed, when one is under way.
bool RefuseUnfinishedRestore() {
  std::string directory;
  if (!RestoreUnfinished(&directory)) return false;
  if (directory.empty()) {
    ConsoleWriteLine(std::string("An interrupted restore is not finished (") + kRestoreMarkerName +
                     " names no backup); run vantor-upgrade --restore DIR again with its backup "
                     "directory; nothing was changed");
  } else {
    ConsoleWriteLine("An interrupted restore from " + directory +
                     " is not finished; run vantor-upgrade --restore " + directory +
                     " again; nothing was changed");
  }
  return true;
}

bool JournalLeft() {
  return IsExistingFile(kJournalFileName) || IsSymbolicLinkName(kJournalFileName);
}

bool ReportLoadFailure(LoadResult loaded) {
  switch (loaded) {
    case LoadResult::kCannotOpen:
      ConsoleWriteLine("Error opening VANTOR.DAT run this in root Vantor directory");
      return true;
    case LoadResult::kDamaged:
      ConsoleWriteLine("Error reading VANTOR.DAT, the file is damaged");
      return true;
    case LoadResult::kLoaded:
      break;
  }
  return false;
}

void PrintVersions() {
  ConsoleWriteLine("Current data file version.....: v" + DataVersion());
  ConsoleWriteLine(std::string("Latest data file revision is..: v") + kLatestVersion);
  ConsoleWriteLine();
}

// The line after the banner when the run acts as the board's owner; false,
// with its line, when that identity could not be taken.
bool ReportBoardOwner(const BoardOwnership& ownership) {
  const std::string whose =
      ownership.whose == "." ? "the board's root directory" : std::string("VANTOR.DAT");
  if (ownership.status != kStatusOk) {
    ConsoleWriteLine("Cannot run as " + DescribeUser(ownership.became) + ", the owner of " +
                     whose + " (status " + std::to_string(ownership.status) +
                     "); nothing was changed");
    return false;
  }
  if (ownership.became.switched) {
    ConsoleWriteLine("Running as " + DescribeUser(ownership.became) + ", the owner of " + whose);
  }
  return true;
}

// A lock that cannot be taken, for a reason other than another upgrader:
// the board is read only to tell that there is nothing to do (a read-only
// board that is up to date stays the success it always was), else the
// real cause ends the run.
int RunWithoutLock(PlatformStatus refused, const std::function<bool()>& before_changes) {
  if (refused != kStatusAccessDenied && !JournalLeft() && !RestoreUnfinished()) {
    const LoadResult loaded = LoadConfigHeader();
    if (ReportLoadFailure(loaded)) return kExitFailure;
    if (DataVersion() == kLatestVersion) {
      PrintVersions();
      if (before_changes && !before_changes()) return kExitFailure;
      ConsoleWriteLine("No actions to take, your data files are up to date");
      return kExitOk;
    }
  }
  ConsoleWriteLine(LockRefusal(refused) + "; nothing was changed");
  return kExitFailure;
}

// The run stopped on a signal, in a rung (rolled back) or between rungs.
int ReportInterruption(bool in_rung) {
  const int signal = InterruptSignal();
  std::string line = "Interrupted by " + SignalName(signal) + ": ";
  if (JournalLeft()) {
    line += "the rung under way could not be rolled back; run the upgrade again to finish it";
  } else {
    if (in_rung) line += "the rung under way was rolled back; ";
    line += "the data version is v" + StampedVersion();
  }
  ConsoleWriteLine(line);
  return InterruptedExitStatus(signal);
}

// A run that ends as it should still tells of a signal caught on the way
// (its last rung was stamped meanwhile): the signal's status, and the line.
int EndOfRun() { return InterruptSignal() == 0 ? kExitOk : ReportInterruption(false); }

// The end of a run whose ladder ended with `end`: the bare exit status.
int EndOfLadder(LadderEnd end) {
  switch (end) {
    case LadderEnd::kFailed:
      return kExitFailure;
    case LadderEnd::kEndProgram:
      return EndOfRun();
    case LadderEnd::kInterruptedInRung:
      return ReportInterruption(true);
    case LadderEnd::kInterrupted:
      return ReportInterruption(false);
    case LadderEnd::kCompleted:
      break;
  }
  PrintClosing();
  return EndOfRun();
}

}  // namespace

bool ReadStampedVersion(std::string* version) {
  IoResult();
  const uint8_t saved_mode = OpenMode;
  OpenMode = kModeReadWriteShared & ~kModeReadWrite;
  RecordFile file(kConfigFileName);
  file.OpenExisting(1);
  OpenMode = saved_mode;
  const bool opened = IoResult() == kStatusOk;
  std::array<uint8_t, kConfigHeaderSize> header{};
  const uint32_t got = opened ? file.BlockReadCount(header.data(), kConfigHeaderSize) : 0;
  const bool whole = opened && IoResult() == kStatusOk && got == kConfigHeaderSize;
  CloseQuietly(file);
  *version = std::string(CountedText(std::span<const uint8_t>(header).first(got), 255));
  return whole;
}

int FirstRungFor(std::string_view version) {
  for (int rung = 1; rung <= kRungCount; ++rung) {
    if (kLadderVersions[rung - 1] == version) return rung;
  }
  return 0;
}

bool StampVersion(std::string_view version) {
  return OpenForStamp() && WriteStamp(version);
}

namespace {

// The status under --strict of a run whose ladder ended with `end` and the
// bare status `bare`. Only the version the ladder left tells whether every
// rung was stamped: the steps of rung 1 report their failures and go on,
// the scan step and a failed batch step end their rung without its stamp,
// the theme step ends the program. A signal keeps its own status.
int StrictStatus(LadderEnd end, int bare) {
  switch (end) {
    case LadderEnd::kInterruptedInRung:
    case LadderEnd::kInterrupted:
      return bare;
    case LadderEnd::kFailed:
    case LadderEnd::kEndProgram:
    case LadderEnd::kCompleted:
      break;
  }
  if (InterruptSignal() != 0) return bare;
  return DataVersion() == kLatestVersion ? bare : kExitNotUpgraded;
}

int UpgradeRun(const std::function<bool()>& before_changes, int* strict_status) {
  PrintBanner();
  if (!ReportBoardOwner(ActAsBoardOwner(kConfigFileName))) return kExitFailure;
  // The lock comes before the board is read: a run that waited for it reads
  // what the run before it left, never what it found before that run.
  UpgradeLock lock;
  PlatformStatus refused = kStatusOk;
  if (!lock.Acquire(&refused)) return RunWithoutLock(refused, before_changes);
  CatchInterrupts();
  if (RefuseUnfinishedRestore()) return kExitFailure;
  // A journal left by an interrupted run is recovered first: the run may
  // have been stopped while "vantor.dat" itself was being replaced.
  const LoadResult loaded = LoadConfigHeader();
  const bool journal_left = JournalLeft();
  if (!journal_left && ReportLoadFailure(loaded)) return kExitFailure;
  if (journal_left) {
    NoteStepBegins("recovery");
    if (!ReportRecovery(RecoverInterruptedRung(StampedVersion, PlannableInRung))) {
      return kExitFailure;
    }
    // The recovery may have put an older "vantor.dat" back.
    Config = ConfigHeader{};
    if (ReportLoadFailure(LoadConfigHeader())) return kExitFailure;
  }
  PrintVersions();
  if (before_changes && !before_changes()) return kExitFailure;
  if (DataVersion() == kLatestVersion) {
    ConsoleWriteLine("No actions to take, your data files are up to date");
    return EndOfRun();
  }
  const LadderEnd end = RunLadder();
  const int bare = EndOfLadder(end);
  *strict_status = StrictStatus(end, bare);
  return bare;
}

}  // namespace

int UpgradeDriver(const std::function<bool()>& before_changes, int* strict_status) {
  int strict = -1;
  const int bare = UpgradeRun(before_changes, &strict);
  // Every ending before the ladder ends the same run under --strict.
  if (strict_status != nullptr) *strict_status = strict < 0 ? bare : strict;
  return bare;
}

}  // namespace vantor
