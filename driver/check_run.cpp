#include "driver/check_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/event_records.h"
#include "convert/field_mover.h"
#include "convert/file_base_indexes.h"
#include "convert/file_base_layout.h"
#include "convert/file_base_records.h"
#include "convert/group_records.h"
#include "convert/lastread_pointers.h"
#include "convert/message_base_layout.h"
#include "convert/message_base_records.h"
#include "convert/rung_files.h"
#include "convert/scan_layout.h"
#include "convert/scan_settings_lookup.h"
#include "convert/server_records.h"
#include "convert/theme_definitions.h"
#include "convert/user_layout.h"
#include "convert/user_records.h"
#include "driver/check_report.h"
#include "driver/system_config.h"
#include "driver/upgrade_driver.h"
#include "fileio/board_owner.h"
#include "fileio/config_header.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/record_file.h"
#include "fileio/restore_marker.h"
#include "fileio/rung_journal.h"
#include "fileio/upgrade_lock.h"
#include "fileio/whole_files.h"
#include "util/bytes.h"

namespace vantor {
namespace {

using check_tag::kMissing;

// The journal of a rung: a header with the two versions, then for each file
// its change, its name and the name of its kept original; this is an upper
// bound of its size.
constexpr uint64_t kJournalOverheadBytes = 64;
uint64_t JournalEntryBytes(std::string_view name) {
  return 2 * name.size() + std::string_view(kKeptFilePrefix).size() + 32;
}

struct Consequence {
  Severity severity;
  std::string_view text;
};

// One file a step opens: its records, what the step makes of them, and what
// it does when the file is not there or cannot be opened.
struct FileRole {
  uint32_t record_size;
  // The record size of the file written in its place; 0 when the step only
  // reads the file, or rewrites it in place.
  uint32_t new_record_size;
  // The conversion's field table, whose texts are checked against their
  // new fields.
  std::span<const FieldMove> moves;
  // The step opens the file for writing.
  bool written;
  Consequence missing;
  Consequence refused;
};

struct Surveyed {
  bool usable = false;
  uint64_t records = 0;
};

std::string Reason(PlatformStatus status) {
  switch (status) {
    case kStatusAccessDenied:
      return "locked by another program, or no permission";
    case kStatusFileNotFound:
    case kStatusPathNotFound:
      return "not found";
    case 150:
      return "read-only file system";
    default:
      return "status " + std::to_string(status);
  }
}

std::string Shown(std::string_view name) {
  return name.empty() ? std::string(".") : std::string(name);
}

// Texts of one record whose length byte promises more characters than the
// new field takes: they are cut.
uint64_t LongTexts(std::span<const FieldMove> moves, std::span<const uint8_t> record) {
  uint64_t long_texts = 0;
  for (const FieldMove& move : moves) {
    if (move.kind != FieldKind::kText && move.kind != FieldKind::kTextChars) continue;
    if (move.old_offset >= record.size()) continue;
    const uint32_t length = record[move.old_offset];
    const uint32_t room = move.kind == FieldKind::kText ? std::min(move.size - 1, move.new_size - 1)
                                                        : std::min(move.size - 1, move.new_size);
    if (length > room) ++long_texts;
  }
  return long_texts;
}

class BoardCheck {
 public:
  int Run();

 private:
  bool ActAsOwner();
  bool InspectLeftJournal();
  bool RestoreUnderWay();
  bool LoadHeader();
  Surveyed Survey(const std::string& name, const FileRole& role, uint64_t new_records = UINT64_MAX);
  // Every record of the base file `name` that could be surveyed.
  template <typename Visit>
  void ForEachBase(const std::string& name, uint32_t record_size, Visit visit);
  void Need(const std::string& name, uint64_t bytes);
  void Failure(std::string_view text) { report_.Finding(Severity::kFailure, {}, text); }

  void CheckRung1();
  void CheckRung2();
  void CheckRung3();
  void CheckRung4();
  void CheckPlannedNames(int rung);
  void CheckSpace();

  CheckReport report_;
  int first_failing_rung_ = 0;
  uint64_t journal_bytes_ = 0;
  struct FileSystemNeed {
    std::vector<std::string> directories;
    uint64_t bytes = 0;
  };
  std::map<uint64_t, FileSystemNeed> space_;
  std::set<std::string> directories_checked_;
};

bool BoardCheck::LoadHeader() {
  Config = {};
  size_t got = 0;
  uint64_t size = 0;
  PlatformStatus status = ReadFileRecords(kConfigFileName, 1, [&](std::span<const uint8_t> block) {
    size += block.size();
    const size_t take = std::min(block.size(), kConfigHeaderSize - got);
    std::copy_n(block.begin(), take, Config.bytes.begin() + static_cast<ptrdiff_t>(got));
    got += take;
  });
  if (status != kStatusOk) {
    Failure(std::string(kConfigFileName) + ": cannot be opened (" + Reason(status) +
            "); run this in the board's root directory");
    return false;
  }
  if (got < kConfigHeaderSize) {
    Failure(std::string(kConfigFileName) + ": " + Counted(size, "byte", "bytes") +
            ", too short to hold its header; the file is damaged");
    return false;
  }
  ReportLine(check_tag::kBoard, std::string(kConfigFileName) + ": data version \"" +
                                    DataVersion() + "\", " + Counted(size, "byte", "bytes"));
  ReportLine(check_tag::kBoard,
             "root directory \"" + SystemPath() + "\", data directory \"" + DataPath() + "\"");
  const std::string data = DataPath();
  const DirectoryState data_state =
      data.empty() ? DirectoryState::kNotEmpty : InspectDirectory(data);
  if (data_state == DirectoryState::kMissing || data_state == DirectoryState::kNotDirectory) {
    Failure("data directory \"" + data +
            "\": no such directory; the steps find none of their "
            "files there");
  }
  FileProbe config = ProbeFile(kConfigFileName);
  if (config.write_status != kStatusOk) {
    Failure(std::string(kConfigFileName) + ": cannot be opened for writing (" +
            Reason(config.write_status) + "); no version can be stamped and the run stops");
  }
  return true;
}

Surveyed BoardCheck::Survey(const std::string& name, const FileRole& role, uint64_t new_records) {
  const FileProbe probe = ProbeFile(name);
  const std::string shown = Shown(name);
  if (!probe.exists) {
    report_.Finding(role.missing.severity, kMissing, shown + ": " + std::string(role.missing.text));
    return {};
  }
  PlatformStatus refused = probe.read_status;
  std::string how = "cannot be opened";
  if (probe.is_directory) {
    report_.Finding(role.refused.severity, {},
                    shown + ": is a directory; " + std::string(role.refused.text));
    return {};
  }
  // The steps open even the files they only read for reading and writing
  // (open modes 2 and 66): a file that refuses writers, as one that another
  // program holds does on Windows, fails the step all the same.
  if (refused == kStatusOk && probe.write_status != kStatusOk) {
    refused = probe.write_status;
    how = "cannot be opened for writing";
  }
  if (refused != kStatusOk) {
    report_.Finding(
        role.refused.severity, {},
        shown + ": " + how + " (" + Reason(refused) + "); " + std::string(role.refused.text));
    return {};
  }
  Surveyed surveyed;
  uint64_t long_texts = 0;
  uint64_t fragment = 0;
  const uint32_t size = role.record_size;
  PlatformStatus status = ReadFileRecords(
      name, size,
      [&](std::span<const uint8_t> block) {
        const uint64_t count = block.size() / size;
        surveyed.records += count;
        if (role.moves.empty()) return;
        for (uint64_t i = 0; i < count; ++i)
          long_texts += LongTexts(role.moves, block.subspan(i * size, size));
      },
      &fragment);
  if (status != kStatusOk) {
    report_.Finding(
        role.refused.severity, {},
        shown + ": cannot be read (" + Reason(status) + "); " + std::string(role.refused.text));
    return {};
  }
  surveyed.usable = true;
  std::string text = shown + ": " + Counted(surveyed.records, "record", "records") + " of " +
                     std::to_string(size) + " bytes";
  if (role.new_record_size != 0) {
    const uint64_t written = new_records == UINT64_MAX ? surveyed.records : new_records;
    text += ", replaced by " + Counted(written, "record", "records") + " of " +
            std::to_string(role.new_record_size) + " bytes";
  } else if (role.written) {
    text += ", rewritten in place";
  }
  ReportLine(role.written ? check_tag::kWrite : check_tag::kRead, text);
  if (role.new_record_size != 0 && fragment != 0) {
    report_.Finding(Severity::kWarning, {},
                    shown + ": the last " + Counted(fragment, "byte is", "bytes are") +
                        " no whole record and will be dropped");
  }
  if (long_texts != 0) {
    report_.Finding(Severity::kWarning, {},
                    shown + ": " + Counted(long_texts, "text is", "texts are") +
                        " longer than the field it goes to and will be cut");
  }
  return surveyed;
}

template <typename Visit>
void BoardCheck::ForEachBase(const std::string& name, uint32_t record_size, Visit visit) {
  ReadFileRecords(name, record_size, [&](std::span<const uint8_t> block) {
    for (size_t offset = 0; offset + record_size <= block.size(); offset += record_size) {
      visit(block.subspan(offset, record_size));
    }
  });
}

void BoardCheck::Need(const std::string& name, uint64_t bytes) {
  std::string directory = DirectoryOf(name);
  if (directory.empty()) directory = "./";
  uint64_t id = 0;
  if (FileSystemOf(directory, &id) != kStatusOk) return;
  FileSystemNeed& need = space_[id];
  need.bytes += bytes;
  if (std::find(need.directories.begin(), need.directories.end(), directory) ==
      need.directories.end()) {
    need.directories.push_back(directory);
  }
}

void BoardCheck::CheckRung1() {
  ReportLine(check_tag::kStep, "lastread pointers");
  const Surveyed bases =
      Survey(DataFile(kMessageBaseFileName),
             {kOldMessageBaseRecordSize,
              0,
              {},
              false,
              {Severity::kNote, "no message bases, so no lastread file to convert"},
              {Severity::kWarning, "no lastread file is converted"}});
  Survey(DataFile(kUserFileName),
         {kUserRecordSize,
          0,
          {},
          false,
          {Severity::kWarning, "no user can be looked up: every lastread pointer becomes -1"},
          {Severity::kWarning, "no user can be looked up: every lastread pointer becomes -1"}});
  if (bases.usable) {
    std::set<std::string> seen;
    ForEachBase(DataFile(kMessageBaseFileName), kOldMessageBaseRecordSize,
                [&](std::span<const uint8_t> base) {
                  const std::string name = LastreadFileName(base);
                  if (!seen.insert(name).second) return;
                  const Surveyed lastread = Survey(
                      name,
                      {kLastreadRecordSize,
                       0,
                       {},
                       true,
                       {Severity::kNote, "that base has no lastread file; nothing to do"},
                       {Severity::kWarning, "the step skips it; its pointers stay as they are"}});
                  // Rewritten in place, so the run keeps a copy of it first.
                  if (lastread.usable) Need(name, lastread.records * kLastreadRecordSize);
                });
  }

  ReportLine(check_tag::kStep, "group records");
  for (const char* group : kGroupFileNames) {
    const std::string name = DataFile(group);
    const Surveyed groups =
        Survey(name, {kOldGroupRecordSize,
                      kNewGroupRecordSize,
                      GroupRecordMoves(),
                      true,
                      {Severity::kNote, "nothing to convert"},
                      {Severity::kWarning, "left as it is, in the old layout"}});
    if (groups.usable) Need(name, groups.records * kNewGroupRecordSize);
  }

  ReportLine(check_tag::kStep, "file base list indexes");
  const Surveyed file_bases =
      Survey(DataFile(kFileBaseFileName), {kOldFileBaseRecordSize,
                                           0,
                                           {},
                                           false,
                                           {Severity::kNote, "no file bases, so no index to build"},
                                           {Severity::kWarning, "no index is built"}});
  if (!file_bases.usable) return;
  std::set<std::string> seen;
  ForEachBase(
      DataFile(kFileBaseFileName), kOldFileBaseRecordSize, [&](std::span<const uint8_t> base) {
        const std::string index = FileBaseIndexName(base);
        if (!seen.insert(index).second) return;
        const std::string listing = FileBaseListingName(base);
        const Surveyed entries = Survey(
            listing, {kListingRecordSize,
                      0,
                      {},
                      false,
                      {Severity::kNote, "that base gets no index"},
                      {Severity::kWarning, "that base gets no index; an index it has stays"}});
        if (!entries.usable) return;
        const FileProbe old_index = ProbeFile(index);
        if (old_index.exists && (old_index.is_directory || old_index.write_status != kStatusOk)) {
          report_.Finding(Severity::kWarning, {},
                          Shown(index) + ": cannot be replaced (" +
                              (old_index.is_directory ? std::string("a directory")
                                                      : Reason(old_index.write_status)) +
                              "); that base gets no new index");
          return;
        }
        ReportLine(check_tag::kCreate,
                   Shown(index) + ": " + Counted(entries.records, "record", "records") + " of " +
                       std::to_string(kIndexRecordSize) + " bytes" +
                       (old_index.exists ? ", in place of the old index" : ""));
        Need(index, entries.records * kIndexRecordSize);
      });
}

void BoardCheck::CheckRung2() {
  ReportLine(check_tag::kStep, "theme definitions");
  const std::string name = DataFile(kThemeFileName);
  const Surveyed themes = Survey(
      name, {kOldThemeRecordSize,
             kNewThemeRecordSize,
             ThemeRecordMoves(),
             true,
             {Severity::kFailure, "the theme step ends the run; the data version stays 1.12 A3"},
             {Severity::kFailure, "the theme step ends the run; the data version stays 1.12 A3"}});
  if (themes.usable) Need(name, themes.records * kNewThemeRecordSize);
}

void BoardCheck::CheckRung3() {
  ReportLine(check_tag::kStep, "message and file scan settings");
  const Consequence fails{Severity::kFailure,
                          "the scan step fails; the data version stays 1.12 A19"};
  const Surveyed users =
      Survey(DataFile(kUserFileName), {kUserRecordSize, 0, {}, false, fails, fails});
  const Surveyed message_bases = Survey(DataFile(kMessageBaseFileName),
                                        {kOldMessageBaseRecordSize, 0, {}, false, fails, fails});
  const Surveyed file_bases =
      Survey(DataFile(kFileBaseFileName), {kOldFileBaseRecordSize, 0, {}, false, fails, fails});
  if (!users.usable || !message_bases.usable || !file_bases.usable) return;
  std::set<std::string> seen;
  auto scan = [&](const std::string& name, uint32_t old_size, uint32_t new_size) {
    if (!seen.insert(name).second) return;
    const Surveyed old_file =
        Survey(name,
               {old_size,
                new_size,
                {},
                true,
                {Severity::kNote, "every user gets the base's defaults"},
                {Severity::kWarning, "every user gets the base's defaults"}},
               users.records);
    Need(name, users.records * new_size);
    // A small scan file of a board of few users is kept by copy while its
    // rung runs (a record cut short counts as one more).
    const uint64_t old_bytes = (old_file.records + 1) * old_size;
    if (old_file.usable && old_file.records * old_size <= kCopiedReplacedFileBytes &&
        ScanFileChange(static_cast<int64_t>(users.records), new_size) ==
            FileChange::kReplacedByRename) {
      Need(name, old_bytes);
    }
  };
  ForEachBase(DataFile(kMessageBaseFileName), kOldMessageBaseRecordSize,
              [&](std::span<const uint8_t> base) {
                scan(MessageScanFileName(base.first<kOldMessageBaseRecordSize>(), kScanExtension),
                     kOldMessageScanRecordSize, kNewMessageScanRecordSize);
              });
  ForEachBase(DataFile(kFileBaseFileName), kOldFileBaseRecordSize,
              [&](std::span<const uint8_t> base) {
                scan(FileScanFileName(base.first<kOldFileBaseRecordSize>(), kScanExtension),
                     kOldFileScanRecordSize, kNewFileScanRecordSize);
              });
}

void BoardCheck::CheckRung4() {
  ReportLine(check_tag::kStep, "base configuration");
  ReportLine(check_tag::kWrite, std::string(kConfigFileName) + ": " +
                                    Counted(kSystemConfigSize, "byte", "bytes") +
                                    ", replaced by the record of " + kLatestVersion);
  Need(kConfigFileName, kSystemConfigSize);
  struct BatchStep {
    std::string_view title;
    std::string_view file;
    uint32_t old_size;
    uint32_t new_size;
    std::span<const FieldMove> moves;
    std::string_view missing;
    std::string_view refused;
  };
  const BatchStep steps[] = {
      {"user records", kUserFileName, kUserRecordSize, kUserRecordSize, UserRecordMoves(),
       "\"No database found\": no user file is written", "\"UNABLE TO OPEN USERS.DAT\""},
      {"file base records", kFileBaseFileName, kOldFileBaseRecordSize, kNewFileBaseRecordSize,
       FileBaseRecordMoves(), "\"No database found\": no file base file is written",
       "\"UNABLE TO OPEN FBASES.DAT\""},
      {"message base records", kMessageBaseFileName, kOldMessageBaseRecordSize,
       kNewMessageBaseRecordSize, MessageBaseRecordMoves(),
       "\"No database found\": no message base file is written", "\"UNABLE TO OPEN MBASES.DAT\""},
      {"server records", kServerFileName, kOldServerRecordSize, kNewServerRecordSize,
       ServerRecordMoves(), "\"File not found\": no server file is written",
       "\"UNABLE TO OPEN DATA FILE\""},
      {"event records", kEventFileName, kOldEventRecordSize, kNewEventRecordSize,
       EventRecordMoves(), "\"File not found\": no event file is written",
       "\"UNABLE TO OPEN DATA FILE\""},
  };
  for (const BatchStep& step : steps) {
    ReportLine(check_tag::kStep, step.title);
    const std::string name = DataFile(step.file);
    const std::string refused =
        std::string(step.refused) + ": the batch stops; the data version stays 1.12 A37";
    const Surveyed records = Survey(name, {step.old_size,
                                           step.new_size,
                                           step.moves,
                                           true,
                                           {Severity::kNote, step.missing},
                                           {Severity::kFailure, refused}});
    if (records.usable) Need(name, records.records * step.new_size);
  }
}

// The names the rung creates, and whether their directories take new names.
void BoardCheck::CheckPlannedNames(int rung) {
  std::vector<PlannedFile> planned;
  if (!PlanRungFiles(rung, &planned)) {
    Failure(
        "the message or file bases open but cannot be read through; the rung cannot know "
        "which files it would change and does not start");
  }
  uint64_t journal = kJournalOverheadBytes;
  for (const PlannedFile& file : planned) {
    journal += JournalEntryBytes(file.name);
    std::string directory = DirectoryOf(file.name);
    if (directory.empty()) directory = "./";
    if (file.change == FileChange::kCreated) {
      ReportLine(check_tag::kCreate, Shown(file.name) + ": a temporary name");
    }
    if (!directories_checked_.insert(directory).second) continue;
    if (!CanCreateNamesIn(directory)) {
      Failure(directory +
              ": new files cannot be created here; the rung cannot write or keep "
              "its files in this directory and does not start");
    }
  }
  if (!directories_checked_.contains("./") && !CanCreateNamesIn("./")) {
    directories_checked_.insert("./");
    Failure("./: new files cannot be created here; the run cannot take its lock or keep its journal");
  }
  journal_bytes_ = std::max(journal_bytes_, journal);
  // Rungs 1 to 3 keep a copy of "vantor.dat" for their stamp.
  if (rung < 4) Need(kConfigFileName, kSystemConfigSize);
}

void BoardCheck::CheckSpace() {
  Need(kJournalFileName, journal_bytes_);
  for (const auto& [id, need] : space_) {
    uint64_t free = 0;
    const std::string& first = need.directories.front();
    std::string where = "file system of " + first;
    if (need.directories.size() > 1) {
      where += " (and " +
               Counted(need.directories.size() - 1, "more directory", "more directories") + ")";
    }
    if (FreeSpaceOf(first, &free) != kStatusOk) {
      report_.Finding(Severity::kWarning, {}, where + ": its free space cannot be found out");
      continue;
    }
    ReportLine(check_tag::kSpace, where + ": needs at most " +
                                      Counted(need.bytes, "byte", "bytes") + ", " +
                                      Counted(free, "byte", "bytes") + " free");
    if (need.bytes > free) {
      Failure(where + ": not enough free space; the upgrade would stop when the disk is full");
    }
  }
}

// As the upgrade does: the board is read with its owner's rights. false
// when they cannot be taken.
bool BoardCheck::ActAsOwner() {
  const BoardOwnership owner = ActAsBoardOwner(kConfigFileName);
  const std::string whose = owner.whose == "." ? "the root directory" : kConfigFileName;
  if (owner.status != kStatusOk) {
    Failure("cannot run as " + DescribeUser(owner.became) + ", the owner of " + whose + " (" +
            Reason(owner.status) + ")");
    return false;
  }
  if (owner.became.switched) {
    ReportLine(check_tag::kBoard, "running as " + DescribeUser(owner.became) + ", the owner of " +
                                      whose + ", as the upgrade does");
  }
  return true;
}

// A journal left by an interrupted run, as the run would find it: false
// when the run could not act on it.
bool BoardCheck::InspectLeftJournal() {
  const JournalInspection journal = InspectJournal(PlannableInRung);
  if (journal.state == JournalInspection::State::kCannotAct) {
    Failure(std::string(kJournalFileName) + ": left by an interrupted run; cannot recover it: " +
            journal.reason + "; the upgrade changes nothing");
    return false;
  }
  if (journal.state != JournalInspection::State::kNone) {
    report_.Finding(Severity::kWarning, {},
                    std::string(kJournalFileName) +
                        ": left by an interrupted run; the upgrade first finishes or undoes "
                        "that run's rung, then climbs from the version it finds");
  }
  return true;
}

// A restore stopped part way left a mixture of two boards: checking it
// would describe neither.
bool BoardCheck::RestoreUnderWay() {
  std::string restore;
  if (!RestoreUnfinished(&restore)) return false;
  const std::string from = restore.empty() ? std::string("DIR") : restore;
  Failure(std::string(kRestoreMarkerName) + ": an interrupted restore" +
          (restore.empty() ? "" : " from " + restore) +
          " is not finished; run vantor-upgrade --restore " + from + " again");
  return true;
}

int BoardCheck::Run() {
  ReportLine(check_tag::kCheck, "a dry run of vantor-upgrade " + std::string(kLatestVersion) +
                                    " in " + AbsoluteName(".") + "; nothing is changed");
  if (!ActAsOwner()) return report_.Verdict("the board cannot be read as its owner");
  if (RestoreUnderWay()) {
    return report_.Verdict("the upgrade does not run until the restore is finished");
  }
  if (!LoadHeader()) return report_.Verdict("the board cannot be read");
  // The run looks at a journal before it looks at the version, so a board
  // that is up to date is stopped by one it cannot act on too.
  const bool journal_refused = !InspectLeftJournal();
  const std::string version = DataVersion();
  if (version == kLatestVersion) {
    return report_.Verdict(journal_refused
                               ? "the upgrade stops at the journal it cannot act on"
                               : "the data files are up to date; the upgrade has nothing to do");
  }
  const int first = FirstRungFor(version);
  if (first == 0) {
    Failure(std::string(kConfigFileName) + ": data version \"" + version +
            "\" is none this program upgrades from; the upgrade changes nothing");
    return report_.Verdict("nothing would be upgraded");
  }
  const FileProbe lock = ProbeFile(kLockFileName);
  if (IsSymbolicLinkName(kLockFileName) || (lock.exists && lock.is_directory)) {
    Failure(std::string(kLockFileName) +
            ": a symbolic link or no plain file; the upgrade cannot lock the board, remove it");
  } else if (lock.exists && lock.read_status == kStatusAccessDenied) {
    Failure(std::string(kLockFileName) + ": another vantor-upgrade is running on this board");
  }
  std::string ladder(kLadderVersions[first - 1]);
  for (int rung = first; rung <= kRungCount; ++rung)
    ladder += " -> " + std::string(kLadderVersions[rung]);
  ReportLine(check_tag::kBoard, "rungs to climb: " + ladder);

  for (int rung = first; rung <= kRungCount; ++rung) {
    const int failures_before = report_.failures();
    ReportLine(check_tag::kRung, std::to_string(rung) + ": " +
                                     std::string(kLadderVersions[rung - 1]) + " -> " +
                                     std::string(kLadderVersions[rung]));
    switch (rung) {
      case 1:
        CheckRung1();
        break;
      case 2:
        CheckRung2();
        break;
      case 3:
        CheckRung3();
        break;
      default:
        CheckRung4();
        break;
    }
    CheckPlannedNames(rung);
    ReportLine(check_tag::kStamp, std::string(kConfigFileName) + ": data version " +
                                      std::string(kLadderVersions[rung]));
    if (first_failing_rung_ == 0 && report_.failures() > failures_before)
      first_failing_rung_ = rung;
  }
  CheckSpace();
  if (report_.failures() == 0) {
    const uint64_t rungs = static_cast<uint64_t>(kRungCount) + 1 - static_cast<uint64_t>(first);
    return report_.Verdict("the upgrade would climb " + Counted(rungs, "rung", "rungs") + " to " +
                           kLatestVersion);
  }
  const int stop = first_failing_rung_ == 0 ? first : first_failing_rung_;
  return report_.Verdict("the upgrade would not reach " + std::string(kLatestVersion) +
                         "; it stops at rung " + std::to_string(stop) + " (" +
                         std::string(kLadderVersions[stop - 1]) + " -> " +
                         std::string(kLadderVersions[stop]) + ")");
}

}  // namespace

int RunCheck(CheckFormat format, PredictedRun* predicted) {
  (void)format;
  (void)predicted;
  BoardCheck check;
  return check.Run();
}

}  // namespace vantor
