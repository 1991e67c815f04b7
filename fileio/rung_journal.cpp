#include "fileio/rung_journal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "fileio/file_names.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"
#include "fileio/side_by_side.h"
#include "fileio/whole_files.h"
#include "platform/env.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vantor {
namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'R', 'J', 'N', 'L', '\x1a'};
// 2: the originals of files rewritten in place are kept together, one copy
// file for each directory. 3: so are those of small files that are only
// ever replaced by a rename (kKeptByCopyReplaced). A journal of version 2 is
// read as it stands: it has no such entries.
constexpr uint32_t kFormatVersion = 3;
constexpr uint32_t kOldestReadVersion = 2;
// Length and CRC-64 behind the body.
constexpr size_t kTrailerSize = 16;
constexpr uint8_t kArmed = 'A';
constexpr uint8_t kRollingBack = 'R';
// Kept originals handed to the platform for removal at once.
constexpr size_t kRemovalBatch = 512;

// A directory's copy file ("<directory>vantor-upgrade-keep.copies") keeps
// the originals of the files there that a rung rewrites in place: a board
// of thousands of bases then makes (and frees) one file in its message
// directory, not one for each lastread file. Layout: kCopiesMagic, the
// CRC-64 of the journal it belongs to (8 bytes), then one record for each
// original in the order of the journal: the entry's number (4 bytes), the
// original's length (8 bytes) and its bytes. All numbers little-endian.
constexpr char kCopiesMagic[8] = {'V', 'N', 'T', 'R', 'K', 'E', 'E', 'P'};
constexpr size_t kCopiesHead = sizeof kCopiesMagic + 8;
constexpr size_t kCopyRecordHead = 12;
// The copy files are written, and read back, in blocks of this size.
constexpr size_t kCopyBlock = size_t{256} * 1024;
// Directories whose copy files are written side by side, at most.
constexpr size_t kCopiesAtOnce = 4;
constexpr FileAccess kReadingShared{.read = true, .write = false, .share_writers = true};

// How an original is kept. kKeptByCopyReplaced: in the directory's copy
// file, as kKeptByCopy, for a small file that the step replaces: the new
// file is renamed over it and the platform frees the old one in the
// background. Freeing a file's blocks can wait for the device, and a board
// of thousands of small scan files would otherwise wait for each one after
// the rung, with nothing left to do meanwhile; a hard link would keep the
// old file until then.
enum KeptHow : uint8_t {
  kNotKept = 0,
  kKeptByLink = 1,
  kKeptByCopy = 2,
  kKeptByCopyReplaced = 3,
};

// Whether the original's bytes are in its directory's copy file.
bool InCopies(uint8_t kept) { return kept == kKeptByCopy || kept == kKeptByCopyReplaced; }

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

uint64_t LoadLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

void StoreLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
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

uint8_t KeptHowAt(const std::string& body, const JournalIndex& index, size_t i) {
  return static_cast<uint8_t>(LoadLe(body, index.files[i] + 1, 1));
}

uint32_t DirectoryNumberAt(const std::string& body, const JournalIndex& index, size_t i) {
  return static_cast<uint32_t>(LoadLe(body, index.files[i] + kEntryHead, kDirectoryNumberSize));
}

// The copy file of the directory numbered `directory`.
std::string CopiesNameOf(const std::string& body, const JournalIndex& index, uint32_t directory) {
  return Cut(std::string(RecordBytes(body, index.directories[directory])) + kKeptCopiesName);
}

// The CRC-64 that ends the journal's body, which its copy files repeat.
uint64_t JournalChecksum(const std::string& body) { return LoadLe(body, body.size() - 8, 8); }

// The entries of one directory kept by copy, in the order of the journal.
struct CopiedDirectory {
  uint32_t directory;
  std::vector<uint32_t> entries;
};

// The directories that keep originals by copy, in the order of their
// numbers.
std::vector<CopiedDirectory> CopiedEntries(const std::string& body, const JournalIndex& index) {
  std::vector<CopiedDirectory> copied;
  std::vector<size_t> slot(index.directories.size(), SIZE_MAX);
  for (uint32_t i = 0; i < index.files.size(); ++i) {
    if (!InCopies(KeptHowAt(body, index, i))) continue;
    const uint32_t directory = DirectoryNumberAt(body, index, i);
    if (slot[directory] == SIZE_MAX) {
      slot[directory] = copied.size();
      copied.push_back({directory, {}});
    }
    copied[slot[directory]].entries.push_back(i);
  }
  std::sort(copied.begin(), copied.end(),
            [](const auto& a, const auto& b) { return a.directory < b.directory; });
  return copied;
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

enum class ReadResult { kMissing, kUnreadable, kOtherFormat, kTorn, kRead };

// kTorn for a journal that is torn, short or not ours: nothing had changed.
// kOtherFormat for one of another format, which keeps its originals in ways
// this run does not know.
ReadResult DecodeJournal(std::string& bytes, Parsed* parsed) {
  size_t at = 0;
  auto need = [&](size_t count) { return at + count <= bytes.size(); };
  if (!need(sizeof kMagic + 4) || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    return ReadResult::kTorn;
  }
  at = sizeof kMagic;
  const uint64_t format = LoadLe(bytes, at, 4);
  if (format < kOldestReadVersion || format > kFormatVersion) return ReadResult::kOtherFormat;
  at += 4;
  for (std::string* version : {&parsed->from, &parsed->to}) {
    if (!need(1)) return ReadResult::kTorn;
    const size_t length = LoadLe(bytes, at, 1);
    ++at;
    if (!need(length)) return ReadResult::kTorn;
    version->assign(bytes, at, length);
    at += length;
  }
  if (!need(4)) return ReadResult::kTorn;
  const uint64_t count = LoadLe(bytes, at, 4);
  at += 4;
  parsed->index = {};
  for (uint64_t i = 0; i < count; ++i) {
    if (!need(kEntryHead)) return ReadResult::kTorn;
    const size_t length = LoadLe(bytes, at + 2, 2);
    if (!need(kEntryHead + length)) return ReadResult::kTorn;
    if (static_cast<uint8_t>(bytes[at]) == kDirectoryRecord) {
      parsed->index.directories.push_back(static_cast<uint32_t>(at));
    } else if (length < kDirectoryNumberSize ||
               LoadLe(bytes, at + kEntryHead, kDirectoryNumberSize) >=
                   parsed->index.directories.size()) {
      return ReadResult::kTorn;
    } else {
      parsed->index.files.push_back(static_cast<uint32_t>(at));
    }
    at += kEntryHead + length;
  }
  if (!need(kTrailerSize) || LoadLe(bytes, at, 8) != at ||
      LoadLe(bytes, at + 8, 8) != Checksum(bytes, at)) {
    return ReadResult::kTorn;
  }
  parsed->state_offset = at + kTrailerSize;
  parsed->state = need(kTrailerSize + 1) ? static_cast<uint8_t>(bytes[parsed->state_offset]) : 0;
  bytes.resize(parsed->state_offset);
  parsed->body = std::move(bytes);
  return ReadResult::kRead;
}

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
  return DecodeJournal(bytes, parsed);
}

// Writes the journal's state byte, `value`, at byte `at` of the journal.
bool WriteState(uint64_t at, uint8_t value) {
  FileHandle file = kNoFile;
  if (Platform().OpenExisting(kJournalFileName, FileAccess{}, &file) != 0) return false;
  const bool written = WriteDurably(file, static_cast<int64_t>(at), &value, 1);
  return Platform().Close(file) == 0 && written;
}

// The copy file of one directory, written in blocks of kCopyBlock through
// `buffer`: however large an original, no more than a block of it is held.
// Its bytes reach the disk with the file system sync that follows all the
// originals.
class CopiesWriter {
 public:
  explicit CopiesWriter(uint8_t* buffer) : buffer_(buffer) {}
  CopiesWriter(const CopiesWriter&) = delete;
  CopiesWriter& operator=(const CopiesWriter&) = delete;
  ~CopiesWriter() {
    if (file_ != kNoFile) Platform().Close(file_);
  }

  // Makes the copy file `name` afresh, for the journal whose checksum is
  // `journal_checksum`. A name of ours left by a run whose journal is gone
  // is taken over.
  bool Create(const std::string& name, uint64_t journal_checksum) {
    PlatformStatus created = Platform().CreateExclusive(name, FileAccess{}, &file_);
    if (created != 0 && NameExists(name)) {
      Remove(name);
      created = Platform().CreateExclusive(name, FileAccess{}, &file_);
    }
    if (created != 0) return false;
    uint8_t head[kCopiesHead];
    std::memcpy(head, kCopiesMagic, sizeof kCopiesMagic);
    StoreLe(head + sizeof kCopiesMagic, journal_checksum, 8);
    return Append(head, sizeof head);
  }

  // Appends the record of journal entry `entry`: the bytes of `original`.
  bool AppendOriginal(const std::string& original, uint32_t entry) {
    FileHandle source = kNoFile;
    if (Platform().OpenExisting(original, kReadingShared, &source) != 0) return false;
    const bool copied = CopyFrom(source, entry);
    Platform().Close(source);
    return copied;
  }

  // The last block on its way, the file closed.
  bool Finish() {
    bool done = Flush();
    // The file has the first original's mode and owner; a permission bit
    // that another original of the directory lacks goes too.
    if (done && narrowed_) done = Platform().SetFileMode(file_, mode_) == 0;
    const PlatformStatus closed = Platform().Close(file_);
    file_ = kNoFile;
    return closed == 0 && done;
  }

 private:
  bool CopyFrom(FileHandle source, uint32_t entry) {
    int64_t length = 0;
    if (Platform().Length(source, &length) != 0 || length < 0) return false;
    uint32_t mode = 0;
    const bool mode_known = Platform().FileMode(source, &mode) == 0;
    if (first_) {
      // A copy as private as its original.
      if (Platform().CopyPermissions(source, file_) != 0) return false;
      first_ = false;
      mode_known_ = mode_known;
      mode_ = mode;
    } else if (mode_known_ && mode_known && (mode_ & mode) != mode_) {
      mode_ &= mode;
      narrowed_ = true;
    }
    uint8_t head[kCopyRecordHead];
    StoreLe(head, entry, 4);
    StoreLe(head + 4, static_cast<uint64_t>(length), 8);
    if (!Append(head, sizeof head)) return false;
    // Read straight into the block; a file shorter than its length is a
    // file that changed under us.
    for (int64_t at = 0; at < length;) {
      if (held_ == kCopyBlock && !Flush()) return false;
      const auto room = static_cast<int64_t>(kCopyBlock - held_);
      const auto want = static_cast<size_t>(std::min<int64_t>(length - at, room));
      size_t got = 0;
      if (Platform().ReadAt(source, at, buffer_ + held_, want, &got) != 0 || got == 0) {
        return false;
      }
      held_ += got;
      at += static_cast<int64_t>(got);
    }
    return true;
  }

  bool Append(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (held_ == kCopyBlock && !Flush()) return false;
      const size_t take = std::min(count, kCopyBlock - held_);
      std::memcpy(buffer_ + held_, bytes, take);
      held_ += take;
      bytes += take;
      count -= take;
    }
    return true;
  }

  bool Flush() {
    if (held_ == 0) return true;
    size_t done = 0;
    const bool written =
        Platform().WriteAt(file_, written_, buffer_, held_, &done) == 0 && done == held_;
    written_ += static_cast<int64_t>(held_);
    held_ = 0;
    return written;
  }

  uint8_t* buffer_;
  FileHandle file_ = kNoFile;
  size_t held_ = 0;
  int64_t written_ = 0;
  bool first_ = true;
  bool mode_known_ = false;
  bool narrowed_ = false;
  uint32_t mode_ = 0;
};

// Writes the copy file of every directory that holds files rewritten in
// place; false, with `*failed` naming the original whose record could not be
// written, when one could not be made whole.
bool KeepCopies(const std::string& body, const JournalIndex& index, std::string* failed) {
  const std::vector<CopiedDirectory> copied = CopiedEntries(body, index);
  if (copied.empty()) return true;
  // The directories' copy files are written side by side: opening each of
  // thousands of small originals is most of the time.
  using Block = std::array<uint8_t, kCopyBlock>;
  BufferPool<Block> blocks([] { return std::make_unique_for_overwrite<Block>(); });
  std::vector<std::string> failures(copied.size());
  Platform().RunEach(copied.size(), kCopiesAtOnce, [&](size_t g) {
    const auto block = blocks.Take();
    const CopiedDirectory& group = copied[g];
    std::string original = EntryAt(body, index, group.entries.front()).name;
    CopiesWriter writer(block->data());
    bool done = writer.Create(CopiesNameOf(body, index, group.directory), JournalChecksum(body));
    for (size_t k = 0; done && k < group.entries.size(); ++k) {
      original = EntryAt(body, index, group.entries[k]).name;
      done = writer.AppendOriginal(original, group.entries[k]);
    }
    if (!done || !writer.Finish()) failures[g] = std::move(original);
  });
  // The first directory's failure, as when they were written in turn.
  const auto first = std::find_if(failures.begin(), failures.end(),
                                  [](const std::string& failure) { return !failure.empty(); });
  if (first == failures.end()) return true;
  *failed = std::move(*first);
  return false;
}

// Hands each whole record of the open copy file to `visit(entry, offset of
// its bytes, length)`, in order, until one is cut short or `visit` says
// false; false when the file is not the copy file of the journal whose
// checksum is `journal_checksum`, cannot be read, or `visit` said false.
template <typename Visit>
bool ForEachCopyRecord(FileHandle copies, uint64_t journal_checksum, Visit visit) {
  int64_t signed_length = 0;
  if (Platform().Length(copies, &signed_length) != 0 || signed_length < 0) return false;
  const auto length = static_cast<uint64_t>(signed_length);
  uint8_t head[kCopiesHead];
  size_t got = 0;
  if (Platform().ReadAt(copies, 0, head, sizeof head, &got) != 0 || got != sizeof head ||
      std::memcmp(head, kCopiesMagic, sizeof kCopiesMagic) != 0 ||
      LoadLe(head + sizeof kCopiesMagic, 8) != journal_checksum) {
    return false;
  }
  uint64_t at = kCopiesHead;
  while (length - at >= kCopyRecordHead) {
    uint8_t record[kCopyRecordHead];
    if (Platform().ReadAt(copies, static_cast<int64_t>(at), record, sizeof record, &got) != 0 ||
        got != sizeof record) {
      return false;
    }
    at += kCopyRecordHead;
    const uint64_t bytes = LoadLe(record + 4, 8);
    if (bytes > length - at) break;
    if (!visit(static_cast<uint32_t>(LoadLe(record, 4)), at, bytes)) return false;
    at += bytes;
  }
  return true;
}

// Whether every entry kept by copy has its whole record in its directory's
// copy file; else `*missing` names the first that has none.
bool CopiesAreWhole(const std::string& body, const JournalIndex& index, std::string* missing) {
  for (const CopiedDirectory& group : CopiedEntries(body, index)) {
    const std::string copies = CopiesNameOf(body, index, group.directory);
    FileHandle file = kNoFile;
    bool read = Platform().OpenExisting(copies, kReadingShared, &file) == 0;
    // The records are in the journal's order, as the entries are here.
    size_t found = 0;
    auto tick = [&](uint32_t entry, uint64_t, uint64_t) {
      if (found < group.entries.size() && group.entries[found] == entry) ++found;
      return true;
    };
    read = read && ForEachCopyRecord(file, JournalChecksum(body), tick);
    if (file != kNoFile) Platform().Close(file);
    if (!read) found = 0;
    if (found < group.entries.size()) {
      *missing = copies + " (the copy of " + EntryAt(body, index, group.entries[found]).name + ")";
      return false;
    }
  }
  return true;
}

// Writes `length` bytes of the open copy file at `offset` over the file
// `name` and cuts it there: the file keeps its inode, mode and owner.
bool WriteBack(FileHandle copies, uint64_t offset, uint64_t length, const std::string& name,
               uint8_t* buffer) {
  FileHandle target = kNoFile;
  PlatformStatus opened = Platform().OpenExisting(name, FileAccess{}, &target);
  // A file that is gone is made anew.
  if (opened != 0 && !NameExists(name)) {
    opened = Platform().CreateExclusive(name, FileAccess{}, &target);
  }
  if (opened != 0) return false;
  bool written = true;
  for (uint64_t done = 0; written && done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kCopyBlock));
    size_t got = 0;
    size_t put = 0;
    written = Platform().ReadAt(copies, static_cast<int64_t>(offset + done), buffer, want,
                                &got) == 0 &&
              got == want &&
              Platform().WriteAt(target, static_cast<int64_t>(done), buffer, want, &put) == 0 &&
              put == want;
    done += want;
  }
  written = written && Platform().Truncate(target, static_cast<int64_t>(length)) == 0;
  return Platform().Close(target) == 0 && written;
}

// Puts every original kept in a copy file back into its file. Done again
// after an interrupted roll-back it writes the same bytes again; a copy file
// that is gone went after the roll-back that wrote its originals back had
// reached the disk.
bool RestoreCopies(const std::string& body, const JournalIndex& index, std::string* failed) {
  const std::vector<CopiedDirectory> copied = CopiedEntries(body, index);
  if (copied.empty()) return true;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyBlock);
  for (const CopiedDirectory& group : copied) {
    const uint32_t directory = group.directory;
    const std::string copies = CopiesNameOf(body, index, directory);
    FileHandle file = kNoFile;
    if (Platform().OpenExisting(copies, kReadingShared, &file) != 0) {
      if (!NameExists(copies)) continue;
      *failed = copies;
      return false;
    }
    std::string name = copies;
    const bool restored = ForEachCopyRecord(
        file, JournalChecksum(body), [&](uint32_t entry, uint64_t offset, uint64_t length) {
          // Only an entry of this directory kept by copy has its original here.
          if (entry >= index.files.size() || !InCopies(KeptHowAt(body, index, entry)) ||
              DirectoryNumberAt(body, index, entry) != directory) {
            return true;
          }
          name = EntryAt(body, index, entry).name;
          return WriteBack(file, offset, length, name, buffer.get());
        });
    Platform().Close(file);
    if (!restored) {
      *failed = name;
      return false;
    }
  }
  return true;
}

// Each copy file of the journal once, for removal.
void ForEachCopiesName(const std::string& body, const JournalIndex& index,
                       const std::function<void(std::string)>& take) {
  std::vector<bool> named(index.directories.size());
  for (uint32_t i = 0; i < index.files.size(); ++i) {
    if (!InCopies(KeptHowAt(body, index, i))) continue;
    const uint32_t directory = DirectoryNumberAt(body, index, i);
    if (named[directory]) continue;
    named[directory] = true;
    take(CopiesNameOf(body, index, directory));
  }
}

// Removes the kept originals that exist, then the journal. Removals on the
// journal's own file system reach the disk in order with the journal's; on
// another file system they could be lost in a power cut while the journal's
// removal is not, and the originals would stay there with nothing naming
// them. So every other file system is synced before the journal goes: one
// sync for each, none on a board that lives on one.
void RemoveKeptAndJournal(const std::string& body, const JournalIndex& index) {
  Platform().FinishFreeing();
  // In batches, which the platform may remove side by side: freeing an
  // original's blocks is most of the clean-up's time, and a batch bounds the
  // memory the names take on a board of tens of thousands of bases.
  std::vector<std::string> batch;
  std::vector<PlatformStatus> statuses;
  auto remove_batch = [&] {
    Platform().DeleteEach(batch, &statuses);
    batch.clear();
  };
  auto add = [&](std::string name) {
    batch.push_back(std::move(name));
    if (batch.size() == kRemovalBatch) remove_batch();
  };
  ForEachCopiesName(body, index, add);
  for (uint32_t i = 0; i < index.files.size(); ++i) {
    const uint8_t kept = KeptHowAt(body, index, i);
    if (kept == kNotKept || InCopies(kept)) continue;
    add(KeptFileName(EntryAt(body, index, i).name, i));
  }
  remove_batch();
  const std::vector<std::string> file_systems = FileSystemsOf(body, index);
  // The first is the journal's own.
  for (size_t i = 1; i < file_systems.size(); ++i) Platform().SyncFileSystem(file_systems[i]);
  Remove(kJournalFileName);
}

enum class RollBackResult { kDone, kKeptMissing, kNotRestored };

RollBackResult RollBackEntries(const Parsed& journal, std::string* failed) {
  Platform().FinishFreeing();
  const size_t entries = journal.index.files.size();
  if (journal.state != kRollingBack) {
    // Before the first file is put back, every original must be there: a
    // roll-back that stopped half way would leave a board of two versions.
    for (uint32_t i = 0; i < entries; ++i) {
      const Entry entry = EntryAt(journal.body, journal.index, i);
      if (entry.kept == kKeptByLink && !NameExists(KeptFileName(entry.name, i))) {
        *failed = KeptFileName(entry.name, i);
        return RollBackResult::kKeptMissing;
      }
    }
    if (!CopiesAreWhole(journal.body, journal.index, failed)) {
      return RollBackResult::kKeptMissing;
    }
    // From here on a missing original was already put back.
    if (!WriteState(journal.state_offset, kRollingBack)) {
      *failed = kJournalFileName;
      return RollBackResult::kNotRestored;
    }
  }
  if (!RestoreCopies(journal.body, journal.index, failed)) return RollBackResult::kNotRestored;
  for (uint32_t i = static_cast<uint32_t>(entries); i-- > 0;) {
    const Entry entry = EntryAt(journal.body, journal.index, i);
    const std::string& name = entry.name;
    if (InCopies(entry.kept)) continue;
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
  // Only now that the originals written back are on the disk may their
  // copies go; the journal goes last.
  ForEachCopiesName(journal.body, journal.index, [](const std::string& name) { Remove(name); });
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

// Keeps the file `original`, which is to be replaced, under the name `kept`:
// a second name of the same file where the file system has hard links, else
// a copy of its own, which a rename puts back. A name of ours left by a run
// whose journal is gone is taken over. A kept name that could not be made
// whole is removed again.
bool KeepOriginal(const std::string& original, const std::string& kept) {
  PlatformStatus linked = Platform().HardLink(original, kept);
  if (linked == kStatusAccessDenied && NameExists(kept)) {
    Remove(kept);
    linked = Platform().HardLink(original, kept);
  }
  const bool done =
      linked == 0 || (linked == kStatusNotSupported && !Platform().IsSymbolicLink(original) &&
                      CopyFile(original, kept));
  if (!done) Remove(kept);
  return done;
}

}  // namespace

void RungJournal::Plan(std::string_view from, std::string_view to) {
  active_ = false;
  index_ = {};
  directory_numbers_.clear();
  planned_names_.Clear();
  replaced_copies_.Clear();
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
  int64_t length = -1;
  NameKind kind = Platform().KindAndLengthOf(cut, &length);
  const bool link = kind == NameKind::kMissing && Platform().IsSymbolicLink(cut);
  if (link) kind = NameKind::kFile;
  if (kind == NameKind::kDirectory) return;
  uint8_t kept = kNotKept;
  if (kind == NameKind::kFile) {
    // A link itself is kept by a link of its own.
    const bool small_replaced = change == JournalChange::kReplacedByRename && length >= 0 &&
                                length <= kCopiedReplacedFileBytes;
    if (!link && change == JournalChange::kRewrittenInPlace) {
      kept = kKeptByCopy;
    } else if (!link && small_replaced) {
      kept = kKeptByCopyReplaced;
    } else {
      kept = kKeptByLink;
    }
  }
  if (change == JournalChange::kReplacedByRename) change = JournalChange::kReplaced;
  planned_names_.Insert(NameHash(cut));
  if (kept == kKeptByCopyReplaced) replaced_copies_.Insert(NameHash(cut));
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

  // 2: the originals, then one sync of each file system that holds them:
  // the replaced ones under names of their own, then those rewritten in
  // place into their directories' copy files.
  for (uint32_t i = 0; i < count; ++i) {
    const Entry entry = EntryAt(body_, index_, i);
    if (entry.kept == kNotKept || InCopies(entry.kept)) continue;
    if (!KeepOriginal(entry.name, KeptFileName(entry.name, i))) {
      RemoveKeptAndJournal(body_, index_);
      *failed = entry.name;
      return false;
    }
  }
  if (!KeepCopies(body_, index_, failed)) {
    RemoveKeptAndJournal(body_, index_);
    return false;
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

bool IsKeptInCopy(std::string_view name) {
  return active_journal != nullptr && active_journal->KeepsReplacedInCopy(name);
}

bool RungJournal::KeepsReplacedInCopy(std::string_view name) const {
  return active_ && replaced_copies_.Contains(NameHash(name.substr(0, kMaxNameLength)));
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
    // A file rewritten in place never loses its name, nor one that is
    // replaced by a rename over it.
    if (InCopies(entry.kept)) return false;
    return Platform().HardLink(KeptFileName(cut, i), cut) == 0;
  }
  return false;
}

bool RungJournal::SyncChanges() {
  // The replaced files are freed before the sync, so that it takes their
  // freed blocks to the disk with the rest of the rung.
  Platform().FinishFreeing();
  return SyncAllOf(FileSystemsOf(body_, index_));
}

void RungJournal::Finish() {
  if (active_journal == this) active_journal = nullptr;
  if (!active_) return;
  RemoveKeptAndJournal(body_, index_);
  active_ = false;
  body_ = {};
  index_ = {};
  replaced_copies_.Clear();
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
  replaced_copies_.Clear();
  return RollBackEntries(parsed, failed) == RollBackResult::kDone;
}

RecoveryReport RecoverInterruptedRung(const std::function<std::string()>& stamped_version) {
  RecoveryReport report;
  Parsed journal;
  switch (ReadJournal(&journal)) {
    case ReadResult::kMissing:
      return report;
    case ReadResult::kUnreadable:
    case ReadResult::kOtherFormat:
      // Whether it is whole, or where its originals are, cannot be told:
      // the operator decides.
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

PlatformStatus DisarmJournal() {
  if (NameExists(kJournalFileName)) {
    const PlatformStatus status = Platform().Delete(kJournalFileName);
    if (status != 0 && status != kStatusFileNotFound && status != kStatusPathNotFound) return status;
  }
  return Platform().SyncFileSystem(".");
}

}  // namespace vantor
