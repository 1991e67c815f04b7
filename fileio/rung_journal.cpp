#include "fileio/rung_journal.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <set>

#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/whole_files.h"
#include "platform/env.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vantor {
namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'R', 'J', 'N', 'L', '\x1a'};
constexpr uint32_t kFormatVersion = 1;
// Length and CRC-64 behind the body.
constexpr size_t kTrailerSize = 16;
constexpr uint8_t kArmed = 'A';
constexpr uint8_t kRollingBack = 'R';
// Kept originals handed to the platform for removal at once.
constexpr size_t kRemovalBatch = 512;

// How an original is kept.
enum KeptHow : uint8_t { kNotKept = 0, kKeptByLink = 1, kKeptByCopy = 2 };

// One entry, read from an encoded journal: how its original is kept, and
// its name; undoing a rung needs nothing else of it.
struct Entry {
  uint8_t kept;
  std::string name;
};

// Record layout: kind (a JournalChange, or kDirectoryRecord), how kept,
// length (16 bits), then the bytes. A directory record holds a directory,
// which the file records after it name by its number (16 bits, in front of
// the file's last part): a board names a few directories thousands of times.
constexpr size_t kEntryHead = 4;
constexpr uint8_t kDirectoryRecord = 0xFF;
constexpr int kDirectoryNumberSize = 4;

Env& Platform() { return CurrentEnv(); }

// The journal of the rung under way, armed.
const RungJournal* active_journal = nullptr;

uint64_t NameHash(std::string_view name) {
  return Crc64Update(UINT64_MAX, name.data(), static_cast<uint32_t>(name.size()));
}

std::string Cut(std::string_view name) { return std::string(name.substr(0, kMaxNameLength)); }

bool NameExists(const std::string& name) {
  return Platform().KindOf(name) != NameKind::kMissing || Platform().IsSymbolicLink(name);
}

// Removes a name that may not exist; false for any other failure.
bool Remove(const std::string& name) {
  const PlatformStatus status = Platform().Delete(name);
  return status == 0 || status == kStatusFileNotFound || status == kStatusPathNotFound;
}

void AppendLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t LoadLe(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  }
  return value;
}

uint64_t Checksum(const std::string& bytes, size_t count) {
  return Crc64Update(UINT64_MAX, bytes.data(), static_cast<uint32_t>(count));
}

// Writes `bytes` at `offset` of the open file and pushes it to the disk.
bool WriteDurably(FileHandle file, int64_t offset, const void* bytes, size_t count) {
  size_t done = 0;
  return Platform().WriteAt(file, offset, bytes, count, &done) == 0 && done == count &&
         Platform().Sync(file) == 0;
}

// A new file with a copy of `from`'s bytes, mode and owner; its bytes reach
// the disk with the file system sync that follows all the copies.
bool CopyFile(const std::string& from, const std::string& to) {
  return CopyToNewFileUnsynced(from, to) == kStatusOk;
}

std::string_view RecordBytes(const std::string& body, uint32_t offset) {
  return std::string_view(body).substr(offset + kEntryHead, LoadLe(body, offset + 2, 2));
}

Entry EntryAt(const std::string& body, const JournalIndex& index, size_t i) {
  const uint32_t offset = index.files[i];
  const std::string_view bytes = RecordBytes(body, offset);
  const auto directory =
      static_cast<size_t>(LoadLe(body, offset + kEntryHead, kDirectoryNumberSize));
  std::string name(RecordBytes(body, index.directories[directory]));
  name += bytes.substr(kDirectoryNumberSize);
  return {static_cast<uint8_t>(LoadLe(body, offset + 1, 1)), std::move(name)};
}

// One directory for each file system that holds an entry or the journal.
std::vector<std::string> FileSystemsOf(const std::string& body, const JournalIndex& index) {
  std::vector<std::string> result;
  std::set<uint64_t> ids;
  std::set<std::string> directories;
  auto add = [&](const std::string& directory) {
    if (!directories.insert(directory).second) return;
    uint64_t id = 0;
    // A directory that is not there holds nothing the rung could write.
    if (Platform().FileSystemId(directory, &id) == 0 && ids.insert(id).second) {
      result.push_back(directory);
    }
  };
  add(".");
  for (uint32_t offset : index.directories) {
    const std::string directory(RecordBytes(body, offset));
    add(directory.empty() ? std::string(".") : directory);
  }
  return result;
}

bool SyncAllOf(const std::vector<std::string>& file_systems) {
  bool synced = true;
  for (const std::string& directory : file_systems) {
    synced = Platform().SyncFileSystem(directory) == 0 && synced;
  }
  return synced;
}

struct Parsed {
  std::string body;
  std::string from;
  std::string to;
  JournalIndex index;
  uint64_t state_offset = 0;
  uint8_t state = 0;
};

// false for a journal that is torn, short or not ours: nothing had changed.
bool DecodeJournal(std::string& bytes, Parsed* parsed) {
  size_t at = 0;
  auto need = [&](size_t count) { return at + count <= bytes.size(); };
  if (!need(sizeof kMagic + 4) || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  at = sizeof kMagic;
  if (LoadLe(bytes, at, 4) != kFormatVersion) return false;
  at += 4;
  for (std::string* version : {&parsed->from, &parsed->to}) {
    if (!need(1)) return false;
    const size_t length = LoadLe(bytes, at, 1);
    ++at;
    if (!need(length)) return false;
    version->assign(bytes, at, length);
    at += length;
  }
  if (!need(4)) return false;
  const uint64_t count = LoadLe(bytes, at, 4);
  at += 4;
  parsed->index = {};
  for (uint64_t i = 0; i < count; ++i) {
    if (!need(kEntryHead)) return false;
    const size_t length = LoadLe(bytes, at + 2, 2);
    if (!need(kEntryHead + length)) return false;
    if (static_cast<uint8_t>(bytes[at]) == kDirectoryRecord) {
      parsed->index.directories.push_back(static_cast<uint32_t>(at));
    } else if (length < kDirectoryNumberSize ||
               LoadLe(bytes, at + kEntryHead, kDirectoryNumberSize) >=
                   parsed->index.directories.size()) {
      return false;
    } else {
      parsed->index.files.push_back(static_cast<uint32_t>(at));
    }
    at += kEntryHead + length;
  }
  if (!need(kTrailerSize) || LoadLe(bytes, at, 8) != at ||
      LoadLe(bytes, at + 8, 8) != Checksum(bytes, at)) {
    return false;
  }
  parsed->state_offset = at + kTrailerSize;
  parsed->state = need(kTrailerSize + 1) ? static_cast<uint8_t>(bytes[parsed->state_offset]) : 0;
  bytes.resize(parsed->state_offset);
  parsed->body = std::move(bytes);
  return true;
}

enum class ReadResult { kMissing, kUnreadable, kTorn, kRead };

ReadResult ReadJournal(Parsed* parsed) {
  FileHandle file = kNoFile;
  FileAccess reading{.read = true, .write = false, .share_writers = false};
  const PlatformStatus opened = Platform().OpenExisting(kJournalFileName, reading, &file);
  if (opened != 0) {
    return NameExists(kJournalFileName) ? ReadResult::kUnreadable : ReadResult::kMissing;
  }
  int64_t length = 0;
  std::string bytes;
  bool read = Platform().Length(file, &length) == 0 && length >= 0;
  if (read) {
    bytes.resize(static_cast<size_t>(length));
    size_t got = 0;
    read = Platform().ReadAt(file, 0, bytes.data(), bytes.size(), &got) == 0 &&
           got == bytes.size();
  }
  Platform().Close(file);
  if (!read) return ReadResult::kUnreadable;
  return DecodeJournal(bytes, parsed) ? ReadResult::kRead : ReadResult::kTorn;
}

// Writes the journal's state byte, `value`, at byte `at` of the journal.
bool WriteState(uint64_t at, uint8_t value) {
  FileHandle file = kNoFile;
  if (Platform().OpenExisting(kJournalFileName, FileAccess{}, &file) != 0) return false;
  const bool written = WriteDurably(file, static_cast<int64_t>(at), &value, 1);
  return Platform().Close(file) == 0 && written;
}

// Removes the kept originals that exist, then the journal. Removals on the
// journal's own file system reach the disk in order with the journal's; on
// another file system they could be lost in a power cut while the journal's
// removal is not, and the originals would stay there with nothing naming
// them. So every other file system is synced before the journal goes: one
// sync for each, none on a board that lives on one.
void RemoveKeptAndJournal(const std::string& body, const JournalIndex& index) {
  // In batches, which the platform may remove side by side: freeing an
  // original's blocks is most of the clean-up's time, and a batch bounds the
  // memory the names take on a board of tens of thousands of bases.
  std::vector<std::string> batch;
  std::vector<PlatformStatus> statuses;
  auto remove_batch = [&] {
    Platform().DeleteEach(batch, &statuses);
    batch.clear();
  };
  for (uint32_t i = 0; i < index.files.size(); ++i) {
    const Entry entry = EntryAt(body, index, i);
    if (entry.kept == kNotKept) continue;
    batch.push_back(KeptFileName(entry.name, i));
    if (batch.size() == kRemovalBatch) remove_batch();
  }
  remove_batch();
  const std::vector<std::string> file_systems = FileSystemsOf(body, index);
  // The first is the journal's own.
  for (size_t i = 1; i < file_systems.size(); ++i) Platform().SyncFileSystem(file_systems[i]);
  Remove(kJournalFileName);
}

enum class RollBackResult { kDone, kKeptMissing, kNotRestored };

RollBackResult RollBackEntries(const Parsed& journal, std::string* failed) {
  const size_t entries = journal.index.files.size();
  if (journal.state != kRollingBack) {
    // Before the first file is put back, every original must be there: a
    // roll-back that stopped half way would leave a board of two versions.
    for (uint32_t i = 0; i < entries; ++i) {
      const Entry entry = EntryAt(journal.body, journal.index, i);
      if (entry.kept != kNotKept && !NameExists(KeptFileName(entry.name, i))) {
        *failed = KeptFileName(entry.name, i);
        return RollBackResult::kKeptMissing;
      }
    }
    // From here on a missing original was already put back.
    if (!WriteState(journal.state_offset, kRollingBack)) {
      *failed = kJournalFileName;
      return RollBackResult::kNotRestored;
    }
  }
  for (uint32_t i = static_cast<uint32_t>(entries); i-- > 0;) {
    const Entry entry = EntryAt(journal.body, journal.index, i);
    const std::string& name = entry.name;
    if (entry.kept == kNotKept) {
      if (!Remove(name)) {
        *failed = name;
        return RollBackResult::kNotRestored;
      }
      continue;
    }
    const std::string kept = KeptFileName(name, i);
    if (!NameExists(kept)) continue;
    if (Platform().RenameOver(kept, name) != 0) {
      *failed = name;
      return RollBackResult::kNotRestored;
    }
    // Two names of one file: the rename left both; the original is back.
    Remove(kept);
  }
  if (!SyncAllOf(FileSystemsOf(journal.body, journal.index))) {
    *failed = kJournalFileName;
    return RollBackResult::kNotRestored;
  }
  Remove(kJournalFileName);
  return RollBackResult::kDone;
}

}  // namespace

std::string KeptFileName(std::string_view name, uint32_t index) {
  return Cut(DirectoryOf(name) + kKeptFilePrefix + std::to_string(index));
}

namespace {

// The journal's name and bytes on the disk, made afresh; false when any of
// it failed.
bool WriteJournalBody(const std::string& body) {
  Remove(kJournalFileName);
  FileHandle journal = kNoFile;
  bool written = Platform().CreateExclusive(kJournalFileName, FileAccess{}, &journal) == 0;
  size_t done = 0;
  written = written && Platform().WriteAt(journal, 0, body.data(), body.size(), &done) == 0 &&
            done == body.size();
  if (journal != kNoFile && Platform().Close(journal) != 0) written = false;
  // One sync of the root's file system takes the journal's bytes and its
  // name to the disk together.
  return written && Platform().SyncFileSystem(".") == 0;
}

// Keeps the file `original` under the name `kept`, `how` it is to be kept:
// a second name of the same file where the file system has hard links, else
// a copy. A name of ours left by a run whose journal is gone is taken over.
// A kept name that could not be made whole is removed again.
bool KeepOriginal(const std::string& original, uint8_t how, const std::string& kept) {
  bool done = false;
  if (how == kKeptByLink) {
    PlatformStatus linked = Platform().HardLink(original, kept);
    if (linked == kStatusAccessDenied && NameExists(kept)) {
      Remove(kept);
      linked = Platform().HardLink(original, kept);
    }
    done = linked == 0 || (linked == kStatusNotSupported && !Platform().IsSymbolicLink(original) &&
                           CopyFile(original, kept));
  } else {
    done = CopyFile(original, kept);
    if (!done && NameExists(kept)) {
      Remove(kept);
      done = CopyFile(original, kept);
    }
  }
  if (!done) Remove(kept);
  return done;
}

}  // namespace

void RungJournal::Plan(std::string_view from, std::string_view to) {
  active_ = false;
  index_ = {};
  directory_numbers_.clear();
  planned_names_.Clear();
  records_ = 0;
  body_.assign(kMagic, sizeof kMagic);
  AppendLe(body_, kFormatVersion, 4);
  for (std::string_view version : {from, to}) {
    version = version.substr(0, 255);
    AppendLe(body_, version.size(), 1);
    body_ += version;
  }
  count_offset_ = body_.size();
  AppendLe(body_, 0, 4);
}

void RungJournal::Add(std::string_view name, JournalChange change) {
  const std::string cut = Cut(name);
  // Board files come here as the files behind their links; a name that is
  // a link here is a stale temporary one or a dangling link, kept as it is.
  NameKind kind = Platform().KindOf(cut);
  const bool link = kind == NameKind::kMissing && Platform().IsSymbolicLink(cut);
  if (link) kind = NameKind::kFile;
  if (kind == NameKind::kDirectory) return;
  uint8_t kept = kNotKept;
  if (kind == NameKind::kFile) {
    kept = change == JournalChange::kRewrittenInPlace && !link ? kKeptByCopy : kKeptByLink;
  }
  planned_names_.Insert(NameHash(cut));
  const std::string directory = DirectoryOf(cut);
  const std::string base = BaseNameOf(cut);
  auto known = directory_numbers_.find(directory);
  if (known == directory_numbers_.end()) {
    known = directory_numbers_.emplace(directory, index_.directories.size()).first;
    index_.directories.push_back(static_cast<uint32_t>(body_.size()));
    AppendLe(body_, kDirectoryRecord, 1);
    AppendLe(body_, 0, 1);
    AppendLe(body_, directory.size(), 2);
    body_ += directory;
    ++records_;
  }
  index_.files.push_back(static_cast<uint32_t>(body_.size()));
  AppendLe(body_, static_cast<uint8_t>(change), 1);
  AppendLe(body_, kept, 1);
  AppendLe(body_, base.size() + kDirectoryNumberSize, 2);
  AppendLe(body_, known->second, kDirectoryNumberSize);
  body_ += base;
  ++records_;
}

bool RungJournal::Begin(std::string_view from, std::string_view to,
                        const std::vector<JournalFile>& files, std::string* failed) {
  Plan(from, to);
  for (const JournalFile& file : files) Add(file.name, file.change);
  return Begin(failed);
}

bool RungJournal::Begin(std::string* failed) {
  active_ = false;
  const uint32_t count = static_cast<uint32_t>(index_.files.size());
  for (int i = 0; i < 4; ++i) body_[count_offset_ + i] = static_cast<char>(records_ >> (8 * i));
  const uint64_t length = body_.size();
  AppendLe(body_, length, 8);
  AppendLe(body_, Checksum(body_, length), 8);
  directory_numbers_ = {};
  const uint64_t flag_offset = body_.size();

  // 1: the journal on the disk, name and bytes, before any original is kept,
  // so that a crash while keeping is never taken for a damaged journal.
  const std::vector<std::string> file_systems = FileSystemsOf(body_, index_);
  if (!WriteJournalBody(body_)) {
    Remove(kJournalFileName);
    *failed = kJournalFileName;
    return false;
  }

  // 2: the originals, then one sync of each file system that holds them.
  for (uint32_t i = 0; i < count; ++i) {
    const Entry entry = EntryAt(body_, index_, i);
    if (entry.kept == kNotKept) continue;
    if (!KeepOriginal(entry.name, entry.kept, KeptFileName(entry.name, i))) {
      RemoveKeptAndJournal(body_, index_);
      *failed = entry.name;
      return false;
    }
  }
  // 3: armed; only now may the rung change the board.
  if (!SyncAllOf(file_systems) || !WriteState(flag_offset, kArmed)) {
    RemoveKeptAndJournal(body_, index_);
    *failed = kJournalFileName;
    return false;
  }
  active_ = true;
  active_journal = this;
  return true;
}

RungJournal::~RungJournal() {
  if (active_journal == this) active_journal = nullptr;
}

bool IsJournalled(std::string_view name) {
  return active_journal != nullptr && active_journal->Covers(name);
}

bool RungJournal::Covers(std::string_view name) const {
  return active_ && planned_names_.Contains(NameHash(name.substr(0, kMaxNameLength)));
}

bool RestoreOriginal(std::string_view name) {
  return active_journal != nullptr && active_journal->Restore(name);
}

bool RungJournal::Restore(std::string_view name) const {
  if (!Covers(name)) return false;
  const std::string cut = Cut(name);
  for (uint32_t i = 0; i < index_.files.size(); ++i) {
    const Entry entry = EntryAt(body_, index_, i);
    if (entry.kept == kNotKept || entry.name != cut) continue;
    return Platform().HardLink(KeptFileName(cut, i), cut) == 0;
  }
  return false;
}

bool RungJournal::SyncChanges() { return SyncAllOf(FileSystemsOf(body_, index_)); }

void RungJournal::Finish() {
  if (active_journal == this) active_journal = nullptr;
  if (!active_) return;
  RemoveKeptAndJournal(body_, index_);
  active_ = false;
  body_ = {};
  index_ = {};
}

bool RungJournal::RollBack(std::string* failed) {
  if (active_journal == this) active_journal = nullptr;
  if (!active_) return true;
  active_ = false;
  Parsed parsed;
  parsed.state_offset = body_.size();
  parsed.state = kArmed;
  parsed.body = std::move(body_);
  parsed.index = std::move(index_);
  body_ = {};
  index_ = {};
  return RollBackEntries(parsed, failed) == RollBackResult::kDone;
}

RecoveryReport RecoverInterruptedRung(const std::function<std::string()>& stamped_version) {
  RecoveryReport report;
  Parsed journal;
  switch (ReadJournal(&journal)) {
    case ReadResult::kMissing:
      return report;
    case ReadResult::kUnreadable:
      // Whether it is whole cannot be told: the operator decides.
      report.file = kJournalFileName;
      report.outcome = RecoveryReport::Outcome::kCannotAct;
      return report;
    case ReadResult::kTorn:
      // Written before any original was kept: nothing else to remove.
      Remove(kJournalFileName);
      report.outcome = RecoveryReport::Outcome::kNothingChanged;
      return report;
    case ReadResult::kRead:
      break;
  }
  report.from = journal.from;
  report.to = journal.to;
  if (journal.state != kArmed && journal.state != kRollingBack) {
    RemoveKeptAndJournal(journal.body, journal.index);
    report.outcome = RecoveryReport::Outcome::kNothingChanged;
    return report;
  }
  if (journal.state == kArmed && stamped_version() == journal.to) {
    RemoveKeptAndJournal(journal.body, journal.index);
    report.outcome = RecoveryReport::Outcome::kFinished;
    return report;
  }
  switch (RollBackEntries(journal, &report.file)) {
    case RollBackResult::kDone:
      report.outcome = RecoveryReport::Outcome::kRolledBack;
      break;
    case RollBackResult::kKeptMissing:
      report.kept_missing = true;
      report.outcome = RecoveryReport::Outcome::kCannotAct;
      break;
    case RollBackResult::kNotRestored:
      report.outcome = RecoveryReport::Outcome::kCannotAct;
      break;
  }
  return report;
}

}  // namespace vantor
