#include "fileio/rung_journal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "fileio/file_helpers.h"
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
// ever replaced by a rename (kKeptByCopyReplaced). 4: the journal names the
// installation root and every directory by identity, and a file reached
// through a link by the board's name too, so that a journal is acted on
// only where it was written. Journals of earlier formats cannot be told to
// belong here: they are left to the operator.
constexpr uint32_t kFormatVersion = 4;
// Length and CRC-64 behind the body.
constexpr size_t kTrailerSize = 16;
constexpr uint8_t kArmed = 'A';
constexpr uint8_t kRollingBack = 'R';
// The rung ended without its stamp, keeping its files, which are on the
// disk: the kept originals are to go, then the journal. A program that
// knows only the two states above takes it for a journal not armed, and
// does the same.
constexpr uint8_t kFinishing = 'F';
// Kept originals handed to the platform for removal at once.
constexpr size_t kRemovalBatch = 512;

// A directory's copy file ("<directory>vantor-upgrade-keep.copies") keeps
// the originals of the files there that a rung rewrites in place: a board
// of thousands of bases then makes (and frees) one file in its message
// directory, not one for each lastread file. Layout: kCopiesMagic, the
// CRC-64 of the journal it belongs to (8 bytes), then one record for each
// original in the order of the journal: the entry's number (4 bytes), the
// original's length (8 bytes), its permission bits, owner and group (4
// bytes each, all ones where the platform did not tell them), and its
// bytes. All numbers little-endian. The file is made private to this
// process (mode 0600) whoever owns the originals: it holds the bytes of
// files of several owners. A file that a roll-back has to make anew gets
// its original's mode and owner from the record. Copy files of an earlier
// layout (kOldCopiesMagic) have no permissions in their records.
constexpr char kCopiesMagic[8] = {'V', 'N', 'T', 'R', 'K', 'E', 'P', '2'};
constexpr char kOldCopiesMagic[8] = {'V', 'N', 'T', 'R', 'K', 'E', 'E', 'P'};
constexpr size_t kCopiesHead = sizeof kCopiesMagic + 8;
constexpr size_t kCopyRecordHead = 24;
constexpr size_t kOldCopyRecordHead = 12;
constexpr uint32_t kUnknown = UINT32_MAX;
// The copy files are written, and read back, in blocks of this size.
constexpr size_t kCopyBlock = size_t{256} * 1024;
// Directories whose copy files are written side by side, at most.
constexpr size_t kCopiesAtOnce = 4;
// The journal's own files, and the originals it reads and writes back, are
// opened only as the very files it names: never through a link that someone
// put in their place.
constexpr FileAccess kReadingShared{
    .read = true, .write = false, .share_writers = true, .follow_links = false};
constexpr FileAccess kWritingOwn{.follow_links = false};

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
  // The name was itself a symbolic link (a stale temporary name, a
  // dangling link), kept by a link of its own: the kept name is a link too.
  kKeptLinkByLink = 4,
};

bool KeptByLink(uint8_t kept) { return kept == kKeptByLink || kept == kKeptLinkByLink; }

// Whether the original's bytes are in its directory's copy file.
bool InCopies(uint8_t kept) { return kept == kKeptByCopy || kept == kKeptByCopyReplaced; }

// One entry, read from an encoded journal: how its original is kept, and
// its name; undoing a rung needs nothing else of it.
struct Entry {
  uint8_t kept;
  std::string name;
};

// Record layout: kind (a JournalChange, or kDirectoryRecord), how kept (for
// a directory: a DirectoryState), length (16 bits), then the bytes. A
// directory record holds the directory's identity (device and node, 8 bytes
// each) and its name as the board spells it, which the file records after
// it name by its number (4 bytes, in front of the file's last part): a
// board names a few directories thousands of times. A file reached through
// a symbolic link has the board's name of it behind its last part, after a
// NUL byte.
constexpr size_t kEntryHead = 4;
constexpr uint8_t kDirectoryRecord = 0xFF;
constexpr int kDirectoryNumberSize = 4;
constexpr size_t kIdentitySize = 16;
// How a directory was found when the journal was written.
enum DirectoryState : uint8_t {
  kDirectoryKnown = 0,
  kDirectoryMissing = 1,
  // The platform cannot tell identities.
  kDirectoryUnknown = 2,
};

Env& Platform() { return CurrentEnv(); }

// The journal of the rung under way, armed.
const RungJournal* active_journal = nullptr;

uint64_t NameHash(std::string_view name) {
  return Crc64Update(UINT64_MAX, name.data(), static_cast<uint32_t>(name.size()));
}

uint64_t NameHash(std::string_view directory, std::string_view base) {
  return Crc64Update(NameHash(directory), base.data(), static_cast<uint32_t>(base.size()));
}

bool NameExists(const std::string& name) { return Platform().LookAt(name).taken(); }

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

// The name of directory `directory` as the board spells it ("" for the root).
std::string_view DirectoryNameAt(const std::string& body, const JournalIndex& index,
                                 uint32_t directory) {
  return RecordBytes(body, index.directories[directory]).substr(kIdentitySize);
}

// The last part of entry `i`'s name, and the board's name that led to it
// through a link ("" when none did).
std::string_view BaseAt(const std::string& body, const JournalIndex& index, size_t i) {
  const std::string_view bytes = RecordBytes(body, index.files[i]).substr(kDirectoryNumberSize);
  return bytes.substr(0, bytes.find('\0'));
}

std::string_view ViaAt(const std::string& body, const JournalIndex& index, size_t i) {
  const std::string_view bytes = RecordBytes(body, index.files[i]).substr(kDirectoryNumberSize);
  const size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
}

uint32_t DirectoryNumberAt(const std::string& body, const JournalIndex& index, size_t i) {
  return static_cast<uint32_t>(LoadLe(body, index.files[i] + kEntryHead, kDirectoryNumberSize));
}

Entry EntryAt(const std::string& body, const JournalIndex& index, size_t i) {
  std::string name(DirectoryNameAt(body, index, DirectoryNumberAt(body, index, i)));
  name += BaseAt(body, index, i);
  return {static_cast<uint8_t>(LoadLe(body, index.files[i] + 1, 1)), std::move(name)};
}

// Whether entry `i` names `name`, byte for byte.
bool EntryNameIs(const std::string& body, const JournalIndex& index, size_t i,
                 std::string_view name) {
  const std::string_view directory = DirectoryNameAt(body, index, DirectoryNumberAt(body, index, i));
  const std::string_view base = BaseAt(body, index, i);
  return name.size() == directory.size() + base.size() && name.starts_with(directory) &&
         name.ends_with(base);
}

FileIdentity DirectoryIdentityAt(const std::string& body, const JournalIndex& index,
                                 uint32_t directory) {
  const uint32_t offset = index.directories[directory] + kEntryHead;
  return {LoadLe(body, offset, 8), LoadLe(body, offset + 8, 8)};
}

uint8_t DirectoryStateAt(const std::string& body, const JournalIndex& index, uint32_t directory) {
  return static_cast<uint8_t>(LoadLe(body, index.directories[directory] + 1, 1));
}

// For each directory, the first directory of the journal that is the same
// one (by identity, however spelt): it holds their one copy file.
std::vector<uint32_t> CopyGroups(const std::string& body, const JournalIndex& index) {
  std::vector<uint32_t> groups(index.directories.size());
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> first;
  for (uint32_t d = 0; d < groups.size(); ++d) {
    groups[d] = d;
    if (DirectoryStateAt(body, index, d) != kDirectoryKnown) continue;
    const FileIdentity id = DirectoryIdentityAt(body, index, d);
    groups[d] = first.emplace(std::pair(id.device, id.node), d).first->second;
  }
  return groups;
}

uint8_t KeptHowAt(const std::string& body, const JournalIndex& index, size_t i) {
  return static_cast<uint8_t>(LoadLe(body, index.files[i] + 1, 1));
}

// The copy file of the directory numbered `directory`.
std::string CopiesNameOf(const std::string& body, const JournalIndex& index, uint32_t directory) {
  return std::string(DirectoryNameAt(body, index, directory)) + kKeptCopiesName;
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
    const uint32_t directory = index.copy_groups[DirectoryNumberAt(body, index, i)];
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
  for (uint32_t d = 0; d < index.directories.size(); ++d) {
    const std::string directory(DirectoryNameAt(body, index, d));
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
  // The installation root the journal was written in.
  uint8_t root_state = kDirectoryUnknown;
  FileIdentity root;
  std::string root_name;
  JournalIndex index;
  uint64_t state_offset = 0;
  uint8_t state = 0;
};

enum class ReadResult { kMissing, kUnreadable, kOtherFormat, kTorn, kRead };

// The installation root the journal was written in, read at `*at`: its
// state, identity and name. false when the bytes end first.
bool DecodeRoot(const std::string& bytes, size_t* at, Parsed* parsed) {
  if (*at + 1 + kIdentitySize + 2 > bytes.size()) return false;
  parsed->root_state = static_cast<uint8_t>(bytes[*at]);
  parsed->root = {LoadLe(bytes, *at + 1, 8), LoadLe(bytes, *at + 9, 8)};
  *at += 1 + kIdentitySize;
  const size_t length = LoadLe(bytes, *at, 2);
  *at += 2;
  if (*at + length > bytes.size()) return false;
  parsed->root_name.assign(bytes, *at, length);
  *at += length;
  return true;
}

// The places of `count` records from `*at` on; false when the bytes end
// first or a file names a directory not recorded before it.
bool DecodeRecords(const std::string& bytes, uint64_t count, size_t* at, JournalIndex* index) {
  for (uint64_t i = 0; i < count; ++i) {
    if (*at + kEntryHead > bytes.size()) return false;
    const size_t length = LoadLe(bytes, *at + 2, 2);
    if (*at + kEntryHead + length > bytes.size()) return false;
    if (static_cast<uint8_t>(bytes[*at]) == kDirectoryRecord) {
      if (length < kIdentitySize) return false;
      index->directories.push_back(static_cast<uint32_t>(*at));
    } else if (length < kDirectoryNumberSize ||
               LoadLe(bytes, *at + kEntryHead, kDirectoryNumberSize) >= index->directories.size()) {
      return false;
    } else {
      index->files.push_back(static_cast<uint32_t>(*at));
    }
    *at += kEntryHead + length;
  }
  return true;
}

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
  if (format != kFormatVersion) return ReadResult::kOtherFormat;
  at += 4;
  for (std::string* version : {&parsed->from, &parsed->to}) {
    if (!need(1)) return ReadResult::kTorn;
    const size_t length = LoadLe(bytes, at, 1);
    ++at;
    if (!need(length)) return ReadResult::kTorn;
    version->assign(bytes, at, length);
    at += length;
  }
  if (!DecodeRoot(bytes, &at, parsed) || !need(4)) return ReadResult::kTorn;
  const uint64_t count = LoadLe(bytes, at, 4);
  at += 4;
  parsed->index = {};
  if (!DecodeRecords(bytes, count, &at, &parsed->index)) return ReadResult::kTorn;
  if (!need(kTrailerSize) || LoadLe(bytes, at, 8) != at ||
      LoadLe(bytes, at + 8, 8) != Checksum(bytes, at)) {
    return ReadResult::kTorn;
  }
  parsed->state_offset = at + kTrailerSize;
  parsed->state = need(kTrailerSize + 1) ? static_cast<uint8_t>(bytes[parsed->state_offset]) : 0;
  bytes.resize(parsed->state_offset);
  parsed->body = std::move(bytes);
  parsed->index.copy_groups = CopyGroups(parsed->body, parsed->index);
  return ReadResult::kRead;
}

ReadResult ReadJournal(Parsed* parsed) {
  FileHandle file = kNoFile;
  FileAccess reading{.read = true, .write = false, .share_writers = false, .follow_links = false};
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
  if (Platform().OpenExisting(kJournalFileName, kWritingOwn, &file) != 0) return false;
  const bool written = WriteDurably(file, static_cast<int64_t>(at), &value, 1);
  return Platform().Close(file) == 0 && written;
}

// What became of one original's record in a copy file.
enum class Appended {
  kDone,
  // The original could not be opened or read through (locked by another
  // process, unreadable); nothing of it is left in the copy file.
  kUnreadable,
  // The copy file could not be written.
  kFailed,
  // Written in a run of records at planned places: the original is not as
  // the plan saw it (another length, or it could not be read through).
  kChanged,
};

// The copy file of one directory, written in blocks of `capacity` bytes
// through `buffer`: however large an original, no more than a block of it is
// held. Its bytes reach the disk with the file system sync that follows all
// the originals.
class CopiesWriter {
 public:
  explicit CopiesWriter(uint8_t* buffer, size_t capacity = kCopyBlock)
      : buffer_(buffer), capacity_(capacity) {}
  CopiesWriter(const CopiesWriter&) = delete;
  CopiesWriter& operator=(const CopiesWriter&) = delete;
  ~CopiesWriter() {
    if (file_ != kNoFile && !attached_) Platform().Close(file_);
  }

  // Writes into `file`, which another owns, from byte `at` on: one run of
  // the records of a copy file that several writers fill at once.
  void Attach(FileHandle file, int64_t at) {
    file_ = file;
    written_ = at;
    attached_ = true;
  }
  // Writes out what the block holds, the file left open.
  bool WriteOut() { return Flush(); }
  // The copy file, which the caller now owns.
  FileHandle Release() {
    const FileHandle file = file_;
    file_ = kNoFile;
    return file;
  }

  // Makes the copy file `name` afresh, private to this process, for the
  // journal whose checksum is `journal_checksum`. A name of ours left by a
  // run whose journal is gone is taken over.
  bool Create(const std::string& name, uint64_t journal_checksum) {
    const FileAccess access{.owner_only = true};
    PlatformStatus created = Platform().CreateExclusive(name, access, &file_);
    if (created != 0 && NameExists(name)) {
      Remove(name);
      created = Platform().CreateExclusive(name, access, &file_);
    }
    if (created != 0) return false;
    uint8_t head[kCopiesHead];
    std::memcpy(head, kCopiesMagic, sizeof kCopiesMagic);
    StoreLe(head + sizeof kCopiesMagic, journal_checksum, 8);
    return Append(head, sizeof head);
  }

  // Appends the record of journal entry `entry`: the bytes of `original`.
  // Attached, the original must be `expected` bytes long, as its place was
  // planned.
  Appended AppendOriginal(const std::string& original, uint32_t entry, int64_t expected = -1) {
    FileHandle source = kNoFile;
    if (Platform().OpenExisting(original, kReadingShared, &source) != 0) {
      return attached_ ? Appended::kChanged : Appended::kUnreadable;
    }
    const Appended appended = CopyFrom(source, entry, expected);
    Platform().Close(source);
    return appended;
  }

  // The last block on its way, the file closed (attached: left open).
  bool Finish() {
    const bool done = Flush();
    if (attached_) return done;
    const PlatformStatus closed = Platform().Close(file_);
    file_ = kNoFile;
    return closed == 0 && done;
  }

 private:
  Appended CopyFrom(FileHandle source, uint32_t entry, int64_t expected) {
    const FileFacts facts = Platform().FactsOf(source);
    const int64_t length = facts.length;
    if (attached_ && (facts.length_status != 0 || length != expected)) return Appended::kChanged;
    if (facts.length_status != 0 || length < 0) return Appended::kUnreadable;
    const uint32_t mode = facts.mode_status == 0 ? facts.mode : kUnknown;
    const FileOwner owner =
        facts.owner_status == 0 ? facts.owner : FileOwner{kUnknown, kUnknown};
    const int64_t start = written_ + static_cast<int64_t>(held_);
    uint8_t head[kCopyRecordHead];
    StoreLe(head, entry, 4);
    StoreLe(head + 4, static_cast<uint64_t>(length), 8);
    StoreLe(head + 12, mode, 4);
    StoreLe(head + 16, owner.user, 4);
    StoreLe(head + 20, owner.group, 4);
    if (!Append(head, sizeof head)) return Appended::kFailed;
    // Read straight into the block; a file shorter than its length is a
    // file that changed under us.
    for (int64_t at = 0; at < length;) {
      if (held_ == capacity_ && !Flush()) return Appended::kFailed;
      const auto room = static_cast<int64_t>(capacity_ - held_);
      const auto want = static_cast<size_t>(std::min<int64_t>(length - at, room));
      size_t got = 0;
      if (Platform().ReadAt(source, at, buffer_ + held_, want, &got) != 0 || got == 0) {
        if (attached_) return Appended::kChanged;
        return TakeBack(start) ? Appended::kUnreadable : Appended::kFailed;
      }
      held_ += got;
      at += static_cast<int64_t>(got);
    }
    return Appended::kDone;
  }

  // Takes the record that began at `start` out of the copy file again.
  bool TakeBack(int64_t start) {
    if (start >= written_) {
      held_ = static_cast<size_t>(start - written_);
      return true;
    }
    held_ = 0;
    written_ = start;
    return Platform().Truncate(file_, start) == 0;
  }

  bool Append(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (held_ == capacity_ && !Flush()) return false;
      const size_t take = std::min(count, capacity_ - held_);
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
  size_t capacity_;
  FileHandle file_ = kNoFile;
  bool attached_ = false;
  size_t held_ = 0;
  int64_t written_ = 0;
};

// A directory with thousands of small originals would keep one thread busy
// while the others wait: where the plan saw every original's length, the
// places of all records are known, and runs of them are written at once,
// each by a thread of its own. What comes of it is byte for byte the file
// that writing them in turn makes.
constexpr size_t kCopiesInRunsFrom = 64;
constexpr size_t kCopiesPerRun = 32;
constexpr size_t kCopyRuns = 8;
constexpr size_t kRunBlock = size_t{64} * 1024;
// No length the plan saw, or one too large to write in runs; four bytes an
// entry keep the plan of tens of thousands of files small.
constexpr uint32_t kNoPlannedLength = UINT32_MAX;

// One run of the records of a copy file: entries [first, end) of a group,
// written from byte `at` on.
struct CopyRun {
  size_t group;
  size_t first;
  size_t end;
  int64_t at;
};

// Whether the plan saw the length of every one of `entries`, and there are
// enough of them to be written in runs.
bool LengthsPlanned(const std::vector<uint32_t>& entries,
                    const std::vector<uint32_t>& planned_lengths) {
  return entries.size() >= kCopiesInRunsFrom &&
         std::all_of(entries.begin(), entries.end(), [&](uint32_t entry) {
           return entry < planned_lengths.size() && planned_lengths[entry] != kNoPlannedLength;
         });
}

// Makes the copy file of `directory` with its head, left open in `*file`;
// false leaves none.
bool StartCopiesInRuns(const std::string& body, const JournalIndex& index, uint32_t directory,
                       FileHandle* file) {
  uint8_t head[kCopiesHead];
  CopiesWriter creator(head, sizeof head);
  const bool made = creator.Create(CopiesNameOf(body, index, directory), JournalChecksum(body));
  const bool written = made && creator.WriteOut();
  *file = creator.Release();
  if (written) return true;
  if (*file != kNoFile) {
    Platform().Close(*file);
    *file = kNoFile;
    Remove(CopiesNameOf(body, index, directory));
  }
  return false;
}

// The runs of group `group`, each at the place its records start.
void AddCopyRuns(size_t group, const std::vector<uint32_t>& entries,
                 const std::vector<uint32_t>& planned_lengths, std::vector<CopyRun>* runs) {
  const size_t count = std::min(kCopyRuns, entries.size() / kCopiesPerRun);
  auto at = static_cast<int64_t>(kCopiesHead);
  size_t first = 0;
  for (size_t r = 0; r < count; ++r) {
    const size_t end = entries.size() * (r + 1) / count;
    runs->push_back({group, first, end, at});
    for (size_t k = first; k < end; ++k) {
      at += static_cast<int64_t>(kCopyRecordHead) + int64_t{planned_lengths[entries[k]]};
    }
    first = end;
  }
}

// Writes in runs the copy file of each directory of `copied` that has enough
// originals of planned lengths; the groups it wrote whole are returned, and
// every other group goes to `*in_one_go`, to be written in turn by one
// thread: those it could not plan, and those whose originals turned out not
// to be as planned or whose file could not be written (its copy file is
// removed again), which writing in turn then tells apart.
std::vector<size_t> WriteCopiesInRuns(const std::string& body, const JournalIndex& index,
                                      const std::vector<CopiedDirectory>& copied,
                                      const std::vector<uint32_t>& planned_lengths,
                                      std::vector<size_t>* in_one_go) {
  std::vector<CopyRun> runs;
  std::vector<FileHandle> files(copied.size(), kNoFile);
  std::vector<size_t> planned;
  for (size_t g = 0; g < copied.size(); ++g) {
    if (!LengthsPlanned(copied[g].entries, planned_lengths) ||
        !StartCopiesInRuns(body, index, copied[g].directory, &files[g])) {
      in_one_go->push_back(g);
      continue;
    }
    planned.push_back(g);
    AddCopyRuns(g, copied[g].entries, planned_lengths, &runs);
  }
  if (planned.empty()) return {};
  using RunBuffer = std::array<uint8_t, kRunBlock>;
  BufferPool<RunBuffer> buffers([] { return std::make_unique_for_overwrite<RunBuffer>(); });
  // Set by any run of the group that did not land whole; runs of one group
  // end on several threads.
  std::vector<std::atomic<bool>> spoilt(copied.size());
  Platform().RunEach(runs.size(), kCopyRuns, [&](size_t i) {
    const CopyRun& run = runs[i];
    const auto buffer = buffers.Take();
    CopiesWriter writer(buffer->data(), kRunBlock);
    writer.Attach(files[run.group], run.at);
    const std::vector<uint32_t>& entries = copied[run.group].entries;
    bool done = true;
    for (size_t k = run.first; done && k < run.end; ++k) {
      const uint32_t entry = entries[k];
      done = writer.AppendOriginal(EntryAt(body, index, entry).name, entry,
                                   int64_t{planned_lengths[entry]}) == Appended::kDone;
    }
    if (!done || !writer.Finish()) spoilt[run.group] = true;
  });
  std::vector<size_t> whole;
  for (const size_t g : planned) {
    const bool closed = Platform().Close(files[g]) == 0;
    if (closed && !spoilt[g]) {
      whole.push_back(g);
    } else {
      Remove(CopiesNameOf(body, index, copied[g].directory));
      in_one_go->push_back(g);
    }
  }
  std::sort(in_one_go->begin(), in_one_go->end());
  return whole;
}

// Writes the copy file of every directory that holds originals kept by
// copy; false, with `*failed` naming the original whose record could not be
// written, when one could not be made whole. An original replaced only by a
// rename that cannot be read is left out of its copy file and its entry
// added to `*unreadable` (in the order of the journal): the caller keeps it
// by a link instead, as a larger one would be. `planned_lengths` holds the
// length the plan saw of each entry (kNoPlannedLength: none seen).
bool KeepCopies(const std::string& body, const JournalIndex& index,
                const std::vector<uint32_t>& planned_lengths, std::string* failed,
                std::vector<uint32_t>* unreadable) {
  const std::vector<CopiedDirectory> copied = CopiedEntries(body, index);
  if (copied.empty()) return true;
  // The directories' copy files are written side by side: opening each of
  // thousands of small originals is most of the time.
  using Block = std::array<uint8_t, kCopyBlock>;
  BufferPool<Block> blocks([] { return std::make_unique_for_overwrite<Block>(); });
  std::vector<std::string> failures(copied.size());
  std::vector<std::vector<uint32_t>> unread(copied.size());
  // The next copy file to start when they are written one after another.
  std::atomic<size_t> next{0};
  std::atomic<bool> in_turn{true};
  auto write_group = [&](size_t g) {
    if (next.load() != g) in_turn = false;
    const auto block = blocks.Take();
    const CopiedDirectory& group = copied[g];
    std::string original = EntryAt(body, index, group.entries.front()).name;
    CopiesWriter writer(block->data());
    bool done = writer.Create(CopiesNameOf(body, index, group.directory), JournalChecksum(body));
    for (size_t k = 0; done && k < group.entries.size(); ++k) {
      const uint32_t entry = group.entries[k];
      original = EntryAt(body, index, entry).name;
      const Appended appended = writer.AppendOriginal(original, entry);
      // A file rewritten in place has no other way to be kept: the step
      // writes into the very file a link would name.
      if (appended == Appended::kUnreadable &&
          KeptHowAt(body, index, entry) == kKeptByCopyReplaced) {
        unread[g].push_back(entry);
        continue;
      }
      done = appended == Appended::kDone;
    }
    if (!done || !writer.Finish()) failures[g] = std::move(original);
    next = g + 1;
  };
  std::vector<size_t> in_one_go;
  const std::vector<size_t> written_in_runs =
      WriteCopiesInRuns(body, index, copied, planned_lengths, &in_one_go);
  if (!written_in_runs.empty()) in_turn = false;
  Platform().RunEach(in_one_go.size(), kCopiesAtOnce,
                     [&](size_t i) { write_group(in_one_go[i]); });
  const auto failed_at = [&] {
    return static_cast<size_t>(
        std::find_if(failures.begin(), failures.end(),
                     [](const std::string& failure) { return !failure.empty(); }) -
        failures.begin());
  };
  // Side by side, the copy files written beside the first that failed may
  // have taken the room it lacked (a disk that ran full): which original is
  // named must not depend on which thread wrote first. Every copy file
  // before it was whole at once with the others, so in turn each would be
  // too; from it on they go and are written again in turn, as when they
  // were written in turn from the start, until one fails.
  if (const size_t first = failed_at(); first < copied.size() && !in_turn) {
    for (size_t g = first; g < copied.size(); ++g) {
      Remove(CopiesNameOf(body, index, copied[g].directory));
      failures[g].clear();
      unread[g].clear();
    }
    for (size_t g = first; g < copied.size(); ++g) {
      write_group(g);
      if (!failures[g].empty()) break;
    }
  }
  for (const std::vector<uint32_t>& entries : unread) {
    unreadable->insert(unreadable->end(), entries.begin(), entries.end());
  }
  std::sort(unreadable->begin(), unreadable->end());
  const size_t first = failed_at();
  if (first == copied.size()) return true;
  *failed = std::move(failures[first]);
  return false;
}

// One record of a copy file: whose original, where its bytes are, and the
// original's permissions (kUnknown where not recorded).
struct CopyRecord {
  uint32_t entry = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t mode = kUnknown;
  FileOwner owner{kUnknown, kUnknown};
};

// Hands each whole record of the open copy file to `visit(record)`, in
// order, until one is cut short or `visit` says false; false when the file
// is not the copy file of the journal whose checksum is `journal_checksum`,
// cannot be read, or `visit` said false.
template <typename Visit>
bool ForEachCopyRecord(FileHandle copies, uint64_t journal_checksum, Visit visit) {
  int64_t signed_length = 0;
  if (Platform().Length(copies, &signed_length) != 0 || signed_length < 0) return false;
  const auto length = static_cast<uint64_t>(signed_length);
  uint8_t head[kCopiesHead];
  size_t got = 0;
  if (Platform().ReadAt(copies, 0, head, sizeof head, &got) != 0 || got != sizeof head ||
      LoadLe(head + sizeof kCopiesMagic, 8) != journal_checksum) {
    return false;
  }
  const bool old_layout = std::memcmp(head, kOldCopiesMagic, sizeof kOldCopiesMagic) == 0;
  if (!old_layout && std::memcmp(head, kCopiesMagic, sizeof kCopiesMagic) != 0) return false;
  const size_t record_head = old_layout ? kOldCopyRecordHead : kCopyRecordHead;
  uint64_t at = kCopiesHead;
  while (length - at >= record_head) {
    uint8_t bytes[kCopyRecordHead];
    if (Platform().ReadAt(copies, static_cast<int64_t>(at), bytes, record_head, &got) != 0 ||
        got != record_head) {
      return false;
    }
    at += record_head;
    CopyRecord record;
    record.entry = static_cast<uint32_t>(LoadLe(bytes, 4));
    record.offset = at;
    record.length = LoadLe(bytes + 4, 8);
    if (!old_layout) {
      record.mode = static_cast<uint32_t>(LoadLe(bytes + 12, 4));
      record.owner = {static_cast<uint32_t>(LoadLe(bytes + 16, 4)),
                      static_cast<uint32_t>(LoadLe(bytes + 20, 4))};
    }
    if (record.length > length - at) break;
    if (!visit(record)) return false;
    at += record.length;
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
    auto tick = [&](const CopyRecord& record) {
      if (found < group.entries.size() && group.entries[found] == record.entry) ++found;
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

// Opens the existing file `name` for writing its original back. A file
// whose mode refuses writing (a read-only original, whose replacement took
// its mode; on Windows the attribute refuses even an administrator) gets
// its owner's write bit for the while, and `*mode_to_restore` its mode.
PlatformStatus OpenForWriteBack(const std::string& name, FileHandle* target,
                                uint32_t* mode_to_restore) {
  PlatformStatus opened = Platform().OpenExisting(name, kWritingOwn, target);
  if (opened != kStatusAccessDenied) return opened;
  FileHandle reader = kNoFile;
  if (Platform().OpenExisting(name, kReadingShared, &reader) != 0) return opened;
  uint32_t mode = 0;
  if (Platform().FileMode(reader, &mode) == 0 && (mode & 0222) == 0 &&
      Platform().SetFileMode(reader, mode | 0200) == 0) {
    opened = Platform().OpenExisting(name, kWritingOwn, target);
    if (opened == 0) {
      *mode_to_restore = mode;
    } else {
      Platform().SetFileMode(reader, mode);
    }
  }
  Platform().Close(reader);
  return opened;
}

// The permission bits a roll-back gives a file from its record: never
// set-user-ID, set-group-ID or sticky, which no board file has and which a
// copy file written by whoever can write its directory could ask of a run
// as root.
uint32_t RecordedPermissions(const CopyRecord& record) { return record.mode & 0777; }

// Writes the record's bytes of the open copy file over the file `name` and
// cuts it there: the file keeps its inode, mode and owner.
bool WriteBack(FileHandle copies, const CopyRecord& record, const std::string& name,
               uint8_t* buffer) {
  const uint64_t offset = record.offset;
  const uint64_t length = record.length;
  FileHandle target = kNoFile;
  uint32_t mode_to_restore = kUnknown;
  PlatformStatus opened = OpenForWriteBack(name, &target, &mode_to_restore);
  // A file that is gone is made anew, private until it has its original's
  // owner (where this process may give it) and mode.
  if (opened != 0 && !NameExists(name)) {
    opened = Platform().CreateExclusive(name, FileAccess{.owner_only = true}, &target);
    if (opened == 0 && record.owner.user != kUnknown) Platform().SetOwner(target, record.owner);
    if (opened == 0 && record.mode != kUnknown) {
      Platform().SetFileMode(target, RecordedPermissions(record));
    }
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
  // A read-only original is read-only again, also where an interrupted
  // write-back left its file writable.
  uint32_t mode = 0;
  if (mode_to_restore == kUnknown && record.mode != kUnknown && (record.mode & 0222) == 0 &&
      Platform().FileMode(target, &mode) == 0 && (mode & 0222) != 0) {
    mode_to_restore = RecordedPermissions(record);
  }
  if (mode_to_restore != kUnknown) {
    written = Platform().SetFileMode(target, mode_to_restore) == 0 && written;
  }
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
        file, JournalChecksum(body), [&](const CopyRecord& record) {
          // Only an entry of this directory kept by copy has its original here.
          const uint32_t entry = record.entry;
          if (entry >= index.files.size() || !InCopies(KeptHowAt(body, index, entry)) ||
              index.copy_groups[DirectoryNumberAt(body, index, entry)] != directory) {
            return true;
          }
          name = EntryAt(body, index, entry).name;
          return WriteBack(file, record, name, buffer.get());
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
    const uint32_t directory = index.copy_groups[DirectoryNumberAt(body, index, i)];
    if (named[directory]) continue;
    named[directory] = true;
    take(CopiesNameOf(body, index, directory));
  }
}

// Removes the kept originals that exist, then the journal. Only a journal
// whose originals may all go comes here (stamped, finishing, not armed, or
// rolled back and synced): a crash on the way leaves it to say so again.
// Removals on the journal's own file system reach the disk in order with
// the journal's; on another file system they could be lost in a power cut
// while the journal's removal is not, and the originals would stay there
// with nothing naming them. So every other file system is synced before
// the journal goes (one sync for each, none on a board that lives on one),
// and a sync that fails leaves the journal for the next run.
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
  bool synced = true;
  for (size_t i = 1; i < file_systems.size(); ++i) {
    synced = Platform().SyncFileSystem(file_systems[i]) == 0 && synced;
  }
  if (synced) Remove(kJournalFileName);
}

// A name as messages show it: a name longer than any the board could use is
// shown in part.
std::string Shown(std::string_view name) {
  if (name.size() <= kMaxNameLength) return std::string(name);
  return std::string(name.substr(0, kMaxNameLength)) + "...";
}

bool HasDotDot(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find_first_of(kPathSeparators, start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Why the journal may not name `name`, or "".
std::string NameProblem(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "it names a file with a NUL byte in its name";
  if (HasDotDot(name)) return "it names " + Shown(name) + ", a name with a \"..\" component";
  if (name.size() > kMaxNameLength) {
    return "it names " + Shown(name) + ", a name longer than " + std::to_string(kMaxNameLength) +
           " characters";
  }
  return "";
}

// Whether the directory `name` ("" for the root) is the one the journal
// recorded; else why not.
std::string DirectoryProblem(std::string_view name, uint8_t state, FileIdentity recorded) {
  const std::string probe = name.empty() ? std::string(".") : std::string(name);
  const std::string shown = name.empty() ? std::string("./") : Shown(name);
  FileIdentity now;
  const PlatformStatus found = Platform().IdentityOf(probe, &now);
  switch (state) {
    case kDirectoryKnown:
      if (found == 0 && now == recorded) return "";
      return "the directory " + shown +
             " is not the one it was written for (replaced, or now a link elsewhere)";
    case kDirectoryMissing:
      if (Platform().KindOf(probe) == NameKind::kMissing &&
          !Platform().IsSymbolicLink(std::string(probe.substr(0, probe.find_last_not_of(
                                                                    kPathSeparators) + 1)))) {
        return "";
      }
      return "the directory " + shown + " did not exist when it was written";
    case kDirectoryUnknown:
      // Written where identities could not be told: so must this run be.
      if (found == kStatusNotSupported) return "";
      return "the directory " + shown + " cannot be compared with the one it was written for";
    default:
      return "it is damaged (a directory of an unknown kind)";
  }
}

// Whether the file `name`, of a name no rung plans, is a board file the
// rung planned through the link `via`: that link still leads to it, or it
// dangles where the step had removed its file and not yet put the new one
// in place. Such a file existed when it was planned, so its original is
// kept: a journal never removes a file through a link's name alone.
bool ReachedThrough(std::string_view via, const std::string& name, uint8_t kept,
                    std::string_view from, const PlannableName& plannable) {
  if (via.empty() || kept == kNotKept || !plannable(from, via)) return false;
  const std::string link(via);
  if (!Platform().IsSymbolicLink(link)) return false;
  return Platform().KindOf(link) == NameKind::kMissing ||
         CanonicalName(FileBehindName(link)) == CanonicalName(name);
}

// Whether the journal was written in this installation root; else why not.
std::string RootProblem(const Parsed& journal) {
  bool here = false;
  if (journal.root_state == kDirectoryKnown) {
    FileIdentity root;
    here = Platform().IdentityOf(".", &root) == 0 && root == journal.root;
  } else if (journal.root_state == kDirectoryUnknown) {
    here = AbsoluteName(".") == journal.root_name;
  }
  if (here) return "";
  return "it was written for the board in " + Shown(journal.root_name) + ", not for this directory";
}

// Whether every directory record names, as it may, the directory it did.
std::string DirectoriesProblem(const Parsed& journal) {
  for (uint32_t d = 0; d < journal.index.directories.size(); ++d) {
    const std::string_view name = DirectoryNameAt(journal.body, journal.index, d);
    std::string problem = NameProblem(name);
    if (problem.empty() && !name.empty() && DirectoryLength(name) != name.size()) {
      problem = "it is damaged (the directory " + Shown(name) + " has no separator at its end)";
    }
    if (problem.empty()) {
      problem = DirectoryProblem(name, DirectoryStateAt(journal.body, journal.index, d),
                                 DirectoryIdentityAt(journal.body, journal.index, d));
    }
    if (!problem.empty()) return problem;
  }
  return "";
}

// Whether entry `i` names a file the rung could have planned, by a name
// that is whole, and keeps its original where no link leads elsewhere.
std::string EntryProblem(const Parsed& journal, uint32_t i, const PlannableName& plannable) {
  const std::string& body = journal.body;
  const JournalIndex& index = journal.index;
  const auto change = static_cast<uint8_t>(body[index.files[i]]);
  const uint8_t kept = KeptHowAt(body, index, i);
  const std::string_view base = BaseAt(body, index, i);
  const std::string name = EntryAt(body, index, i).name;
  if (change > static_cast<uint8_t>(JournalChange::kCreated) || kept > kKeptLinkByLink) {
    return "it is damaged (the entry of " + Shown(name) + " is of an unknown kind)";
  }
  if (base.empty() || base == "." || base.find_first_of(kPathSeparators) != std::string_view::npos) {
    return "it names " + Shown(name) + ", which is no file name";
  }
  if (std::string problem = NameProblem(name); !problem.empty()) return problem;
  if (!plannable(journal.from, name) &&
      !ReachedThrough(ViaAt(body, index, i), name, kept, journal.from, plannable)) {
    return "it names " + Shown(name) + ", which is no file this rung of the upgrade writes";
  }
  if (KeptByLink(kept)) {
    const std::string kept_name = KeptFileName(name, i);
    if (kept_name.size() > kMaxNameLength) return NameProblem(kept_name);
    if (kept == kKeptByLink && Platform().IsSymbolicLink(kept_name)) {
      return "its kept original " + kept_name + " is a symbolic link, not the file it kept";
    }
    // A roll-back renames the kept name over the file's: a directory there
    // would take the file's name with everything in it.
    if (!Platform().IsSymbolicLink(kept_name) &&
        Platform().KindOf(kept_name) == NameKind::kDirectory) {
      return "its kept original " + kept_name + " is a directory, not the file it kept";
    }
  }
  if (InCopies(kept) && Platform().IsSymbolicLink(name)) {
    return Shown(name) + " is now a symbolic link, which its kept original is not written through";
  }
  return "";
}

// Whether each copy file is one the journal may read: a whole name, no link.
std::string CopyFilesProblem(const Parsed& journal) {
  for (const CopiedDirectory& group : CopiedEntries(journal.body, journal.index)) {
    const std::string copies = CopiesNameOf(journal.body, journal.index, group.directory);
    if (copies.size() > kMaxNameLength) return NameProblem(copies);
    if (Platform().IsSymbolicLink(copies)) {
      return "its copy file " + copies + " is a symbolic link, not the file it wrote";
    }
  }
  return "";
}

// Everything a journal names checked against the board as it stands,
// before anything is acted on: "" when it may be, else the reason it may not.
std::string JournalProblem(const Parsed& journal, const PlannableName& plannable) {
  std::string problem = RootProblem(journal);
  if (problem.empty()) problem = DirectoriesProblem(journal);
  for (uint32_t i = 0; problem.empty() && i < journal.index.files.size(); ++i) {
    problem = EntryProblem(journal, i, plannable);
  }
  if (problem.empty()) problem = CopyFilesProblem(journal);
  return problem;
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
      if (KeptByLink(entry.kept) && !NameExists(KeptFileName(entry.name, i))) {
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
  // copies go; the journal goes last. A journal rolling back whose kept
  // files are gone was rolled back whole.
  RemoveKeptAndJournal(journal.body, journal.index);
  return RollBackResult::kDone;
}

}  // namespace

std::string KeptFileName(std::string_view name, uint32_t index) {
  return DirectoryOf(name) + kKeptFilePrefix + std::to_string(index);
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

// The entries whose originals are kept under names of their own, in the
// journal's order.
std::vector<uint32_t> KeptUnderOwnNames(const std::string& body, const JournalIndex& index) {
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < index.files.size(); ++i) {
    const uint8_t kept = KeptHowAt(body, index, i);
    if (kept != kNotKept && !InCopies(kept)) entries.push_back(i);
  }
  return entries;
}

// Thousands of originals replaced by their steps take as many links, which
// go faster side by side: a directory entry each and no data. For each of
// `entries`, what its link gave; what a link did not keep is left to
// KeepOriginal, in the journal's order, so that a file system without links
// copies them in turn.
constexpr size_t kLinksAtOnce = 8;

std::vector<PlatformStatus> LinkOriginals(const std::string& body, const JournalIndex& index,
                                          const std::vector<uint32_t>& entries) {
  std::vector<PlatformStatus> linked(entries.size(), kStatusOk);
  Platform().RunEach(entries.size(), kLinksAtOnce, [&](size_t k) {
    const std::string name = EntryAt(body, index, entries[k]).name;
    linked[k] = Platform().HardLink(name, KeptFileName(name, entries[k]));
  });
  return linked;
}

// Keeps the file `original`, which is to be replaced, under the name `kept`:
// a second name of the same file where the file system has hard links, else
// a copy of its own, which a rename puts back. A name of ours left by a run
// whose journal is gone is taken over. A kept name that could not be made
// whole is removed again. `linked` is what the link of `original` to `kept`
// gave.
bool KeepOriginal(const std::string& original, const std::string& kept, PlatformStatus linked) {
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

// 1: the journal `body` on the disk, name and bytes, before any original
// is kept, so that a crash while keeping is never taken for a damaged
// journal. 2: the originals: the replaced ones under names of their own,
// then those kept by copy into their directories' copy files; they reach
// the disk with the sync that arms the journal. false when one could not
// be kept, with nothing of the journal left; `*unreadable` then names the
// entries kept by copy whose originals could not be read (and nothing
// else failed), `*failed` otherwise the file.
bool WriteAndKeep(const std::string& body, const JournalIndex& index,
                  const std::vector<uint32_t>& planned_lengths, std::string* failed,
                  std::vector<uint32_t>* unreadable) {
  unreadable->clear();
  if (!WriteJournalBody(body)) {
    Remove(kJournalFileName);
    *failed = kJournalFileName;
    return false;
  }
  const std::vector<uint32_t> own_names = KeptUnderOwnNames(body, index);
  const std::vector<PlatformStatus> linked = LinkOriginals(body, index, own_names);
  for (size_t k = 0; k < own_names.size(); ++k) {
    if (linked[k] == kStatusOk) continue;
    const Entry entry = EntryAt(body, index, own_names[k]);
    if (!KeepOriginal(entry.name, KeptFileName(entry.name, own_names[k]), linked[k])) {
      RemoveKeptAndJournal(body, index);
      *failed = entry.name;
      return false;
    }
  }
  if (!KeepCopies(body, index, planned_lengths, failed, unreadable)) {
    unreadable->clear();
    RemoveKeptAndJournal(body, index);
    return false;
  }
  if (unreadable->empty()) return true;
  RemoveKeptAndJournal(body, index);
  return false;
}

}  // namespace

namespace {

// How the original of a name the plan saw as `facts` is kept, for a file
// changed by `change`.
uint8_t KeptHowFor(const NameFacts& facts, JournalChange change) {
  if (facts.kind == NameKind::kMissing) return facts.is_link ? kKeptLinkByLink : kNotKept;
  if (change == JournalChange::kRewrittenInPlace) return kKeptByCopy;
  const bool small_replaced = change == JournalChange::kReplacedByRename && facts.length >= 0 &&
                              facts.length <= kCopiedReplacedFileBytes;
  return small_replaced ? kKeptByCopyReplaced : kKeptByLink;
}

}  // namespace

void RungJournal::Plan(std::string_view from, std::string_view to) {
  active_ = false;
  index_ = {};
  planned_lengths_ = {};
  directory_numbers_.clear();
  directory_groups_.clear();
  names_.Clear();
  refused_.clear();
  refusal_.clear();
  records_ = 0;
  body_.assign(kMagic, sizeof kMagic);
  AppendLe(body_, kFormatVersion, 4);
  for (std::string_view version : {from, to}) {
    version = version.substr(0, 255);
    AppendLe(body_, version.size(), 1);
    body_ += version;
  }
  // The installation root, by identity and by name: the journal is acted
  // on only there.
  FileIdentity root;
  const bool known = Platform().IdentityOf(".", &root) == 0;
  AppendLe(body_, known ? kDirectoryKnown : kDirectoryUnknown, 1);
  AppendLe(body_, root.device, 8);
  AppendLe(body_, root.node, 8);
  const std::string root_name = AbsoluteName(".").substr(0, 0xFFFF);
  AppendLe(body_, root_name.size(), 2);
  body_ += root_name;
  count_offset_ = body_.size();
  AppendLe(body_, 0, 4);
}

void RungJournal::Refuse(std::string_view name, std::string_view why) {
  if (!refused_.empty()) return;
  refused_ = std::string(name);
  refusal_ = std::string(why);
}

uint32_t RungJournal::DirectoryNumber(const std::string& directory) {
  auto known = directory_numbers_.find(directory);
  if (known != directory_numbers_.end()) return known->second;
  const auto number = static_cast<uint32_t>(index_.directories.size());
  directory_numbers_.emplace(directory, number);
  const std::string probe = directory.empty() ? std::string(".") : directory;
  FileIdentity id;
  const PlatformStatus found = Platform().IdentityOf(probe, &id);
  uint8_t state = kDirectoryKnown;
  if (found == kStatusNotSupported) {
    state = kDirectoryUnknown;
  } else if (found != 0) {
    state = kDirectoryMissing;
    id = {};
  }
  // One directory however it is spelt: one copy file.
  uint32_t group = number;
  if (state == kDirectoryKnown) {
    group = directory_groups_.emplace(std::pair(id.device, id.node), number).first->second;
  }
  index_.copy_groups.push_back(group);
  index_.directories.push_back(static_cast<uint32_t>(body_.size()));
  AppendLe(body_, kDirectoryRecord, 1);
  AppendLe(body_, state, 1);
  AppendLe(body_, directory.size() + kIdentitySize, 2);
  AppendLe(body_, id.device, 8);
  AppendLe(body_, id.node, 8);
  body_ += directory;
  ++records_;
  return number;
}

void RungJournal::Add(std::string_view name, JournalChange change) { Add(name, change, {}); }

void RungJournal::Add(std::string_view planned, JournalChange change,
                      std::string_view board_name) {
  Add(planned, change, board_name, nullptr);
}

void RungJournal::Add(std::string_view planned, JournalChange change,
                      std::string_view board_name, const NameFacts* looked) {
  // The platform opens no name with a NUL byte: no step changes such a file.
  if (planned.find('\0') != std::string_view::npos) return;
  // A name through ".." is journalled as the file it names: a journal
  // never names a ".." of its own.
  std::string name = HasDotDot(planned) ? CanonicalName(planned) : std::string(planned);
  // A directory that is not there holds no file a step could write.
  if (HasDotDot(name) && Platform().KindOf(DirectoryOf(name)) != NameKind::kDirectory) return;
  if (HasDotDot(name) || name.size() > kMaxNameLength) {
    Refuse(planned, "its name cannot be journalled as it stands (longer than " +
                        std::to_string(kMaxNameLength) + " characters, or through \"..\")");
    return;
  }
  // Board files come here as the files behind their links; a name that is
  // a link here is a stale temporary one or a dangling link, kept as it is.
  const NameFacts facts =
      looked != nullptr && name == planned ? *looked : Platform().LookAt(name);
  if (facts.kind == NameKind::kDirectory) return;
  const uint8_t kept = KeptHowFor(facts, change);
  if (change == JournalChange::kReplacedByRename) change = JournalChange::kReplaced;
  const std::string directory = DirectoryOf(name);
  const std::string base = BaseNameOf(name);
  const uint32_t number = DirectoryNumber(directory);
  const auto entry = static_cast<uint32_t>(index_.files.size());
  // Every name the journal makes for the entry is whole: a name cut to the
  // platform's limit could be another entry's.
  if (KeptByLink(kept) && KeptFileName(name, entry).size() > kMaxNameLength) {
    Refuse(name, "the name its original would be kept under is longer than " +
                     std::to_string(kMaxNameLength) + " characters");
  }
  if (InCopies(kept) &&
      CopiesNameOf(body_, index_, index_.copy_groups[number]).size() > kMaxNameLength) {
    Refuse(name, "the name of the file its original would be copied into is longer than " +
                     std::to_string(kMaxNameLength) + " characters");
  }
  names_.Insert(NameHash(directory, base), entry);
  index_.files.push_back(static_cast<uint32_t>(body_.size()));
  const bool measured = facts.kind == NameKind::kFile && facts.length >= 0 &&
                        facts.length < int64_t{kNoPlannedLength};
  planned_lengths_.push_back(measured ? static_cast<uint32_t>(facts.length) : kNoPlannedLength);
  // A file reached through a link keeps the board's name of it, which
  // tells a recovery that the rung could have planned it.
  const bool via = !board_name.empty() && board_name != name &&
                   board_name.size() <= kMaxNameLength &&
                   board_name.find('\0') == std::string_view::npos;
  AppendLe(body_, static_cast<uint8_t>(change), 1);
  AppendLe(body_, kept, 1);
  AppendLe(body_, base.size() + kDirectoryNumberSize + (via ? board_name.size() + 1 : 0), 2);
  AppendLe(body_, number, kDirectoryNumberSize);
  body_ += base;
  if (via) {
    body_ += '\0';
    body_ += board_name;
  }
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
  if (!refused_.empty()) {
    *failed = refused_;
    return false;
  }
  for (int i = 0; i < 4; ++i) body_[count_offset_ + i] = static_cast<char>(records_ >> (8 * i));
  const uint64_t length = body_.size();
  AppendLe(body_, length, 8);
  AppendLe(body_, Checksum(body_, length), 8);
  directory_numbers_ = {};
  directory_groups_ = {};
  const uint64_t flag_offset = body_.size();
  const std::vector<std::string> file_systems = FileSystemsOf(body_, index_);

  std::vector<uint32_t> unreadable;
  bool kept = WriteAndKeep(body_, index_, planned_lengths_, failed, &unreadable);
  if (!kept && !unreadable.empty()) {
    // Small originals that cannot be copied (another process holds them
    // locked, or they cannot be read) are kept by a link, as larger ones
    // are: how a file is kept must not decide what its step finds. The
    // first journal and all it kept are gone; a new one says so.
    for (uint32_t i : unreadable) body_[index_.files[i] + 1] = static_cast<char>(kKeptByLink);
    body_.resize(length + 8);
    AppendLe(body_, Checksum(body_, length), 8);
    kept = WriteAndKeep(body_, index_, planned_lengths_, failed, &unreadable);
  }
  if (!kept) {
    // One that became unreadable since the first try is not tried again.
    if (!unreadable.empty()) *failed = EntryAt(body_, index_, unreadable.front()).name;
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

uint32_t RungJournal::EntryOf(std::string_view name) const {
  if (!active_) return UINT32_MAX;
  const size_t split = DirectoryLength(name);
  return names_.Find(NameHash(name.substr(0, split), name.substr(split)),
                     [&](uint32_t i) { return EntryNameIs(body_, index_, i, name); });
}

bool RungJournal::Covers(std::string_view name) const { return EntryOf(name) != UINT32_MAX; }

bool IsKeptInCopy(std::string_view name) {
  return active_journal != nullptr && active_journal->KeepsReplacedInCopy(name);
}

bool RungJournal::KeepsReplacedInCopy(std::string_view name) const {
  const uint32_t entry = EntryOf(name);
  return entry != UINT32_MAX && KeptHowAt(body_, index_, entry) == kKeptByCopyReplaced;
}

bool IsPlannedAsFileItself(std::string_view name) {
  return active_journal != nullptr && active_journal->PlansAsFileItself(name);
}

bool RungJournal::PlansAsFileItself(std::string_view name) const {
  const uint32_t entry = EntryOf(name);
  return entry != UINT32_MAX && KeptHowAt(body_, index_, entry) != kKeptLinkByLink;
}

bool RestoreOriginal(std::string_view name) {
  return active_journal != nullptr && active_journal->Restore(name);
}

bool RungJournal::Restore(std::string_view name) const {
  const uint32_t entry = EntryOf(name);
  // A file rewritten in place never loses its name, nor one that is
  // replaced by a rename over it.
  if (entry == UINT32_MAX || !KeptByLink(KeptHowAt(body_, index_, entry))) return false;
  const std::string file(name);
  return Platform().HardLink(KeptFileName(file, entry), file) == 0;
}

bool RungJournal::SyncChanges() {
  // The replaced files are freed before the sync, so that it takes their
  // freed blocks to the disk with the rest of the rung.
  Platform().FinishFreeing();
  return SyncAllOf(FileSystemsOf(body_, index_));
}

bool RungJournal::EndKeepingChanges() {
  if (active_journal == this) active_journal = nullptr;
  if (!active_) return true;
  if (!SyncChanges() || !WriteState(body_.size(), kFinishing)) return false;
  Finish();
  // The end on the disk too: a journal that came back would only be
  // finished again, with a line saying so.
  Platform().SyncFileSystem(".");
  return true;
}

void RungJournal::Finish() {
  if (active_journal == this) active_journal = nullptr;
  if (!active_) return;
  RemoveKeptAndJournal(body_, index_);
  active_ = false;
  body_ = {};
  index_ = {};
  planned_lengths_ = {};
  names_.Clear();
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
  planned_lengths_ = {};
  names_.Clear();
  return RollBackEntries(parsed, failed) == RollBackResult::kDone;
}

namespace {

// The journal found at the start of a run, read and checked; `*journal`
// holds it when it may be acted on.
JournalInspection Inspect(const PlannableName& plannable, Parsed* journal) {
  JournalInspection inspection;
  using State = JournalInspection::State;
  const auto cannot_act = [&](std::string reason) {
    inspection.state = State::kCannotAct;
    inspection.reason = std::move(reason);
    return inspection;
  };
  if (Platform().IsSymbolicLink(kJournalFileName)) {
    return cannot_act(std::string(kJournalFileName) + " is a symbolic link, not a journal it wrote");
  }
  switch (ReadJournal(journal)) {
    case ReadResult::kMissing:
      return inspection;
    case ReadResult::kUnreadable:
      // Whether it is whole, or where its originals are, cannot be told:
      // the operator decides.
      return cannot_act(std::string(kJournalFileName) +
                        " cannot be read (or is not a regular file)");
    case ReadResult::kOtherFormat:
      return cannot_act(std::string(kJournalFileName) +
                        " is of another format (an earlier version's journal names no board "
                        "directory by identity and is not acted on)");
    case ReadResult::kTorn:
      inspection.state = State::kTorn;
      return inspection;
    case ReadResult::kRead:
      break;
  }
  inspection.from = journal->from;
  inspection.to = journal->to;
  if (std::string reason = JournalProblem(*journal, plannable); !reason.empty()) {
    return cannot_act(std::move(reason));
  }
  inspection.state = journal->state == kArmed         ? State::kArmed
                     : journal->state == kRollingBack ? State::kRollingBack
                     : journal->state == kFinishing   ? State::kFinishing
                                                      : State::kNotArmed;
  return inspection;
}

}  // namespace

JournalInspection InspectJournal(const PlannableName& plannable) {
  Parsed journal;
  return Inspect(plannable, &journal);
}

bool RecoveryKeepsStampedRung(const JournalInspection& inspection,
                              const std::function<std::string()>& stamped_version) {
  return inspection.state == JournalInspection::State::kArmed &&
         stamped_version() == inspection.to;
}

RecoveryReport RecoverInterruptedRung(const std::function<std::string()>& stamped_version,
                                      const PlannableName& plannable) {
  RecoveryReport report;
  Parsed journal;
  const JournalInspection inspection = Inspect(plannable, &journal);
  report.from = inspection.from;
  report.to = inspection.to;
  using State = JournalInspection::State;
  switch (inspection.state) {
    case State::kNone:
      return report;
    case State::kCannotAct:
      report.file = kJournalFileName;
      report.reason = inspection.reason;
      report.outcome = RecoveryReport::Outcome::kCannotAct;
      return report;
    case State::kTorn:
      // Written before any original was kept: nothing else to remove.
      Remove(kJournalFileName);
      report.outcome = RecoveryReport::Outcome::kNothingChanged;
      return report;
    case State::kNotArmed:
      RemoveKeptAndJournal(journal.body, journal.index);
      report.outcome = RecoveryReport::Outcome::kNothingChanged;
      return report;
    case State::kFinishing:
      // The rung ended without its stamp and its files were on the disk.
      RemoveKeptAndJournal(journal.body, journal.index);
      report.outcome = RecoveryReport::Outcome::kEnded;
      return report;
    case State::kArmed:
    case State::kRollingBack:
      break;
  }
  if (RecoveryKeepsStampedRung(inspection, stamped_version)) {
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
