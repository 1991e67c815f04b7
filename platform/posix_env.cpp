// The POSIX platform. Sharing modes are honoured with non-blocking flock
// locks taken right after opening: a shared lock for openers that let others
// write, an exclusive one otherwise, so two sharing openers coexist and any
// exclusive opener keeps every other out. Where the file system cannot lock
// a read-only descriptor exclusively (an NFS client: EBADF) a reader that
// keeps writers out holds a shared lock instead: every opener that does not
// share is still kept out, other such readers get in beside it, and so does
// an opener that writes but lets others write too.
//
// Every name is opened without blocking, so that a FIFO or a device in place
// of a file never stops the run, and only a regular file is ever claimed.
#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "platform/closing_queue.h"
#include "platform/env.h"
#include "platform/posix_calls.h"
#include "platform/posix_syncs.h"
#include "platform/worker_pool.h"

namespace vantor {
namespace {

const PosixCalls kRealCalls = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::pread,
    ::pwrite,
    ::fstat,
    ::stat,
    ::lstat,
    ::flock,
    ::ftruncate,
    ::fsync,
    ::syncfs,
    ::sync,
    ::unlink,
    ::rename,
    [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      return ::renameat2(from_dir, from, to_dir, to, flags);
    },
    ::link,
    ::realpath,
    ::fchown,
    ::fchmod,
    ::statvfs,
    ::faccessat,
    ::readlink,
    ::nanosleep,
    [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    ::fstatfs,
    ::statfs,
    ::uname,
};

PosixCalls calls_in_use = kRealCalls;

const PosixCalls& Sys() { return calls_in_use; }

// Whether an error number of the system is also a code the record files
// give a meaning of their own: a missing file, a refusal that is retried, a
// short read, a full disk, an unsupported feature, a device error.
bool IsMeaningfulCode(int error) {
  return error == kStatusFileNotFound || error == kStatusPathNotFound ||
         error == kStatusAccessDenied || error == kStatusNotSupported ||
         (error >= kStatusReadShort && error <= kStatusNotOpen) ||
         (error >= kStatusWriteProtected && error <= kStatusDeviceFailure);
}

// A name with a zero byte in it names no file; it is never cut short, which
// could open a different one.
bool IsUsableName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

// The directory that holds `name`, or would hold it.
std::string ParentOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
}

bool ParentDirectoryExists(const std::string& name) {
  struct stat st {};
  return Sys().stat(ParentOf(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PlatformStatus StatusFromErrno(int error, const std::string& name) {
  switch (error) {
    case 0:
      return kStatusOk;
    case ENOENT:
      // A wrong directory is "path not found", so a misconfigured data
      // directory fails instead of looking like a board without that file.
      return ParentDirectoryExists(name) ? kStatusFileNotFound : kStatusPathNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kStatusPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
    // A socket, a FIFO no process reads, a device without its driver: a
    // name that leads to no file that can be used.
    case ENXIO:
    case ENODEV:
      return kStatusAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kStatusWriteFailed;
    case EROFS:
      return kStatusWriteProtected;
    case EIO:
      return kStatusDeviceFailure;
    default:
      // EIO is 5 and ENETUNREACH 101 here: such a number passed on as it is
      // would read as a sharing conflict to retry, or as a full disk.
      if (IsMeaningfulCode(error)) return kStatusDeviceFailure;
      return static_cast<PlatformStatus>(error);
  }
}

// Why the lock file could not be opened: a link or a directory in its place,
// no permission to create or open it, or as any other open fails. Never 5,
// which says that another process holds the lock.
PlatformStatus LockOpenStatus(int error, const std::string& name) {
  switch (error) {
    case ELOOP:
    case EISDIR:
    case ENXIO:
      return kStatusNotPlainFile;
    case EACCES:
    case EPERM:
      return kStatusNoPermission;
    default: {
      const PlatformStatus status = StatusFromErrno(error, name);
      return status == kStatusAccessDenied ? kStatusNoPermission : status;
    }
  }
}

int OpenFlags(FileAccess access) {
  if (access.read && access.write) return O_RDWR;
  return access.write ? O_WRONLY : O_RDONLY;
}

// The permission an open with OpenFlags(access) needs.
int AccessMode(FileAccess access) {
  if (access.read && access.write) return R_OK | W_OK;
  return access.write ? W_OK : R_OK;
}

// 0 when this process's effective identity may do `mode` to `name` (links
// followed), as an open checks it; otherwise the errno the open fails with:
// EACCES or EPERM, EROFS for writing on a read-only file system.
int AccessError(const std::string& name, int mode) {
  const int done = Uninterrupted(
      [&] { return Sys().faccessat(AT_FDCWD, name.c_str(), mode, AT_EACCESS); });
  return done == 0 ? 0 : errno;
}

// 0 when this process could create a name in `directory`; otherwise the
// errno an open that creates one fails with: the directory missing or no
// directory, a read-only file system (which the open reports before it
// looks at any permission), no inode left, no permission to write or search
// the directory.
int CreateInError(const std::string& directory) {
  struct stat st {};
  if (Sys().stat(directory.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  struct statvfs vfs {};
  if (Sys().statvfs(directory.c_str(), &vfs) == 0) {
    if ((vfs.f_flag & ST_RDONLY) != 0) return EROFS;
    if (vfs.f_files != 0 && vfs.f_favail == 0) return ENOSPC;
  }
  return AccessError(directory, W_OK | X_OK);
}

// Opens `name` to look at it only: for reading, never waiting, never as a
// terminal; a symbolic link at the name itself is followed only where
// `follow_links`.
int OpenToLook(const std::string& name, bool follow_links) {
  const int flags = O_RDONLY | kOpenWithoutWaiting | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  return Uninterrupted([&] { return Sys().open(name.c_str(), flags, 0); });
}

// Where a symbolic link `link` leads, relative targets taken from the link's
// own directory; empty when it cannot be read.
std::string LinkTarget(const std::string& link) {
  std::vector<char> target(4096);
  const ssize_t length = Sys().readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
  std::string text(target.data(), static_cast<size_t>(length));
  return text[0] == '/' ? text : ParentOf(link) + "/" + text;
}

// The most links an open follows before it fails with ELOOP.
constexpr int kMostLinksFollowed = 40;

bool IsOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// Takes the sharing lock on `fd`, opened with `access`.
bool Lock(int fd, FileAccess access) {
  const int wanted = access.share_writers ? LOCK_SH : LOCK_EX;
  if (Uninterrupted([&] { return Sys().flock(fd, wanted | LOCK_NB); }) == 0) return true;
  if (errno != EBADF || wanted != LOCK_EX || access.write) return false;
  // An NFS client takes an exclusive lock only on a descriptor open for
  // writing.
  return Uninterrupted([&] { return Sys().flock(fd, LOCK_SH | LOCK_NB); }) == 0;
}

// Lets go of a lock taken only to see whether it could be taken.
void Unlock(int fd) { Uninterrupted([&] { return Sys().flock(fd, LOCK_UN); }); }

// Whether Lock(…, access) would be refused on `name`, tried without waiting
// on a descriptor open for reading only and let go at once: an opener's
// lock that conflicts. On an NFS client the try falls back to a shared lock
// as a reader's own does; a writer's exclusive lock there is refused only
// by holders that a shared try meets too (a shared holder is missed).
PlatformStatus SharingStatus(const std::string& name, FileAccess access) {
  const int fd = OpenToLook(name, access.follow_links);
  if (fd < 0) {
    // A file this process may write but not read: no descriptor to try a
    // lock on; nobody is taken to hold one.
    if ((errno == EACCES || errno == EPERM) && !access.read) return kStatusOk;
    return StatusFromErrno(errno, name);
  }
  FileAccess reading = access;
  reading.write = false;
  PlatformStatus status = kStatusOk;
  struct stat st {};
  if (Sys().fstat(fd, &st) != 0) {
    status = StatusFromErrno(errno, name);
  } else if (!S_ISREG(st.st_mode) || !Lock(fd, reading)) {
    status = kStatusAccessDenied;
  } else {
    Unlock(fd);
  }
  Sys().close(fd);
  return status;
}

// What LockName answers when its exclusive try fails with `error`: only a
// lock that another process holds is "held"; any other refusal is a file
// system that cannot lock files.
PlatformStatus NameLockStatus(int error) {
  return error == EWOULDBLOCK ? kStatusAccessDenied : kStatusNotSupported;
}

// Tries LockName's lock on `fd`, open for reading only, and lets it go at
// once: 0, or the errno of the refusal. An NFS client locks such a
// descriptor only shared; every holder of a lock file holds it
// exclusively, which a shared try meets as well.
int TryNameLock(int fd) {
  for (const int wanted : {LOCK_EX, LOCK_SH}) {
    if (Uninterrupted([&] { return Sys().flock(fd, wanted | LOCK_NB); }) == 0) {
      Unlock(fd);
      return 0;
    }
    if (errno != EBADF) return errno;
  }
  return EBADF;
}

// Refuses whatever is not a regular file (a directory, a FIFO, a socket, a
// device), takes the sharing lock and lets `fd`, opened with `flags`, block
// again: a FUSE file system sees the flag on every read and write. On
// failure the descriptor is closed again. `*device` is its file system.
PlatformStatus Claim(int fd, FileAccess access, int flags, dev_t* device) {
  struct stat st {};
  if (Sys().fstat(fd, &st) != 0) {
    int error = errno;
    Sys().close(fd);
    return StatusFromErrno(error, ".");
  }
  if (!S_ISREG(st.st_mode) || !Lock(fd, access)) {
    Sys().close(fd);
    return kStatusAccessDenied;
  }
  if (Sys().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    Sys().close(fd);
    return StatusFromErrno(error, ".");
  }
  *device = st.st_dev;
  return kStatusOk;
}

// Removers that DeleteEach runs side by side, and closers of the files that
// RenameOverFreeingLater replaced.
constexpr size_t kDeleteThreads = 16;
// Replaced files held open at most, waiting to be freed: an eighth of the
// descriptors the process may open (1,024 as a rule), so that the steps'
// own files (a few dozen with every thread busy) always find one. Under a
// limit of fewer than kFreeingLimit none is held.
constexpr size_t kFreeingRoom = 128;
constexpr rlim_t kFreeingLimit = 64;

size_t FreeingRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kFreeingRoom;
  if (limit.rlim_cur < kFreeingLimit) return 0;
  return std::min<size_t>(static_cast<size_t>(limit.rlim_cur / 8), kFreeingRoom);
}
// Tasks that RunEach runs side by side, at most: converting a base is work
// for a processor and for the page cache, and beyond a handful of threads
// they mostly wait for each other in the directories they share.
constexpr size_t kTaskThreads = 8;

// The processors this process may run on (a container or taskset may give
// it fewer than the machine has).
size_t TaskThreads() {
  size_t processors = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    processors = static_cast<size_t>(CPU_COUNT(&allowed));
  }
  return std::clamp<size_t>(processors, 1, kTaskThreads);
}

// The signals that ask a run to stop, and the first one caught. The handler
// only notes the signal and gives both back their default action, so that a
// second one ends the process at once; both calls are safe in a handler.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM};
volatile sig_atomic_t caught_interrupt = 0;

void RecordInterrupt(int number) {
  if (caught_interrupt == 0) caught_interrupt = number;
  for (int signal_number : kInterruptSignals) std::signal(signal_number, SIG_DFL);
}

class PosixEnv final : public Env {
 public:
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    const int no_follow = access.follow_links ? 0 : O_NOFOLLOW;
    const int flags = OpenFlags(access) | no_follow | kOpenWithoutWaiting | O_CLOEXEC;
    int fd = Uninterrupted([&] { return Sys().open(name.c_str(), flags, 0); });
    if (fd < 0) return StatusFromErrno(errno, name);
    dev_t device = 0;
    if (PlatformStatus status = Claim(fd, access, flags, &device); status != kStatusOk) {
      return status;
    }
    if (access.write) syncs_.Opened(fd, device, false);
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    // Truncation waits until the lock is ours, so a create refused by
    // another opener leaves the file's bytes intact.
    const int flags = O_RDWR | O_CREAT | kOpenWithoutWaiting | O_CLOEXEC;
    int fd = OpenFreeingFirstWhenFull([&] { return Sys().open(name.c_str(), flags, 0666); });
    if (fd < 0) return StatusFromErrno(errno, name);
    dev_t device = 0;
    if (PlatformStatus status = Claim(fd, access, flags, &device); status != kStatusOk) {
      return status;
    }
    if (Uninterrupted([&] { return Sys().ftruncate(fd, 0); }) != 0) {
      int error = errno;
      Sys().close(fd);
      return StatusFromErrno(error, name);
    }
    syncs_.NamesChangedBeside(name);
    syncs_.Opened(fd, device, true);
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    // O_EXCL with O_CREAT fails on any existing name, a link included, and
    // never follows one.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenWithoutWaiting | O_CLOEXEC;
    int fd = OpenFreeingFirstWhenFull(
        [&] { return Sys().open(name.c_str(), flags, access.owner_only ? 0600 : 0666); });
    if (fd < 0) return StatusFromErrno(errno, name);
    dev_t device = 0;
    if (PlatformStatus status = Claim(fd, access, flags, &device); status != kStatusOk) {
      Sys().unlink(name.c_str());
      return status;
    }
    syncs_.NamesChangedBeside(name);
    syncs_.Opened(fd, device, true);
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override {
    *done = 0;
    auto* out = static_cast<char*>(buffer);
    while (*done < count) {
      ssize_t n = Sys().pread(file, out + *done, count - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno, ".");
      }
      if (n == 0) break;
      *done += static_cast<size_t>(n);
    }
    return kStatusOk;
  }

  PlatformStatus WriteAt(FileHandle file, int64_t offset, const void* buffer, size_t count,
                         size_t* done) override {
    *done = 0;
    syncs_.Changed(file);
    const auto* in = static_cast<const char*>(buffer);
    bool freed = false;
    while (*done < count) {
      ssize_t n = Sys().pwrite(file, in + *done, count - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Files replaced a moment ago may still hold their blocks while
        // the closer's threads let them go: the disk is full only once
        // they are free.
        if (IsOutOfSpace(errno) && !freed) {
          freed = true;
          freeing_.Finish();
          continue;
        }
        return StatusFromErrno(errno, ".");
      }
      if (n == 0) return kStatusWriteFailed;
      *done += static_cast<size_t>(n);
    }
    return kStatusOk;
  }

  PlatformStatus Length(FileHandle file, int64_t* length) override {
    struct stat st {};
    if (Sys().fstat(file, &st) != 0) return StatusFromErrno(errno, ".");
    *length = st.st_size;
    return kStatusOk;
  }

  PlatformStatus Truncate(FileHandle file, int64_t length) override {
    syncs_.Changed(file);
    return Uninterrupted([&] { return Sys().ftruncate(file, static_cast<off_t>(length)); }) == 0
               ? kStatusOk
               : StatusFromErrno(errno, ".");
  }

  PlatformStatus Sync(FileHandle file) override {
    if (Uninterrupted([&] { return Sys().fsync(file); }) != 0) return StatusFromErrno(errno, ".");
    syncs_.Synced(file);
    return kStatusOk;
  }

  PlatformStatus SyncFileSystem(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    return StatusFromErrno(syncs_.SyncFileSystem(name), name);
  }

  void SyncAll() override { Sys().sync(); }

  PlatformStatus Close(FileHandle file) override {
    const int unsynced = syncs_.Closing(file);
    // The descriptor is gone even when close reports an error.
    if (Sys().close(file) != 0) return StatusFromErrno(errno, ".");
    return StatusFromErrno(unsynced, ".");
  }

  PlatformStatus Delete(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (Sys().unlink(name.c_str()) != 0) return StatusFromErrno(errno, name);
    syncs_.NamesChangedBeside(name);
    return kStatusOk;
  }

  void DeleteEach(const std::vector<std::string>& names,
                  std::vector<PlatformStatus>* statuses) override {
    statuses->assign(names.size(), kStatusOk);
    // Each removal that frees blocks may wait on the device; a few removers
    // keep several of those waits in flight. The directory is locked only
    // while a name goes, not while its blocks are freed.
    removers_.ForEach(names.size(), names.size() / 2,
                      [&](size_t i) { (*statuses)[i] = Delete(names[i]); });
  }

  void RunEach(size_t count, size_t at_once, const std::function<void(size_t)>& task) override {
    tasks_.ForEach(count, std::min(at_once, task_threads_), task);
  }

  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return kStatusPathNotFound;
    const PlatformStatus status = MoveNoReplace(from, to);
    if (status == kStatusOk) NamesMoved(from, to);
    return status;
  }

  PlatformStatus RenameOver(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return kStatusPathNotFound;
    const PlatformStatus status = Move(from, to);
    if (status == kStatusOk) NamesMoved(from, to);
    return status;
  }

  PlatformStatus RenameOverFreeingLater(const std::string& from, const std::string& to) override {
    // A handle on the file being replaced keeps it, nameless, until the
    // closer's thread lets it go; the rename itself then frees nothing.
    // Without one (no such file, a link, no descriptor left) the rename
    // frees the file as any rename over it does.
    const int flags = O_RDONLY | O_NOFOLLOW | kOpenWithoutWaiting | O_CLOEXEC;
    const int held = freeing_room_ > 0 && IsUsableName(to) ? Sys().open(to.c_str(), flags, 0) : -1;
    const PlatformStatus status = RenameOver(from, to);
    if (held >= 0) {
      if (status == kStatusOk) {
        freeing_.Push(held);
      } else {
        Sys().close(held);
      }
    }
    return status;
  }

  void FinishFreeing() override { freeing_.Finish(); }

  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override {
    if (!IsUsableName(first) || !IsUsableName(second)) return kStatusPathNotFound;
    if (Sys().renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
      NamesMoved(first, second);
      return kStatusOk;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kStatusNotSupported;
    return StatusFromErrno(errno, first);
  }

  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override {
    if (!IsUsableName(existing) || !IsUsableName(link_name)) return kStatusPathNotFound;
    if (Sys().link(existing.c_str(), link_name.c_str()) == 0) {
      syncs_.NamesChangedBeside(link_name);
      return kStatusOk;
    }
    switch (errno) {
      // No hard links on this file system (ENOSYS from some FUSE ones), or
      // not here: the caller copies.
      case EPERM:
      case EXDEV:
      case EMLINK:
      case EOPNOTSUPP:
      case ENOSYS:
        return kStatusNotSupported;
      case ENOENT:
        return StatusFromErrno(ENOENT, KindOf(existing) == NameKind::kMissing ? existing : link_name);
      default:
        return StatusFromErrno(errno, link_name);
    }
  }

  bool IsSymbolicLink(const std::string& name) override {
    if (!IsUsableName(name)) return false;
    struct stat st {};
    return Sys().lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  NameKind KindOf(const std::string& name) override {
    int64_t length = 0;
    return KindAndLengthOf(name, &length);
  }

  NameFacts LookAt(const std::string& name) override {
    NameFacts facts;
    if (!IsUsableName(name)) return facts;
    struct stat st {};
    if (Sys().lstat(name.c_str(), &st) != 0) return facts;
    // Only a link needs the second look, at what it leads to.
    facts.is_link = S_ISLNK(st.st_mode);
    if (facts.is_link && Sys().stat(name.c_str(), &st) != 0) return facts;
    if (S_ISDIR(st.st_mode)) {
      facts.kind = NameKind::kDirectory;
    } else {
      facts.kind = NameKind::kFile;
      facts.length = static_cast<int64_t>(st.st_size);
    }
    return facts;
  }

  NameKind KindAndLengthOf(const std::string& name, int64_t* length) override {
    *length = -1;
    if (!IsUsableName(name)) return NameKind::kMissing;
    struct stat st {};
    if (Sys().stat(name.c_str(), &st) != 0) return NameKind::kMissing;
    if (S_ISDIR(st.st_mode)) return NameKind::kDirectory;
    *length = static_cast<int64_t>(st.st_size);
    return NameKind::kFile;
  }

  std::string ResolveLinks(const std::string& name) override {
    if (!IsUsableName(name)) return name;
    char* resolved = Sys().realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;
    std::string result(resolved);
    std::free(resolved);
    return result;
  }

  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override {
    struct stat st {};
    if (Sys().fstat(source, &st) != 0) return StatusFromErrno(errno, ".");
    // Only a privileged process may give a file away; the mode is what
    // keeps the configuration private either way.
    if (Sys().fchown(target, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return StatusFromErrno(errno, ".");
    }
    syncs_.Changed(target);
    if (Sys().fchmod(target, st.st_mode & 07777) != 0) return StatusFromErrno(errno, ".");
    return kStatusOk;
  }

  PlatformStatus LockName(const std::string& name, FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Non-blocking, so that a FIFO planted under the name cannot hang the
      // open; it is then refused as no plain file.
      const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | kOpenWithoutWaiting | O_CLOEXEC;
      int fd = Uninterrupted([&] { return Sys().open(name.c_str(), flags, 0666); });
      if (fd < 0) return LockOpenStatus(errno, name);
      struct stat held {};
      if (Sys().fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        Sys().close(fd);
        return kStatusNotPlainFile;
      }
      if (Uninterrupted([&] { return Sys().flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        const int error = errno;
        Sys().close(fd);
        return NameLockStatus(error);
      }
      // The holder before us may have removed the name after we opened it:
      // our lock is then on a file nobody else will ever look at. Only a
      // lock on the file that the name still names counts.
      struct stat named {};
      if (Sys().lstat(name.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        *file = fd;
        return kStatusOk;
      }
      Sys().close(fd);
    }
    return kStatusAccessDenied;
  }

  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override {
    *bytes = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct statvfs vfs {};
    if (Sys().statvfs(name.c_str(), &vfs) != 0) return StatusFromErrno(errno, name);
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return kStatusOk;
  }

  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override {
    *id = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    if (Sys().stat(name.c_str(), &st) != 0) return StatusFromErrno(errno, name);
    *id = static_cast<uint64_t>(st.st_dev);
    return kStatusOk;
  }

  PlatformStatus IdentityOf(const std::string& name, FileIdentity* id) override {
    *id = {};
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    if (Sys().stat(name.c_str(), &st) != 0) return StatusFromErrno(errno, name);
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return kStatusOk;
  }

  bool CanCreateIn(const std::string& directory) override {
    return IsUsableName(directory) && CreateInError(directory) == 0;
  }

  // Each probe looks with stat, lstat and faccessat and opens only for
  // reading; the statuses come from the same mappings as the calls'.
  PlatformStatus ProbeOpenExisting(const std::string& name, FileAccess access) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    const int found =
        access.follow_links ? Sys().stat(name.c_str(), &st) : Sys().lstat(name.c_str(), &st);
    if (found != 0) return StatusFromErrno(errno, name);
    // O_NOFOLLOW fails on a link at the name with ELOOP.
    if (S_ISLNK(st.st_mode)) return StatusFromErrno(ELOOP, name);
    // A directory, a FIFO, a socket or a device is refused by the open
    // (EISDIR, ENXIO, EACCES) or by Claim: 5 each way. Not opened here, so
    // that no writer waiting for a FIFO's reader is let through.
    if (!S_ISREG(st.st_mode)) return kStatusAccessDenied;
    if (const int error = AccessError(name, AccessMode(access)); error != 0) {
      return StatusFromErrno(error, name);
    }
    return SharingStatus(name, access);
  }

  PlatformStatus ProbeCreate(const std::string& name, FileAccess access, bool exclusive) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    if (exclusive) {
      // O_EXCL meets any name, a link (dangling or not) included.
      if (Sys().lstat(name.c_str(), &st) == 0) return StatusFromErrno(EEXIST, name);
      if (errno != ENOENT) return StatusFromErrno(errno, name);
      return StatusFromErrno(CreateInError(ParentOf(name)), name);
    }
    // O_CREAT without O_NOFOLLOW follows links, a dangling one to the name
    // it creates; the open's errors name `name` all the same.
    std::string path = name;
    for (int links = 0;; ++links) {
      if (Sys().stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return kStatusAccessDenied;
        if (const int error = AccessError(path, R_OK | W_OK); error != 0) {
          return StatusFromErrno(error, name);
        }
        access.follow_links = true;
        return SharingStatus(path, access);
      }
      if (errno != ENOENT) return StatusFromErrno(errno, name);
      if (Sys().lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
      if (links == kMostLinksFollowed) return StatusFromErrno(ELOOP, name);
      path = LinkTarget(path);
      if (path.empty()) return StatusFromErrno(ENOENT, name);
    }
    return StatusFromErrno(CreateInError(ParentOf(path)), name);
  }

  PlatformStatus ProbeLockName(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    if (Sys().lstat(name.c_str(), &st) != 0) {
      if (errno != ENOENT) return LockOpenStatus(errno, name);
      return LockOpenStatus(CreateInError(ParentOf(name)), name);
    }
    // As LockName's open meets them: O_NOFOLLOW, then EISDIR, then the
    // permission; a FIFO, socket or device then fails as no plain file.
    if (S_ISLNK(st.st_mode)) return LockOpenStatus(ELOOP, name);
    if (S_ISDIR(st.st_mode)) return LockOpenStatus(EISDIR, name);
    if (const int error = AccessError(name, R_OK | W_OK); error != 0) {
      return LockOpenStatus(error, name);
    }
    if (!S_ISREG(st.st_mode)) return kStatusNotPlainFile;
    const int fd = OpenToLook(name, false);
    if (fd < 0) return LockOpenStatus(errno, name);
    PlatformStatus status = kStatusOk;
    if (Sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      status = kStatusNotPlainFile;
    } else if (const int error = TryNameLock(fd); error != 0) {
      status = NameLockStatus(error);
    }
    Sys().close(fd);
    return status;
  }

  PlatformStatus SpaceOf(const std::string& name, SpaceFacts* facts) override {
    *facts = {};
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    const bool exists = Sys().stat(name.c_str(), &st) == 0;
    struct statvfs vfs {};
    if (Sys().statvfs((exists ? name : ParentOf(name)).c_str(), &vfs) != 0) {
      return StatusFromErrno(errno, name);
    }
    facts->block_size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (exists && S_ISREG(st.st_mode)) {
      facts->allocated = static_cast<uint64_t>(st.st_blocks) * 512;
      facts->links = static_cast<uint32_t>(st.st_nlink);
    }
    return kStatusOk;
  }

  // The kinds of file system known to lack one of the two.
  NameFeatures ProbeNameFeatures(const std::string& directory) override {
    NameFeatures features;
    struct statfs fs {};
    if (!IsUsableName(directory) || Sys().statfs(directory.c_str(), &fs) != 0) return features;
    constexpr uint64_t kMsdos = 0x4d44;
    constexpr uint64_t kExfat = 0x2011bab0;
    constexpr uint64_t kNfs = 0x6969;
    constexpr uint64_t kSmb = 0x517b;
    constexpr uint64_t kCifs = 0xff534d42;
    constexpr uint64_t kSmb2 = 0xfe534d42;
    const auto type = static_cast<uint64_t>(fs.f_type) & 0xffffffffU;
    features.hard_links = type != kMsdos && type != kExfat;
    features.exchange = type != kNfs && type != kSmb && type != kCifs && type != kSmb2;
    return features;
  }

  void SleepMilliseconds(uint32_t ms) override {
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (Sys().nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  DateTimeParts LocalNow() override {
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    DateTimeParts parts;
    parts.Year = static_cast<uint16_t>(local.tm_year + 1900);
    parts.Month = static_cast<uint16_t>(local.tm_mon + 1);
    parts.Day = static_cast<uint16_t>(local.tm_mday);
    parts.Hour = static_cast<uint16_t>(local.tm_hour);
    parts.Minute = static_cast<uint16_t>(local.tm_min);
    // A leap second reads as 60; the stamps have no room for it.
    parts.Second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    return parts;
  }

  void WriteOutput(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  PlatformStatus CreateDirectory(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (mkdir(name.c_str(), 0777) != 0) return StatusFromErrno(errno, name);
    syncs_.NamesChangedBeside(name);
    return kStatusOk;
  }

  PlatformStatus RemoveDirectory(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    if (rmdir(name.c_str()) != 0) return StatusFromErrno(errno, name);
    syncs_.NamesChangedBeside(name);
    return kStatusOk;
  }

  PlatformStatus ListDirectory(const std::string& name, std::vector<std::string>* names) override {
    names->clear();
    if (!IsUsableName(name)) return kStatusPathNotFound;
    DIR* dir = opendir(name.c_str());
    if (dir == nullptr) return StatusFromErrno(errno, name);
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      const std::string entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names->push_back(entry_name);
    }
    const int error = errno;
    closedir(dir);
    return error == 0 ? kStatusOk : StatusFromErrno(error, name);
  }

  PlatformStatus FileMode(FileHandle file, uint32_t* mode) override {
    const FileFacts facts = FactsOf(file);
    *mode = facts.mode;
    return facts.mode_status;
  }

  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override {
    syncs_.Changed(file);
    return fchmod(file, static_cast<mode_t>(mode & 07777)) == 0 ? kStatusOk
                                                                 : StatusFromErrno(errno, ".");
  }

  PlatformStatus ModificationTime(FileHandle file, int64_t* nanoseconds) override {
    *nanoseconds = 0;
    struct stat st {};
    if (fstat(file, &st) != 0) return StatusFromErrno(errno, ".");
    *nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return kStatusOk;
  }

  PlatformStatus SetModificationTime(FileHandle file, int64_t nanoseconds) override {
    syncs_.Changed(file);
    // Floor division: a time before 1970 keeps its nanoseconds non-negative.
    int64_t seconds = nanoseconds / 1000000000;
    int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {
      rest += 1000000000;
      --seconds;
    }
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest);
    return futimens(file, times) == 0 ? kStatusOk : StatusFromErrno(errno, ".");
  }

  PlatformStatus OwnerOfFile(FileHandle file, FileOwner* owner) override {
    const FileFacts facts = FactsOf(file);
    *owner = facts.owner;
    return facts.owner_status;
  }

  FileFacts FactsOf(FileHandle file) override {
    FileFacts facts;
    struct stat st {};
    if (Sys().fstat(file, &st) != 0) {
      const PlatformStatus status = StatusFromErrno(errno, ".");
      facts.length_status = facts.mode_status = facts.owner_status = status;
      return facts;
    }
    facts.length = st.st_size;
    facts.mode = static_cast<uint32_t>(st.st_mode & 07777);
    facts.owner = {static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
    return facts;
  }

  PlatformStatus SetOwner(FileHandle file, FileOwner owner) override {
    return Sys().fchown(file, static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group)) == 0
               ? kStatusOk
               : StatusFromErrno(errno, ".");
  }

  [[noreturn]] void ExitProcess(int status) override {
    std::fflush(stdout);
    std::exit(status);
  }

  void IgnoreBrokenPipe() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }

  void CatchInterrupts() override {
    struct sigaction catcher {};
    catcher.sa_handler = RecordInterrupt;
    // Calls under way go on (the handler only notes the signal), and the
    // two signals never interrupt the handler itself.
    catcher.sa_flags = SA_RESTART;
    sigemptyset(&catcher.sa_mask);
    for (int number : kInterruptSignals) sigaddset(&catcher.sa_mask, number);
    for (int number : kInterruptSignals) sigaction(number, &catcher, nullptr);
  }

  int InterruptSignal() override { return caught_interrupt; }

  bool MayActAsAnyUser() override { return geteuid() == 0; }

  PlatformStatus OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                         uint32_t* group) override {
    *user = *group = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    const int found = follow_links ? Sys().stat(name.c_str(), &st) : Sys().lstat(name.c_str(), &st);
    if (found != 0) return StatusFromErrno(errno, name);
    *user = st.st_uid;
    *group = st.st_gid;
    return kStatusOk;
  }

  PlatformStatus BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) override {
    *became = {};
    became->user = user;
    became->group = group;
    // The account's own groups, as a login gives them; without an account,
    // the given group alone.
    passwd entry {};
    passwd* account = nullptr;
    std::vector<char> strings(16384);
    int groups_set = -1;
    if (getpwuid_r(user, &entry, strings.data(), strings.size(), &account) == 0 &&
        account != nullptr) {
      became->account = account->pw_name;
      became->group = account->pw_gid;
      groups_set = initgroups(account->pw_name, account->pw_gid);
    } else {
      const gid_t only = group;
      groups_set = setgroups(1, &only);
    }
    // Groups first and the user last: only root may set the groups and the
    // group.
    if (groups_set != 0 || setgid(became->group) != 0 || setuid(user) != 0) {
      return StatusFromErrno(errno, ".");
    }
    if (getuid() != user || geteuid() != user || getgid() != became->group ||
        getegid() != became->group || setuid(0) == 0) {
      return kStatusAccessDenied;
    }
    became->switched = true;
    return kStatusOk;
  }

 private:
  // A create refused for want of space (blocks or inodes) is tried once
  // more after the files replaced a moment ago are freed.
  template <typename Open>
  int OpenFreeingFirstWhenFull(Open open) {
    int fd = Uninterrupted(open);
    if (fd >= 0 || !IsOutOfSpace(errno)) return fd;
    freeing_.Finish();
    return Uninterrupted(open);
  }

  // Renames `from` to `to` unless `to` exists.
  PlatformStatus MoveNoReplace(const std::string& from, const std::string& to) {
    if (Sys().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return kStatusOk;
    }
    if (errno != EINVAL && errno != ENOSYS) return StatusFromErrno(errno, errno == ENOENT ? from : to);
    // A file system without the no-replace flag: a hard link cannot replace
    // anything either.
    if (Sys().link(from.c_str(), to.c_str()) == 0) {
      if (Sys().unlink(from.c_str()) != 0) {
        // Both names lead to the file: the rename did not happen, and the
        // second name goes again.
        int error = errno;
        Sys().unlink(to.c_str());
        return StatusFromErrno(error, from);
      }
      return kStatusOk;
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EMLINK) {
      return StatusFromErrno(errno, errno == ENOENT ? from : to);
    }
    // Without hard links too (FAT, some FUSE file systems) the name is found
    // free first and then renamed to: only a process that ignores the
    // board's lock could take it in between.
    struct stat st {};
    if (Sys().lstat(to.c_str(), &st) == 0) return kStatusAccessDenied;
    if (errno != ENOENT) return StatusFromErrno(errno, to);
    return Move(from, to);
  }

  PlatformStatus Move(const std::string& from, const std::string& to) {
    if (Sys().rename(from.c_str(), to.c_str()) == 0) return kStatusOk;
    int error = errno;
    // ENOENT names either a missing source or a missing target directory.
    if (error == ENOENT && KindOf(from) != NameKind::kMissing) return StatusFromErrno(error, to);
    return StatusFromErrno(error, from);
  }

  void NamesMoved(const std::string& from, const std::string& to) {
    syncs_.NamesChangedBeside(from);
    syncs_.NamesChangedBeside(to);
  }

  PosixSyncs syncs_;
  WorkerPool removers_{kDeleteThreads};
  const size_t freeing_room_ = FreeingRoom();
  ClosingQueue freeing_{kDeleteThreads, std::max<size_t>(freeing_room_, 1),
                        [](int handle) { Sys().close(handle); }};
  const size_t task_threads_ = TaskThreads();
  WorkerPool tasks_{kTaskThreads};
};

}  // namespace

namespace {

// One heap for all threads. glibc gives each thread that allocates an arena
// of its own, and the pages an arena touched stay with the process: on a
// board of thousands of bases the workers' arenas were about a tenth of the
// run's memory, while their few allocations per base hardly ever meet.
// Blocks of 128 KiB and more (windows, the journal, its indexes) come from
// the system and go back to it when freed: glibc would otherwise raise that
// limit after the first such block is freed and keep the later ones in the
// heap, where a board of many bases left about a megabyte. Set before the
// first thread starts.
constexpr int kOwnMappingFrom = 128 * 1024;

void ShareOneHeap() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  mallopt(M_TRIM_THRESHOLD, kOwnMappingFrom);
#endif
}

}  // namespace

void FillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (Sys().fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, the ones below being open by now.
    const int opened = Uninterrupted([] { return Sys().open("/dev/null", O_RDWR | O_NOCTTY, 0); });
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      Sys().close(opened);
    }
  }
}

Env& SystemEnvInstance() {
  static const bool heap_shared = [] {
    FillClosedStandardDescriptors();
    ShareOneHeap();
    return true;
  }();
  static PosixEnv env;
  (void)heap_shared;
  return env;
}

std::unique_ptr<Env> NewPosixEnv() { return std::make_unique<PosixEnv>(); }

PosixCalls& SystemCalls() { return calls_in_use; }

const PosixCalls& RealSystemCalls() { return kRealCalls; }

}  // namespace vantor
