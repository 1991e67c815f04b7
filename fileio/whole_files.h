// Whole files and directories for the operator's tools: the dry run reads
// files through without changing them, the backup copies and verifies them
// and puts them back. The upgrade itself works on records, but for the
// copies of originals its rung journal keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace vantor {

enum class DirectoryState { kMissing, kEmpty, kNotEmpty, kNotDirectory, kUnreadable };

DirectoryState InspectDirectory(std::string_view name);
PlatformStatus MakeDirectory(std::string_view name);
PlatformStatus RemoveEmptyDirectory(std::string_view name);
// The names in `directory` that start with `prefix`; none when it cannot be
// read.
std::vector<std::string> NamesStartingWith(std::string_view directory, std::string_view prefix);

// What a name is, found out without changing anything: the access of the
// upgrade is tried with a shared lock only, so a file that another program
// holds shows as refused while nothing is ever written.
struct FileProbe {
  bool exists = false;
  bool is_directory = false;
  bool is_link = false;
  // Of an open for reading, and of one for reading and writing; 0 when the
  // open would succeed.
  PlatformStatus read_status = kStatusOk;
  PlatformStatus write_status = kStatusOk;
  int64_t size = 0;
};
FileProbe ProbeFile(std::string_view name);

// Reads `name` through in whole records of `record_size` bytes, read-only
// under a shared lock, handing each block of whole records to `consume`.
// The bytes after the last whole record are not handed on; `fragment` tells
// how many there were.
PlatformStatus ReadFileRecords(std::string_view name, uint32_t record_size,
                               const std::function<void(std::span<const uint8_t>)>& consume,
                               uint64_t* fragment = nullptr);

// Size, permission bits and CRC-64 of a file's bytes; a copy also tells the
// modification time it kept, where the platform has one.
struct FileDigest {
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t checksum = 0;
  bool has_mtime = false;
  int64_t mtime_ns = 0;
};
PlatformStatus DigestFile(std::string_view name, FileDigest* digest);

// Copies `source` to `target`, which must not exist yet, with the source's
// permission bits (and owner, where allowed) and modification time, and
// pushes it to the disk. `digest` describes the bytes copied.
PlatformStatus CopyToNewFile(std::string_view source, std::string_view target, FileDigest* digest);
// The same copy, without a digest and left for the next sync of its file
// system: the rung journal keeps its copied originals this way and pushes
// them all to the disk with one sync.
PlatformStatus CopyToNewFileUnsynced(std::string_view source, std::string_view target);

// Writes `bytes` as the new file `name`, which must not exist yet, and
// pushes it to the disk.
PlatformStatus WriteNewFile(std::string_view name, std::string_view bytes);
// The whole of `name`, read-only under a shared lock.
PlatformStatus ReadWholeFile(std::string_view name, std::string* bytes);

// Gives the file `name` the permission bits `mode`.
PlatformStatus SetModeOf(std::string_view name, uint32_t mode);
// Gives the file `name` the modification time `mtime_ns` (nanoseconds since
// 1970 UTC); a platform without the call keeps the time it has.
PlatformStatus SetModificationTimeOf(std::string_view name, int64_t mtime_ns);

// Pushes every written byte and name of the file system that holds `name`
// to the disk.
PlatformStatus SyncFileSystemHolding(std::string_view name);
// The file system that holds `name`, its free space, and whether new names
// can be made in a directory.
PlatformStatus FileSystemOf(std::string_view name, uint64_t* id);
PlatformStatus FreeSpaceOf(std::string_view name, uint64_t* bytes);
bool CanCreateNamesIn(std::string_view directory);
// The absolute name of `name` with its links followed, or `name` itself.
std::string AbsoluteName(std::string_view name);

}  // namespace vantor
