// The POSIX platform. Sharing modes are honoured with non-blocking flock
// locks taken right after opening: a shared lock for openers that let others
// write, an exclusive one otherwise, so two sharing openers coexist and any
// exclusive opener keeps every other out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/env.h"

namespace vantor {
namespace {

// A name with a zero byte in it names no file; it is never cut short, which
// could open a different one.
bool IsUsableName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

bool ParentDirectoryExists(const std::string& name) {
  size_t slash = name.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
  struct stat st {};
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
      return kStatusAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kStatusWriteFailed;
    case EROFS:
      return kStatusWriteProtected;
    default:
      return static_cast<PlatformStatus>(error);
  }
}

int OpenFlags(FileAccess access) {
  if (access.read && access.write) return O_RDWR;
  return access.write ? O_WRONLY : O_RDONLY;
}

// Refuses directories and takes the sharing lock; on failure the descriptor
// is closed again.
PlatformStatus Claim(int fd, FileAccess access) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return StatusFromErrno(error, ".");
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return kStatusAccessDenied;
  }
  if (flock(fd, (access.share_writers ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    close(fd);
    return kStatusAccessDenied;
  }
  return kStatusOk;
}

class PosixEnv final : public Env {
 public:
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    int fd = open(name.c_str(), OpenFlags(access) | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno, name);
    if (PlatformStatus status = Claim(fd, access); status != kStatusOk) return status;
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    // Truncation waits until the lock is ours, so a create refused by
    // another opener leaves the file's bytes intact.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return StatusFromErrno(errno, name);
    if (PlatformStatus status = Claim(fd, access); status != kStatusOk) return status;
    if (ftruncate(fd, 0) != 0) {
      int error = errno;
      close(fd);
      return StatusFromErrno(error, name);
    }
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus CreateExclusive(const std::string& name, FileAccess access,
                                 FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    // O_EXCL with O_CREAT fails on any existing name, a link included, and
    // never follows one.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return StatusFromErrno(errno, name);
    if (PlatformStatus status = Claim(fd, access); status != kStatusOk) {
      unlink(name.c_str());
      return status;
    }
    *file = fd;
    return kStatusOk;
  }

  PlatformStatus ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                        size_t* done) override {
    *done = 0;
    auto* out = static_cast<char*>(buffer);
    while (*done < count) {
      ssize_t n = pread(file, out + *done, count - *done, static_cast<off_t>(offset + *done));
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
    const auto* in = static_cast<const char*>(buffer);
    while (*done < count) {
      ssize_t n = pwrite(file, in + *done, count - *done, static_cast<off_t>(offset + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno, ".");
      }
      if (n == 0) return kStatusWriteFailed;
      *done += static_cast<size_t>(n);
    }
    return kStatusOk;
  }

  PlatformStatus Length(FileHandle file, int64_t* length) override {
    struct stat st {};
    if (fstat(file, &st) != 0) return StatusFromErrno(errno, ".");
    *length = st.st_size;
    return kStatusOk;
  }

  PlatformStatus Truncate(FileHandle file, int64_t length) override {
    return ftruncate(file, static_cast<off_t>(length)) == 0 ? kStatusOk : StatusFromErrno(errno, ".");
  }

  PlatformStatus Sync(FileHandle file) override {
    return fsync(file) == 0 ? kStatusOk : StatusFromErrno(errno, ".");
  }

  PlatformStatus SyncFileSystem(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno, name);
    PlatformStatus status = syncfs(fd) == 0 ? kStatusOk : StatusFromErrno(errno, name);
    close(fd);
    return status;
  }

  void SyncAll() override { sync(); }

  PlatformStatus Close(FileHandle file) override {
    // The descriptor is gone even when close reports an error.
    return close(file) == 0 ? kStatusOk : StatusFromErrno(errno, ".");
  }

  PlatformStatus Delete(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    return unlink(name.c_str()) == 0 ? kStatusOk : StatusFromErrno(errno, name);
  }

  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return kStatusPathNotFound;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return kStatusOk;
    if (errno != EINVAL && errno != ENOSYS) return StatusFromErrno(errno, errno == ENOENT ? from : to);
    // A file system without the no-replace flag: a hard link cannot replace
    // anything either.
    if (link(from.c_str(), to.c_str()) != 0) return StatusFromErrno(errno, errno == ENOENT ? from : to);
    unlink(from.c_str());
    return kStatusOk;
  }

  PlatformStatus RenameOver(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return kStatusPathNotFound;
    if (rename(from.c_str(), to.c_str()) == 0) return kStatusOk;
    int error = errno;
    // ENOENT names either a missing source or a missing target directory.
    if (error == ENOENT && KindOf(from) != NameKind::kMissing) return StatusFromErrno(error, to);
    return StatusFromErrno(error, from);
  }

  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override {
    if (!IsUsableName(first) || !IsUsableName(second)) return kStatusPathNotFound;
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
      return kStatusOk;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kStatusNotSupported;
    return StatusFromErrno(errno, first);
  }

  PlatformStatus HardLink(const std::string& existing, const std::string& link_name) override {
    if (!IsUsableName(existing) || !IsUsableName(link_name)) return kStatusPathNotFound;
    if (link(existing.c_str(), link_name.c_str()) == 0) return kStatusOk;
    switch (errno) {
      // No hard links on this file system, or not here: the caller copies.
      case EPERM:
      case EXDEV:
      case EMLINK:
      case EOPNOTSUPP:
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
    return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  NameKind KindOf(const std::string& name) override {
    if (!IsUsableName(name)) return NameKind::kMissing;
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return NameKind::kMissing;
    return S_ISDIR(st.st_mode) ? NameKind::kDirectory : NameKind::kFile;
  }

  std::string ResolveLinks(const std::string& name) override {
    if (!IsUsableName(name)) return name;
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;
    std::string result(resolved);
    std::free(resolved);
    return result;
  }

  PlatformStatus CopyPermissions(FileHandle source, FileHandle target) override {
    struct stat st {};
    if (fstat(source, &st) != 0) return StatusFromErrno(errno, ".");
    // Only a privileged process may give a file away; the mode is what
    // keeps the configuration private either way.
    if (fchown(target, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return StatusFromErrno(errno, ".");
    }
    if (fchmod(target, st.st_mode & 07777) != 0) return StatusFromErrno(errno, ".");
    return kStatusOk;
  }

  PlatformStatus LockName(const std::string& name, FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    for (int attempt = 0; attempt < 8; ++attempt) {
      int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return errno == ELOOP ? kStatusAccessDenied : StatusFromErrno(errno, name);
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kStatusAccessDenied;
      }
      // The holder before us may have removed the name after we opened it:
      // our lock is then on a file nobody else will ever look at. Only a
      // lock on the file that the name still names counts.
      struct stat held {};
      struct stat named {};
      if (fstat(fd, &held) == 0 && lstat(name.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        *file = fd;
        return kStatusOk;
      }
      close(fd);
    }
    return kStatusAccessDenied;
  }

  PlatformStatus FreeSpace(const std::string& name, uint64_t* bytes) override {
    *bytes = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct statvfs vfs {};
    if (statvfs(name.c_str(), &vfs) != 0) return StatusFromErrno(errno, name);
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return kStatusOk;
  }

  PlatformStatus FileSystemId(const std::string& name, uint64_t* id) override {
    *id = 0;
    if (!IsUsableName(name)) return kStatusPathNotFound;
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return StatusFromErrno(errno, name);
    *id = static_cast<uint64_t>(st.st_dev);
    return kStatusOk;
  }

  bool CanCreateIn(const std::string& directory) override {
    if (!IsUsableName(directory)) return false;
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // access() answers for the real user and sees read-only mounts.
    return access(directory.c_str(), W_OK | X_OK) == 0;
  }

  void SleepMilliseconds(uint32_t ms) override {
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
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
    return mkdir(name.c_str(), 0777) == 0 ? kStatusOk : StatusFromErrno(errno, name);
  }

  PlatformStatus RemoveDirectory(const std::string& name) override {
    if (!IsUsableName(name)) return kStatusPathNotFound;
    return rmdir(name.c_str()) == 0 ? kStatusOk : StatusFromErrno(errno, name);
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
    *mode = 0;
    struct stat st {};
    if (fstat(file, &st) != 0) return StatusFromErrno(errno, ".");
    *mode = static_cast<uint32_t>(st.st_mode & 07777);
    return kStatusOk;
  }

  PlatformStatus SetFileMode(FileHandle file, uint32_t mode) override {
    return fchmod(file, static_cast<mode_t>(mode & 07777)) == 0 ? kStatusOk
                                                                 : StatusFromErrno(errno, ".");
  }

  [[noreturn]] void ExitProcess(int status) override {
    std::fflush(stdout);
    std::exit(status);
  }
};

Env* installed_env = nullptr;

}  // namespace

Env& PosixEnvInstance() {
  static PosixEnv env;
  return env;
}

Env& CurrentEnv() { return installed_env != nullptr ? *installed_env : PosixEnvInstance(); }

void SetEnv(Env* env) { installed_env = env; }

}  // namespace vantor
