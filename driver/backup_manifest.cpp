/*
 * Turns a backup's file list into text and back. FormatManifest writes the header, the lines and a
 * closing checksum over all of them. ParseManifest proves header and checksum first, then hands
 * each line's remainder to SplitWord, ParseNumber and ParseTime, which peel off one field at a
 * time. The two must change together, since a field added on one side alone makes the other refuse
 * the line or misread it. No state outlives a call.
 */
#include "driver/backup_manifest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/text.h"

namespace vantor {
namespace {

constexpr char kFirstLine[] = "vantor-upgrade backup 2";
// Written before modification times were kept; its file lines have none.
constexpr char kFirstLineWithoutTimes[] = "vantor-upgrade backup 1";

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

uint64_t TextChecksum(const std::string& text) {
  return Crc64Update(Crc64Update(0, nullptr, 0), text.data(), static_cast<uint32_t>(text.size()));
}

// The word before the first blank of `line`, and the rest behind it.
bool SplitWord(const std::string& line, std::string* word, std::string* rest) {
  // `rest` may be the same string as `line`, since `word` is cut out before `rest` is overwritten;
  // `word` must be a different one.
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  *word = line.substr(0, blank);
  *rest = line.substr(blank + 1);
  return true;
}

bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, base);
  return end != nullptr && *end == '\0';
}

// A modification time of a file line: "-" for none, or signed nanoseconds.
bool ParseTime(const std::string& text, SavedFile* file) {
  if (text == "-") return true;
  // Twenty characters hold the longest value accepted, -9223372036854775807.
  if (text.empty() || text.size() > 20) return false;
  const bool negative = text[0] == '-';
  const std::string digits = text.substr(negative ? 1 : 0);
  uint64_t magnitude = 0;
  // Digits are checked first because strtoull would itself take blanks or a second sign. The limit
  // on the magnitude keeps the negation below from overflowing.
  if (digits.find_first_not_of("0123456789") != std::string::npos ||
      !ParseNumber(digits, 10, &magnitude) ||
      magnitude > uint64_t{INT64_MAX}) {
    return false;
  }
  file->has_mtime = true;
  file->mtime_ns = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

std::string FormatManifest(const BackupManifest& manifest) {
  std::string text = std::string(kFirstLine) + "\n";
  text += "root " + manifest.root + "\n";
  text += "version " + manifest.version + "\n";
  for (const SavedFile& file : manifest.files) {
    char mode[8];
    // Keeps the twelve permission bits and drops the file type: 0100644 is written as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode & 07777));
    const std::string mtime = file.has_mtime ? std::to_string(file.mtime_ns) : "-";
    text += "file " + std::string(mode) + " " + std::to_string(file.size) + " " +
            Hex64(file.checksum) + " " + mtime + " " + file.copy + " " + file.name + "\n";
  }
  for (const std::string& name : manifest.created) text += "created " + name + "\n";
  // The checksum is taken before this line is appended, so it covers everything up to and
  // including the preceding line end.
  text += "end " + Hex64(TextChecksum(text)) + "\n";
  return text;
}

// Success leaves `error` untouched and LoadManifestFor tests whether it is empty, so pass it in
// empty. After a failure `manifest` may be partly filled.
bool ParseManifest(const std::string& text, BackupManifest* manifest, std::string* error) {
  *manifest = {};
  const size_t end_line = text.rfind("\nend ");
  const bool with_times = text.rfind(std::string(kFirstLine) + "\n", 0) == 0;
  if ((!with_times && text.rfind(std::string(kFirstLineWithoutTimes) + "\n", 0) != 0) ||
      end_line == std::string::npos) {
    *error = "not a manifest of vantor-upgrade";
    return false;
  }
  const std::string body = text.substr(0, end_line + 1);
  // Comparing the whole tail also refuses a missing final line end or anything after it.
  if (text.substr(end_line + 1) != "end " + Hex64(TextChecksum(body)) + "\n") {
    *error = "the manifest is damaged";
    return false;
  }
  std::istringstream lines(body);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::string word;
    std::string rest;
    // No file has a zero byte in its name.
    if (!SplitWord(line, &word, &rest) || line.find('\0') != std::string::npos) {
      *error = "the manifest has a malformed line";
      return false;
    }
    if (word == "root") {
      manifest->root = rest;
    } else if (word == "version") {
      manifest->version = rest;
    } else if (word == "created") {
      manifest->created.push_back(rest);
    } else if (word == "file") {
      SavedFile file;
      std::string mode;
      std::string size;
      std::string checksum;
      uint64_t number = 0;
      std::string mtime;
      // The file's name is whatever remains after the copy's name, so blanks in it survive.
      // Without times, `has_mtime` stays false and PutBack sets no time.
      bool ok = SplitWord(rest, &mode, &rest) && SplitWord(rest, &size, &rest) &&
                SplitWord(rest, &checksum, &rest) &&
                (!with_times || (SplitWord(rest, &mtime, &rest) && ParseTime(mtime, &file))) &&
                SplitWord(rest, &file.copy, &file.name) && ParseNumber(mode, 8, &number) &&
                number <= 07777;
      file.mode = static_cast<uint32_t>(number);
      // The copy's name is later joined to the backup directory, so it must not lead out of it.
      ok = ok && ParseNumber(size, 10, &file.size) && ParseNumber(checksum, 16, &file.checksum) &&
           !file.name.empty() && file.copy.find('/') == std::string::npos && file.copy != "." &&
           file.copy != "..";
      if (!ok) {
        *error = "the manifest has a malformed file line";
        return false;
      }
      manifest->files.push_back(std::move(file));
    } else {
      *error = "the manifest has an unknown line";
      return false;
    }
  }
  if (manifest->root.empty()) {
    *error = "the manifest names no board";
    return false;
  }
  return true;
}

}  // namespace vantor
