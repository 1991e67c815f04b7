// New files written beside the files they replace, put in place in groups.
// Each new file must be on the disk before a rename puts it over the old
// one; one sync of the file systems for a whole group makes that so with
// one wait for the disk, where a sync per file would wait once per file.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantor {

class PendingReplacements {
 public:
  explicit PendingReplacements(size_t group_size = 64) : group_size_(group_size) {}
  PendingReplacements(const PendingReplacements&) = delete;
  PendingReplacements& operator=(const PendingReplacements&) = delete;

  // Whether a pending replacement has `name` as its target, under any
  // spelling of its directory: whoever reads that file next must see it
  // replaced, so the group is put in place first.
  bool Replaces(const std::string& name) const;
  bool Full() const { return pending_.size() >= group_size_; }

  // `source` is complete and closed; it goes over `target` with the group.
  void Add(const std::string& source, const std::string& target);

  // Makes the group durable and renames each new file over its old one. A
  // replacement that cannot be made (its file system failed to sync, or the
  // rename failed) removes its new file, leaves the old one as it was and is
  // passed to `failed`.
  void PutInPlace(const std::function<void(const std::string& target)>& failed);

 private:
  struct Replacement {
    std::string source;
    std::string target;
    std::string canonical_target;
    std::string directory;
  };

  // Directories as written, resolved through links and dots. Every base of
  // a kind names the same few directories, so each is resolved once.
  const std::string& Resolved(const std::string& directory) const;
  std::string CanonicalName(const std::string& name) const;

  size_t group_size_;
  std::vector<Replacement> pending_;
  mutable std::map<std::string, std::string> resolved_;
};

}  // namespace vantor
