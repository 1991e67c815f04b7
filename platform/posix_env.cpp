// The POSIX platform. Sharing modes are honoured with non-blocking flock
// locks taken right after opening: a shared lock for openers that let others
// write, an exclusive one otherwise, so two sharing openers coexist and any
// exclusive opener keeps every other out.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
      return 0;
    case ENOENT:
      // A wrong directory is "path not found", so a misconfigured data
      // directory fails instead of looking like a board without that file.
      return ParentDirectoryExists(name) ? 2 : 3;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
      return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return 101;
    case EROFS:
      return 150;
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
    return 5;
  }
  if (flock(fd, (access.share_writers ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    close(fd);
    return 5;
  }
  return 0;
}

class PosixEnv final : public Env {
 public:
  PlatformStatus OpenExisting(const std::string& name, FileAccess access,
                              FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return 3;
    int fd = open(name.c_str(), OpenFlags(access) | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno, name);
    if (PlatformStatus status = Claim(fd, access); status != 0) return status;
    *file = fd;
    return 0;
  }

  PlatformStatus CreateTruncating(const std::string& name, FileAccess access,
                                  FileHandle* file) override {
    *file = kNoFile;
    if (!IsUsableName(name)) return 3;
    // Truncation waits until the lock is ours, so a create refused by
    // another opener leaves the file's bytes intact.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return StatusFromErrno(errno, name);
    if (PlatformStatus status = Claim(fd, access); status != 0) return status;
    if (ftruncate(fd, 0) != 0) {
      int error = errno;
      close(fd);
      return StatusFromErrno(error, name);
    }
    *file = fd;
    return 0;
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
    return 0;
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
      if (n == 0) return 101;
      *done += static_cast<size_t>(n);
    }
    return 0;
  }

  PlatformStatus Length(FileHandle file, int64_t* length) override {
    struct stat st {};
    if (fstat(file, &st) != 0) return StatusFromErrno(errno, ".");
    *length = st.st_size;
    return 0;
  }

  PlatformStatus Truncate(FileHandle file, int64_t length) override {
    return ftruncate(file, static_cast<off_t>(length)) == 0 ? 0 : StatusFromErrno(errno, ".");
  }

  PlatformStatus Sync(FileHandle file) override {
    return fsync(file) == 0 ? 0 : StatusFromErrno(errno, ".");
  }

  PlatformStatus SyncFileSystem(const std::string& name) override {
    if (!IsUsableName(name)) return 3;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno, name);
    PlatformStatus status = syncfs(fd) == 0 ? 0 : StatusFromErrno(errno, name);
    close(fd);
    return status;
  }

  void SyncAll() override { sync(); }

  PlatformStatus Close(FileHandle file) override {
    // The descriptor is gone even when close reports an error.
    return close(file) == 0 ? 0 : StatusFromErrno(errno, ".");
  }

  PlatformStatus Delete(const std::string& name) override {
    if (!IsUsableName(name)) return 3;
    return unlink(name.c_str()) == 0 ? 0 : StatusFromErrno(errno, name);
  }

  PlatformStatus RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return 3;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return StatusFromErrno(errno, errno == ENOENT ? from : to);
    // A file system without the no-replace flag: a hard link cannot replace
    // anything either.
    if (link(from.c_str(), to.c_str()) != 0) return StatusFromErrno(errno, errno == ENOENT ? from : to);
    unlink(from.c_str());
    return 0;
  }

  PlatformStatus RenameOver(const std::string& from, const std::string& to) override {
    if (!IsUsableName(from) || !IsUsableName(to)) return 3;
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    int error = errno;
    // ENOENT names either a missing source or a missing target directory.
    if (error == ENOENT && KindOf(from) != NameKind::kMissing) return StatusFromErrno(error, to);
    return StatusFromErrno(error, from);
  }

  PlatformStatus ExchangeNames(const std::string& first, const std::string& second) override {
    if (!IsUsableName(first) || !IsUsableName(second)) return 3;
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
      return 0;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kStatusNotSupported;
    return StatusFromErrno(errno, first);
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
    return 0;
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
