/*
 * Splits and joins names as plain text and asks the platform only to follow links, so that a
 * sibling lands beside the real file, not beside the link to it.
 */
#include "fileio/file_names.h"

#include "fileio/file_helpers.h"
#include "fileio/record_file.h"
#include "fileio/rung_journal.h"

namespace vantor {

std::string DirectoryOf(std::string_view name) {
  return std::string(name.substr(0, DirectoryLength(name)));
}

std::string BaseNameOf(std::string_view name) { return std::string(name.substr(DirectoryLength(name))); }

std::string CanonicalName(std::string_view name) {
  const std::string directory = DirectoryOf(name);
  std::string resolved = ResolvedFileName(directory.empty() ? std::string_view(".") : directory);
  // The root "/" is all directory and gets no second separator; "/data" has length 1 of 5 and gets
  // one.
  if (resolved.empty() || DirectoryLength(resolved) != resolved.size()) resolved += '/';
  return resolved + BaseNameOf(name);
}

std::string FileBehindName(std::string_view name) {
  std::string cut(name.substr(0, kMaxNameLength));
  // A planned name skips the platform's link lookup.
  if (IsPlannedAsFileItself(cut) || !IsSymbolicLinkName(cut)) return cut;
  return ResolvedFileName(cut);
}

std::string FileBehindName(std::string_view name, NameFacts* facts) {
  std::string cut(name.substr(0, kMaxNameLength));
  *facts = CurrentEnv().LookAt(cut);
  if (!facts->is_link) return cut;
  *facts = {};
  facts->is_link = true;
  return ResolvedFileName(cut);
}

std::string NameBeside(std::string_view board_name, std::string_view sibling) {
  return NameBesideFile(FileBehindName(board_name), sibling);
}

std::string NameBesideFile(std::string_view file, std::string_view sibling) {
  std::string name = DirectoryOf(file) + BaseNameOf(sibling);
  // The cut falls at the end, so an overlong directory costs the sibling's name its last
  // characters.
  return name.substr(0, kMaxNameLength);
}

}  // namespace vantor
