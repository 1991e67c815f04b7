#include "platform/posix_syncs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix_calls.h"

namespace vantor {
namespace {

const PosixCalls& Sys() { return SystemCalls(); }

// The statfs f_type of the file systems whose syncfs is no barrier.
constexpr long kFuse = 0x65735546;   // fuse and fuseblk alike
constexpr long kFat = 0x4d44;        // msdos, vfat
constexpr long kExfat = 0x2011BAB0;

// File systems kept open for syncfs at most: a board lives on a few.
constexpr size_t kKeptFileSystems = 16;
// Directory spellings remembered at most; past these each is asked again.
constexpr size_t kKnownDirectories = 4096;

std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace

bool SyncfsTrustedOn(long file_system_type) {
  return file_system_type != kFuse && file_system_type != kFat && file_system_type != kExfat;
}

bool KernelSyncfsReportsErrors(const char* release) {
  char* end = nullptr;
  const long major = std::strtol(release, &end, 10);
  if (end == release || *end != '.') return false;
  const char* minor_text = end + 1;
  const long minor = std::strtol(minor_text, &end, 10);
  if (end == minor_text) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

PosixSyncs::~PosixSyncs() {
  for (auto& [device, fs] : file_systems_) {
    if (fs.kept >= 0) Sys().close(fs.kept);
  }
}

PosixSyncs::FileSystem& PosixSyncs::Learn(dev_t device, int fd, const std::string& path) {
  auto found = file_systems_.find(device);
  if (found != file_systems_.end()) return found->second;
  if (kernel_ < 0) {
    utsname name{};
    kernel_ = Sys().uname(&name) == 0 && KernelSyncfsReportsErrors(name.release) ? 1 : 0;
  }
  FileSystem& fs = file_systems_[device];
  struct statfs about {};
  const int asked = fd >= 0 ? Sys().fstatfs(fd, &about) : Sys().statfs(path.c_str(), &about);
  // One that cannot be asked is synced file by file, which works anywhere.
  fs.trusted = kernel_ == 1 && asked == 0 && SyncfsTrustedOn(static_cast<long>(about.f_type));
  if (!fs.trusted) any_untrusted_ = true;
  return fs;
}

void PosixSyncs::Opened(int fd, dev_t device, bool changed) {
  std::lock_guard lock(mutex_);
  if (!Learn(device, fd, "").trusted) open_[fd] = {device, changed};
}

void PosixSyncs::Changed(int fd) {
  if (!any_untrusted_) return;
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(fd); it != open_.end()) it->second.changed = true;
}

void PosixSyncs::Synced(int fd) {
  if (!any_untrusted_) return;
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(fd); it != open_.end()) it->second.changed = false;
}

int PosixSyncs::Closing(int fd) {
  if (!any_untrusted_) return 0;
  std::unique_lock lock(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) return 0;
  const OpenFile file = it->second;
  open_.erase(it);
  if (!file.changed) return 0;
  // Files of many threads are closed at once; their fsyncs overlap, and a
  // barrier waits for them.
  FileSystem& fs = file_systems_.at(file.device);
  ++fs.closing;
  lock.unlock();
  const int error = Uninterrupted([&] { return Sys().fsync(fd); }) == 0 ? 0 : errno;
  lock.lock();
  if (error != 0 && fs.failure == 0) fs.failure = error;
  if (--fs.closing == 0) closed_.notify_all();
  return error;
}

void PosixSyncs::NamesChangedBeside(const std::string& name) {
  const std::string directory = DirectoryOf(name);
  std::lock_guard lock(mutex_);
  auto known = directories_.find(directory);
  dev_t device = 0;
  if (known != directories_.end()) {
    device = known->second;
  } else {
    struct stat st {};
    // A directory gone since leaves nothing of its own to sync.
    if (Sys().stat(directory.c_str(), &st) != 0) return;
    device = st.st_dev;
    if (directories_.size() < kKnownDirectories) directories_[directory] = device;
  }
  FileSystem& fs = Learn(device, -1, directory);
  if (!fs.trusted) fs.directories.insert(directory);
}

int PosixSyncs::SyncFileSystem(const std::string& name) {
  struct stat st {};
  if (Sys().stat(name.c_str(), &st) != 0) return errno;
  std::unique_lock lock(mutex_);
  FileSystem& fs = Learn(st.st_dev, -1, name);
  return fs.trusted ? SyncTrusted(fs, name, lock) : SyncEachFile(st.st_dev, fs, lock);
}

int PosixSyncs::SyncTrusted(FileSystem& fs, const std::string& name,
                            std::unique_lock<std::mutex>& lock) {
  int fd = fs.kept;
  bool kept = fd >= 0;
  if (!kept) {
    fd = Uninterrupted(
        [&] { return Sys().open(name.c_str(), O_RDONLY | kOpenWithoutWaiting | O_CLOEXEC, 0); });
    if (fd < 0) return errno;
    if (kept_count_ < kKeptFileSystems) {
      fs.kept = fd;
      ++kept_count_;
      kept = true;
    }
  }
  // A kept descriptor stays open until the platform goes: the sync, which
  // may take long, needs no lock.
  lock.unlock();
  const int error = Sys().syncfs(fd) == 0 ? 0 : errno;
  if (!kept) Sys().close(fd);
  return error;
}

int PosixSyncs::SyncEachFile(dev_t device, FileSystem& fs, std::unique_lock<std::mutex>& lock) {
  closed_.wait(lock, [&] { return fs.closing == 0; });
  int error = fs.failure;
  fs.failure = 0;
  auto note = [&error](int result) {
    if (result != 0 && error == 0) error = errno;
  };
  for (auto& [fd, file] : open_) {
    if (file.device != device || !file.changed) continue;
    note(Uninterrupted([&, fd = fd] { return Sys().fsync(fd); }));
    file.changed = false;
  }
  const int flags = O_RDONLY | O_DIRECTORY | kOpenWithoutWaiting | O_CLOEXEC;
  for (const std::string& directory : fs.directories) {
    const int fd = Uninterrupted([&] { return Sys().open(directory.c_str(), flags, 0); });
    // A directory removed since is recorded as a change in its parent.
    if (fd < 0) {
      if (errno != ENOENT) note(-1);
      continue;
    }
    // Where directories cannot be fsynced their names go with their files.
    if (Uninterrupted([&] { return Sys().fsync(fd); }) != 0 && errno != EINVAL) note(-1);
    Sys().close(fd);
  }
  fs.directories.clear();
  return error;
}

}  // namespace vantor
