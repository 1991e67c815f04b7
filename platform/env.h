// The one door to the operating system. Everything else in the program sees
// files, names and status codes through this interface, never errno, file
// descriptors or locks, and tests replace it to inject failures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"
#include "util/dates.h"

// <windows.h> makes two names of the calls below macros; here they keep
// their own names.
#ifdef _WIN32
#undef CreateDirectory
#undef RemoveDirectory
#endif

namespace vantor {

// The characters that end a directory in a name.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// An open file of the platform; negative means none.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

enum class NameKind { kMissing, kFile, kDirectory };

// Which file or directory a name leads to: equal for two names of the same
// one, whatever their spelling or the links on their way.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t node = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The user number of the system's administrator (root), who owns a board
// only when nobody else does.
inline constexpr uint32_t kAdministratorUser = 0;

// The identity a process took from the owner of a board file.
struct OwnerSwitch {
  bool switched = false;
  uint32_t user = 0;
  uint32_t group = 0;
  // The account's name; empty when no account has that user number.
  std::string account;
};

struct FileAccess {
  bool read = true;
  bool write = true;
  bool share_writers = false;  // false: no other opener may write (or lock) it
  // false: a name that is itself a symbolic link is refused (OpenExisting),
  // for files that must be the very ones a journal names.
  bool follow_links = true;
  // A file created by the call is readable and writable by this process's
  // user alone from its first moment (mode 0600), not after a later change
  // that an opener could have beaten.
  bool owner_only = false;
};

// Who owns a file.
struct FileOwner {
  uint32_t user = 0;
  uint32_t group = 0;
};

// What one look at a name tells.
struct NameFacts {
  // What the name leads to, links followed (a dangling link: kMissing).
  NameKind kind = NameKind::kMissing;
  // The name itself is a symbolic link.
  bool is_link = false;
  // A file's length in bytes; -1 where the platform does not tell it along.
  int64_t length = -1;
  // Something stands at the name: a file, a directory or a link of any kind.
  bool taken() const { return kind != NameKind::kMissing || is_link; }
};

// What one look at an open file tells; each part with the status of asking it.
struct FileFacts {
  PlatformStatus length_status = kStatusOk;
  int64_t length = 0;
  PlatformStatus mode_status = kStatusOk;
  uint32_t mode = 0;
  PlatformStatus owner_status = kStatusOk;
  FileOwner owner;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens an existing file. A lock that another opener holds against this
  // access refuses the open with 5.
  virtual PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                                      FileHandle* file) = 0;
  // Creates a file or empties an existing one; a file that another opener
  // holds is refused with 5 before any of its bytes are touched.
  virtual PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                          FileHandle* file) = 0;
  // Creates `name` afresh; refused with 5 when the name exists in any form
  // (file, directory, symbolic link, dangling or not). Never follows a link,
  // so a temporary name that someone planted as a link is never written
  // through.
  virtual PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                         FileHandle* file) = 0;
  // Reads up to `count` bytes at `offset`; fewer at the end of the file.
  virtual PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer,
                                size_t count, size_t* done) = 0;
  // Writes `count` bytes at `offset`; on failure `done` tells how many landed.
  virtual PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer,
                                 size_t count, size_t* done) = 0;
  virtual PlatformStatus Length(FileHandle file, int64_t* length) = 0;
  virtual PlatformStatus Truncate(FileHandle file, int64_t length) = 0;
  // Pushes the file's bytes to stable storage.
  virtual PlatformStatus Sync(FileHandle file) = 0;
  // Pushes every written byte of the file system that holds `name` to
  // stable storage, and fails on any write-back failure there since the
  // process first synced that file system.
  virtual PlatformStatus SyncFileSystem(const std::string& name) = 0;
  // Pushes every written byte of every file system to stable storage.
  virtual void SyncAll() = 0;
  // A platform that makes each written file durable as it is closed (where
  // a file-system sync cannot be trusted) reports a failure to do so here,
  // and again at the next SyncFileSystem.
  virtual PlatformStatus Close(FileHandle file) = 0;

  virtual PlatformStatus Delete(const std::string& name) = 0;
  // Removes every one of `names` as Delete would, and gives each its status
  // in `statuses` (same order); all are done when it returns. The platform
  // may remove them side by side: freeing a file's blocks can wait on the
  // device (a file system mounted with online discard waits for each file),
  // and those waits then overlap.
  virtual void DeleteEach(const std::vector<std::string>& names,
                          std::vector<PlatformStatus>* statuses) {
    statuses->resize(names.size());
    std::transform(names.begin(), names.end(), statuses->begin(),
                   [this](const std::string& name) { return Delete(name); });
  }
  // Calls task(i) once for every i below `count` and returns when every call
  // has returned. The platform may run up to `at_once` of them side by side,
  // in any order, so no task may depend on another; here they run in order,
  // one after the other, on the calling thread.
  virtual void RunEach(size_t count, size_t at_once, const std::function<void(size_t)>& task) {
    (void)at_once;
    for (size_t i = 0; i < count; ++i) task(i);
  }
  // Gives `from` the name `to`; refused with 5 when `to` exists.
  virtual PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // One atomic step: `to` names either its old file or `from`'s, never neither.
  virtual PlatformStatus RenameOver(const std::string& from, const std::string& to) = 0;
  // RenameOver, here as it is. A platform that can frees the file `to` named
  // in the background: freeing a file's blocks may wait for the device (a
  // file system mounted with online discard waits for each file), and a
  // step that replaces thousands of small files should not wait for each.
  virtual PlatformStatus RenameOverFreeingLater(const std::string& from, const std::string& to) {
    return RenameOver(from, to);
  }
  // Returns once every file replaced by RenameOverFreeingLater is freed.
  virtual void FinishFreeing() {}
  // Swaps the files of two existing names in one atomic step, so a
  // replacement can be undone; kStatusNotSupported where the file system
  // cannot.
  virtual PlatformStatus ExchangeNames(const std::string& first, const std::string& second) = 0;
  // Gives the file `existing` the second name `link_name`, which must be
  // free (5 otherwise); kStatusNotSupported where the file system has no hard
  // links or refuses one here, so that the caller copies instead.
  virtual PlatformStatus HardLink(const std::string& existing, const std::string& link_name) = 0;
  virtual NameKind KindOf(const std::string& name) = 0;
  // KindOf, and for a file its length in bytes; -1 where the platform does
  // not tell it along.
  virtual NameKind KindAndLengthOf(const std::string& name, int64_t* length) {
    *length = -1;
    return KindOf(name);
  }
  // Whether `name` itself is a symbolic link, which is not followed.
  virtual bool IsSymbolicLink(const std::string& name) = 0;
  // IsSymbolicLink and KindAndLengthOf together; a platform that can asks
  // the file system once for a name that is no link.
  virtual NameFacts LookAt(const std::string& name) {
    NameFacts facts;
    facts.kind = KindAndLengthOf(name, &facts.length);
    facts.is_link = IsSymbolicLink(name);
    return facts;
  }
  // The file that a chain of symbolic links named `name` ends at, or `name`
  // itself when there is none or it cannot be followed.
  virtual std::string ResolveLinks(const std::string& name) = 0;
  // Gives `target` the permission bits and, where allowed, the owner of
  // `source`, so that a file written anew in place of another keeps them.
  virtual PlatformStatus CopyPermissions(FileHandle source, FileHandle target) = 0;

  // Takes an exclusive lock on `name` for as long as `*file` stays open,
  // creating an empty file there when needed; never truncates and never goes
  // through a link. 5 only while another process holds it;
  // kStatusNotPlainFile when the name is a symbolic link or anything but a
  // plain file, kStatusNoPermission when this process may not create or
  // open it, kStatusWriteProtected on a read-only file system. The lock dies with the
  // process, so a lock file left by a killed run is harmless; the name may be
  // deleted while the lock is held, and a later locker then gets a fresh file.
  virtual PlatformStatus LockName(const std::string& name, FileHandle* file) = 0;

  // Bytes this process may still write on the file system that holds `name`.
  virtual PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) = 0;
  // Equal for two names on the same file system.
  virtual PlatformStatus FileSystemId(const std::string& name, uint64_t* id) = 0;
  // The file or directory that `name` leads to, links followed;
  // kStatusNotSupported where the platform cannot tell.
  virtual PlatformStatus IdentityOf(const std::string& name, FileIdentity* id) {
    (void)name;
    *id = {};
    return kStatusNotSupported;
  }
  // Whether this process may create names in the directory `directory`,
  // found out without creating any.
  virtual bool CanCreateIn(const std::string& directory) = 0;

  // --- Questions asked without changing anything -------------------------
  // The dry run asks these of the real board where the run would act. Each
  // answers what the call it is named after would answer at this moment,
  // and leaves no trace: no file is opened for writing, created, truncated
  // or locked beyond the instant of a non-blocking try that is let go at
  // once. The defaults below are sound for platforms whose opens change
  // nothing (the test platforms); the real ones answer without writing.
  //
  // What OpenExisting(name, access) would answer: the kind of the name
  // (missing, a directory, a link where links are not followed, no regular
  // file), the permission for `access`, and a sharing lock that another
  // opener holds against it.
  virtual PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access);
  // What CreateExclusive (`exclusive`) or CreateTruncating would answer:
  // the name taken (exclusive), a directory or a held file in its place,
  // no permission to write it or to create in its directory, a missing
  // directory.
  virtual PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive);
  // What LockName would answer, without creating the lock file or keeping
  // its lock: 5 only while another process holds it.
  //
  // Where a platform cannot learn an answer without writing, it answers as
  // if nothing stood in the way: on POSIX a lock that an NFS client's
  // reader holds shared is not seen by a probe for a writer; on Windows an
  // access control list that refuses writing, and a reader that keeps
  // writers out, are not seen.
  virtual PlatformStatus ProbeLockName(const std::string& name);
  // How the file system that holds `name` (or would hold it: the one of its
  // directory when the name is missing) hands out space: `block_size` is
  // the unit a file's bytes are allocated in. For an existing file (links
  // followed), `allocated` is the bytes it holds on the disk now and
  // `links` its number of names; both 0 for a name that is no file. 3 when
  // neither the name nor its directory exists.
  struct SpaceFacts {
    uint64_t block_size = 4096;
    uint64_t allocated = 0;
    uint32_t links = 0;
  };
  virtual PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts);
  // Whether the file system that holds `directory` gives a file a second
  // name (HardLink) and swaps two names in one step (ExchangeNames): no
  // question answers that without changing the board, so the platform tells
  // it from the kind of file system where it knows, and says yes where it
  // cannot tell.
  struct NameFeatures {
    bool hard_links = true;
    bool exchange = true;
  };
  virtual NameFeatures ProbeNameFeatures(const std::string& directory) {
    (void)directory;
    return {};
  }

  virtual void SleepMilliseconds(uint32_t ms) = 0;
  virtual DateTimeParts LocalNow() = 0;

  // Standard output; writes and flushes as one piece.
  virtual void WriteOutput(const std::string& text) = 0;
  // Standard error, for the few messages that are no part of a run's report.
  virtual void WriteErrorOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  // Directories and permission bits, which the operator's backup uses and a
  // run never does; a platform without them answers kStatusNotSupported.
  // Creates the directory `name`; 5 when the name exists in any form.
  virtual PlatformStatus CreateDirectory(const std::string& name) {
    (void)name;
    return kStatusNotSupported;
  }
  // Removes the empty directory `name`.
  virtual PlatformStatus RemoveDirectory(const std::string& name) {
    (void)name;
    return kStatusNotSupported;
  }
  // The names in the directory `name`, "." and ".." left out, in no order.
  virtual PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) {
    (void)name;
    names->clear();
    return kStatusNotSupported;
  }
  // The permission bits of an open file (07777 at most), and setting them.
  virtual PlatformStatus FileMode(FileHandle file, uint32_t* mode) {
    (void)file;
    *mode = 0;
    return kStatusNotSupported;
  }
  virtual PlatformStatus SetFileMode(FileHandle file, uint32_t mode) {
    (void)file;
    (void)mode;
    return kStatusNotSupported;
  }
  // The owner of an open file, and giving it one (another user's only where
  // this process is privileged); kStatusNotSupported where the platform has
  // no owners.
  virtual PlatformStatus OwnerOfFile(FileHandle file, FileOwner* owner) {
    (void)file;
    *owner = {};
    return kStatusNotSupported;
  }
  // Length, FileMode and OwnerOfFile of `file` together; a platform that
  // can asks the file system once.
  virtual FileFacts FactsOf(FileHandle file) {
    FileFacts facts;
    facts.length_status = Length(file, &facts.length);
    facts.mode_status = FileMode(file, &facts.mode);
    facts.owner_status = OwnerOfFile(file, &facts.owner);
    return facts;
  }
  virtual PlatformStatus SetOwner(FileHandle file, FileOwner owner) {
    (void)file;
    (void)owner;
    return kStatusNotSupported;
  }
  // The modification time of an open file, in nanoseconds since 1970-01-01
  // UTC, and setting it (the access time is left alone); kStatusNotSupported
  // where the platform cannot, and the time then goes unkept.
  virtual PlatformStatus ModificationTime(FileHandle file, int64_t* nanoseconds) {
    (void)file;
    *nanoseconds = 0;
    return kStatusNotSupported;
  }
  virtual PlatformStatus SetModificationTime(FileHandle file, int64_t nanoseconds) {
    (void)file;
    (void)nanoseconds;
    return kStatusNotSupported;
  }
  // Ends the process after flushing the output.
  [[noreturn]] virtual void ExitProcess(int status) = 0;

  // --- The process: signals and identity ---------------------------------
  // A write to standard output that nobody reads any more (a closed pipe)
  // fails, and its failure is ignored, instead of ending the process.
  virtual void IgnoreBrokenPipe() {}
  // From now on the first SIGINT or SIGTERM (Ctrl-C) only asks the program
  // to stop, for InterruptSignal to tell; any signal of the two after it
  // ends the process at once, as if none had been caught.
  virtual void CatchInterrupts() {}
  // 0, or the number of the first signal caught since CatchInterrupts (2 for
  // SIGINT, 15 for SIGTERM).
  virtual int InterruptSignal() { return 0; }
  // Whether this process may act as any user (root).
  virtual bool MayActAsAnyUser() { return false; }
  // The user and group that own `name`: with `follow_links` false those of
  // the name itself (a link's own owner). kStatusNotSupported where the
  // platform has no owners.
  virtual PlatformStatus OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                                 uint32_t* group) {
    (void)name;
    (void)follow_links;
    *user = *group = 0;
    return kStatusNotSupported;
  }
  // Takes the identity of `user` for the rest of the process, all its
  // threads included: the supplementary groups of its account (whose own
  // group then replaces `group`), or `group` alone when no account has that
  // number; then the group; then the user; each step checked, and the user
  // can never become root again. `*became` tells what was taken; on failure
  // the process may hold a part of it and must end without touching
  // anything. kStatusNotSupported where the platform has no users.
  virtual PlatformStatus BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) {
    (void)user;
    (void)group;
    *became = {};
    return kStatusNotSupported;
  }
};

// The process-wide platform: the system's own unless a test installed another.
Env& CurrentEnv();
// Installs `env` (not owned) as the platform; null restores the system's own.
void SetEnv(Env* env);

// The real platform of this build, POSIX or Windows, for wrappers that
// change only some of its answers.
Env& SystemEnvInstance();

}  // namespace vantor
