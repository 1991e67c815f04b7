// The manifest of a backup directory, "vantor-upgrade.manifest": a text an
// operator can read, one line per saved file and one per name the upgrade
// may create, closed by a line with the CRC-64 of everything before it, so
// that a torn or edited manifest is never taken for a whole one.
//
//   vantor-upgrade backup 2
//   root /srv/bbs/
//   version 1.10 A11
//   file 0644 5282 0123456789abcdef 1700000000123456789 00001 vantor.dat
//   created data/theme.new
//   end 0123456789abcdef
//
// A file line gives mode, size, checksum, modification time (nanoseconds
// since 1970 UTC, "-" where the platform kept none), the copy's name and the
// file's. A manifest of the first format ("backup 1") has no times: its
// files are restored with the times the restore gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

inline constexpr char kManifestFileName[] = "vantor-upgrade.manifest";
// Made in the backup directory, durably, before its first copy, and removed
// only once the manifest is on the disk and reads back whole: a directory
// that holds it is a backup that was cut short, which can be neither
// restored nor written into.
inline constexpr char kUnfinishedBackupName[] = "vantor-upgrade.unfinished";

struct SavedFile {
  // As the upgrade names it, relative to the board's root or absolute.
  std::string name;
  // The copy's name inside the backup directory.
  std::string copy;
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t checksum = 0;
  bool has_mtime = false;
  int64_t mtime_ns = 0;
};

struct BackupManifest {
  // The board's root directory, absolute, and its data version at backup.
  std::string root;
  std::string version;
  std::vector<SavedFile> files;
  // Names that did not exist and that the upgrade may create.
  std::vector<std::string> created;
};

std::string FormatManifest(const BackupManifest& manifest);
// false when `text` is no whole manifest; `error` then says why.
bool ParseManifest(const std::string& text, BackupManifest* manifest, std::string* error);

}  // namespace vantor
