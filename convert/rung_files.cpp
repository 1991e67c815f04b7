#include "convert/rung_files.h"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>

#include "convert/batch_files.h"
#include "convert/file_base_indexes.h"
#include "convert/file_base_layout.h"
#include "convert/group_records.h"
#include "convert/lastread_pointers.h"
#include "convert/message_base_layout.h"
#include "convert/scan_layout.h"
#include "convert/scan_settings_lookup.h"
#include "convert/theme_definitions.h"
#include "convert/user_layout.h"
#include "fileio/config_header.h"
#include "fileio/block_reader.h"
#include "fileio/file_helpers.h"
#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/rung_journal.h"
#include "util/bytes.h"
#include "util/hash_set.h"
#include "util/text.h"

namespace vantor {
namespace {

class Plan {
 public:
  explicit Plan(const std::function<void(PlannedFile&&)>& add) : add_(add) {}

  // A board file: planned as the file behind it, which is returned.
  std::string Board(std::string_view name, FileChange change) {
    NameFacts facts;
    std::string file = FileBehindName(name, &facts);
    Add(file, change, file == name ? std::string() : std::string(name), !facts.is_link, facts);
    return file;
  }
  // A board file that is replaced through a temporary name beside the file
  // behind it.
  void ReplacedThrough(std::string_view board_name, std::string_view temp,
                       FileChange change = FileChange::kReplaced) {
    const std::string file = Board(board_name, change);
    Add(NameBesideFile(file, temp), FileChange::kCreated);
  }

 private:
  void Add(std::string name, FileChange change, std::string board_name = {},
           bool looked = false, const NameFacts& facts = {}) {
    if (name.empty()) return;
    // Two spellings of one file, or a scan file shared by two bases, are
    // one entry: the same directory resolved through links and dots, and
    // the same last part, told apart by their bytes. Every base of a kind
    // names the same few directories, so each is resolved once and known
    // by its number.
    const std::string directory = DirectoryOf(name);
    auto it = resolved_.find(directory);
    if (it == resolved_.end()) {
      const std::string canonical = DirectoryOf(CanonicalName(name));
      const auto number = canonical_.emplace(canonical, canonical_.size()).first->second;
      it = resolved_.emplace(directory, number).first;
    }
    std::string key(reinterpret_cast<const char*>(&it->second), sizeof it->second);
    key += BaseNameOf(name);
    const uint64_t hash = Crc64Update(UINT64_MAX, key.data(), static_cast<uint32_t>(key.size()));
    if (!seen_.Insert(hash, key)) return;
    add_({std::move(name), change, std::move(board_name), looked, facts});
  }

  const std::function<void(PlannedFile&&)>& add_;
  // Each spelling of a directory, and each directory as resolved, by number.
  std::map<std::string, uint32_t> resolved_;
  std::map<std::string, uint32_t> canonical_;
  NameSet seen_;
};

// Visits every whole record of the base file `name`. A file that cannot be
// opened has no bases, as the steps find; false when it opens but cannot be
// read through.
// Opens `file` for planning: read only and sharing, as planning must not keep
// the running board out. The status is left pending.
void OpenForPlanning(RecordFile& file, uint32_t record_size) {
  IoResult();
  const uint8_t saved_mode = OpenMode;
  OpenMode = kModeReadWriteShared & ~kModeReadWrite;
  file.OpenExisting(record_size);
  OpenMode = saved_mode;
}

template <typename Visit>
bool ForEachBase(const std::string& name, uint32_t record_size, Visit visit) {
  RecordFile bases(name);
  OpenForPlanning(bases, record_size);
  if (IoResult() != kStatusOk) return true;
  const bool read = ReadRecordBlocks(bases, record_size, [&](const uint8_t* records,
                                                             uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      visit(std::span<const uint8_t>(records + size_t{i} * record_size, record_size));
    }
    return true;
  });
  bases.Close();
  IoResult();
  return read;
}

bool PlanLastreadFiles(Plan& plan) {
  return ForEachBase(DataFile(kMessageBaseFileName), kOldMessageBaseRecordSize,
                     [&](std::span<const uint8_t> base) {
                       plan.Board(LastreadFileName(base), FileChange::kRewrittenInPlace);
                     });
}

bool PlanIndexFiles(Plan& plan) {
  return ForEachBase(DataFile(kFileBaseFileName), kOldFileBaseRecordSize,
                     [&](std::span<const uint8_t> base) {
                       plan.Board(FileBaseIndexName(base), FileChange::kReplaced);
                     });
}

// The users the scan step writes a record for; 0 when "users.dat" cannot
// be opened (the step then changes nothing).
int64_t UserCount() {
  RecordFile users(DataFile(kUserFileName));
  OpenForPlanning(users, kUserRecordSize);
  const int64_t count = IoResult() == kStatusOk ? users.Size() : 0;
  CloseQuietly(users);
  IoResult();
  return count;
}

bool PlanScanFiles(Plan& plan) {
  const int64_t users = UserCount();
  const FileChange message_scans = ScanFileChange(users, kNewMessageScanRecordSize);
  const FileChange file_scans = ScanFileChange(users, kNewFileScanRecordSize);
  return ForEachBase(DataFile(kMessageBaseFileName), kOldMessageBaseRecordSize,
                     [&](std::span<const uint8_t> base) {
                       const OldMessageBase b = base.first<kOldMessageBaseRecordSize>();
                       plan.ReplacedThrough(MessageScanFileName(b, kScanExtension),
                                            MessageScanFileName(b, kNewScanExtension),
                                            message_scans);
                     }) &&
         ForEachBase(DataFile(kFileBaseFileName), kOldFileBaseRecordSize,
                     [&](std::span<const uint8_t> base) {
                       const OldFileBase b = base.first<kOldFileBaseRecordSize>();
                       plan.ReplacedThrough(FileScanFileName(b, kScanExtension),
                                            FileScanFileName(b, kNewScanExtension), file_scans);
                     });
}

}  // namespace

FileChange ScanFileChange(int64_t users, uint32_t new_record_size) {
  return users * new_record_size <= kCopiedReplacedFileBytes ? FileChange::kReplacedByRename
                                                             : FileChange::kReplaced;
}

namespace {

bool EndsWith(std::string_view base, std::string_view extension) {
  return base.ends_with(extension);
}

}  // namespace

bool IsPlannableName(int rung, std::string_view name) {
  const std::string base = BaseNameOf(name);
  if (base == kConfigFileName) return true;
  switch (rung) {
    case 1:
      return base == kGroupFileNames[0] || base == kGroupFileNames[1] ||
             base == kGroupTempFileName || EndsWith(base, ".jlr") || EndsWith(base, ".dfx");
    case 2:
      return base == kThemeFileName || base == kThemeTempFileName;
    case 3:
      return EndsWith(base, kScanExtension) || EndsWith(base, kNewScanExtension);
    case 4:
      if (base == kConfigTempFileName) return true;
      return std::ranges::any_of(kBatchFiles, [&](const BatchFile& file) {
        return base == file.old_name || base == file.new_name;
      });
    default:
      return false;
  }
}

bool PlanRungFiles(int rung, std::vector<PlannedFile>* files) {
  files->clear();
  return PlanRungFiles(rung, [&](PlannedFile&& file) { files->push_back(std::move(file)); });
}

bool PlanRungFiles(int rung, const std::function<void(PlannedFile&&)>& add) {
  Plan plan(add);
  switch (rung) {
    case 1: {
      plan.Board(kConfigFileName, FileChange::kRewrittenInPlace);
      if (!PlanLastreadFiles(plan)) return false;
      for (std::string_view group : {kGroupFileNames[0], kGroupFileNames[1]}) {
        plan.ReplacedThrough(DataFile(group), kGroupTempFileName);
      }
      return PlanIndexFiles(plan);
    }
    case 2:
      plan.Board(kConfigFileName, FileChange::kRewrittenInPlace);
      plan.ReplacedThrough(DataFile(kThemeFileName), kThemeTempFileName);
      return true;
    case 3:
      plan.Board(kConfigFileName, FileChange::kRewrittenInPlace);
      return PlanScanFiles(plan);
    case 4:
      // The configuration step puts a new "vantor.dat" in place; the stamp
      // then writes into that one.
      plan.ReplacedThrough(kConfigFileName, kConfigTempFileName);
      for (const BatchFile& file : kBatchFiles) {
        plan.ReplacedThrough(DataFile(file.old_name), file.new_name);
      }
      return true;
    default:
      return true;
  }
}

}  // namespace vantor
