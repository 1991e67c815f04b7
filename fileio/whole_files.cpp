/*
 * Handles files as wholes: reads, digests, copies and creates them, and answers questions about
 * names, directories and file systems, through CurrentEnv(). Names first pass PlatformName, and
 * open handles sit in an OpenFile, so an early return on an error leaves none open. Reading for
 * records, digests and copies goes through the one loop in ReadBlocks, which hands blocks to a
 * callback; DigestFile and CopyBytes checksum those blocks in the same way, so their results can
 * be compared. New files are created exclusively, filled, closed and deleted again if a step after
 * the creation failed. No state is kept between calls.
 */
#include "fileio/whole_files.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "fileio/record_file.h"
#include "platform/env.h"
#include "util/text.h"

namespace vantor {
namespace {

constexpr size_t kBlockSize = size_t{256} * 1024;
// Both modes let other openers write meanwhile, so a file's length may change during a read;
// ReadBlocks therefore counts the bytes it got instead of asking for the length first.
constexpr FileAccess kReadShared{.read = true, .write = false, .share_writers = true};
constexpr FileAccess kReadWriteShared{.read = true, .write = true, .share_writers = true};

// Cuts a name after kMaxNameLength bytes; a shorter one passes unchanged. Names that differ only
// beyond that point lead to the same file.
std::string PlatformName(std::string_view name) {
  return std::string(name.substr(0, kMaxNameLength));
}

// An open platform file that is closed on every path out.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }
  // For an open call to fill in. The object must hold no file at that moment, since the old handle
  // would be overwritten without being closed.
  FileHandle* out() { return &handle_; }
  FileHandle get() const { return handle_; }
  // Call this where the status of the close matters; the destructor drops it. The handle is
  // forgotten even when the close fails, so a second call does nothing and returns kStatusOk.
  PlatformStatus Close() {
    if (handle_ == kNoFile) return kStatusOk;
    PlatformStatus status = CurrentEnv().Close(handle_);
    handle_ = kNoFile;
    return status;
  }

 private:
  FileHandle handle_ = kNoFile;
};

// Reads the open `file` through in blocks of whole `record_size` records.
PlatformStatus ReadBlocks(FileHandle file, uint32_t record_size,
                          const std::function<void(std::span<const uint8_t>)>& consume,
                          uint64_t* total) {
  Env& env = CurrentEnv();
  // The largest multiple of the record size that fits kBlockSize, or one record if that is larger:
  // records of 100 bytes give 262100, one of 300000 bytes gives 300000. `record_size` must not be
  // 0, as it divides here.
  const size_t block = std::max<size_t>(record_size, kBlockSize / record_size * record_size);
  // Left unfilled: only the bytes a read brings are looked at, and the
  // journal copies thousands of small files through here.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(block);
  int64_t offset = 0;
  size_t held = 0;  // bytes of a record cut by the end of the previous read
  // `held` is below `record_size` at the start of each turn, so at least one byte is asked for and
  // a read of nothing means the end of the file. A short read just goes round again.
  while (true) {
    size_t done = 0;
    PlatformStatus status = env.ReadAt(file, offset, buffer.get() + held, block - held, &done);
    if (status != kStatusOk) return status;
    offset += static_cast<int64_t>(done);
    held += done;
    // With records of 100 bytes and a file of 250 read at once, `whole` is 200 and 50 bytes are
    // held; the next read brings nothing and the loop ends. `consume` never sees those 50, but
    // `*total` is 250, from which ReadFileRecords gets the fragment.
    const size_t whole = held / record_size * record_size;
    if (whole > 0) consume(std::span<const uint8_t>(buffer.get(), whole));
    // The cut record moves to the front, where the next read continues it. This must follow
    // `consume`, whose span points into the same buffer.
    std::copy(buffer.get() + whole, buffer.get() + held, buffer.get());
    held -= whole;
    if (done == 0) break;
  }
  *total = static_cast<uint64_t>(offset);
  return kStatusOk;
}

}  // namespace

DirectoryState InspectDirectory(std::string_view name) {
  Env& env = CurrentEnv();
  const std::string platform_name = PlatformName(name);
  const NameFacts facts = env.LookAt(platform_name);
  switch (facts.kind) {
    case NameKind::kMissing:
      // A link that leads nowhere still occupies the name, so it does not count as missing.
      return facts.is_link ? DirectoryState::kNotDirectory : DirectoryState::kMissing;
    case NameKind::kFile:
      return DirectoryState::kNotDirectory;
    case NameKind::kDirectory:
      break;
  }
  std::vector<std::string> names;
  if (env.ListDirectory(platform_name, &names) != kStatusOk) return DirectoryState::kUnreadable;
  return names.empty() ? DirectoryState::kEmpty : DirectoryState::kNotEmpty;
}

PlatformStatus MakeDirectory(std::string_view name) {
  return CurrentEnv().CreateDirectory(PlatformName(name));
}

PlatformStatus RemoveEmptyDirectory(std::string_view name) {
  return CurrentEnv().RemoveDirectory(PlatformName(name));
}

std::vector<std::string> NamesStartingWith(std::string_view directory, std::string_view prefix) {
  std::vector<std::string> names;
  // A directory that cannot be listed gives the same empty result as one without a match.
  if (CurrentEnv().ListDirectory(PlatformName(directory), &names) != kStatusOk) return {};
  // Searching backwards from position 0 tests the start of the name only. An empty prefix keeps
  // every name.
  std::erase_if(names, [&](const std::string& name) { return name.rfind(prefix, 0) != 0; });
  return names;
}

// Finds out what can be done with a file by trying to open it, first for reading, then for reading
// and writing; nothing is written. The two statuses are independent, and `size` is set only if the
// file opened for reading and told its length.
FileProbe ProbeFile(std::string_view name) {
  Env& env = CurrentEnv();
  const std::string platform_name = PlatformName(name);
  FileProbe probe;
  const NameFacts facts = env.LookAt(platform_name);
  probe.is_link = facts.is_link;
  probe.exists = facts.kind != NameKind::kMissing;
  probe.is_directory = facts.kind == NameKind::kDirectory;
  {
    // The inner block closes this handle before the second open, so the probe does not meet its
    // own open file.
    OpenFile file;
    probe.read_status = env.OpenExisting(platform_name, kReadShared, file.out());
    if (probe.read_status == kStatusOk) {
      int64_t length = 0;
      if (env.Length(file.get(), &length) == kStatusOk) probe.size = length;
    }
  }
  OpenFile file;
  probe.write_status = env.OpenExisting(platform_name, kReadWriteShared, file.out());
  return probe;
}

PlatformStatus ReadFileRecords(std::string_view name, uint32_t record_size,
                               const std::function<void(std::span<const uint8_t>)>& consume,
                               uint64_t* fragment) {
  // `consume` may already have had blocks when an error comes back, so its results count only on
  // kStatusOk. An empty file never calls it.
  Env& env = CurrentEnv();
  OpenFile file;
  if (PlatformStatus status = env.OpenExisting(PlatformName(name), kReadShared, file.out())) {
    return status;
  }
  uint64_t total = 0;
  if (PlatformStatus status = ReadBlocks(file.get(), record_size, consume, &total)) return status;
  if (fragment != nullptr) *fragment = total % record_size;
  return file.Close();
}

PlatformStatus DigestFile(std::string_view name, FileDigest* digest) {
  Env& env = CurrentEnv();
  *digest = {};
  OpenFile file;
  if (PlatformStatus status = env.OpenExisting(PlatformName(name), kReadShared, file.out())) {
    return status;
  }
  if (PlatformStatus status = env.FileMode(file.get(), &digest->mode)) return status;
  // CopyBytes starts its checksum the same way; change both together, or a copy's digest no longer
  // matches that of its file.
  uint64_t crc = Crc64Update(0, nullptr, 0);
  // One-byte records leave no fragment, so every byte reaches the checksum.
  if (PlatformStatus status = ReadBlocks(
          file.get(), 1,
          [&](std::span<const uint8_t> block) {
            crc = Crc64Update(crc, block.data(), static_cast<uint32_t>(block.size()));
          },
          &digest->size)) {
    return status;
  }
  digest->checksum = crc;
  return file.Close();
}

namespace {

// Copies the open `source` into the open `target` from the start, and
// describes what was copied.
PlatformStatus CopyBytes(FileHandle source, FileHandle target, FileDigest* digest) {
  Env& env = CurrentEnv();
  uint64_t crc = Crc64Update(0, nullptr, 0);
  int64_t written = 0;
  PlatformStatus write_status = kStatusOk;
  uint64_t total = 0;
  PlatformStatus status = ReadBlocks(
      source, 1,
      [&](std::span<const uint8_t> block) {
        if (digest != nullptr) {
          crc = Crc64Update(crc, block.data(), static_cast<uint32_t>(block.size()));
        }
        // The callback cannot stop ReadBlocks, so after a failed write the rest is read but no
        // longer written, and the first write error is kept for the end.
        if (write_status != kStatusOk) return;
        size_t done = 0;
        write_status = env.WriteAt(target, written, block.data(), block.size(), &done);
        written += static_cast<int64_t>(done);
      },
      &total);
  if (status != kStatusOk) return status;
  if (write_status != kStatusOk) return write_status;
  if (digest != nullptr) {
    digest->size = total;
    digest->checksum = crc;
  }
  return kStatusOk;
}

// Gives `target` the modification time of `source` and tells it in
// `digest`; a platform without times keeps none, and that is no failure.
PlatformStatus CopyModificationTime(FileHandle source, FileHandle target, FileDigest* digest) {
  Env& env = CurrentEnv();
  PlatformStatus status = env.ModificationTime(source, &digest->mtime_ns);
  if (status == kStatusNotSupported) return kStatusOk;
  if (status != kStatusOk) return status;
  status = env.SetModificationTime(target, digest->mtime_ns);
  if (status != kStatusOk && status != kStatusNotSupported) return status;
  // Also set when the target's platform call is not supported: the digest then tells the source's
  // time although the copy does not carry it.
  digest->has_mtime = true;
  return kStatusOk;
}

// The copy of CopyToNewFile; without a digest none is made, and unless
// `sync` the copy waits for the next sync of its file system.
PlatformStatus CopyNew(std::string_view source, std::string_view target, FileDigest* digest,
                       bool sync) {
  Env& env = CurrentEnv();
  if (digest != nullptr) *digest = {};
  OpenFile in;
  // The source is opened first, so a source that cannot be opened leaves no target behind.
  if (PlatformStatus status = env.OpenExisting(PlatformName(source), kReadShared, in.out())) {
    return status;
  }
  const std::string target_name = PlatformName(target);
  OpenFile out;
  // Fails when the name is taken. Returning here, before the delete below, is what spares a file
  // that was already there.
  if (PlatformStatus status = env.CreateExclusive(target_name, kReadWriteShared, out.out())) {
    return status;
  }
  PlatformStatus status = digest != nullptr ? env.FileMode(in.get(), &digest->mode) : kStatusOk;
  if (status == kStatusOk) status = CopyBytes(in.get(), out.get(), digest);
  if (status == kStatusOk) status = env.CopyPermissions(in.get(), out.get());
  // The backup's copies keep the time too; after the bytes, which change it.
  if (status == kStatusOk && digest != nullptr) {
    status = CopyModificationTime(in.get(), out.get(), digest);
  }
  // Comes after the bytes, permissions and time, so that the sync covers them all.
  if (status == kStatusOk && sync) status = env.Sync(out.get());
  // Closed by hand because a failed close also makes the copy fail; an earlier error takes
  // precedence.
  PlatformStatus closed = out.Close();
  if (status == kStatusOk) status = closed;
  // A part copy is no copy.
  if (status != kStatusOk) env.Delete(target_name);
  return status;
}

}  // namespace

PlatformStatus CopyToNewFile(std::string_view source, std::string_view target, FileDigest* digest) {
  return CopyNew(source, target, digest, true);
}

PlatformStatus CopyToNewFileUnsynced(std::string_view source, std::string_view target) {
  // Without a digest the modification time is not copied either, only bytes and permissions.
  // SyncFileSystemHolding can later make many such copies durable at once.
  return CopyNew(source, target, nullptr, false);
}

PlatformStatus WriteNewFile(std::string_view name, std::string_view bytes) {
  Env& env = CurrentEnv();
  const std::string platform_name = PlatformName(name);
  OpenFile out;
  // As in CopyNew, an existing file is refused and left alone; only a file created here is deleted
  // on failure.
  if (PlatformStatus status = env.CreateExclusive(platform_name, kReadWriteShared, out.out())) {
    return status;
  }
  size_t done = 0;
  PlatformStatus status = env.WriteAt(out.get(), 0, bytes.data(), bytes.size(), &done);
  if (status == kStatusOk) status = env.Sync(out.get());
  PlatformStatus closed = out.Close();
  if (status == kStatusOk) status = closed;
  if (status != kStatusOk) env.Delete(platform_name);
  return status;
}

PlatformStatus ReadWholeFile(std::string_view name, std::string* bytes) {
  // Emptied first, since blocks are appended. After a failure it may hold the part read so far.
  bytes->clear();
  return ReadFileRecords(name, 1, [&](std::span<const uint8_t> block) {
    bytes->append(reinterpret_cast<const char*>(block.data()), block.size());
  });
}

PlatformStatus SetModeOf(std::string_view name, uint32_t mode) {
  Env& env = CurrentEnv();
  OpenFile file;
  if (PlatformStatus status = env.OpenExisting(PlatformName(name), kReadShared, file.out())) {
    return status;
  }
  if (PlatformStatus status = env.SetFileMode(file.get(), mode)) return status;
  return file.Close();
}

PlatformStatus SetModificationTimeOf(std::string_view name, int64_t mtime_ns) {
  Env& env = CurrentEnv();
  OpenFile file;
  if (PlatformStatus status = env.OpenExisting(PlatformName(name), kReadShared, file.out())) {
    return status;
  }
  PlatformStatus status = env.SetModificationTime(file.get(), mtime_ns);
  // A platform that cannot set times counts as success, as in CopyModificationTime.
  if (status != kStatusOk && status != kStatusNotSupported) return status;
  return file.Close();
}

// Any name on the file system will do: the whole file system is pushed to the disk, not just that
// file.
PlatformStatus SyncFileSystemHolding(std::string_view name) {
  return CurrentEnv().SyncFileSystem(PlatformName(name));
}

PlatformStatus FileSystemOf(std::string_view name, uint64_t* id) {
  return CurrentEnv().FileSystemId(PlatformName(name), id);
}

PlatformStatus FreeSpaceOf(std::string_view name, uint64_t* bytes) {
  return CurrentEnv().FreeSpace(PlatformName(name), bytes);
}

bool CanCreateNamesIn(std::string_view directory) {
  return CurrentEnv().CanCreateIn(PlatformName(directory));
}

std::string AbsoluteName(std::string_view name) {
  return CurrentEnv().ResolveLinks(PlatformName(name));
}

}  // namespace vantor
