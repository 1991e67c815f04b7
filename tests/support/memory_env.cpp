/*
 * Keeps a whole file system in memory behind the platform interface, so that a program can run,
 * fail, be stopped and lose power on it. Names lead to nodes, a file's node carries an inode
 * number, and open handles refer to inodes, so bytes outlive their name while a handle is open.
 * Calls that may change the tree pass Changing first, which counts, stops or fails them; then Find
 * resolves the name, the rules of the imitated platform are asked, and only then do the maps
 * change. Beside the live state stands a durable one, which the sync calls bring up to date and
 * Crash returns to.
 */
#include "tests/support/memory_env.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>

#include "driver/upgrade_driver.h"
#include "tests/support/process_state.h"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// The POSIX platform's answers for errors that have no name of their own:
// the errno values.
constexpr PlatformStatus kBadHandle = 9;     // EBADF
constexpr PlatformStatus kCrossDevice = 18;  // EXDEV
constexpr PlatformStatus kInvalid = 22;      // EINVAL
constexpr PlatformStatus kLinkLoop = 40;     // ELOOP
// What every call answers once the platform has stopped: a device error,
// which no helper retries.
constexpr PlatformStatus kStopped = kStatusWriteProtected;
// Find can follow 40 links in one lookup; the 41st ends in kLinkLoop, so links that lead in a
// circle cannot hang it.
constexpr int kMaxLinkDepth = 40;

// Handles of every MemoryEnv come from one counter far above any real
// descriptor, so that a handle a run left in a static file can neither
// reach another tree's file nor close a real descriptor.
FileHandle NextHandle() {
  static FileHandle next = 1'000'000'000;
  return next++;
}

// Works on the text alone, before links are looked at: "/a/./b//../c" gives "a" and "c". A ".." at
// the root is dropped.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets an empty path or one that ends in a slash through once more with an empty part,
  // which is then skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  return parts;
}

// Builds the name of the first count parts: of "a" and "b", count 1 gives "/a", and count 0 gives
// the root.
std::string Join(const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return "/";
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

std::string Normalise(const std::string& absolute) {
  std::vector<std::string> parts = Components(absolute);
  return Join(parts, parts.size());
}

// Expects an absolute, normalised path. "/a/b" gives "/a", "/a" gives "/", and the root is its own
// parent.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `path` is `directory` or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& directory) {
  // The root ends in the slash itself, so the test for a slash after the prefix would fail for
  // "/a".
  if (directory == "/") return true;
  // The slash after the prefix keeps "/ab" from counting as below "/a".
  return path == directory ||
         (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
          path[directory.size()] == '/');
}

// Without this test an empty name would resolve to the current directory, since Absolute would
// join it to cwd_.
bool UsableName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // Sizes are compared first because std::equal takes the second string's length on trust. The
  // casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The process id in the names the Windows platform renames files aside to.
constexpr const char* kWindowsProcessId = "4242";

}  // namespace

namespace {

MemoryEnv::Node DirectoryNode() {
  MemoryEnv::Node node;
  node.kind = MemoryEnv::NodeKind::kDirectory;
  return node;
}

MemoryEnv::Node FileNode(int inode) {
  MemoryEnv::Node node;
  node.inode = inode;
  return node;
}

}  // namespace

// The root must be in both maps: Find reads it with at(), and a power loss puts the durable names
// in place of the live ones.
MemoryEnv::MemoryEnv() { names_["/"] = DirectoryNode(); durable_names_ = names_; }

MemoryEnv::MemoryEnv(const MemoryEnv& other) { *this = other; }

// A copy is the same disk seen by a fresh process. The tree, its durable state and the settings
// come along; handles, output, counters and a planned stop do not.
MemoryEnv& MemoryEnv::operator=(const MemoryEnv& other) {
  // Assigning to itself would otherwise close the handles and clear the output.
  if (this == &other) return *this;
  cwd_ = other.cwd_;
  names_ = other.names_;
  durable_names_ = other.durable_names_;
  name_history_ = other.name_history_;
  keep_name_history = other.keep_name_history;
  inodes_ = other.inodes_;
  next_inode_ = other.next_inode_;
  keep_modification_times = other.keep_modification_times;
  clock_ns_ = other.clock_ns_;
  handles_.clear();
  file_systems_ = other.file_systems_;
  exchange_supported = other.exchange_supported;
  hard_links_supported = other.hard_links_supported;
  nfs_locks = other.nfs_locks;
  windows_rules = other.windows_rules;
  windows_clears_read_only = other.windows_clears_read_only;
  windows_frees_deleted_names = other.windows_frees_deleted_names;
  // The other process's handles are gone, and the names it deleted with them.
  for (const std::string& name : other.pending_deletes_) names_.erase(name);
  pending_deletes_.clear();
  asides_ = other.asides_;
  capacity = other.capacity;
  faults = other.faults;
  // The rules come along but count from zero, so nth means the nth match in the copy's own run.
  for (FaultRule& rule : faults) rule.seen = 0;
  free_space = other.free_space;
  block_size = other.block_size;
  now = other.now;
  output.clear();
  error_output.clear();
  sleeps = 0;
  calls.clear();
  // Zero means that no stop is planned, so the copy of a stopped environment answers calls again.
  stop_at_ = 0;
  stopped_ = false;
  stopped_call_.clear();
  changing_calls_ = 0;
  interrupt_signal = 0;
  return *this;
}

MemoryEnv::~MemoryEnv() = default;

void MemoryEnv::EndProcess() {
  // The handles go first: with none left, ForgetPendingDeletes finds nothing held and removes all
  // the names set aside.
  handles_.clear();
  ForgetPendingDeletes();
  interrupt_signal = 0;
}

// Drops the set-aside names whose file has no open handle left. Called whenever handles go away,
// from Close and from EndProcess.
void MemoryEnv::ForgetPendingDeletes() {
  for (auto it = pending_deletes_.begin(); it != pending_deletes_.end();) {
    auto named = names_.find(*it);
    // A handle of any kind keeps the name, even one that shares deletion; the entry then waits for
    // a later Close.
    if (named != names_.end() && HeldAgainstDeletion(named->second.inode, true)) {
      ++it;
      continue;
    }
    // The name may be gone already, for instance deleted or renamed under its new spelling; then
    // only the list entry is dropped.
    if (named != names_.end()) {
      names_.erase(named);
      NameChanged();
    }
    it = pending_deletes_.erase(it);
  }
}

// --- Names -------------------------------------------------------------------

std::string MemoryEnv::Absolute(const std::string& name) const {
  return Normalise(name[0] == '/' ? name : cwd_ + "/" + name);
}

// Has three outcomes. A non-zero status means the name cannot be resolved. Status 0 without a node
// means only the last part is missing, and path is where it could be created. Otherwise node
// points into names_, so it must not be used once that entry is erased. With follow_last false a
// link in the last place is returned itself; links further up are followed in either case.
MemoryEnv::Lookup MemoryEnv::Find(const std::string& name, bool follow_last) const {
  Lookup result;
  if (!UsableName(name)) {
    result.status = kStatusPathNotFound;
    return result;
  }
  std::vector<std::string> parts = Components(Absolute(name));
  // Each pass walks from the root, and meeting a link rewrites parts and starts the next pass.
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    bool restarted = false;
    // The name of parts[0..i], grown by one part at a time.
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) {
      path += '/';
      path += parts[i];
      auto it = FindName(path);
      if (it != names_.end() && it->first != path) {
        // Another spelling of the name: the tree's own is taken on.
        parts[i] = it->first.substr(it->first.find_last_of('/') + 1);
        path = it->first;
      }
      const bool last = i + 1 == parts.size();
      if (it == names_.end()) {
        // Only the last part may be missing; a missing directory on the way leaves no place to
        // create anything.
        if (!last) {
          result.status = kStatusPathNotFound;
          return result;
        }
        result.path = path;
        return result;
      }
      const Node& node = it->second;
      // With "/a/l/f" and l linking to "b", the target is "/a/b" and the parts become "a", "b",
      // "f". The new parts may hold links again, hence the restart from the root.
      if (node.kind == NodeKind::kLink && (!last || follow_last)) {
        // Resolve the link's target in place of this component.
        std::string target = node.target[0] == '/' ? node.target : ParentOf(path) + "/" + node.target;
        // Copied out before parts is overwritten, since these are the components still to be
        // walked after the link.
        std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
        parts = Components(target);
        parts.insert(parts.end(), rest.begin(), rest.end());
        restarted = true;
        break;
      }
      // A file cannot have names below it.
      if (!last && node.kind != NodeKind::kDirectory) {
        result.status = kStatusPathNotFound;
        return result;
      }
      if (last) {
        result.path = path;
        result.node = &node;
        return result;
      }
    }
    // The inner loop ends without a return or a restart only when there are no parts at all.
    if (!restarted) {
      // The root itself.
      result.path = "/";
      result.node = &names_.at("/");
      return result;
    }
  }
  result.status = kLinkLoop;
  return result;
}

// An exact match wins. Under Windows rules a scan that ignores case follows, so the key found may
// be spelt differently from path, and callers must go on with the key.
std::map<std::string, MemoryEnv::Node>::const_iterator MemoryEnv::FindName(
    const std::string& path) const {
  auto it = names_.find(path);
  if (it != names_.end() || !windows_rules) return it;
  return std::find_if(names_.begin(), names_.end(),
                      [&](const auto& entry) { return EqualIgnoringCase(entry.first, path); });
}

// Takes the name to be added or removed, not the directory: the flag that counts is the one on its
// parent. A missing parent answers false.
bool MemoryEnv::DirectoryWritable(const std::string& path) const {
  auto it = names_.find(ParentOf(path));
  return it != names_.end() && it->second.kind == NodeKind::kDirectory && !it->second.read_only;
}

// The longest directory set by SetFileSystem that holds the path wins, so a file system may lie
// inside another. A path below none of them belongs to number 1.
uint64_t MemoryEnv::FileSystemOf(const std::string& path) const {
  uint64_t id = 1;
  size_t best = 0;
  for (const auto& [directory, fs_id] : file_systems_) {
    if (IsAtOrBelow(path, directory) && directory.size() >= best) {
      best = directory.size();
      id = fs_id;
    }
  }
  return id;
}

// Rounds up to whole blocks: with blocks of 4096, one byte takes 4096 and an empty file takes 0. A
// block size of 0 counts as 1, which keeps the division defined.
uint64_t MemoryEnv::Allocated(uint64_t size) const {
  const uint64_t block = std::max<uint64_t>(block_size, 1);
  return (size + block - 1) / block * block;
}

// A file takes space while a name or an open handle keeps it.
uint64_t MemoryEnv::UsedBytes() const {
  // The sum cannot run over inodes_, where deleted files stay until a power loss. Names and
  // handles tell which ones still take space.
  std::vector<int> kept;
  for (const auto& [path, node] : names_) {
    if (node.kind == NodeKind::kFile) kept.push_back(node.inode);
  }
  for (const auto& [number, handle] : handles_) kept.push_back(handle.inode);
  std::sort(kept.begin(), kept.end());
  // A file with two hard links and an open handle is listed three times here but takes its space
  // once.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  uint64_t used = 0;
  for (int number : kept) used += Allocated(inodes_.at(number).data.size());
  return used;
}

// To be called after a change to names_ is complete, as the entry is a copy of the whole map.
// Crash picks one of these copies as the state that reached the disk, so a missed call hides a
// state a power loss could leave.
void MemoryEnv::NameChanged() {
  if (keep_name_history) name_history_.push_back(names_);
}

void MemoryEnv::MoveNames(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, Node>> moved;
  for (auto it = names_.lower_bound(from); it != names_.end() && IsAtOrBelow(it->first, from);) {
    // Only the leading part is replaced: moving "/a" to "/b" turns "/a/f" into "/b/f". The nodes
    // keep their inode numbers, so open handles go on working.
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = names_.erase(it);
  }
  for (auto& [path, node] : moved) names_[path] = std::move(node);
}

// The gate for calls that may change the tree. Callers return a non-zero answer at once, before
// touching anything. The call is counted in either case, so calls and changing_calls_ hold
// attempts, not successes.
PlatformStatus MemoryEnv::Changing(const std::string& operation, const std::string& name,
                                   const std::string& other_name) {
  ++calls[operation];
  ++changing_calls_;
  if (before_changing_call) {
    // Taken out while it runs: it may run another process on this tree.
    auto hook = std::move(before_changing_call);
    before_changing_call = nullptr;
    hook(operation, name);
    // Put back only if the hook did not install another one while it ran.
    if (!before_changing_call) before_changing_call = std::move(hook);
  }
  if (stopped_) return kStopped;
  // Counting starts at 1: with stop_at_ 3, two calls go through and the third is the one that
  // never happens. From then on stopped_ refuses the rest.
  if (stop_at_ != 0 && changing_calls_ >= stop_at_) {
    stopped_ = true;
    // Kept so that a test can tell at which call the run was cut off.
    stopped_call_ = operation + " " + name + (other_name.empty() ? "" : " " + other_name);
    return kStopped;
  }
  return Injected(operation, name, other_name);
}

// A rule counts the calls that match its operation and one of the names. With nth 2 only the
// second match fails; with and_later the following ones do as well. An empty name_part matches any
// name.
PlatformStatus MemoryEnv::Injected(const std::string& operation, const std::string& name,
                                   const std::string& other_name) {
  for (FaultRule& rule : faults) {
    if (rule.operation != operation) continue;
    const bool matches =
        name.find(rule.name_part) != std::string::npos ||
        (!other_name.empty() && other_name.find(rule.name_part) != std::string::npos);
    if (!matches) continue;
    ++rule.seen;
    // The first rule that fires answers, and rules after it do not count this call.
    if (rule.seen == rule.nth || (rule.and_later && rule.seen > rule.nth)) return rule.status;
  }
  return 0;
}

// Gives null for a handle that is closed or was never given out. The pointer is good only while
// that entry stays in handles_.
MemoryEnv::Handle* MemoryEnv::HandleOf(FileHandle file) {
  auto it = handles_.find(file);
  return it == handles_.end() ? nullptr : &it->second;
}

bool MemoryEnv::LockConflicts(int inode, bool exclusive, FileHandle except) const {
  for (const auto& [number, handle] : handles_) {
    // The handle given as except is left out, as are handles that hold no lock.
    if (number == except || handle.inode != inode || !handle.locked) continue;
    // Two shared locks go together; one exclusive lock on either side is enough for a conflict.
    if (exclusive || handle.exclusive) return true;
  }
  return false;
}

// The test runs both ways: the new handle's access must be shared by the held one, and the held
// one's access by the new. A reader that does not share writing thus keeps a writer out, whichever
// of them came first.
bool MemoryEnv::SharingConflicts(int inode, const Handle& wanted) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
    const Handle& held = entry.second;
    return held.inode == inode &&
           ((wanted.reads && !held.shares_read) || (wanted.writes && !held.shares_write) ||
            (held.reads && !wanted.shares_read) || (held.writes && !wanted.shares_write));
  });
}

// With any_handle false only handles that do not share deletion count; with true each open handle
// on the inode does.
bool MemoryEnv::HeldAgainstDeletion(int inode, bool any_handle) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
    return entry.second.inode == inode && (any_handle || !entry.second.shares_delete);
  });
}

PlatformStatus MemoryEnv::WindowsRefusesRemoval(const std::string& path, const Node& node,
                                                Removal removal) const {
  if (!windows_rules) return 0;
  if (node.kind == NodeKind::kFile) {
    // Replacing is the strictest case: any open handle stops it. Deleting and renaming are stopped
    // only by handles that do not share deletion.
    if (HeldAgainstDeletion(node.inode, removal == Removal::kReplaced)) return kStatusAccessDenied;
    // A read-only file may be renamed, not deleted or replaced.
    if (inodes_.at(node.inode).read_only && !windows_clears_read_only &&
        removal != Removal::kRenamed) {
      return kStatusAccessDenied;
    }
    return 0;
  }
  // A symbolic link has no inode and no handles, so nothing holds it.
  if (node.kind != NodeKind::kDirectory) return 0;
  // A directory with an open file below it is not renamed.
  for (auto it = names_.upper_bound(path); it != names_.end() && IsAtOrBelow(it->first, path);
       ++it) {
    if (it->second.kind == NodeKind::kFile && HeldAgainstDeletion(it->second.inode, true)) {
      return kStatusAccessDenied;
    }
  }
  return 0;
}

// Describes the handle an open would get, without registering it. Probes and real opens both build
// it here, so they are judged by the same rules.
MemoryEnv::Handle MemoryEnv::Opening(const std::string& path, int inode, FileAccess access,
                                     bool exclusive_lock, bool create) const {
  // Away from Windows each open takes a lock, shared unless an exclusive one is asked for.
  Handle opened{path, inode, access, true, exclusive_lock};
  if (windows_rules) {
    // As the Windows platform asks CreateFile: a create reads and writes.
    opened.locked = opened.exclusive = false;
    opened.reads = access.read || create;
    opened.writes = access.write || create;
    opened.shares_write = access.share_writers;
    opened.shares_delete = !access.write;
  } else if (nfs_locks && !access.write) {
    // An exclusive lock over NFS needs a handle open for writing, so a handle that only reads
    // holds a shared one.
    opened.exclusive = false;
  }
  return opened;
}

MemoryEnv::Handle MemoryEnv::Locker(const std::string& path, int inode) const {
  // Without Windows rules a locker is built like any other open and meets the same lock test as
  // they do.
  if (!windows_rules) return Opening(path, inode, FileAccess{}, true, false);
  // An open that shares everything, and a byte lock that only other
  // lockers meet.
  return Handle{path, inode, FileAccess{}, true, true, true, true};
}

// Returns 0 when the handle could be opened now. It changes nothing, so it can be asked by a probe
// and again just before the open.
PlatformStatus MemoryEnv::OpenRefusal(const Handle& wanted) const {
  // Only writing is refused; a read-only file can still be opened for reading.
  if (wanted.access.write && inodes_.at(wanted.inode).read_only) return kStatusAccessDenied;
  if (!windows_rules) {
    return LockConflicts(wanted.inode, wanted.exclusive, kNoFile) ? kStatusAccessDenied : 0;
  }
  if (SharingConflicts(wanted.inode, wanted)) {
    // A locker gets two different answers: this one when another program's open shuts it out, and
    // kStatusAccessDenied when another locker holds the file.
    return wanted.locked ? kStatusNoPermission : kStatusAccessDenied;
  }
  return wanted.locked && LockConflicts(wanted.inode, true, kNoFile) ? kStatusAccessDenied : 0;
}

PlatformStatus MemoryEnv::OpenAnswer(const std::string& name, FileAccess access,
                                     Lookup* found) const {
  *found = Find(name, access.follow_links);
  // Callers use found->node only after an answer of 0, which guarantees here that it is a plain
  // file.
  if (found->status != 0) return found->status;
  if (found->node == nullptr) return kStatusFileNotFound;
  // Reached only with follow_links off, as Find otherwise returns what the link leads to. POSIX
  // answers ELOOP for such an open too.
  if (found->node->kind == NodeKind::kLink) return kLinkLoop;
  if (found->node->kind != NodeKind::kFile) return kStatusAccessDenied;
  return OpenRefusal(
      Opening(found->path, found->node->inode, access, !access.share_writers, false));
}

PlatformStatus MemoryEnv::CreateAnswer(const std::string& name, FileAccess access, bool exclusive,
                                       Lookup* found) const {
  // An exclusive create never follows a link; a truncating one creates
  // where a dangling link leads.
  *found = Find(name, !exclusive);
  if (found->status != 0) return found->status;
  // A missing file needs only a writable parent. Its node stays null, which tells the caller to
  // make a new file.
  if (found->node == nullptr) return DirectoryWritable(found->path) ? 0 : kStatusAccessDenied;
  // An exclusive create refuses whatever bears the name, a link included; a truncating one refuses
  // what is not a plain file.
  if (exclusive || found->node->kind != NodeKind::kFile) return kStatusAccessDenied;
  // The lock comes first: a refused create leaves the bytes alone.
  return OpenRefusal(
      Opening(found->path, found->node->inode, access, !access.share_writers, true));
}

PlatformStatus MemoryEnv::LockAnswer(const std::string& name, Lookup* found) const {
  *found = Find(name, false);
  if (found->status != 0) return found->status;
  // A missing lock file is no error if it could be created. Failures that waiting cannot cure
  // answer kStatusNoPermission, apart from the kStatusAccessDenied of a file held by another
  // locker.
  if (found->node == nullptr) return DirectoryWritable(found->path) ? 0 : kStatusNoPermission;
  // Never through a link, never a directory.
  if (found->node->kind != NodeKind::kFile) return kStatusNotPlainFile;
  if (inodes_.at(found->node->inode).read_only) return kStatusNoPermission;
  return OpenRefusal(Locker(found->path, found->node->inode));
}

// The one place where a handle is registered. When refused, file is left as it was, which is why
// the platform calls set it to kNoFile at their start.
PlatformStatus MemoryEnv::Take(const Handle& wanted, FileHandle* file) {
  if (PlatformStatus refused = OpenRefusal(wanted)) return refused;
  *file = NextHandle();
  handles_[*file] = wanted;
  return 0;
}

PlatformStatus MemoryEnv::OpenInode(const std::string& path, int inode, FileAccess access,
                                    bool exclusive_lock, FileHandle* file, bool create) {
  return Take(Opening(path, inode, access, exclusive_lock, create), file);
}

// For a name that Find has reported missing. The file appears in the live names only; a power loss
// takes it away unless the names are synced first.
PlatformStatus MemoryEnv::NewFile(const std::string& path, FileAccess access, FileHandle* file) {
  if (!DirectoryWritable(path)) return kStatusAccessDenied;
  // Numbers are not given out twice in one tree, so a handle to a deleted file cannot come to mean
  // a newer one.
  int number = next_inode_++;
  inodes_[number] = Inode{};
  if (access.owner_only) inodes_[number].mode = 0600;
  Touch(inodes_[number]);
  names_[path] = FileNode(number);
  NameChanged();
  // No handle can refer to the new inode yet, so the lock or share test finds nobody in the way.
  return OpenInode(path, number, access, !access.share_writers, file, true);
}

// --- Building the tree ---------------------------------------------------------

void MemoryEnv::SetCurrentDirectory(const std::string& directory) { cwd_ = Absolute(directory); }

// Works for nested levels at once: "/a/b" adds "/a" and then "/a/b".
void MemoryEnv::MakeDirectories(const std::string& directory) {
  std::vector<std::string> parts = Components(Absolute(directory));
  for (size_t i = 1; i <= parts.size(); ++i) {
    // A name that exists is left alone, whatever its kind and its read-only flag.
    names_.try_emplace(Join(parts, i), DirectoryNode());
  }
  // The methods that build the tree end in MakeDurable, which covers the whole tree and not only
  // the new names. Used in the middle of a run, they also make earlier unsynced writes survive a
  // crash.
  MakeDurable();
}

// Gives the name a new inode. Other hard links and open handles of a file that had this name keep
// the old bytes.
void MemoryEnv::PutFile(const std::string& name, const Bytes& bytes, uint32_t mode) {
  const std::string path = Absolute(name);
  MakeDirectories(ParentOf(path));
  int number = next_inode_++;
  Inode inode;
  inode.data = bytes;
  inode.mode = mode;
  Touch(inode);
  inodes_[number] = std::move(inode);
  names_[path] = FileNode(number);
  MakeDurable();
}

// The target is stored as text and not looked up, so links that dangle or lead in a circle can be
// built.
void MemoryEnv::PutSymbolicLink(const std::string& name, const std::string& target) {
  const std::string path = Absolute(name);
  MakeDirectories(ParentOf(path));
  Node node;
  node.kind = NodeKind::kLink;
  node.target = target;
  names_[path] = node;
  MakeDurable();
}

void MemoryEnv::SetReadOnly(const std::string& name, bool read_only) {
  Lookup found = Find(name, true);
  if (found.node == nullptr) return;
  // Find hands out const nodes, so the entry is looked up again to change it.
  Node& node = names_.at(found.path);
  if (node.kind == NodeKind::kDirectory) {
    // A directory keeps the flag in its node; a file keeps it in its inode, so that its hard links
    // share it.
    node.read_only = read_only;
  } else {
    inodes_.at(node.inode).read_only = read_only;
  }
  MakeDurable();
}

// Tests look at the tree with this and the next few methods. They count no call, meet no fault
// rule and answer even after a stop. Links are followed.
bool MemoryEnv::GetFile(const std::string& name, Bytes* bytes) const {
  Lookup found = Find(name, true);
  if (found.node == nullptr || found.node->kind != NodeKind::kFile) return false;
  *bytes = inodes_.at(found.node->inode).data;
  return true;
}

bool MemoryEnv::IsReadOnly(const std::string& name) const {
  Lookup found = Find(name, true);
  return found.node != nullptr && found.node->kind == NodeKind::kFile &&
         inodes_.at(found.node->inode).read_only;
}

// A missing name and a directory both give 0.
int64_t MemoryEnv::ModificationTimeOf(const std::string& name) const {
  Lookup found = Find(name, true);
  if (found.node == nullptr || found.node->kind != NodeKind::kFile) return 0;
  return inodes_.at(found.node->inode).mtime_ns;
}

// Time here is a counter that goes up by one for each change, so two changes never get the same
// stamp and a repeated run gets the same ones.
void MemoryEnv::Touch(Inode& inode) { inode.mtime_ns = ++clock_ns_; }

uint32_t MemoryEnv::ModeOf(const std::string& name) const {
  Lookup found = Find(name, true);
  if (found.node == nullptr || found.node->kind != NodeKind::kFile) return 0;
  return inodes_.at(found.node->inode).mode;
}

// Copies a real directory in under its own absolute path, so the same names work in memory.
// Entries that are neither links, directories nor regular files are left out.
bool MemoryEnv::LoadTree(const std::string& directory) {
  std::error_code error;
  const fs::path root = fs::absolute(directory, error);
  if (error) return false;
  MakeDirectories(root.string());
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    // Asked first because is_directory and is_regular_file look through a link at what it leads
    // to.
    if (it->is_symlink(error)) {
      PutSymbolicLink(path, fs::read_symlink(it->path(), error).string());
    } else if (it->is_directory(error)) {
      MakeDirectories(path);
    } else if (it->is_regular_file(error)) {
      const auto perms = static_cast<uint32_t>(fs::status(it->path(), error).permissions());
      // The mask keeps the permission bits with the set-id and sticky bits.
      PutFile(path, ReadFileBytes(path), perms & 07777);
    }
  }
  return !error;
}

bool MemoryEnv::WriteTree(const std::string& directory, const std::string& target) const {
  const std::string root = Absolute(directory);
  std::error_code error;
  fs::create_directories(target, error);
  for (auto it = names_.lower_bound(root); it != names_.end() && IsAtOrBelow(it->first, root);
       ++it) {
    if (it->first == root) continue;
    // The slash must be cut off, since joining an absolute path to target would discard target.
    // For "/a" the name "/a/f" is cut after 3 characters; for the root only 1 is cut.
    const fs::path out = fs::path(target) / it->first.substr(root == "/" ? 1 : root.size() + 1);
    switch (it->second.kind) {
      case NodeKind::kDirectory:
        fs::create_directories(out, error);
        break;
      case NodeKind::kLink:
        fs::create_symlink(it->second.target, out, error);
        break;
      case NodeKind::kFile:
        // Only the bytes are written out; mode and modification time stay behind.
        WriteFileBytes(out.string(), inodes_.at(it->second.inode).data);
        break;
    }
    if (error) return false;
  }
  return true;
}

std::map<std::string, MemoryEnv::FileFacts> MemoryEnv::FilesBelow(
    const std::string& directory) const {
  const std::string root = Absolute(directory);
  std::map<std::string, FileFacts> files;
  for (auto it = names_.lower_bound(root); it != names_.end() && IsAtOrBelow(it->first, root);
       ++it) {
    if (it->second.kind != NodeKind::kFile) continue;
    const Inode& inode = inodes_.at(it->second.inode);
    // Keys are full paths, and a file with two hard links appears under both of its names.
    files.emplace(it->first, FileFacts{inode.data, inode.mode, inode.mtime_ns});
  }
  return files;
}

std::vector<std::pair<std::string, Bytes>> MemoryEnv::Snapshot(const std::string& directory) const {
  const std::string root = Absolute(directory);
  std::vector<std::pair<std::string, Bytes>> files;
  for (auto it = names_.lower_bound(root); it != names_.end() && IsAtOrBelow(it->first, root);
       ++it) {
    if (it->first == root || it->second.kind == NodeKind::kDirectory) continue;
    Bytes bytes;
    // GetFile follows links, so a link to a file is listed with that file's bytes, while dangling
    // links and links to directories are left out.
    if (!GetFile(it->first, &bytes)) continue;
    // Names are relative to the root, so snapshots of two different directories can be compared
    // directly.
    files.emplace_back(it->first.substr(root == "/" ? 1 : root.size() + 1), std::move(bytes));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> MemoryEnv::ListNames(const std::string& directory) const {
  const std::string root = Absolute(directory);
  std::vector<std::string> list;
  for (auto it = names_.lower_bound(root); it != names_.end() && IsAtOrBelow(it->first, root);
       ++it) {
    if (it->first == root) continue;
    std::string name = it->first.substr(root == "/" ? 1 : root.size() + 1);
    // The mark tells the kind: a directory reads "bin/", a link "current@", and a plain file has
    // none.
    if (it->second.kind == NodeKind::kDirectory) name += "/";
    if (it->second.kind == NodeKind::kLink) name += "@";
    list.push_back(name);
  }
  return list;
}

// The inode is null for directories and links. The callback runs in the middle of a loop over
// names_, so it must not change the tree.
void MemoryEnv::VisitNames(
    const std::function<void(const std::string&, const Node&, const Inode*)>& visit) const {
  for (const auto& [path, node] : names_) {
    visit(path, node, node.kind == NodeKind::kFile ? &inodes_.at(node.inode) : nullptr);
  }
}

// Acts like a mount point: paths at or below the directory get this number, and renames and hard
// links across the border are refused. Nothing is moved, and the directory need not exist.
void MemoryEnv::SetFileSystem(const std::string& directory, uint64_t id) {
  file_systems_[Absolute(directory)] = id;
}

// --- Crashes ---------------------------------------------------------------------

void MemoryEnv::MakeDurable() {
  // Takes the present state as the one a power loss returns to. The logs of changes are emptied
  // because they describe steps from the former durable state.
  durable_names_ = names_;
  name_history_.clear();
  for (auto& [number, inode] : inodes_) {
    inode.durable = inode.data;
    inode.unsynced.clear();
  }
}

// A killed process loses only its handles, since the system still holds its writes. The other
// kinds fall back to the durable state and may let some later changes survive. The seed fixes the
// choice, so a failing case can be repeated.
void MemoryEnv::Crash(CrashKind kind, uint64_t seed) {
  EndProcess();
  // The planned stop is lifted and the counts start again, so that a recovery run can use the
  // tree.
  stop_at_ = 0;
  stopped_ = false;
  changing_calls_ = 0;
  for (FaultRule& rule : faults) rule.seen = 0;
  if (kind == CrashKind::kKill) return;
  std::mt19937_64 random(seed);
  if (kind == CrashKind::kPowerLossKeepingSomeNames && !name_history_.empty()) {
    // With three recorded changes kept is 0 to 3: 0 gives the durable names, and 2 gives the names
    // as they stood after the second change.
    const size_t kept = random() % (name_history_.size() + 1);
    names_ = kept == 0 ? durable_names_ : name_history_[kept - 1];
  } else {
    names_ = durable_names_;
  }
  name_history_.clear();
  for (auto& [number, inode] : inodes_) {
    // The unsynced changes are replayed on top of the durable bytes, so the live bytes must go
    // first.
    inode.data = inode.durable;
    if (kind == CrashKind::kPowerLossKeepingPrefix && !inode.unsynced.empty()) {
      // Changes survive in their order, from the first on: of three, kept 2 applies the first
      // whole, the second perhaps in part, and drops the third.
      size_t kept = random() % (inode.unsynced.size() + 1);
      for (size_t i = 0; i < kept; ++i) {
        const Inode::Change& change = inode.unsynced[i];
        // For a truncation, offset holds the new length and there are no bytes.
        if (change.truncation) {
          inode.data.resize(static_cast<size_t>(change.offset));
          continue;
        }
        size_t length = change.bytes.size();
        // The last write that made it may have made it only in part.
        if (i + 1 == kept && length > 0) length = random() % (length + 1);
        size_t end = static_cast<size_t>(change.offset) + length;
        // The file only grows here; a write inside it must not cut off what follows.
        if (inode.data.size() < end) inode.data.resize(end);
        std::copy_n(change.bytes.begin(), length, inode.data.begin() + change.offset);
      }
    }
    // What survived is on the disk now, so a second power loss cannot take it back.
    inode.durable = inode.data;
    inode.unsynced.clear();
  }
  // Inodes no name leads to any more are gone.
  std::vector<int> named;
  for (const auto& [path, node] : names_) {
    if (node.kind == NodeKind::kFile) named.push_back(node.inode);
  }
  // binary_search below needs the numbers in order; duplicates from hard links do no harm.
  std::sort(named.begin(), named.end());
  for (auto it = inodes_.begin(); it != inodes_.end();) {
    it = std::binary_search(named.begin(), named.end(), it->first) ? std::next(it) : inodes_.erase(it);
  }
}

// --- The platform -------------------------------------------------------------------

PlatformStatus MemoryEnv::OpenExisting(const std::string& name, FileAccess access,
                                       FileHandle* file) {
  // An open changes nothing in the tree, so it does not go through Changing: no hook runs and the
  // count towards a planned stop stands still. A stop and the fault rules still apply.
  ++calls["open"];
  *file = kNoFile;
  if (stopped_) return kStopped;
  if (PlatformStatus refused = Injected("open", name)) return refused;
  Lookup found;
  if (PlatformStatus refused = OpenAnswer(name, access, &found)) return refused;
  // Uses the path Find resolved, so the handle carries the file's real name and not that of a
  // link.
  return OpenInode(found.path, found.node->inode, access, !access.share_writers, file);
}

PlatformStatus MemoryEnv::CreateTruncating(const std::string& name, FileAccess access,
                                           FileHandle* file) {
  *file = kNoFile;
  if (PlatformStatus refused = Changing("create", name)) return refused;
  Lookup found;
  if (PlatformStatus refused = CreateAnswer(name, access, false, &found)) return refused;
  if (found.node == nullptr) return NewFile(found.path, access, file);
  const int number = found.node->inode;
  // The handle comes before the bytes are cleared, so a refusal at this point leaves the file
  // whole.
  if (PlatformStatus status =
          OpenInode(found.path, number, access, !access.share_writers, file, true)) {
    return status;
  }
  Inode& inode = inodes_.at(number);
  inode.data.clear();
  // Logged as a truncation to length 0. The durable bytes stay until a sync, so a power loss can
  // bring the old content back.
  inode.unsynced.push_back({0, {}, true});
  Touch(inode);
  return 0;
}

PlatformStatus MemoryEnv::CreateExclusive(const std::string& name, FileAccess access,
                                          FileHandle* file) {
  *file = kNoFile;
  // Counted as any other create, as FaultEnv counts it.
  if (PlatformStatus refused = Changing("create", name)) return refused;
  Lookup found;
  if (PlatformStatus refused = CreateAnswer(name, access, true, &found)) return refused;
  // CreateAnswer returned 0 for an exclusive create, so the name is known to be missing.
  return NewFile(found.path, access, file);
}

// Reading at or past the end is no error: it gives status 0 and done 0. Near the end the read is
// short: of 10 bytes, a request for 5 at offset 8 gives 2.
PlatformStatus MemoryEnv::ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                                 size_t* done) {
  ++calls["read"];
  *done = 0;
  if (stopped_) return kStopped;
  Handle* handle = HandleOf(file);
  if (handle == nullptr || !handle->access.read) return kBadHandle;
  if (offset < 0) return kInvalid;
  const Bytes& data = inodes_.at(handle->inode).data;
  if (static_cast<uint64_t>(offset) >= data.size()) return 0;
  *done = std::min(count, data.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, data.data() + offset, *done);
  return 0;
}

PlatformStatus MemoryEnv::WriteAt(FileHandle file, int64_t offset, const void* buffer,
                                  size_t count, size_t* done) {
  *done = 0;
  // Looked up before Changing, so that fault rules can match the file's path. It is the path from
  // the time of the open, even if the file has been renamed since.
  Handle* handle = HandleOf(file);
  // The gate comes before the handle is judged, so a write to a bad handle counts as a call too.
  if (PlatformStatus refused = Changing("write", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr || !handle->access.write) return kBadHandle;
  if (offset < 0) return kInvalid;
  Inode& inode = inodes_.at(handle->inode);
  size_t landing = count;
  PlatformStatus status = 0;
  if (capacity) {
    const uint64_t used = UsedBytes();
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    const uint64_t held = Allocated(inode.data.size());
    // Writing over blocks the file already holds needs no room, so it succeeds even on a full
    // disk.
    const uint64_t growth = Allocated(end) > held ? Allocated(end) - held : 0;
    if (used + growth > *capacity) {
      // Whole blocks of the room left, beyond the blocks the file holds.
      const uint64_t block = std::max<uint64_t>(block_size, 1);
      // Full disks take part of a write. With blocks of 4096, capacity 8192 and a single file of
      // 4096 bytes, a write of 6000 at offset 4096 would need two more blocks. Room is one block,
      // reachable is 8192, and 4096 bytes land.
      const uint64_t room = *capacity > used ? (*capacity - used) / block * block : 0;
      const uint64_t reachable = std::max<uint64_t>(held + room, inode.data.size());
      landing = reachable > static_cast<uint64_t>(offset)
                    ? static_cast<size_t>(std::min<uint64_t>(count, reachable - offset))
                    : 0;
      // The status is set but the call goes on, so the caller gets both the failure and, in done,
      // the part that was written.
      status = kStatusWriteFailed;
    }
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const size_t end = static_cast<size_t>(offset) + landing;
  if (landing > 0) {
    // A write beyond the end leaves zeros in the gap.
    if (inode.data.size() < end) inode.data.resize(end);
    std::memcpy(inode.data.data() + offset, bytes, landing);
    // Only the bytes that landed are logged. They wait here until a sync, and Crash may replay
    // them.
    inode.unsynced.push_back({offset, Bytes(bytes, bytes + landing), false});
    Touch(inode);
  }
  *done = landing;
  return status;
}

PlatformStatus MemoryEnv::Length(FileHandle file, int64_t* length) {
  ++calls["length"];
  if (stopped_) return kStopped;
  Handle* handle = HandleOf(file);
  // Any open handle will do, whatever access it has.
  if (handle == nullptr) return kBadHandle;
  *length = static_cast<int64_t>(inodes_.at(handle->inode).data.size());
  return 0;
}

PlatformStatus MemoryEnv::Truncate(FileHandle file, int64_t length) {
  Handle* handle = HandleOf(file);
  if (PlatformStatus refused = Changing("truncate", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr || !handle->access.write || length < 0) return kBadHandle;
  Inode& inode = inodes_.at(handle->inode);
  // Works in both directions: a greater length adds zeros at the end.
  inode.data.resize(static_cast<size_t>(length));
  // The new length goes in the offset field, where Crash looks for it.
  inode.unsynced.push_back({length, {}, true});
  Touch(inode);
  return 0;
}

// Makes the bytes durable but not the name. A new file that was only synced this way is still lost
// in a power loss, until SyncFileSystem or SyncAll records its name.
PlatformStatus MemoryEnv::Sync(FileHandle file) {
  Handle* handle = HandleOf(file);
  if (PlatformStatus refused = Changing("sync", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr) return kBadHandle;
  Inode& inode = inodes_.at(handle->inode);
  inode.durable = inode.data;
  inode.unsynced.clear();
  return 0;
}

PlatformStatus MemoryEnv::SyncFileSystem(const std::string& name) {
  if (PlatformStatus refused = Changing("syncfs", name)) return refused;
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  // The name serves only to pick the file system; everything found on that one is synced.
  const uint64_t id = FileSystemOf(found.path);
  for (auto it = durable_names_.begin(); it != durable_names_.end();) {
    // Names deleted or moved away since the last sync must leave the durable map as well, or a
    // crash would bring them back. Names on other file systems stay as they are.
    it = FileSystemOf(it->first) == id && !names_.count(it->first) ? durable_names_.erase(it)
                                                                    : std::next(it);
  }
  // Later name changes can survive without the ones before this sync only
  // where those were on another file system; the history starts again.
  name_history_.clear();
  for (const auto& [path, node] : names_) {
    if (FileSystemOf(path) != id) continue;
    durable_names_[path] = node;
    if (node.kind != NodeKind::kFile) continue;
    Inode& inode = inodes_.at(node.inode);
    // A file's bytes are synced together with its name.
    inode.durable = inode.data;
    inode.unsynced.clear();
  }
  return 0;
}

// Has no way to report failure: when a fault or a stop refuses it, the durable state simply stays
// as it was.
void MemoryEnv::SyncAll() {
  if (Changing("syncall", "") != 0) return;
  MakeDurable();
}

PlatformStatus MemoryEnv::Close(FileHandle file) {
  ++calls["close"];
  // The handle is gone even after a stop: a process that ends closes it.
  const bool known = handles_.erase(file) == 1;
  // This may have been the last handle on a file deleted under Windows rules, whose set-aside name
  // can now go.
  if (known) ForgetPendingDeletes();
  // Once stopped, even an unknown handle closes without an error.
  return known || stopped_ ? 0 : kBadHandle;
}

// Removes a name, not the bytes: other hard links and open handles still reach the inode. A link
// is removed itself, not what it leads to.
PlatformStatus MemoryEnv::Delete(const std::string& name) {
  if (PlatformStatus refused = Changing("delete", name)) return refused;
  Lookup found = Find(name, false);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  if (found.node->kind == NodeKind::kDirectory) return kStatusAccessDenied;
  if (!DirectoryWritable(found.path)) return kStatusAccessDenied;
  if (PlatformStatus refused = WindowsRefusesRemoval(found.path, *found.node, Removal::kDeleted)) {
    return refused;
  }
  // Handles that do not share deletion were refused above, so those left here do. The file moves
  // aside and its own name is free at once: the first delete of "/t/a" leaves "/t/a.4242-1.del".
  if (windows_rules && !windows_frees_deleted_names && found.node->kind == NodeKind::kFile &&
      HeldAgainstDeletion(found.node->inode, true)) {
    // Renamed aside, to go with the file's last handle.
    const std::string aside =
        found.path + "." + kWindowsProcessId + "-" + std::to_string(++asides_) + ".del";
    // Copied first, because found.node points into the entry that is erased next.
    const Node node = *found.node;
    names_.erase(found.path);
    names_[aside] = node;
    pending_deletes_.push_back(aside);
    NameChanged();
    return 0;
  }
  names_.erase(found.path);
  NameChanged();
  return 0;
}

// Refuses a target that exists in any form, even a dangling link, as neither name is followed in
// its last part.
PlatformStatus MemoryEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  if (PlatformStatus refused = Changing("rename", from, to)) return refused;
  Lookup source = Find(from, false);
  if (source.status != 0) return source.status;
  if (source.node == nullptr) return kStatusFileNotFound;
  Lookup target = Find(to, false);
  if (target.status != 0) return target.status;
  if (target.node != nullptr) return kStatusAccessDenied;
  if (!DirectoryWritable(source.path) || !DirectoryWritable(target.path)) return kStatusAccessDenied;
  // A directory cannot be moved to a place below itself.
  if (IsAtOrBelow(target.path, source.path)) return kInvalid;
  // A rename only changes names, so it cannot carry bytes to another file system; the caller has
  // to copy them.
  if (FileSystemOf(source.path) != FileSystemOf(target.path)) return kCrossDevice;
  if (PlatformStatus refused = WindowsRefusesRemoval(source.path, *source.node, Removal::kRenamed)) {
    return refused;
  }
  MoveNames(source.path, target.path);
  NameChanged();
  return 0;
}

// Counts as "rename" like RenameNoReplace, so a fault rule for that operation meets both.
PlatformStatus MemoryEnv::RenameOver(const std::string& from, const std::string& to) {
  if (PlatformStatus refused = Changing("rename", from, to)) return refused;
  Lookup source = Find(from, false);
  if (source.status != 0) return source.status;
  if (source.node == nullptr) return kStatusFileNotFound;
  Lookup target = Find(to, false);
  if (target.status != 0) return target.status;
  // Must come before the target is erased, since here the target is the source.
  if (source.path == target.path) return 0;
  // A directory is never replaced, and a directory never replaces anything; it can only move to a
  // free name.
  if (target.node != nullptr && target.node->kind == NodeKind::kDirectory) return kStatusAccessDenied;
  if (source.node->kind == NodeKind::kDirectory && target.node != nullptr) return kStatusPathNotFound;
  if (!DirectoryWritable(source.path) || !DirectoryWritable(target.path)) return kStatusAccessDenied;
  if (IsAtOrBelow(target.path, source.path)) return kInvalid;
  if (FileSystemOf(source.path) != FileSystemOf(target.path)) return kCrossDevice;
  if (PlatformStatus refused = WindowsRefusesRemoval(source.path, *source.node, Removal::kRenamed)) {
    return refused;
  }
  if (target.node != nullptr) {
    // The source is judged as renamed and the target as replaced, which is stricter: under Windows
    // rules any open handle on the target stops the call.
    if (PlatformStatus refused = WindowsRefusesRemoval(target.path, *target.node, Removal::kReplaced)) {
      return refused;
    }
  }
  // The replaced file loses this name, but its inode stays for handles that are still open on it.
  names_.erase(target.path);
  MoveNames(source.path, target.path);
  NameChanged();
  return 0;
}

PlatformStatus MemoryEnv::ExchangeNames(const std::string& first, const std::string& second) {
  if (PlatformStatus refused = Changing("exchange", first, second)) return refused;
  // Comes after Changing, so an attempt on a platform without this call is counted all the same.
  if (!exchange_supported || windows_rules) return kStatusNotSupported;
  Lookup one = Find(first, false);
  Lookup two = Find(second, false);
  if (one.status != 0) return one.status;
  if (two.status != 0) return two.status;
  if (one.node == nullptr || two.node == nullptr) return kStatusFileNotFound;
  if (one.node->kind == NodeKind::kDirectory || two.node->kind == NodeKind::kDirectory) {
    return kStatusAccessDenied;
  }
  if (!DirectoryWritable(one.path) || !DirectoryWritable(two.path)) return kStatusAccessDenied;
  if (FileSystemOf(one.path) != FileSystemOf(two.path)) return kCrossDevice;
  // The two nodes change places in one step, so neither name is ever missing. Handles stay with
  // their inodes and thus see the other name's file now.
  std::swap(names_.at(one.path), names_.at(two.path));
  NameChanged();
  return 0;
}

// Adds a second name for a plain file; links and directories are refused.
PlatformStatus MemoryEnv::HardLink(const std::string& existing, const std::string& link_name) {
  if (PlatformStatus refused = Changing("link", existing, link_name)) return refused;
  Lookup source = Find(existing, false);
  if (source.status != 0) return source.status;
  if (source.node == nullptr) return kStatusFileNotFound;
  Lookup target = Find(link_name, false);
  if (target.status != 0) return target.status;
  if (target.node != nullptr) return kStatusAccessDenied;
  if (!hard_links_supported || source.node->kind != NodeKind::kFile ||
      FileSystemOf(source.path) != FileSystemOf(target.path)) {
    return kStatusNotSupported;
  }
  if (!DirectoryWritable(target.path)) return kStatusAccessDenied;
  // The copied node holds the same inode number, so bytes, mode and read-only flag are shared from
  // now on.
  names_[target.path] = *source.node;
  NameChanged();
  return 0;
}

PlatformStatus MemoryEnv::LockName(const std::string& name, FileHandle* file) {
  *file = kNoFile;
  // Counted as a changing call because it may create the lock file.
  if (PlatformStatus refused = Changing("lock", name)) return refused;
  Lookup found;
  if (PlatformStatus refused = LockAnswer(name, &found)) return refused;
  // An existing file keeps its bytes; the lock lives only in the handle and ends with Close or
  // EndProcess.
  if (found.node != nullptr) return Take(Locker(found.path, found.node->inode), file);
  if (!windows_rules) return NewFile(found.path, FileAccess{}, file);
  // A new file held by the locker alone.
  const int number = next_inode_++;
  inodes_[number] = Inode{};
  names_[found.path] = FileNode(number);
  // The name is recorded before the lock is taken, so a crash may leave the lock file behind
  // without a holder.
  NameChanged();
  return Take(Locker(found.path, number), file);
}

// Tells what OpenExisting would answer, without opening anything. The probes share the answer
// methods with the real calls, so a new rule belongs in those.
PlatformStatus MemoryEnv::ProbeOpenExisting(const std::string& name, FileAccess access) {
  ++calls["probe open"];
  if (stopped_) return kStopped;
  // Fault rules for "open" hit the probe too, and each match uses up one of the rule's counts. The
  // call itself is counted under a name of its own.
  if (PlatformStatus refused = Injected("open", name)) return refused;
  Lookup found;
  return OpenAnswer(name, access, &found);
}

PlatformStatus MemoryEnv::ProbeCreate(const std::string& name, FileAccess access, bool exclusive) {
  ++calls["probe create"];
  if (stopped_) return kStopped;
  // Injected is called directly, so a probe neither runs the hook nor moves the run closer to a
  // planned stop.
  if (PlatformStatus refused = Injected("create", name)) return refused;
  Lookup found;
  return CreateAnswer(name, access, exclusive, &found);
}

PlatformStatus MemoryEnv::ProbeLockName(const std::string& name) {
  ++calls["probe lock"];
  if (stopped_) return kStopped;
  if (PlatformStatus refused = Injected("lock", name)) return refused;
  Lookup found;
  // A missing lock file that could be created answers 0, and it is not created here.
  return LockAnswer(name, &found);
}

PlatformStatus MemoryEnv::SpaceOf(const std::string& name, SpaceFacts* facts) {
  ++calls["spaceof"];
  *facts = {};
  facts->block_size = std::max<uint64_t>(block_size, 1);
  if (stopped_) return kStopped;
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  // A file still to be made takes no space, but its directory must exist.
  if (found.node == nullptr) {
    return KindOf(ParentOf(found.path)) == NameKind::kDirectory ? 0 : kStatusPathNotFound;
  }
  if (found.node->kind != NodeKind::kFile) return 0;
  const int inode = found.node->inode;
  facts->allocated = Allocated(inodes_.at(inode).data.size());
  // Links are not counted as they are made, so the names that lead to this inode are counted now.
  facts->links = static_cast<uint32_t>(std::count_if(names_.begin(), names_.end(), [&](const auto& entry) {
    return entry.second.kind == NodeKind::kFile && entry.second.inode == inode;
  }));
  return 0;
}

PlatformStatus MemoryEnv::FreeSpace(const std::string& name, uint64_t* bytes) {
  ++calls["freespace"];
  if (stopped_) return kStopped;
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  // With a capacity the answer follows from what is used, in whole blocks: capacity 10000, blocks
  // of 4096 and 4096 used leave 5904, which is one block. Without one it is the fixed free_space,
  // which writes do not lower.
  if (capacity) {
    const uint64_t used = UsedBytes();
    const uint64_t block = std::max<uint64_t>(block_size, 1);
    *bytes = *capacity > used ? (*capacity - used) / block * block : 0;
  } else {
    *bytes = free_space;
  }
  return 0;
}

PlatformStatus MemoryEnv::FileSystemId(const std::string& name, uint64_t* id) {
  ++calls["fsid"];
  if (stopped_) return kStopped;
  // The name must exist; for a file still to be created the caller has to ask about its directory.
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  *id = FileSystemOf(found.path);
  return 0;
}

// Takes the directory itself, where DirectoryWritable takes a name inside it. Fault rules do not
// apply here.
bool MemoryEnv::CanCreateIn(const std::string& directory) {
  if (stopped_) return false;
  Lookup found = Find(directory, true);
  return found.node != nullptr && found.node->kind == NodeKind::kDirectory &&
         !found.node->read_only;
}

bool MemoryEnv::IsSymbolicLink(const std::string& name) {
  if (stopped_) return false;
  Lookup found = Find(name, false);
  return found.node != nullptr && found.node->kind == NodeKind::kLink;
}

// Follows links, so a dangling or circular link counts as missing, as does any name once the
// platform has stopped.
NameKind MemoryEnv::KindOf(const std::string& name) {
  if (stopped_) return NameKind::kMissing;
  Lookup found = Find(name, true);
  if (found.node == nullptr) return NameKind::kMissing;
  return found.node->kind == NodeKind::kDirectory ? NameKind::kDirectory : NameKind::kFile;
}

NameKind MemoryEnv::KindAndLengthOf(const std::string& name, int64_t* length) {
  *length = -1;
  const NameKind kind = KindOf(name);
  // KindOf has just found a file under this name, so the second lookup has a node to read.
  if (kind == NameKind::kFile) {
    *length = static_cast<int64_t>(inodes_.at(Find(name, true).node->inode).data.size());
  }
  return kind;
}

PlatformStatus MemoryEnv::IdentityOf(const std::string& name, FileIdentity* id) {
  *id = {};
  if (stopped_) return kStopped;
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  // Names that lead to the same file, by hard or symbolic link, get the same identity, so callers
  // can tell that two paths mean one file.
  id->device = FileSystemOf(found.path);
  // A directory has no inode here: its place in the tree stands for it,
  // apart from every inode number.
  id->node = found.node->kind == NodeKind::kFile
                 ? static_cast<uint64_t>(found.node->inode)
                 : (uint64_t{1} << 63) | std::hash<std::string>{}(found.path);
  return 0;
}

// A name that leads to nothing comes back unchanged, so callers need no error path.
std::string MemoryEnv::ResolveLinks(const std::string& name) {
  if (stopped_) return name;
  Lookup found = Find(name, true);
  return found.node == nullptr ? name : found.path;
}

PlatformStatus MemoryEnv::CopyPermissions(FileHandle source, FileHandle target) {
  Handle* from = HandleOf(source);
  Handle* to = HandleOf(target);
  // Fault rules see the target's path, as the target is the file that changes.
  if (PlatformStatus refused = Changing("permissions", to != nullptr ? to->path : "")) {
    return refused;
  }
  if (from == nullptr || to == nullptr) return kBadHandle;
  const Inode& original = inodes_.at(from->inode);
  Inode& copy = inodes_.at(to->inode);
  copy.mode = original.mode;
  copy.owner = original.owner;
  copy.group = original.group;
  // Under Windows rules the read-only flag is what FileMode reports, so it has to be copied as
  // well. Elsewhere the target keeps its own.
  if (windows_rules) copy.read_only = original.read_only;
  return 0;
}

PlatformStatus MemoryEnv::ModificationTime(FileHandle file, int64_t* nanoseconds) {
  *nanoseconds = 0;
  // Asked before counting, so without this support the call leaves no trace in calls.
  if (!keep_modification_times) return kStatusNotSupported;
  ++calls["mtime"];
  if (stopped_) return kStopped;
  Handle* handle = HandleOf(file);
  if (handle == nullptr) return kBadHandle;
  *nanoseconds = inodes_.at(handle->inode).mtime_ns;
  return 0;
}

PlatformStatus MemoryEnv::SetModificationTime(FileHandle file, int64_t nanoseconds) {
  if (!keep_modification_times) return kStatusNotSupported;
  Handle* handle = HandleOf(file);
  if (PlatformStatus refused = Changing("setmtime", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr) return kBadHandle;
  // Sets the stamp without moving the clock; the next write gives the file a new stamp from the
  // clock.
  inodes_.at(handle->inode).mtime_ns = nanoseconds;
  return 0;
}

PlatformStatus MemoryEnv::FileMode(FileHandle file, uint32_t* mode) {
  ++calls["mode"];
  *mode = 0;
  if (stopped_) return kStopped;
  Handle* handle = HandleOf(file);
  if (handle == nullptr) return kBadHandle;
  const Inode& inode = inodes_.at(handle->inode);
  // Windows has the read-only attribute for the write bits.
  *mode = windows_rules ? (inode.read_only ? 0444 : 0666) : inode.mode & 07777;
  return 0;
}

PlatformStatus MemoryEnv::SetFileMode(FileHandle file, uint32_t mode) {
  Handle* handle = HandleOf(file);
  if (PlatformStatus refused = Changing("setmode", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr) return kBadHandle;
  Inode& inode = inodes_.at(handle->inode);
  // Any write bit makes the file writable: 0644 reads back as 0666, and 0444 reads back as 0444.
  if (windows_rules) {
    // Windows has the read-only attribute alone.
    inode.read_only = (mode & 0222) == 0;
  } else {
    inode.mode = mode & 07777;
  }
  return 0;
}

PlatformStatus MemoryEnv::OwnerOfFile(FileHandle file, FileOwner* owner) {
  *owner = {};
  if (stopped_) return kStopped;
  Handle* handle = HandleOf(file);
  if (handle == nullptr) return kBadHandle;
  const Inode& inode = inodes_.at(handle->inode);
  *owner = {inode.owner, inode.group};
  return 0;
}

// No privilege is asked for; a test that needs a refusal adds a fault rule for "setowner".
PlatformStatus MemoryEnv::SetOwner(FileHandle file, FileOwner owner) {
  Handle* handle = HandleOf(file);
  if (PlatformStatus refused = Changing("setowner", handle != nullptr ? handle->path : "")) {
    return refused;
  }
  if (handle == nullptr) return kBadHandle;
  Inode& inode = inodes_.at(handle->inode);
  inode.owner = owner.user;
  inode.group = owner.group;
  return 0;
}

// Returns at once and only counts, so retry loops run without delay and a test can see how often
// they waited.
void MemoryEnv::SleepMilliseconds(uint32_t) { ++sleeps; }

// Stays the same through a run unless the test changes it, so names or texts made from the time
// can be predicted.
DateTimeParts MemoryEnv::LocalNow() { return now; }

void MemoryEnv::WriteOutput(const std::string& text) {
  // A process that has been stopped can print nothing more, so its text is dropped.
  if (!stopped_) output += text;
}

void MemoryEnv::WriteErrorOutput(const std::string& text) {
  if (!stopped_) error_output += text;
}

// Makes one level only: a missing parent is reported by Find as kStatusPathNotFound. A name in
// use, even by a link, is refused.
PlatformStatus MemoryEnv::CreateDirectory(const std::string& name) {
  if (PlatformStatus refused = Changing("mkdir", name)) return refused;
  Lookup found = Find(name, false);
  if (found.status != 0) return found.status;
  if (found.node != nullptr || !DirectoryWritable(found.path)) return kStatusAccessDenied;
  names_[found.path] = DirectoryNode();
  NameChanged();
  return 0;
}

PlatformStatus MemoryEnv::RemoveDirectory(const std::string& name) {
  if (PlatformStatus refused = Changing("rmdir", name)) return refused;
  Lookup found = Find(name, false);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusFileNotFound;
  // The link is not followed, so a link to a directory is no directory here. The root can never be
  // removed, as Find relies on it.
  if (found.node->kind != NodeKind::kDirectory || found.path == "/") return kStatusPathNotFound;
  auto next = std::next(names_.find(found.path));
  const bool empty = next == names_.end() || !IsAtOrBelow(next->first, found.path);
  if (!empty || !DirectoryWritable(found.path)) return kStatusAccessDenied;
  names_.erase(found.path);
  NameChanged();
  return 0;
}

PlatformStatus MemoryEnv::ListDirectory(const std::string& name, std::vector<std::string>* names) {
  ++calls["list"];
  names->clear();
  if (stopped_) return kStopped;
  Lookup found = Find(name, true);
  if (found.status != 0) return found.status;
  if (found.node == nullptr) return kStatusPathNotFound;
  if (found.node->kind != NodeKind::kDirectory) return kStatusPathNotFound;
  // The slash at the end makes the matching names one unbroken run in the map, so the loop can
  // stop at the first that does not match.
  const std::string prefix = found.path == "/" ? "/" : found.path + "/";
  for (auto it = names_.lower_bound(prefix); it != names_.end() && it->first.starts_with(prefix);
       ++it) {
    const std::string rest = it->first.substr(prefix.size());
    // Keeps direct children only: below "/d", the name "/d/a/b" leaves "a/b" and is passed over.
    // When the root is listed, its own entry leaves an empty rest.
    if (!rest.empty() && rest.find('/') == std::string::npos) names->push_back(rest);
  }
  return 0;
}

// Must not return to the caller, so it throws; RunProcessIn catches it and takes the status from
// it. Code in between that catches everything would defeat the exit.
void MemoryEnv::ExitProcess(int status) { throw ProcessExit{status}; }

// Runs main as if it were a process of its own on this tree. State held outside the environment is
// reset before and after, so runs do not affect each other.
int RunProcessIn(MemoryEnv& env, const std::function<int()>& main) {
  ResetProcessState();
  SetEnv(&env);
  int status = 0;
  try {
    status = main();
  } catch (const ProcessExit& exit) {
    status = exit.status;
  }
  SetEnv(nullptr);
  ResetProcessState();
  // Drops the handles the run left open, which releases its locks and set-aside names. The tree
  // stays for the next run.
  env.EndProcess();
  return status;
}

// Each call is a new process on the same tree, so a test can call it again after a crash to see
// the recovery.
int RunUpgradeIn(MemoryEnv& env) {
  return RunProcessIn(env, [] { return UpgradeDriver(); });
}

}  // namespace vantor::testing
