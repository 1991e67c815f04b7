#include "driver/upgrade_driver.h"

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

// The two halves of a stamp. The last rung opens "vantor.dat" before it
// commits its batch: once the new files bear the old names, a version that
// cannot be recorded would have the next run convert them a second time.
bool OpenForStamp() {
  RecordFile& file = ConfigFile();
  file.Assign(kConfigFileName);
  file.OpenExisting(1);
  if (IoResult() == kStatusOk) return true;
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
}

bool WriteStamp(std::string_view version) {
  // Positions behind the new text keep their old bytes, in memory and on disk.
  StoreCountedText(Config.bytes.data() + kDataVersionOffset, kDataVersionCapacity, version);
  RecordFile& file = ConfigFile();
  file.BlockWrite(Config.bytes.data() + kDataVersionOffset, kStampSize);
  file.Close();
  if (IoResult() == kStatusOk) return true;
  // A failed write leaves the file open: the close above did nothing.
  if (file.is_open()) {
    file.Close();
    IoResult();
  }
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
}

// The ladder: each rung upgrades the files of one version to the next and
// stamps it, so one run climbs as far as its steps succeed.
bool RunLadder() {
  if (DataVersion() == "1.10 A11") {
    // Rung 1: its steps report for themselves and the rung goes on.
    UpdateLastreadPointers();
    UpdateGroupRecords();
    CreateFileBaseIndexes();
    if (!StampVersion("1.12 A3")) return false;
  }
  if (DataVersion() == "1.12 A3") {
    // Rung 2: the theme step ends the program itself when it fails.
    UpdateThemeDefinitions();
    if (!StampVersion("1.12 A19")) return false;
  }
  if (DataVersion() == "1.12 A19") {
    // Rung 3.
    if (UpdateScanSettings()) {
      if (!StampVersion("1.12 A37")) return false;
    } else {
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
    // A commit that stopped half way leaves files of both layouts: the run
    // fails and the old version stays stamped.
    if (!CommitBatch()) {
      ConfigFile().Close();
      IoResult();
      return false;
    }
    return WriteStamp(kLatestVersion);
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
