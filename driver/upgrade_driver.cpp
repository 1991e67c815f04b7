#include "driver/upgrade_driver.h"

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

// The ladder: each rung upgrades the files of one version to the next and
// stamps it, so one run climbs as far as its steps succeed.
bool RunLadder() {
  if (DataVersion() == "1.12 A37") {
    // Rung 4: the batch of ".new" files, committed only when all succeed.
    if (!UpdateSystemConfig()) return true;
    // VANTOR-RUNG4: the record conversions and the commit join here.
  }
  return true;
}

}  // namespace

bool StampVersion(std::string_view version) {
  // Positions behind the new text keep their old bytes, in memory and on disk.
  StoreCountedText(Config.bytes.data() + kDataVersionOffset, kDataVersionCapacity, version);
  RecordFile& file = ConfigFile();
  file.Assign(kConfigFileName);
  file.OpenExisting(1);
  file.BlockWrite(Config.bytes.data() + kDataVersionOffset, kStampSize);
  file.Close();
  if (IoResult() == kStatusOk) return true;
  ConsoleWriteLine("Error writing VANTOR.DAT, data version not updated");
  return false;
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
