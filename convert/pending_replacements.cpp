#include "convert/pending_replacements.h"

#include <algorithm>

#include "fileio/file_helpers.h"

namespace vantor {
namespace {

std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

std::string BaseNameOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

const std::string& PendingReplacements::Resolved(const std::string& directory) const {
  auto it = resolved_.find(directory);
  if (it == resolved_.end()) it = resolved_.emplace(directory, ResolvedFileName(directory)).first;
  return it->second;
}

// The directory resolved through links and dots, then the file's own name,
// so that two spellings of one file compare equal whether it exists or not.
std::string PendingReplacements::CanonicalName(const std::string& name) const {
  return Resolved(DirectoryOf(name)) + "/" + BaseNameOf(name);
}

bool PendingReplacements::Replaces(const std::string& name) const {
  if (pending_.empty()) return false;
  const std::string canonical = CanonicalName(name);
  return std::any_of(pending_.begin(), pending_.end(), [&](const Replacement& r) {
    return r.canonical_target == canonical;
  });
}

void PendingReplacements::Add(const std::string& source, const std::string& target) {
  pending_.push_back({source, target, CanonicalName(target), Resolved(DirectoryOf(source))});
}

void PendingReplacements::PutInPlace(
    const std::function<void(const std::string& target)>& failed) {
  std::vector<std::string> synced;
  bool durable = true;
  for (const Replacement& r : pending_) {
    if (std::find(synced.begin(), synced.end(), r.directory) != synced.end()) continue;
    synced.push_back(r.directory);
    durable = SyncFileSystemOf(r.directory) && durable;
  }
  for (const Replacement& r : pending_) {
    // One rename over the old file: at every moment the target is either
    // whole file. Without a sync the new one might not be on the disk yet.
    if (durable && RenameReplacing(r.source, r.target) == 0) continue;
    DeleteNamedFile(r.source);
    failed(r.target);
  }
  pending_.clear();
}

}  // namespace vantor
