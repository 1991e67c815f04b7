// The files each rung of the ladder may change or create, planned from the
// board as it stands before the rung starts, so that every one of them can be
// kept before the rung's first change and put back if the rung is not
// finished. Temporary names the steps write are included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/file_names.h"

namespace vantor {

enum class FileChange {
  // Written into where it stands (lastread files, the version stamp): its
  // original must be kept as a copy.
  kRewrittenInPlace,
  // Another file takes its name (or it is removed); it may not exist yet.
  kReplaced,
  // As kReplaced, but only ever by renaming a new file over it: it is
  // never removed on its own (the scan files).
  kReplacedByRename,
  // Made by the rung: a temporary name or a file that did not exist.
  kCreated,
};

struct PlannedFile {
  // As the steps build it (cut to 255 characters); a board file that is a
  // symbolic link is planned as the file it leads to, where the new
  // content goes.
  std::string name;
  FileChange change;
  // The board's name of it when that is a symbolic link, else "".
  std::string board_name = {};
  // What the plan's look at the name told, when it looked (see
  // RungJournal::Add).
  bool looked = false;
  NameFacts facts = {};
};

// How the scan files of a kind are planned on a board of `users` users,
// whose new records are `new_record_size` bytes. A scan step puts each new
// file in place by a rename and leaves the old one alone when it cannot
// write a new one; where the new files are small too (a board of few users)
// the journal may keep the old ones by copy (kReplacedByRename), and the new
// ones go over them in one rename. A large new file renamed over an old one
// has ext4 start writing it out at once, under the directory's lock.
FileChange ScanFileChange(int64_t users, uint32_t new_record_size);

// The files rung 1..4 may change or create, each once, in the order the
// steps reach them; "vantor.dat" is always among them. false when a base
// file opens but cannot be read through: the rung cannot know what it would
// touch and must not start. A base file that cannot be opened at all is
// planned as the steps see it: they touch none of its bases' files.
bool PlanRungFiles(int rung, std::vector<PlannedFile>* files);
// The same, handing each planned file to `add` as it is found, so that a
// board of tens of thousands of bases is never held as a list.
bool PlanRungFiles(int rung, const std::function<void(PlannedFile&&)>& add);

// Whether rung `rung` could plan a file of the name `name` (by its last
// part): a fixed data file of the rung, one of its temporary names, or a
// base file with an extension its steps use. A rung's journal may name
// nothing else.
bool IsPlannableName(int rung, std::string_view name);

}  // namespace vantor
