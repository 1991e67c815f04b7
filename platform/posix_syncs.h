// How the POSIX platform makes what it wrote durable, file system by file
// system.
//
// Where syncfs can be trusted it is the one barrier, made through a
// descriptor kept from the first sync of that file system on: syncfs
// reports every write-back error since its descriptor was opened, one that
// another process was already told of included, which a descriptor opened
// just before the call would miss.
//
// Where it cannot be trusted each changed file is fsynced before its
// descriptor is closed (a failure is kept for the next barrier) and the
// barrier fsyncs the changed files still open and every directory whose
// names changed: FUSE answers syncfs with 0 without syncing anything, FAT
// and exFAT have no sync of their own, and before Linux 5.8 syncfs reported
// no write-back error at all. Nothing is kept for a closed file; only the
// directories, which are few.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace vantor {

class PosixSyncs {
 public:
  PosixSyncs() = default;
  PosixSyncs(const PosixSyncs&) = delete;
  PosixSyncs& operator=(const PosixSyncs&) = delete;
  ~PosixSyncs();

  // The platform opened `fd` for writing on file system `device`; `changed`
  // when opening it created or emptied the file.
  void Opened(int fd, dev_t device, bool changed);
  // The bytes, length or permissions of `fd`'s file changed.
  void Changed(int fd);
  // `fd` was fsynced.
  void Synced(int fd);
  // Before `fd` is closed: the errno of the fsync its file system needs
  // then, or 0.
  int Closing(int fd);
  // Names in the directory that holds `name` were created, removed or
  // renamed.
  void NamesChangedBeside(const std::string& name);
  // Makes everything written on the file system that holds `name` durable;
  // the errno of the first failure since the last time, or 0.
  int SyncFileSystem(const std::string& name);

 private:
  struct FileSystem {
    bool trusted = true;  // syncfs is the barrier
    int kept = -1;        // the descriptor syncfs is called on
    int failure = 0;      // of a file fsynced as it was closed
    int closing = 0;      // such fsyncs under way
    std::set<std::string> directories;  // whose names changed
  };
  struct OpenFile {
    dev_t device;
    bool changed;
  };

  // The file system `device`, learnt through `fd` or else `path` the first
  // time; mutex_ is held.
  FileSystem& Learn(dev_t device, int fd, const std::string& path);
  // The two barriers, entered with `lock` on mutex_.
  int SyncTrusted(FileSystem& fs, const std::string& name, std::unique_lock<std::mutex>& lock);
  int SyncEachFile(dev_t device, FileSystem& fs, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable closed_;
  int kernel_ = -1;  // 1 when its syncfs reports write-back errors; -1 not yet asked
  std::atomic<bool> any_untrusted_{false};
  std::map<dev_t, FileSystem> file_systems_;
  size_t kept_count_ = 0;
  // Open written descriptors on file systems that are not trusted.
  std::unordered_map<int, OpenFile> open_;
  // Directories seen, by spelling, and their file systems.
  std::unordered_map<std::string, dev_t> directories_;
};

// Whether syncfs on a file system of this statfs f_type syncs its files and
// reports their write-back errors, on a kernel that reports them.
bool SyncfsTrustedOn(long file_system_type);
// Whether the syncfs of a kernel of this uname release reports write-back
// errors: from Linux 5.8 on.
bool KernelSyncfsReportsErrors(const char* release);

}  // namespace vantor
