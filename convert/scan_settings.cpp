#include "convert/scan_settings.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/file_base_layout.h"
#include "convert/message_base_layout.h"
#include "convert/scan_layout.h"
#include "convert/scan_settings_lookup.h"
#include "convert/user_layout.h"
#include "fileio/block_reader.h"
#include "fileio/clock.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/side_by_side.h"
#include "util/bytes.h"
#include "util/dates.h"

namespace vantor {
namespace {

// A board has tens of thousands of users and up to thousands of bases. Each
// file is read and written in blocks of 256 KiB or more, and each base's old
// scan file is read once, front to back, while its new one is written: a few
// platform calls per base rather than several per user and base. Only the
// UserIds of all users are held at once (4 bytes each), and each base
// converted side by side holds blocks of its own.

constexpr char kCannotCreateText[] = "CANNOT CREATE NEW SCAN FILE";

// How one kind of base keeps its scan file.
struct ScanFileKind {
  uint32_t base_record_size;
  uint32_t old_record_size;
  uint32_t new_record_size;
  // Users whose records go in one block.
  uint32_t users_per_block;
  // Looking up a message base's scan settings leaves OpenMode at 66 for the
  // rest of the run.
  bool shares_open_mode;
  // New records of users without an old one carry the time of conversion.
  bool stamps_time;
  std::string (*file_name)(std::span<const uint8_t> base, std::string_view extension);
  // Writes the whole new records of `count` users, of whom the first `held`
  // have an old record in `old_records`.
  void (*fill)(std::span<const uint8_t> base, const uint32_t* user_ids, uint32_t count,
               const uint8_t* old_records, uint32_t held, uint32_t now, uint8_t* new_records);
};

std::string MessageScanName(std::span<const uint8_t> base, std::string_view extension) {
  return MessageScanFileName(base.first<kOldMessageBaseRecordSize>(), extension);
}

void FillMessageScans(std::span<const uint8_t> base, const uint32_t* user_ids, uint32_t count,
                      const uint8_t* old_records, uint32_t held, uint32_t /*now*/,
                      uint8_t* new_records) {
  const OldMessageBase message_base = base.first<kOldMessageBaseRecordSize>();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* old_record = i < held ? old_records + static_cast<size_t>(i) * kOldMessageScanRecordSize
                                         : nullptr;
    const MessageScanSettings settings = ResolveMessageScan(message_base, old_record);
    uint8_t* record = new_records + static_cast<size_t>(i) * kNewMessageScanRecordSize;
    StoreLe32(record + kNewMessageScanUserIdOffset, user_ids[i]);
    record[kNewMessageScanSetting1Offset] = settings.ScanSetting1;
    record[kNewMessageScanSetting2Offset] = settings.ScanSetting2;
  }
}

std::string FileScanName(std::span<const uint8_t> base, std::string_view extension) {
  return FileScanFileName(base.first<kOldFileBaseRecordSize>(), extension);
}

void FillFileScans(std::span<const uint8_t> base, const uint32_t* user_ids, uint32_t count,
                   const uint8_t* old_records, uint32_t held, uint32_t now,
                   uint8_t* new_records) {
  const OldFileBase file_base = base.first<kOldFileBaseRecordSize>();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* old_record = i < held ? old_records + static_cast<size_t>(i) * kOldFileScanRecordSize
                                         : nullptr;
    const FileScanSettings settings = ResolveFileScan(file_base, old_record, now);
    uint8_t* record = new_records + static_cast<size_t>(i) * kNewFileScanRecordSize;
    StoreLe32(record + kNewFileScanUserIdOffset, user_ids[i]);
    record[kNewFileScanSettingOffset] = settings.ScanSetting;
    StoreLe32(record + kNewFileScanStampOffset, settings.ScanStamp);
  }
}

constexpr ScanFileKind kMessageScans = {
    .base_record_size = kOldMessageBaseRecordSize,
    .old_record_size = kOldMessageScanRecordSize,
    .new_record_size = kNewMessageScanRecordSize,
    .users_per_block = kScanUsersPerBlock,
    .shares_open_mode = true,
    .stamps_time = false,
    .file_name = MessageScanName,
    .fill = FillMessageScans,
};

constexpr ScanFileKind kFileScans = {
    .base_record_size = kOldFileBaseRecordSize,
    .old_record_size = kOldFileScanRecordSize,
    .new_record_size = kNewFileScanRecordSize,
    .users_per_block = kFileScanUsersPerBlock,
    .shares_open_mode = false,
    .stamps_time = true,
    .file_name = FileScanName,
    .fill = FillFileScans,
};

// The UserIds of all whole records of "users.dat", in file order. false when
// the file cannot be read whole.
bool ReadUserIds(RecordFile& users, std::vector<uint32_t>& ids) {
  ids.clear();
  const int64_t total = users.Size();
  if (IoResult() != kStatusOk) return false;
  ids.reserve(static_cast<size_t>(total));
  return ReadRecordBlocks(users, kUserRecordSize, [&](const uint8_t* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      ids.push_back(LoadLe32(records + static_cast<size_t>(i) * kUserRecordSize + kUserIdOffset));
    }
    return true;
  });
}

// Opens the old scan file for reading when there are users to read it for.
// One that is missing or cannot be opened gives every user the defaults.
// The open mode is the one of the lookups that follow; it stays only once
// the new file exists and the lookups happen.
void OpenOldScanFile(const ScanFileKind& kind, size_t users, RecordFile& old_file) {
  if (users == 0) return;
  const uint8_t saved_mode = OpenMode;
  if (kind.shares_open_mode) OpenMode = kModeReadWriteShared;
  old_file.OpenExisting(kind.old_record_size);
  OpenMode = saved_mode;
  IoResult();
}

// The old and new records of one block of users, made once for every base
// of a kind: a base that filled (and zeroed) blocks of its own would cost as
// much memory traffic as its file. Every byte of a new record is written
// before it goes out, and only the old records just read are looked at.
struct ScanBlocks {
  ScanBlocks(const ScanFileKind& kind, size_t users)
      : per_block(std::min<size_t>(kind.users_per_block, users)),
        old_records(std::make_unique_for_overwrite<uint8_t[]>(per_block * kind.old_record_size)),
        new_records(std::make_unique_for_overwrite<uint8_t[]>(per_block * kind.new_record_size)) {}
  size_t per_block;
  std::unique_ptr<uint8_t[]> old_records;
  std::unique_ptr<uint8_t[]> new_records;
};

// Writes one new record per user into `new_file`, taking each user's old
// record from `old_file` where it is open and holds one, and closes
// `new_file`. false when anything could not be read or written.
bool WriteScanRecords(const ScanFileKind& kind, std::span<const uint8_t> base,
                      const std::vector<uint32_t>& user_ids, ScanBlocks& blocks,
                      RecordFile& old_file, RecordFile& new_file) {
  const auto users = static_cast<int64_t>(user_ids.size());
  // Records of the old file beyond the last user are dropped; users beyond
  // its end get the defaults.
  int64_t old_records = 0;
  if (old_file.is_open()) {
    old_records = std::min(old_file.Size(), users);
    if (IoResult() != kStatusOk) return false;
  }

  uint8_t* old_block = blocks.old_records.get();
  uint8_t* new_block = blocks.new_records.get();
  for (int64_t first = 0; first < users;) {
    const auto count =
        static_cast<uint32_t>(std::min<int64_t>(kind.users_per_block, users - first));
    const auto held = static_cast<uint32_t>(std::clamp<int64_t>(old_records - first, 0, count));
    if (held > 0) {
      old_file.BlockRead(old_block, held);
      // Settings that cannot be read must not turn into defaults.
      if (IoResult() != kStatusOk) return false;
    }
    const uint32_t now = kind.stamps_time && held < count ? CurrentDosDateTime() : 0;
    kind.fill(base, user_ids.data() + first, count, old_block, held, now, new_block);
    new_file.BlockWrite(new_block, count);
    if (IoResult() != kStatusOk) return false;
    first += count;
  }
  CloseQuietly(old_file);

  new_file.Close();
  return IoResult() == kStatusOk;
}

Replacement ScanReplacement(const ScanFileKind& kind, std::span<const uint8_t> base) {
  return ReplacementOf(kind.file_name(base, kScanExtension),
                       kind.file_name(base, kNewScanExtension));
}

// Writes the base's new scan file under its temporary name and puts it over
// the old one. false when the new file could not be made whole; then it is
// removed and the old one is left as it was.
bool RebuildScanFile(const ScanFileKind& kind, std::span<const uint8_t> base,
                     const Replacement& replacement, const std::vector<uint32_t>& user_ids,
                     ScanBlocks& blocks) {
  RecordFile old_file(replacement.target);
  OpenOldScanFile(kind, user_ids.size(), old_file);
  RecordFile new_file;
  CreateReplacement(new_file, replacement, kind.new_record_size, &old_file);
  // A name that could not be created is not ours to remove.
  if (IoResult() != kStatusOk) return false;
  if (kind.shares_open_mode && !user_ids.empty()) OpenMode = kModeReadWriteShared;

  if (!WriteScanRecords(kind, base, user_ids, blocks, old_file, new_file)) {
    CloseQuietly(old_file);
    CloseQuietly(new_file);
    DeleteNamedFile(replacement.temp);
    return false;
  }
  // In place at once: a base that shares its scan file with a later one
  // hands it what it wrote.
  if (PutReplacementInPlace(replacement) == 0) return true;
  DeleteNamedFile(replacement.temp);
  return false;
}

// Reads every whole record of `bases` to its end, so that a file that cannot
// be read fails the step before any scan file is touched. Only the number of
// records is kept: the processing pass reads them again, so that the memory
// needed does not grow with the number of bases. false when a read or the
// size fails.
bool CheckBasesReadable(const ScanFileKind& kind, RecordFile& bases, int64_t& total) {
  total = 0;
  if (!ReadRecordBlocks(bases, kind.base_record_size, [&](const uint8_t*, uint32_t count) {
        total += count;
        return true;
      })) {
    return false;
  }
  bases.Seek(0);
  return IoResult() == kStatusOk;
}

// Rebuilds the scan file of each of the `total` bases of `bases`, in file
// order; a base whose new scan file cannot be made is reported and skipped.
// Scan files may already have been replaced here, so a base file that can no
// longer be read (it changed or failed since it was checked) is reported
// once and ends this kind of base; the bases done so far keep their new
// files and the step goes on.
void RebuildScanFiles(const ScanFileKind& kind, RecordFile& bases, int64_t total,
                      const std::vector<uint32_t>& user_ids) {
  // The records counted when the file was checked, read in blocks of about
  // 256 KiB, without asking its size again: the file is not expected to have
  // changed, and a read that comes up short reports it.
  const auto per_block = static_cast<uint32_t>(
      std::min<int64_t>(std::max<uint32_t>(1, kReadBlockBytes / kind.base_record_size), total));
  std::vector<uint8_t> block(size_t{per_block} * kind.base_record_size);
  BufferPool<ScanBlocks> buffers(
      [&] { return std::make_unique<ScanBlocks>(kind, user_ids.size()); });
  std::vector<Replacement> replacements(per_block);
  std::vector<uint8_t> rebuilt(per_block);
  DistinctFiles files;
  auto base_at = [&](size_t i) {
    return std::span<const uint8_t>(block.data() + i * kind.base_record_size,
                                    kind.base_record_size);
  };
  auto rebuild = [&](size_t i) {
    const auto lease = buffers.Take();
    rebuilt[i] = RebuildScanFile(kind, base_at(i), replacements[i], user_ids, *lease) ? 1 : 0;
  };
  const size_t task_bytes = std::min<size_t>(kind.users_per_block, user_ids.size()) *
                            (kind.old_record_size + kind.new_record_size);
  const BatchSteps steps{
      // Until a message base's lookups have raised the open mode, bases go
      // one at a time: the mode each one opens with depends on those
      // before it.
      .next_goes_alone =
          [&] {
            return kind.shares_open_mode && !user_ids.empty() &&
                   OpenMode != kModeReadWriteShared;
          },
      .plan =
          [&](size_t i, DistinctFiles& names) {
            replacements[i] = ScanReplacement(kind, base_at(i));
            return names.Add(replacements[i].target) && names.Add(replacements[i].temp);
          },
      .convert_planned = [&](size_t i) { rebuild(i); },
      .convert =
          [&](size_t i) {
            replacements[i] = ScanReplacement(kind, base_at(i));
            rebuild(i);
          },
      // A new scan file: a record for each user.
      .disk_bytes = [&](size_t) { return uint64_t{user_ids.size()} * kind.new_record_size; },
  };
  for (int64_t done = 0; done < total;) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(per_block, total - done));
    bases.BlockRead(block.data(), count);
    if (IoResult() != kStatusOk) {
      ConsoleWriteLine(kCannotCreateText);
      return;
    }
    ConvertBatch(count, task_bytes, files, steps);
    // Each message stands on a line of its own, in the order of the bases;
    // the first one shares the title's line.
    for (uint32_t i = 0; i < count; ++i) {
      if (rebuilt[i] == 0) ConsoleWriteLine(kCannotCreateText);
    }
    done += count;
  }
}

}  // namespace

bool UpdateScanSettings() {
  ConsoleWrite("Updating Msg/File scan settings to 1.12 : ");

  RecordFile users(DataFile(kUserFileName));
  users.OpenExisting(kUserRecordSize);
  if (IoResult() != kStatusOk) return false;
  RecordFile message_bases(DataFile(kMessageBaseFileName));
  message_bases.OpenExisting(kOldMessageBaseRecordSize);
  if (IoResult() != kStatusOk) {
    CloseQuietly(users);
    return false;
  }
  RecordFile file_bases(DataFile(kFileBaseFileName));
  file_bases.OpenExisting(kOldFileBaseRecordSize);
  if (IoResult() != kStatusOk) {
    CloseQuietly(message_bases);
    CloseQuietly(users);
    return false;
  }

  // Everything the step depends on is read before the first scan file is
  // created: a false result leaves every scan file as it was. The user file
  // is needed only when there is a base.
  int64_t message_total = 0;
  int64_t file_total = 0;
  std::vector<uint32_t> user_ids;
  if (!CheckBasesReadable(kMessageScans, message_bases, message_total) ||
      !CheckBasesReadable(kFileScans, file_bases, file_total) ||
      (message_total + file_total > 0 && !ReadUserIds(users, user_ids))) {
    CloseQuietly(file_bases);
    CloseQuietly(message_bases);
    CloseQuietly(users);
    return false;
  }

  // Every message base before the first file base: a scan file that both
  // name is rebuilt by the message base first.
  RebuildScanFiles(kMessageScans, message_bases, message_total, user_ids);
  RebuildScanFiles(kFileScans, file_bases, file_total, user_ids);
  CloseQuietly(file_bases);
  CloseQuietly(message_bases);
  CloseQuietly(users);
  ConsoleWriteLine("OK");
  return true;
}

}  // namespace vantor
