#include "driver/upgrade_driver.h"

#include <algorithm>
#include <array>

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
#include "driver/batch_commit.h"
#include "driver/system_config.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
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
// conversion, so every rung opens "vantor.dat" before it starts and keeps
// it open for its stamp: a version that cannot be recorded stops the run
// before the rung instead of after it, when the next run would convert the
// rung's files again. Rung 4 opens it after its configuration step, which
// rewrites the file, and keeps it open over its commit.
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
  // The rung's files must be on the disk before the version that says they
  // are converted, and that version before the next rung's work: after a
  // crash the stamp never runs ahead of the files, nor behind them.
  SyncAllFileSystems();
  RecordFile& file = ConfigFile();
  file.BlockWrite(stamp, kStampSize);
  file.Sync();
  file.Close();
  if (IoResult() == kStatusOk) return true;
  // A write that failed part way would leave a version no rung knows, and
  // one whose close failed may still have landed: the old version is
  // written back, as far as the file still lets us.
  std::copy_n(before.begin(), kStampSize, stamp);
  CloseQuietly(file);
  file.OpenExisting(1);
  file.BlockWrite(stamp, kStampSize);
  CloseQuietly(file);
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
}

// The ladder: each rung upgrades the files of one version to the next and
// stamps it, so one run climbs as far as its steps succeed.
bool RunLadder() {
  if (DataVersion() == "1.10 A11") {
    // Rung 1: its steps report for themselves and the rung goes on.
    if (!OpenForStamp()) return false;
    UpdateLastreadPointers();
    UpdateGroupRecords();
    CreateFileBaseIndexes();
    if (!WriteStamp("1.12 A3")) return false;
  }
  if (DataVersion() == "1.12 A3") {
    // Rung 2: the theme step ends the program itself when it fails.
    if (!OpenForStamp()) return false;
    UpdateThemeDefinitions();
    if (!WriteStamp("1.12 A19")) return false;
  }
  if (DataVersion() == "1.12 A19") {
    // Rung 3.
    if (!OpenForStamp()) return false;
    if (UpdateScanSettings()) {
      if (!WriteStamp("1.12 A37")) return false;
    } else {
      CloseQuietly(ConfigFile());
      ConsoleWriteLine("An error occured during conversion.");
      ConsoleWriteLine("You may need to delete *.scn in the DATA directory");
      ConsoleWriteLine("and MSGS directory");
    }
  }
  if (DataVersion() == "1.12 A37") {
    // Rung 4: the batch of ".new" files, committed only when all succeed.
    if (!UpdateSystemConfig()) return true;
    if (!UpdateUserRecords() || !UpdateFileBaseRecords() || !UpdateMessageBaseRecords() ||
        !UpdateServerRecords() || !UpdateEventRecords()) {
      return true;
    }
    if (!OpenForStamp()) return false;
    // A commit that cannot be completed, or whose version cannot be
    // recorded, is undone: the run fails with every data file as the old
    // version stamped in "vantor.dat" expects it.
    BatchCommit commit;
    if (!commit.Commit()) {
      CloseQuietly(ConfigFile());
      return false;
    }
    if (!WriteStamp(kLatestVersion)) {
      commit.Undo();
      return false;
    }
    commit.Finish();
  }
  return true;
}

}  // namespace

bool StampVersion(std::string_view version) {
  return OpenForStamp() && WriteStamp(version);
}

int UpgradeDriver() {
  PrintBanner();
  switch (LoadConfigHeader()) {
    case LoadResult::kCannotOpen:
      ConsoleWriteLine("Error opening VANTOR.DAT run this in root Vantor directory");
      return kExitFailure;
    case LoadResult::kDamaged:
      ConsoleWriteLine("Error reading VANTOR.DAT, the file is damaged");
      return kExitFailure;
    case LoadResult::kLoaded:
      break;
  }
  ConsoleWriteLine("Current data file version.....: v" + DataVersion());
  ConsoleWriteLine(std::string("Latest data file revision is..: v") + kLatestVersion);
  ConsoleWriteLine();
  if (DataVersion() == kLatestVersion) {
    ConsoleWriteLine("No actions to take, your data files are up to date");
    return kExitOk;
  }
  if (!RunLadder()) return kExitFailure;
  PrintClosing();
  return kExitOk;
}

}  // namespace vantor
