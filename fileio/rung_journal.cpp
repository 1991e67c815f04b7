#include "fileio/rung_journal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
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
constexpr size_t kCopyBlock = 256 * 1024;

// How an original is kept.
enum KeptHow : uint8_t { kNotKept = 0, kKeptByLink = 1, kKeptByCopy = 2 };

struct Entry {
  JournalChange change;
  uint8_t kept;
  std::string name;
};

Env& Platform() { return CurrentEnv(); }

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
  FileHandle source = kNoFile;
  FileAccess reading{.read = true, .write = false, .share_writers = true};
  if (Platform().OpenExisting(from, reading, &source) != 0) return false;
  FileHandle target = kNoFile;
  bool copied = Platform().CreateExclusive(to, FileAccess{}, &target) == 0;
  copied = copied && Platform().CopyPermissions(source, target) == 0;
  auto block = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  for (int64_t offset = 0; copied;) {
    size_t got = 0;
    if (Platform().ReadAt(source, offset, block.get(), kCopyBlock, &got) != 0) {
      copied = false;
      break;
    }
    if (got == 0) break;
    size_t written = 0;
    copied = Platform().WriteAt(target, offset, block.get(), got, &written) == 0 && written == got;
    offset += static_cast<int64_t>(got);
  }
  if (target != kNoFile && Platform().Close(target) != 0) copied = false;
  Platform().Close(source);
  return copied;
}

std::string DirectoryOrHere(const std::string& name) {
  std::string directory = DirectoryOf(name);
  return directory.empty() ? std::string(".") : directory;
}

// One directory for each file system that holds an entry or the journal.
std::vector<std::string> FileSystemsOf(const std::vector<Entry>& entries) {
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
  for (const Entry& entry : entries) add(DirectoryOrHere(entry.name));
  return result;
}

bool SyncAllOf(const std::vector<std::string>& file_systems) {
  bool synced = true;
  for (const std::string& directory : file_systems) {
    synced = Platform().SyncFileSystem(directory) == 0 && synced;
  }
  return synced;
}

std::string EncodeBody(std::string_view from, std::string_view to,
                       const std::vector<Entry>& entries) {
  std::string body(kMagic, sizeof kMagic);
  AppendLe(body, kFormatVersion, 4);
  for (std::string_view version : {from, to}) {
    version = version.substr(0, 255);
    AppendLe(body, version.size(), 1);
    body += version;
  }
  AppendLe(body, entries.size(), 4);
  for (const Entry& entry : entries) {
    AppendLe(body, static_cast<uint8_t>(entry.change), 1);
    AppendLe(body, entry.kept, 1);
    AppendLe(body, entry.name.size(), 2);
    body += entry.name;
  }
  const uint64_t length = body.size();
  AppendLe(body, length, 8);
  AppendLe(body, Checksum(body, length), 8);
  return body;
}

struct Parsed {
  std::string from;
  std::string to;
  std::vector<Entry> entries;
  uint64_t state_offset = 0;
  uint8_t state = 0;
};

// false for a journal that is torn, short or not ours: nothing had changed.
bool DecodeJournal(const std::string& bytes, Parsed* parsed) {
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
  parsed->entries.clear();
  for (uint64_t i = 0; i < count; ++i) {
    if (!need(4)) return false;
    Entry entry;
    entry.change = static_cast<JournalChange>(LoadLe(bytes, at, 1));
    entry.kept = static_cast<uint8_t>(LoadLe(bytes, at + 1, 1));
    const size_t length = LoadLe(bytes, at + 2, 2);
    at += 4;
    if (!need(length)) return false;
    entry.name.assign(bytes, at, length);
    at += length;
    parsed->entries.push_back(std::move(entry));
  }
  if (!need(kTrailerSize) || LoadLe(bytes, at, 8) != at ||
      LoadLe(bytes, at + 8, 8) != Checksum(bytes, at)) {
    return false;
  }
  parsed->state_offset = at + kTrailerSize;
  parsed->state = need(kTrailerSize + 1) ? static_cast<uint8_t>(bytes[parsed->state_offset]) : 0;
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

bool WriteState(uint64_t offset, uint8_t state) {
  FileHandle file = kNoFile;
  if (Platform().OpenExisting(kJournalFileName, FileAccess{}, &file) != 0) return false;
  const bool written = WriteDurably(file, static_cast<int64_t>(offset), &state, 1);
  return Platform().Close(file) == 0 && written;
}

// Removes the kept originals that exist, then the journal.
void RemoveKeptAndJournal(const std::vector<Entry>& entries) {
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kept != kNotKept) Remove(KeptFileName(entries[i].name, i));
  }
  Remove(kJournalFileName);
}

enum class RollBackResult { kDone, kKeptMissing, kNotRestored };

RollBackResult RollBackEntries(const Parsed& journal, std::string* failed) {
  const std::vector<Entry>& entries = journal.entries;
  if (journal.state != kRollingBack) {
    // Before the first file is put back, every original must be there: a
    // roll-back that stopped half way would leave a board of two versions.
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kept != kNotKept && !NameExists(KeptFileName(entries[i].name, i))) {
        *failed = KeptFileName(entries[i].name, i);
        return RollBackResult::kKeptMissing;
      }
    }
    // From here on a missing original was already put back.
    if (!WriteState(journal.state_offset, kRollingBack)) {
      *failed = kJournalFileName;
      return RollBackResult::kNotRestored;
    }
  }
  for (uint32_t i = static_cast<uint32_t>(entries.size()); i-- > 0;) {
    const Entry& entry = entries[i];
    if (entry.kept == kNotKept) {
      if (!Remove(entry.name)) {
        *failed = entry.name;
        return RollBackResult::kNotRestored;
      }
      continue;
    }
    const std::string kept = KeptFileName(entry.name, i);
    if (!NameExists(kept)) continue;
    if (Platform().RenameOver(kept, entry.name) != 0) {
      *failed = entry.name;
      return RollBackResult::kNotRestored;
    }
    // Two names of one file: the rename left both; the original is back.
    Remove(kept);
  }
  if (!SyncAllOf(FileSystemsOf(entries))) {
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

bool RungJournal::Begin(std::string_view from, std::string_view to,
                        const std::vector<JournalFile>& files, std::string* failed) {
  active_ = false;
  std::vector<Entry> entries;
  entries.reserve(files.size());
  for (const JournalFile& file : files) {
    Entry entry{file.change, kNotKept, Cut(file.name)};
    const NameKind kind = Platform().KindOf(entry.name);
    // A directory where a file is expected stops its step; nothing to keep.
    if (kind == NameKind::kDirectory && !Platform().IsSymbolicLink(entry.name)) continue;
    if (kind == NameKind::kFile || Platform().IsSymbolicLink(entry.name)) {
      entry.kept = file.change == JournalChange::kRewrittenInPlace ? kKeptByCopy : kKeptByLink;
    }
    entries.push_back(std::move(entry));
  }

  // 1: the journal on the disk, name and bytes, before any original is kept,
  // so that a crash while keeping is never taken for a damaged journal.
  body_ = EncodeBody(from, to, entries);
  state_offset_ = body_.size();
  const std::vector<std::string> file_systems = FileSystemsOf(entries);
  Remove(kJournalFileName);
  FileHandle journal = kNoFile;
  bool written = Platform().CreateExclusive(kJournalFileName, FileAccess{}, &journal) == 0;
  written = written && WriteDurably(journal, 0, body_.data(), body_.size());
  if (journal != kNoFile && Platform().Close(journal) != 0) written = false;
  written = written && Platform().SyncFileSystem(".") == 0;
  if (!written) {
    Remove(kJournalFileName);
    *failed = kJournalFileName;
    return false;
  }

  // 2: the originals, then one sync of each file system that holds them.
  for (uint32_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    if (entry.kept == kNotKept) continue;
    const std::string kept = KeptFileName(entry.name, i);
    // A name of ours left by a run whose journal is gone.
    Remove(kept);
    bool done = false;
    if (entry.kept == kKeptByLink) {
      const PlatformStatus linked = Platform().HardLink(entry.name, kept);
      done = linked == 0 ||
             (linked == kStatusNotSupported && !Platform().IsSymbolicLink(entry.name) &&
              CopyFile(entry.name, kept));
    } else {
      done = CopyFile(entry.name, kept);
    }
    if (!done) {
      Remove(kept);
      RemoveKeptAndJournal(entries);
      *failed = entry.name;
      return false;
    }
  }
  // 3: armed; only now may the rung change the board.
  if (!SyncAllOf(file_systems) || !WriteState(state_offset_, kArmed)) {
    RemoveKeptAndJournal(entries);
    *failed = kJournalFileName;
    return false;
  }
  active_ = true;
  return true;
}

bool RungJournal::SyncChanges() {
  Parsed parsed;
  if (!DecodeJournal(body_, &parsed)) return false;
  return SyncAllOf(FileSystemsOf(parsed.entries));
}

void RungJournal::Finish() {
  if (!active_) return;
  Parsed parsed;
  if (DecodeJournal(body_, &parsed)) RemoveKeptAndJournal(parsed.entries);
  active_ = false;
  body_.clear();
}

bool RungJournal::RollBack(std::string* failed) {
  if (!active_) return true;
  Parsed parsed;
  if (!DecodeJournal(body_, &parsed)) return false;
  parsed.state = kArmed;
  active_ = false;
  body_.clear();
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
    RemoveKeptAndJournal(journal.entries);
    report.outcome = RecoveryReport::Outcome::kNothingChanged;
    return report;
  }
  if (journal.state == kArmed && stamped_version() == journal.to) {
    RemoveKeptAndJournal(journal.entries);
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
