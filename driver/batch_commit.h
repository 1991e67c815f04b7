// The commit of the A39 batch: every ".new" file written by the batch's
// record conversions takes the place of its old file.
#pragma once

#include <string>
#include <vector>

namespace vantor {

// Replaces, in the order fbases, mbases, users, event, servers, each old
// data file by its ".new" file in one atomic step; a row without a ".new"
// file removes its old file. Where the file system can swap two names, the
// old file is kept under the ".new" name until the version is stamped, so
// that a commit that cannot be completed, or a stamp that cannot be written,
// puts every old file back: the data files then match the version that
// "vantor.dat" still holds.
class BatchCommit {
 public:
  // false when a replacement failed: its message has been printed and the
  // rows already replaced have been put back.
  bool Commit();
  // Puts back every row that Commit replaced.
  void Undo();
  // Removes the old files kept under the ".new" names.
  void Finish();

 private:
  struct Replaced {
    std::string old_name;
    std::string new_name;
    // The old file now bears the ".new" name; otherwise there was none.
    bool swapped;
  };
  std::vector<Replaced> replaced_;
  // A row was renamed over its old file on a file system that cannot swap:
  // that old file is gone and nothing can be put back.
  bool undoable_ = true;
};

}  // namespace vantor
