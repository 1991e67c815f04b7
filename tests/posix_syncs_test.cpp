// What the POSIX platform's file-system sync does, with the system's answers
// about write-back errors, file system types and the kernel replaced: the
// one barrier syncfs where it can be trusted, each changed file and
// directory fsynced where it cannot, and every failure reported.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/posix_calls.h"
#include "tests/support/scratch.h"

namespace vantor {
namespace {

using testing::Bytes;
using testing::ReadFileBytes;
using testing::ScratchDir;
using testing::WriteFileBytes;

constexpr long kExt4 = 0xEF53;
constexpr long kFuse = 0x65735546;
constexpr long kVfat = 0x4d44;
constexpr long kExfat = 0x2011BAB0;

constexpr FileAccess kAccess{true, true, false};

// What the replaced calls answer and what they saw, for functions that
// cannot capture.
struct System {
  long type = kExt4;
  std::string release = "6.8.0";
  // Write-back errors of the file system so far; a descriptor sees those
  // after the count it was opened at, once, as the kernel's error sequence
  // gives them to syncfs.
  int errors = 0;
  std::map<int, int> seen;  // descriptor -> errors it was told of
  int syncfs_calls = 0;
  int opens = 0;
  std::vector<ino_t> fsynced;  // the files and directories fsync was called on
  int fsync_error = 0;          // errno of every fsync while set
};
System sys;

ino_t InodeOf(int fd) {
  struct stat st {};
  RealSystemCalls().fstat(fd, &st);
  return st.st_ino;
}

ino_t InodeOf(const std::string& name) {
  struct stat st {};
  stat(name.c_str(), &st);
  return st.st_ino;
}

class PosixSyncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys = System{};
    PosixCalls& calls = SystemCalls();
    calls.open = [](const char* path, int flags, mode_t mode) {
      const int fd = RealSystemCalls().open(path, flags, mode);
      ++sys.opens;
      if (fd >= 0) sys.seen[fd] = sys.errors;
      return fd;
    };
    calls.syncfs = [](int fd) {
      ++sys.syncfs_calls;
      if (sys.seen[fd] < sys.errors) {
        sys.seen[fd] = sys.errors;
        errno = EIO;
        return -1;
      }
      return 0;
    };
    calls.fsync = [](int fd) {
      sys.fsynced.push_back(InodeOf(fd));
      if (sys.fsync_error != 0) {
        errno = sys.fsync_error;
        return -1;
      }
      return 0;
    };
    calls.fstatfs = [](int fd, struct statfs* fs) {
      const int result = RealSystemCalls().fstatfs(fd, fs);
      fs->f_type = sys.type;
      return result;
    };
    calls.statfs = [](const char* path, struct statfs* fs) {
      const int result = RealSystemCalls().statfs(path, fs);
      fs->f_type = sys.type;
      return result;
    };
    calls.uname = [](utsname* name) {
      const int result = RealSystemCalls().uname(name);
      std::strncpy(name->release, sys.release.c_str(), sizeof name->release - 1);
      return result;
    };
    env_ = NewPosixEnv();
  }
  void TearDown() override {
    env_.reset();
    SystemCalls() = RealSystemCalls();
  }

  // Writes `users.new`, closes it and renames it over `users.dat`, as a step
  // replaces a file.
  void ReplaceUsers(const Bytes& bytes) {
    FileHandle file = kNoFile;
    ASSERT_EQ(env_->CreateExclusive(dir_ / "users.new", kAccess, &file), kStatusOk);
    size_t done = 0;
    ASSERT_EQ(env_->WriteAt(file, 0, bytes.data(), bytes.size(), &done), kStatusOk);
    ASSERT_EQ(env_->Close(file), kStatusOk);
    ASSERT_EQ(env_->RenameOver(dir_ / "users.new", dir_ / "users.dat"), kStatusOk);
  }

  ScratchDir dir_;
  std::unique_ptr<Env> env_;
};

// A write-back error that another process was told of first, between two
// syncs of the rung: only a descriptor opened before it still hears of it.
TEST_F(PosixSyncsTest, SyncKeepsTheDescriptorOfItsFirstUseAndHearsEveryErrorSince) {
  ASSERT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);
  ReplaceUsers({1, 2});
  ++sys.errors;
  // Another process's descriptor, or one opened now, is told nothing more.
  const int other = RealSystemCalls().open(dir_.path().c_str(), O_RDONLY, 0);
  sys.seen[other] = sys.errors;
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusDeviceFailure);
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);
  close(other);
  // The same file system by another name: the same descriptor.
  const int opens = sys.opens;
  ++sys.errors;
  EXPECT_EQ(env_->SyncFileSystem(dir_ / "users.dat"), kStatusDeviceFailure);
  EXPECT_EQ(sys.opens, opens);
  EXPECT_EQ(sys.syncfs_calls, 4);
  EXPECT_TRUE(sys.fsynced.empty());
  EXPECT_EQ(env_->SyncFileSystem(dir_ / "missing/x"), kStatusPathNotFound);
}

// Where syncfs is no barrier each changed file is fsynced before it is
// closed and each directory whose names changed at the sync; elsewhere
// syncfs alone is the barrier.
TEST_F(PosixSyncsTest, FileSystemsWhoseSyncfsIsNoBarrierAreSyncedFileByFile) {
  struct Case {
    long type;
    const char* release;
    bool by_syncfs;
  };
  const Case cases[] = {
      {kExt4, "6.8.0-45-generic", true}, {kExt4, "5.8.0", true},
      {kExt4, "5.10.0-28-amd64", true},  {kExt4, "10.1", true},
      {kFuse, "6.8.0", false},           {kVfat, "6.8.0", false},
      {kExfat, "6.1.0", false},          {kExt4, "5.7.19", false},
      {kExt4, "4.19.0-26-amd64", false}, {kExt4, "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " type " + std::to_string(c.type));
    sys = System{};
    sys.type = c.type;
    sys.release = c.release;
    env_ = NewPosixEnv();
    WriteFileBytes(dir_ / "users.dat", {9});
    ASSERT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);
    // A file only read is never fsynced.
    FileHandle read_only = kNoFile;
    ASSERT_EQ(env_->OpenExisting(dir_ / "users.dat", {true, false, true}, &read_only), kStatusOk);
    ASSERT_EQ(env_->Close(read_only), kStatusOk);
    ReplaceUsers({1, 2, 3});
    const ino_t file = InodeOf(dir_ / "users.dat");
    const ino_t directory = InodeOf(dir_.path());
    if (c.by_syncfs) {
      EXPECT_TRUE(sys.fsynced.empty());
    } else {
      EXPECT_EQ(sys.fsynced, std::vector<ino_t>{file});
    }
    sys.fsynced.clear();
    const int syncfs_calls = sys.syncfs_calls;
    ASSERT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);
    if (c.by_syncfs) {
      EXPECT_EQ(sys.syncfs_calls, syncfs_calls + 1);
      EXPECT_TRUE(sys.fsynced.empty());
    } else {
      EXPECT_EQ(sys.syncfs_calls, 0);
      EXPECT_EQ(sys.fsynced, std::vector<ino_t>{directory});
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "users.dat"), (Bytes{1, 2, 3}));
  }
}

// File by file, a failure is reported where it happens and again at the
// next sync of the file system, which the journal waits for; a file still
// open is synced there too.
TEST_F(PosixSyncsTest, FileByFileEveryFailureReachesTheNextSync) {
  sys.type = kFuse;
  env_ = NewPosixEnv();
  WriteFileBytes(dir_ / "users.dat", {9});
  sys.fsync_error = EIO;
  FileHandle file = kNoFile;
  ASSERT_EQ(env_->CreateExclusive(dir_ / "users.new", kAccess, &file), kStatusOk);
  EXPECT_EQ(env_->Close(file), kStatusDeviceFailure);
  sys.fsync_error = 0;
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusDeviceFailure);
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);

  // Written and still open at the sync: synced there, and not again at the
  // close unless written since.
  ASSERT_EQ(env_->OpenExisting(dir_ / "users.dat", kAccess, &file), kStatusOk);
  size_t done = 0;
  ASSERT_EQ(env_->WriteAt(file, 0, "\x05", 1, &done), kStatusOk);
  sys.fsynced.clear();
  sys.fsync_error = ENOSPC;
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusWriteFailed);
  sys.fsync_error = 0;
  EXPECT_EQ(sys.fsynced, std::vector<ino_t>{InodeOf(dir_ / "users.dat")});
  EXPECT_EQ(env_->Close(file), kStatusOk);
  EXPECT_EQ(sys.fsynced.size(), 1u);

  // A directory whose names changed and cannot be synced fails the sync.
  ASSERT_EQ(env_->Delete(dir_ / "users.new"), kStatusOk);
  sys.fsync_error = EIO;
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusDeviceFailure);
  sys.fsync_error = 0;
  EXPECT_EQ(env_->SyncFileSystem(dir_.path()), kStatusOk);
}

}  // namespace
}  // namespace vantor
