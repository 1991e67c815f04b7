// A whole file tree in memory behind the platform interface, for tests and
// fuzz targets that run the upgrade without touching the disk, and for
// crash tests: it keeps, beside the tree as the program sees it, the tree as
// the disk holds it after the last syncs, and can cut the power.
//
// What survives a power cut: a file's bytes as of its last Sync (or a
// file-system sync), and names (created, renamed, removed, linked) as of the
// last SyncFileSystem or SyncAll of their file system. A created file whose
// name never reached the disk is lost even when its bytes were synced.
//
// The tree has directories, files (inodes that may bear several names) and
// symbolic links, followed on the way to a name as the kernel follows them.
// Sharing locks are held per open handle, as flock locks are: two handles of
// one process conflict as those of two processes do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "tests/support/fault_env.h"
#include "tests/support/file_bytes.h"

namespace vantor::testing {

// Why a test that loads a board from the disk into the tree cannot run
// here, or null: the tree has POSIX names under "/", and a board on a
// Windows disk has Windows names.
#ifdef _WIN32
inline constexpr const char* kNoDiskBoardsInMemory =
    "the in-memory platform has POSIX names under \"/\"; boards on this disk have Windows names";
#else
inline constexpr const char* kNoDiskBoardsInMemory = nullptr;
#endif

// Thrown by ExitProcess: the program asked to end with `status`. A harness
// catches it around UpgradeDriver().
struct ProcessExit {
  int status = 0;
};

enum class CrashKind {
  // The process is killed: everything it handed to the platform stays.
  kKill,
  // The power is cut: every write, name and removal not yet synced is lost.
  kPowerLoss,
  // The power is cut, but of each file's unsynced writes a seeded random
  // prefix survives, the last of them perhaps in part, as a disk that
  // wrote back some of its cache in order would leave it.
  kPowerLossKeepingPrefix,
  // The power is cut after the file system wrote back, in order, a seeded
  // random prefix of the unsynced name changes (creates, renames, removals,
  // links) but no unsynced bytes: a file renamed into place may come back
  // empty, as with delayed allocation. Needs keep_name_history.
  kPowerLossKeepingSomeNames,
};

class MemoryEnv final : public Env {
 public:
  // An empty tree: only the root directory, which is the current directory.
  MemoryEnv();
  // A copy of the tree, the disk's image and the settings, without the
  // open files, the output and the counts: a fresh process on the same disk.
  MemoryEnv(const MemoryEnv& other);
  MemoryEnv& operator=(const MemoryEnv& other);
  ~MemoryEnv() override;

  // --- Building and reading the tree (all of it durable at once) ---------
  // Relative names are taken against the current directory.
  void SetCurrentDirectory(const std::string& directory);
  void MakeDirectories(const std::string& directory);
  void PutFile(const std::string& name, const Bytes& bytes, uint32_t mode = 0644);
  void PutSymbolicLink(const std::string& name, const std::string& target);
  // A file or directory refusing writes (access denied) to every user.
  void SetReadOnly(const std::string& name, bool read_only = true);
  // The file `name` leads to, links followed; false when there is none.
  bool GetFile(const std::string& name, Bytes* bytes) const;
  uint32_t ModeOf(const std::string& name) const;
  // The modification time of the file `name` leads to (keep_modification_times).
  int64_t ModificationTimeOf(const std::string& name) const;
  // Whether the file `name` leads to has the read-only attribute (SetReadOnly).
  bool IsReadOnly(const std::string& name) const;
  // Copies the real directory tree `directory` (files, directories,
  // symbolic links) in under the same absolute names; false when it
  // cannot be read.
  bool LoadTree(const std::string& directory);
  // Writes the tree below `directory` to the real directory `target`.
  bool WriteTree(const std::string& directory, const std::string& target) const;
  // Every regular file below `directory` (links to files read as files),
  // relative name to contents, in name order; as SnapshotTree reads a disk.
  std::vector<std::pair<std::string, Bytes>> Snapshot(const std::string& directory) const;
  // Every file named below `directory` (not behind links), absolute name to
  // contents, permission bits and modification time, in name order: the
  // whole state of the files in one pass, for fuzz targets.
  struct FileFacts {
    Bytes bytes;
    uint32_t mode = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileFacts&) const = default;
  };
  std::map<std::string, FileFacts> FilesBelow(const std::string& directory) const;
  // Every name below `directory`, with "/" after directories and "@" after
  // links, for messages about what a run left behind.
  std::vector<std::string> ListNames(const std::string& directory) const;
  struct Node;
  struct Inode;
  // Every name of the tree in name order, absolute, with its node and a
  // file's inode (null for others): for harnesses that compare whole trees
  // after every run.
  void VisitNames(
      const std::function<void(const std::string&, const Node&, const Inode*)>& visit) const;

  // --- Crashes ------------------------------------------------------------
  // Stops the platform at the `call`-th file-changing call (counted from 1;
  // 0: never): that call and every later one do nothing and fail with 150,
  // as a disk gone away would, so the program runs out its failure paths
  // without changing anything more. Closing and output are quietly ignored.
  void StopAtCall(int call) { stop_at_ = call; }
  bool stopped() const { return stopped_; }
  // "operation name [other name]" of the call the platform stopped at.
  const std::string& stopped_call() const { return stopped_call_; }
  // File-changing calls made (or refused after the stop) so far, as
  // FaultEnv counts them (IsFileChanging): create (also create-exclusive),
  // write, truncate, sync, syncfs, syncall, delete, rename, exchange, link,
  // lock, permissions, setmtime (with keep_modification_times).
  int changing_calls() const { return changing_calls_; }
  // The tree as the next process finds it after `kind`; every handle is
  // gone with its locks, the stop and the count are reset.
  void Crash(CrashKind kind, uint64_t seed = 0);
  // The process ends: its handles and their locks are gone, and a signal it
  // caught; nothing else.
  void EndProcess();
  // Every name and byte durable, as after a sync of everything.
  void MakeDurable();

  // --- Settings -----------------------------------------------------------
  // Names at or below `directory` are on file system `id` (others on 1).
  void SetFileSystem(const std::string& directory, uint64_t id);
  // Keeps the tree's names after each unsynced change, for
  // kPowerLossKeepingSomeNames; off, since it copies every name each time.
  bool keep_name_history = false;
  bool exchange_supported = true;
  bool hard_links_supported = true;
  // Locks as on an NFS client, which takes an exclusive lock only on a
  // handle open for writing: a reader that keeps writers out gets a shared
  // lock, as the POSIX platform gives it there, which keeps out every
  // opener that does not share but no other reader.
  bool nfs_locks = false;
  // Windows' rules, as the Windows platform presents NTFS to the program
  // (platform/windows_env.cpp), in place of POSIX's:
  // - Each open shares as CreateFileW is asked to: others may read; write
  //   too with share_writers; delete and rename only where the handle does
  //   not write. An open that a handle's sharing refuses, or whose own
  //   sharing refuses what a handle does, is a sharing violation (5), with
  //   handles of this process as with any other's. The one-upgrader lock is
  //   a byte lock that only other lockers meet.
  // - A file that a handle holds without sharing deletion (one open for
  //   writing) cannot be deleted or renamed, and no open file can be
  //   replaced by a rename (NTFS refuses any open target): 5.
  // - Deleting a file that only readers hold frees its name at once (see
  //   windows_frees_deleted_names).
  // - The read-only attribute (SetReadOnly) belongs to the file, so its hard
  //   links share it; it refuses opens for writing; CopyPermissions carries
  //   it to the new file as the platform does; FileMode reads 0444 or 0666
  //   of it and SetFileMode sets it from the write bits, and nothing else.
  // - Names compare without regard to case: one spelling in two cases is
  //   one name, and a new name keeps the spelling it was created with.
  // - No exchange of names: ExchangeNames answers kStatusNotSupported.
  // - Syncs as on POSIX: the platform flushes each file it wrote and the
  //   name changes of the volume before SyncFileSystem returns.
  bool windows_rules = false;
  // With windows_rules: whether Delete and the renames first clear the
  // read-only attribute of a file they remove or rename over, as the
  // platform does, giving it back to a file that keeps other names (true),
  // or are refused with 5 by it, as NTFS itself refuses them (false).
  bool windows_clears_read_only = true;
  // With windows_rules: how the platform deletes a file that this process
  // holds open. true: its name is gone at once and for good, the file
  // staying for its handles, as a delete with POSIX semantics
  // (FILE_DISPOSITION_FLAG_POSIX_SEMANTICS) leaves it. false: renamed aside
  // first ("<name>.<pid>-<n>.del", pid 4242 here) and gone when its last
  // handle closes, as the platform does today; the aside name stays after
  // a power cut that came before its removal reached the disk.
  bool windows_frees_deleted_names = true;
  // Bytes the files may hold together; a write beyond lands what fits and
  // fails with 101. Unset: no limit.
  std::optional<uint64_t> capacity;
  // Modification times: each create, write and truncation gives the file
  // the next tick of a clock that ticks once per change, and
  // SetModificationTime sets it (a file-changing call, "setmtime"). Off,
  // the platform keeps no times (kStatusNotSupported), as on a file system
  // without them.
  bool keep_modification_times = false;
  // What FreeSpace reports when no capacity is set.
  uint64_t free_space = uint64_t{1} << 40;
  // The unit files take space in, as SpaceOf reports it: with a capacity,
  // each file (named or still open) takes its bytes rounded up to whole
  // blocks of this size, and FreeSpace reports whole blocks. 1: every byte
  // counts alone.
  uint64_t block_size = 1;
  // Calls that fail as these rules say (crash rules aside): the call does
  // nothing and answers the rule's status. Of the calls that change
  // nothing only opens are matched. Counted afresh in each process (a copy
  // of the tree, or a crash).
  std::vector<FaultRule> faults;
  // The clock stands still so that runs can be compared byte for byte.
  DateTimeParts now{2026, 12, 20, 10, 30, 0};

  // Called before each file-changing call is counted as made, with the
  // operation and name it is counted under, for tests that act at a chosen
  // point: ask the run to stop, or run a whole other process first. Never
  // copied with the tree.
  std::function<void(const std::string& operation, const std::string& name)> before_changing_call;
  // What InterruptSignal answers: 0, or the signal that asks the run to stop.
  int interrupt_signal = 0;

  // --- What the program did -----------------------------------------------
  std::string output;
  std::string error_output;
  int sleeps = 0;
  // Calls per operation name, as FaultEnv counts them.
  std::map<std::string, int> calls;
  int open_handles() const { return static_cast<int>(handles_.size()); }

  // --- The platform ---------------------------------------------------------
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override;
  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override;
  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override;
  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override;
  PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer, size_t count,
                         size_t* done) override;
  PlatformStatus Length(FileHandle file, int64_t* length) override;
  PlatformStatus Truncate(FileHandle file, int64_t length) override;
  PlatformStatus Sync(FileHandle file) override;
  PlatformStatus SyncFileSystem(const std::string& name) override;
  void SyncAll() override;
  PlatformStatus Close(FileHandle file) override;
  PlatformStatus Delete(const std::string& name) override;
  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override;
  PlatformStatus RenameOver(const std::string& from, const std::string& to) override;
  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override;
  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override;
  PlatformStatus LockName(const std::string& name, FileHandle* file) override;
  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override;
  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override;
  bool CanCreateIn(const std::string& directory) override;
  // As the calls they are named after answer, with the fault rules of those
  // calls ("open", "create", "lock") applied; none of them is counted as a
  // file-changing call, takes a lock or makes a handle.
  PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access) override;
  PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive) override;
  PlatformStatus ProbeLockName(const std::string& name) override;
  PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts) override;
  // As exchange_supported and hard_links_supported say.
  NameFeatures ProbeNameFeatures(const std::string& directory) override {
    (void)directory;
    return {hard_links_supported, exchange_supported};
  }
  bool IsSymbolicLink(const std::string& name) override;
  NameKind KindOf(const std::string& name) override;
  NameKind KindAndLengthOf(const std::string& name, int64_t* length) override;
  std::string ResolveLinks(const std::string& name) override;
  PlatformStatus IdentityOf(const std::string& name, FileIdentity* id) override;
  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override;
  PlatformStatus ModificationTime(FileHandle file, int64_t* nanoseconds) override;
  PlatformStatus SetModificationTime(FileHandle file, int64_t nanoseconds) override;
  PlatformStatus FileMode(FileHandle file, uint32_t* mode) override;
  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override;
  PlatformStatus OwnerOfFile(FileHandle file, FileOwner* owner) override;
  PlatformStatus SetOwner(FileHandle file, FileOwner owner) override;
  void SleepMilliseconds(uint32_t ms) override;
  DateTimeParts LocalNow() override;
  void WriteOutput(const std::string& text) override;
  // Kept in `error_output`.
  void WriteErrorOutput(const std::string& text) override;
  // The operator's backup and restore: directories and permission bits.
  PlatformStatus CreateDirectory(const std::string& name) override;
  PlatformStatus RemoveDirectory(const std::string& name) override;
  PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) override;
  // Throws ProcessExit.
  [[noreturn]] void ExitProcess(int status) override;
  int InterruptSignal() override { return interrupt_signal; }

  struct Inode {
    Bytes data;
    // The bytes on the disk, and the writes since, in order: an offset and
    // its bytes, or a new length (a truncation) with no bytes.
    Bytes durable;
    struct Change {
      int64_t offset;
      Bytes bytes;
      bool truncation;
    };
    std::vector<Change> unsynced;
    uint32_t mode = 0644;
    int64_t mtime_ns = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    bool read_only = false;
  };
  enum class NodeKind { kFile, kDirectory, kLink };
  struct Node {
    NodeKind kind = NodeKind::kFile;
    int inode = 0;        // files
    std::string target;   // links
    bool read_only = false;  // directories
  };
  struct Handle {
    std::string path;  // the name it was opened by, for reports
    int inode = 0;
    FileAccess access;
    bool locked = false;
    bool exclusive = false;
    // With windows_rules: what the handle does and lets others do.
    bool reads = false;
    bool writes = false;
    bool shares_read = true;
    bool shares_write = true;
    bool shares_delete = true;
  };

 private:
  struct Lookup {
    PlatformStatus status = 0;  // 3 when the way to the name is broken
    std::string path;           // absolute, normalised, the name itself
    const Node* node = nullptr; // null: no such name
  };

  std::string Absolute(const std::string& name) const;
  // Follows links on the way (and at the end when `follow_last`).
  Lookup Find(const std::string& name, bool follow_last) const;
  // Counts a file-changing call; not 0 once the platform has stopped, or
  // when a fault rule refuses it.
  PlatformStatus Changing(const std::string& operation, const std::string& name,
                          const std::string& other_name = "");
  // The status a fault rule imposes on this call, or 0.
  PlatformStatus Injected(const std::string& operation, const std::string& name,
                          const std::string& other_name = "");
  Handle* HandleOf(FileHandle file);
  bool LockConflicts(int inode, bool exclusive, FileHandle except) const;
  // The handle an open of `inode` with `access` would hold: with the flock
  // lock it takes, or under windows_rules with the sharing the Windows
  // platform asks for (`create`: opened by a create, which reads and writes).
  Handle Opening(const std::string& path, int inode, FileAccess access, bool exclusive_lock,
                 bool create) const;
  // The handle LockName holds on `inode`.
  Handle Locker(const std::string& path, int inode) const;
  // Why taking `wanted` would be refused (read-only, a lock or the sharing
  // of a handle held), or 0: the one answer of the calls and their probes.
  PlatformStatus OpenRefusal(const Handle& wanted) const;
  // Takes `wanted` unless OpenRefusal refuses it.
  PlatformStatus Take(const Handle& wanted, FileHandle* file);
  // What OpenExisting, CreateTruncating or CreateExclusive (`exclusive`)
  // and LockName meet before they change anything: 0 when they would go
  // ahead, `*found` telling where (no node: a new file at found->path).
  PlatformStatus OpenAnswer(const std::string& name, FileAccess access, Lookup* found) const;
  PlatformStatus CreateAnswer(const std::string& name, FileAccess access, bool exclusive,
                              Lookup* found) const;
  PlatformStatus LockAnswer(const std::string& name, Lookup* found) const;
  // The bytes `size` bytes of a file take.
  uint64_t Allocated(uint64_t size) const;
  // Windows' sharing: whether an open of `inode` as `wanted` meets a handle
  // that refuses it or that it refuses.
  bool SharingConflicts(int inode, const Handle& wanted) const;
  // Whether a handle holds `inode` without sharing deletion; any handle at
  // all with `any_handle`.
  bool HeldAgainstDeletion(int inode, bool any_handle) const;
  // The file's handles are closed: names deleted while it was open go.
  void ForgetPendingDeletes();
  // With windows_rules: 5 when the name `path` may not be taken from its
  // file (or directory) in this way.
  enum class Removal { kRenamed, kDeleted, kReplaced };
  PlatformStatus WindowsRefusesRemoval(const std::string& path, const Node& node,
                                       Removal removal) const;
  // The stored spelling of `path` where windows_rules finds it in another
  // case; names_.end() when there is none.
  std::map<std::string, Node>::const_iterator FindName(const std::string& path) const;
  // Take(Opening(...)).
  PlatformStatus OpenInode(const std::string& path, int inode, FileAccess access,
                           bool exclusive_lock, FileHandle* file, bool create = false);
  PlatformStatus NewFile(const std::string& path, FileAccess access, FileHandle* file);
  bool DirectoryWritable(const std::string& path) const;
  uint64_t FileSystemOf(const std::string& path) const;
  uint64_t UsedBytes() const;
  // The inode was changed now: the next tick of the clock of its time.
  void Touch(Inode& inode);
  void MoveNames(const std::string& from, const std::string& to);
  void NameChanged();

  std::string cwd_ = "/";
  std::map<std::string, Node> names_;
  std::map<std::string, Node> durable_names_;
  // The names after each change since the last sync, oldest first.
  std::vector<std::map<std::string, Node>> name_history_;
  std::map<int, Inode> inodes_;
  int next_inode_ = 1;
  // The clock of the modification times, nanoseconds since 1970.
  int64_t clock_ns_ = int64_t{1700000000} * 1000000000;
  std::map<FileHandle, Handle> handles_;
  std::map<std::string, uint64_t> file_systems_;

  // Names deleted while their file was open (windows_rules), until its last
  // handle closes; and the count the aside names are numbered by.
  std::vector<std::string> pending_deletes_;
  unsigned asides_ = 0;

  int stop_at_ = 0;
  bool stopped_ = false;
  std::string stopped_call_;
  int changing_calls_ = 0;
};

// `main` run on `env` as one process: the process-wide values as at start,
// the platform installed for the run, ExitProcess caught; when it returns,
// the process is gone (every handle closed). The exit status.
int RunProcessIn(MemoryEnv& env, const std::function<int()>& main);
// The same for a full run of the upgrade.
int RunUpgradeIn(MemoryEnv& env);

}  // namespace vantor::testing
